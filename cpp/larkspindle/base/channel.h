#pragma once

// Multi-producer, single-consumer channels: bounded (`channel<T>(capacity)`) and unbounded
// (`unbounded_channel<T>()`).
//
// Contract (both kinds):
// - Values arrive in the order they were accepted; values of one sender keep their order.
// - The channel ENDS for the receiver when every sender is gone (or the receiver called close())
//   AND every accepted value has been received: recv() then gives std::nullopt. Nothing accepted
//   is ever discarded by an end (unlike asio's channel close()).
// - Sends fail (giving the value back) once the receiver is gone or called close().
// - Senders are copyable handles; the channel counts them. The receiver is move-only.
// - Waiting operations are cancellable and cancel-safe: a cancelled recv() takes no value (it
//   stays for the next recv), a cancelled send() that was still waiting for room did not place
//   its value. Waiting senders are served in FIFO order.
// - Thread-safe: senders on any thread or worker; the receiver from one task at a time. A
//   receiver parked on one worker is woken by a sender on another worker or a foreign thread.
// - Waiting on several channels at once: hand each receiver the same Notify
//   (`notify_on_ready`), then loop { register a Notify::Waiter; try_recv each channel; wait }.
//   No value is missed: the Notify is told after every accepted value and when the channel's
//   last sender goes, and the waiter counts from its registration.

#include <algorithm>
#include <cstddef>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "larkspindle/base/runtime.h"
#include "larkspindle/base/spin.h"
#include "larkspindle/base/sync.h"
#include "larkspindle/base/task.h"

namespace larkspindle::base {

// A send that could not deliver because the channel is closed; holds the value.
template <class T>
struct SendError {
  T value;
};

// A try_send that could not deliver at once.
template <class T>
struct TrySendError {
  enum class Kind { kFull, kClosed };
  Kind kind;
  T value;
  bool is_full() const noexcept { return kind == Kind::kFull; }
  bool is_closed() const noexcept { return kind == Kind::kClosed; }
};

// A bound on the bytes a bounded channel holds, besides its count of values: a value is accepted
// while the channel is empty or the bytes held, this value's included, stay within `limit`.
// `weigh` answers a value's bytes; it must give the same answer for a value all along.
template <class T>
struct ByteBound {
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  std::size_t (*weigh)(const T&) = nullptr;
};

enum class TryRecvError {
  kEmpty,         // nothing buffered now, senders remain
  kDisconnected,  // the channel has ended (all senders gone or closed, buffer drained)
};

namespace detail {

// The values a channel holds, oldest first: a ring that doubles as it fills and lets its storage
// go when it runs empty after growing large. A std::deque would allocate for every value or two
// (values of a few hundred bytes fill its blocks), under the channel's lock.
template <class T>
class ValueRing {
 public:
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  void push_back(T&& value) {
    if (size_ == slots_.size()) grow();
    slots_[wrap(head_ + size_)].emplace(std::move(value));
    ++size_;
  }
  // REQUIRES: !empty().
  T take_front() {
    std::optional<T>& slot = slots_[head_];
    T value = std::move(*slot);
    slot.reset();
    head_ = wrap(head_ + 1);
    if (--size_ == 0) {
      head_ = 0;
      if (slots_.size() > kKeptSlots) std::vector<std::optional<T>>().swap(slots_);
    }
    return value;
  }
  void swap(ValueRing& o) noexcept {
    slots_.swap(o.slots_);
    std::swap(head_, o.head_);
    std::swap(size_, o.size_);
  }

 private:
  // Storage a ring keeps while empty: what a steady stream of values needs.
  static constexpr std::size_t kKeptSlots = 64;
  // The slot count is always a power of two (4, doubled), so wrapping is a mask.
  std::size_t wrap(std::size_t i) const noexcept { return i & (slots_.size() - 1); }
  void grow() {
    std::vector<std::optional<T>> bigger(slots_.empty() ? 4 : 2 * slots_.size());
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[wrap(head_ + i)]);
    slots_.swap(bigger);
    head_ = 0;
  }
  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

inline constexpr int kSendDelivered = 1;
inline constexpr int kSendClosed = 2;
inline constexpr std::size_t kRecvWaiter = 0;
inline constexpr std::size_t kSendWaiter = 1;

template <class T>
class ChannelState final : public WaitOwner {
 public:
  explicit ChannelState(std::size_t capacity, ByteBound<T> bound = {})
      : capacity_(capacity == 0 ? 1 : capacity), bound_(bound) {}

  // ---- senders ----
  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    WaitNode* w = nullptr;
    std::shared_ptr<Notify> ready;
    {
      std::lock_guard lock(mutex_);
      if (--senders_ == 0) {
        w = recv_waiters_.pop_front();
        ready = ready_;
      }
    }
    if (w != nullptr) w->wake({});
    if (ready) ready->notify_waiters();
  }

  std::expected<void, TrySendError<T>> try_send(T&& value) {
    WaitNode* w = nullptr;
    std::shared_ptr<Notify> ready;
    {
      std::lock_guard lock(mutex_);
      if (send_closed())
        return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::kClosed, std::move(value)});
      const std::size_t weight = weigh(value);
      if (!has_room_locked(weight))
        return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::kFull, std::move(value)});
      buffer_.push_back(std::move(value));
      bytes_ += weight;
      w = recv_waiters_.pop_front();
      ready = ready_;
    }
    if (w != nullptr) w->wake({});
    if (ready) ready->notify_waiters();
    return {};
  }

  // Places `value` even when the channel is full (past its bound); only a closed channel refuses.
  std::expected<void, SendError<T>> overfill(T&& value) {
    WaitNode* w = nullptr;
    std::shared_ptr<Notify> ready;
    {
      std::lock_guard lock(mutex_);
      if (send_closed()) return std::unexpected(SendError<T>{std::move(value)});
      bytes_ += weigh(value);
      buffer_.push_back(std::move(value));
      w = recv_waiters_.pop_front();
      ready = ready_;
    }
    if (w != nullptr) w->wake({});
    if (ready) ready->notify_waiters();
    return {};
  }

  Task<std::expected<void, SendError<T>>> send(T value) {
    for (;;) {
      auto r = try_send(std::move(value));
      if (r) co_return std::expected<void, SendError<T>>{};
      value = std::move(r.error().value);
      if (r.error().is_closed()) co_return std::unexpected(SendError<T>{std::move(value)});
      CoroWaitNode node;
      node.payload_ = &value;
      node.amount_ = kSendWaiter;
      co_await park(*this, node, [this, &node] { return arm_send(node); });
      // Delivered: the receiver moved the value into the buffer for us. A cancellation that
      // raced with the delivery does not undo it.
      if (node.status_ == kSendDelivered) co_return std::expected<void, SendError<T>>{};
      if (node.status_ == kSendClosed) co_return std::unexpected(SendError<T>{std::move(value)});
      // Not parked (room appeared or the channel closed meanwhile): try again.
    }
  }

  std::expected<void, SendError<T>> blocking_send(T value) {
    for (;;) {
      auto r = try_send(std::move(value));
      if (r) return {};
      value = std::move(r.error().value);
      if (r.error().is_closed()) return std::unexpected(SendError<T>{std::move(value)});
      ThreadWaitNode node;
      node.payload_ = &value;
      node.amount_ = kSendWaiter;
      if (!arm_send(node)) continue;
      block_in_place([&node] { node.wait(); });
      if (node.status_ == kSendDelivered) return {};
      if (node.status_ == kSendClosed) return std::unexpected(SendError<T>{std::move(value)});
    }
  }

  bool is_closed() {
    std::lock_guard lock(mutex_);
    return send_closed();
  }
  std::size_t free_slots() {
    std::lock_guard lock(mutex_);
    return buffer_.size() >= capacity_ ? 0 : capacity_ - buffer_.size();
  }
  std::size_t capacity() const noexcept { return capacity_; }

  // ---- receiver ----
  std::expected<T, TryRecvError> try_recv() {
    std::optional<T> out;
    WaitNode* sender = nullptr;
    bool ended = false;
    {
      std::lock_guard lock(mutex_);
      if (!pop_locked(out, sender)) ended = recv_ended();
    }
    if (sender != nullptr) sender->wake({});
    if (out) return std::move(*out);
    return std::unexpected(ended ? TryRecvError::kDisconnected : TryRecvError::kEmpty);
  }

  Task<std::optional<T>> recv() {
    for (;;) {
      auto r = try_recv();
      if (r) co_return std::move(*r);
      if (r.error() == TryRecvError::kDisconnected) co_return std::nullopt;
      CoroWaitNode node;
      node.amount_ = kRecvWaiter;
      co_await park(*this, node, [this, &node] { return arm_recv(node); });
      // Woken, but cancelled before taking anything: leave the value in the channel.
      LK_THROW_IF_CANCELLED();
    }
  }

  std::optional<T> blocking_recv() {
    for (;;) {
      auto r = try_recv();
      if (r) return std::move(*r);
      if (r.error() == TryRecvError::kDisconnected) return std::nullopt;
      ThreadWaitNode node;
      node.amount_ = kRecvWaiter;
      if (!arm_recv(node)) continue;
      block_in_place([&node] { node.wait(); });
    }
  }

  void close() {
    WaitList senders;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      senders = take_send_waiters_locked();
    }
    wake_all(senders);
  }

  void drop_receiver() {
    WaitList senders;
    ValueRing<T> doomed;
    {
      std::lock_guard lock(mutex_);
      receiver_alive_ = false;
      senders = take_send_waiters_locked();
      doomed.swap(buffer_);
      bytes_ = 0;
    }
    wake_all(senders);
    // `doomed` is released here, outside the lock: value destructors may do anything.
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return buffer_.size();
  }
  std::size_t send_waiter_count() {
    std::lock_guard lock(mutex_);
    return send_waiters_.size();
  }
  std::size_t recv_waiter_count() {
    std::lock_guard lock(mutex_);
    return recv_waiters_.size();
  }

  void notify_on_ready(std::shared_ptr<Notify> ready) {
    std::lock_guard lock(mutex_);
    ready_ = std::move(ready);
  }

  bool cancel_wait(WaitNode& node) noexcept override {
    std::lock_guard lock(mutex_);
    if (!node.linked_) return false;
    (node.amount_ == kRecvWaiter ? recv_waiters_ : send_waiters_).remove(&node);
    return true;
  }

 private:
  bool send_closed() const noexcept { return closed_ || !receiver_alive_; }
  bool recv_ended() const noexcept { return buffer_.empty() && (senders_ == 0 || closed_); }

  std::size_t weigh(const T& value) const { return bound_.weigh ? bound_.weigh(value) : 0; }
  bool has_room_locked(std::size_t weight) const noexcept {
    if (buffer_.size() >= capacity_) return false;
    if (bound_.weigh == nullptr || buffer_.empty()) return true;
    return bytes_ <= bound_.limit && weight <= bound_.limit - bytes_;
  }

  bool arm_send(WaitNode& node) {
    std::lock_guard lock(mutex_);
    if (send_closed() || has_room_locked(weigh(*static_cast<T*>(node.payload_)))) return false;
    send_waiters_.push_back(&node);
    return true;
  }
  bool arm_recv(WaitNode& node) {
    std::lock_guard lock(mutex_);
    if (!buffer_.empty() || recv_ended()) return false;
    recv_waiters_.push_back(&node);
    return true;
  }

  // Takes the oldest value; refills the freed slot from the first waiting sender.
  bool pop_locked(std::optional<T>& out, WaitNode*& woken_sender) {
    if (buffer_.empty()) return false;
    out.emplace(buffer_.take_front());
    bytes_ -= std::min(bytes_, weigh(*out));
    if (!send_waiters_.empty()) {
      T* waiting = static_cast<T*>(send_waiters_.front()->payload_);
      const std::size_t weight = weigh(*waiting);
      if (has_room_locked(weight)) {
        WaitNode* s = send_waiters_.pop_front();
        buffer_.push_back(std::move(*waiting));
        bytes_ += weight;
        s->status_ = kSendDelivered;
        woken_sender = s;
      }
    }
    return true;
  }

  WaitList take_send_waiters_locked() {
    WaitList list = send_waiters_.take_all();
    for (WaitNode* n = list.front(); n != nullptr; n = n->next_) n->status_ = kSendClosed;
    return list;
  }
  static void wake_all(WaitList& list) {
    while (WaitNode* n = list.pop_front()) n->wake({});
  }

  ShortMutex mutex_;
  ValueRing<T> buffer_;
  const std::size_t capacity_;
  const ByteBound<T> bound_;
  std::size_t bytes_ = 0;  // the weights of the values in buffer_
  std::size_t senders_ = 1;
  bool receiver_alive_ = true;
  bool closed_ = false;
  WaitList recv_waiters_;
  WaitList send_waiters_;
  std::shared_ptr<Notify> ready_;  // told of every accepted value and of the senders' end
};

// Counting reference to a channel held by a sender handle.
template <class T>
class SenderRef {
 public:
  SenderRef() = default;
  explicit SenderRef(std::shared_ptr<ChannelState<T>> s) : state_(std::move(s)) {}
  SenderRef(const SenderRef& o) : state_(o.state_) {
    if (state_) state_->add_sender();
  }
  SenderRef(SenderRef&& o) noexcept = default;
  SenderRef& operator=(const SenderRef& o) {
    if (this != &o) {
      SenderRef copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  SenderRef& operator=(SenderRef&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~SenderRef() { reset(); }
  void reset() {
    if (auto s = std::move(state_)) s->drop_sender();
  }
  ChannelState<T>* get() const noexcept { return state_.get(); }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class UnboundedSender;
template <class T>
class Receiver;
// A bounded channel holding at most `capacity` values (a capacity of 0 is taken as 1) and, with a
// ByteBound, at most its limit in bytes (always at least one value).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity, ByteBound<T> bound = {});
template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel();

// Sending half of a bounded channel. Copy it to add a sender. A handle must outlive the
// operations started through it.
template <class T>
class Sender {
 public:
  Sender() = default;

  // Places `value` when there is room now; otherwise gives it back (kFull or kClosed).
  std::expected<void, TrySendError<T>> try_send(T value) {
    return ref_.get()->try_send(std::move(value));
  }
  // Waits for room, then places `value`. Gives it back when the channel is or becomes closed.
  Task<std::expected<void, SendError<T>>> send(T value) {
    return ref_.get()->send(std::move(value));
  }
  // Same, blocking the calling thread (a foreign thread; on a multi-thread worker it blocks in
  // place). REQUIRES: not on a current-thread runtime that also runs the receiver.
  std::expected<void, SendError<T>> blocking_send(T value) {
    return ref_.get()->blocking_send(std::move(value));
  }
  // Places `value` at once, past the channel's bound when it is full: for a sender that must not
  // wait and sends at most a bounded number of values this way before it waits for room again.
  // Gives the value back only when the channel is closed.
  std::expected<void, SendError<T>> overfill(T value) {
    return ref_.get()->overfill(std::move(value));
  }

  bool is_closed() const { return ref_.get()->is_closed(); }
  // Free slots now.
  std::size_t capacity() const { return ref_.get()->free_slots(); }
  std::size_t max_capacity() const { return ref_.get()->capacity(); }
  // Senders parked waiting for room, awaiting or blocking (for tests and diagnostics: a test
  // waits for "the producer is held back" instead of sleeping).
  std::size_t send_waiter_count() const { return ref_.get()->send_waiter_count(); }
  bool same_channel(const Sender& o) const noexcept { return ref_.get() == o.ref_.get(); }
  bool valid() const noexcept { return ref_.get() != nullptr; }
  // Drops this handle now (the channel ends once every handle is gone).
  void reset() { ref_.reset(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t, ByteBound<U>);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : ref_(std::move(s)) {}
  detail::SenderRef<T> ref_;
};

// Sending half of an unbounded channel: send never waits.
template <class T>
class UnboundedSender {
 public:
  UnboundedSender() = default;

  std::expected<void, SendError<T>> send(T value) {
    auto r = ref_.get()->try_send(std::move(value));
    if (r) return {};
    return std::unexpected(SendError<T>{std::move(r.error().value)});
  }
  bool is_closed() const { return ref_.get()->is_closed(); }
  bool same_channel(const UnboundedSender& o) const noexcept { return ref_.get() == o.ref_.get(); }
  bool valid() const noexcept { return ref_.get() != nullptr; }
  void reset() { ref_.reset(); }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit UnboundedSender(std::shared_ptr<detail::ChannelState<T>> s) : ref_(std::move(s)) {}
  detail::SenderRef<T> ref_;
};

// Receiving half (bounded or unbounded). Move-only; dropping it closes the channel for senders
// and releases the values still buffered.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next value; std::nullopt once the channel has ended (see the contract above).
  Task<std::optional<T>> recv() { return state_->recv(); }
  std::expected<T, TryRecvError> try_recv() { return state_->try_recv(); }
  // Same as recv(), blocking the calling thread (blocks in place on a multi-thread worker).
  std::optional<T> blocking_recv() { return state_->blocking_recv(); }
  // Stops accepting: later sends fail and waiting senders get their values back, but every value
  // accepted before is still delivered before recv() reports the end.
  void close() { state_->close(); }

  std::size_t size() const { return state_->size(); }
  bool valid() const noexcept { return state_ != nullptr; }
  // Parked operations, for tests and diagnostics: the receive waiting for a value (0 or 1) and
  // the senders waiting for room.
  std::size_t recv_waiter_count() const { return state_->recv_waiter_count(); }
  std::size_t send_waiter_count() const { return state_->send_waiter_count(); }

  // From now on `ready->notify_waiters()` runs after every value the channel accepts (a value a
  // waiting sender places as room appears excepted: only a receive makes that room) and when its
  // last sender goes; nullptr stops it. For waiting on several channels at once (see above).
  void notify_on_ready(std::shared_ptr<Notify> ready) { state_->notify_on_ready(std::move(ready)); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t, ByteBound<U>);
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  void release() {
    if (auto s = std::move(state_)) s->drop_receiver();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity, ByteBound<T> bound) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity, bound);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(state), Receiver<T>(state)};
}

}  // namespace larkspindle::base
