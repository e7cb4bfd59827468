#pragma once

// Broadcast channel with a fixed capacity: `broadcast<T>(capacity)`.
//
// - Every receiver sees every value sent after it subscribed, in sending order, each as a copy.
// - Senders never wait. The channel keeps the last `capacity` values; a receiver that falls
//   further behind loses the oldest: its next recv() answers kLagged with the number lost, and the
//   following receives continue with the oldest value still held. (Capacity 1024, 1030 sent to an
//   idle receiver: lagged by 6, then the 1024 values.)
// - send() with no live receiver stores nothing and gives the value back.
// - When every sender is gone, receivers still get every value they have not yet seen, then
//   kClosed.
// - A value is released as soon as every receiver that was subscribed when it was sent has
//   received (or skipped) it, so an idle channel holds no memory for consumed values.
// - recv() is cancellable and cancel-safe. Thread-safe.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "larkspindle/base/runtime.h"
#include "larkspindle/base/task.h"

namespace larkspindle::base {

struct BroadcastRecvError {
  enum class Kind {
    kEmpty,   // try_recv only: nothing new yet
    kLagged,  // `lagged` values were overwritten before this receiver took them
    kClosed,  // every sender is gone and everything was received
  };
  Kind kind;
  std::uint64_t lagged = 0;

  bool is_lagged() const noexcept { return kind == Kind::kLagged; }
  bool is_closed() const noexcept { return kind == Kind::kClosed; }
  bool operator==(const BroadcastRecvError&) const = default;
};

namespace detail {

template <class T>
class BroadcastState final : public WaitOwner {
 public:
  explicit BroadcastState(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    WaitList waiters;
    {
      std::lock_guard lock(mutex_);
      if (--senders_ == 0) waiters = waiters_.take_all();
    }
    while (WaitNode* n = waiters.pop_front()) n->wake({});
  }

  // Returns the number of receivers the value went to.
  std::expected<std::size_t, T> send(T&& value) {
    WaitList waiters;
    std::optional<T> replaced;
    std::size_t receivers = 0;
    {
      std::lock_guard lock(mutex_);
      if (receivers_ == 0) return std::unexpected(std::move(value));
      // Slots are made as the first `capacity_` values come (sequence number = index until the
      // ring wraps), so a channel that carries a few values never holds room for a thousand.
      if (slots_.size() < capacity_) slots_.emplace_back();
      Slot& slot = slots_[tail_ % capacity_];
      replaced.swap(slot.value);
      slot.value.emplace(std::move(value));
      slot.seq = tail_;
      slot.remaining = receivers_;
      ++tail_;
      receivers = receivers_;
      waiters = waiters_.take_all();
    }
    while (WaitNode* n = waiters.pop_front()) n->wake({});
    return receivers;
  }

  std::uint64_t subscribe() {
    std::lock_guard lock(mutex_);
    ++receivers_;
    return tail_;
  }
  void unsubscribe(std::uint64_t next) {
    std::vector<T> doomed;
    std::lock_guard lock(mutex_);
    --receivers_;
    // Give up this receiver's share of the values it has not taken.
    for (std::uint64_t seq = std::max(next, first_held()); seq < tail_; ++seq) {
      Slot& slot = slots_[seq % capacity_];
      if (slot.seq == seq && slot.value && --slot.remaining == 0) {
        doomed.push_back(std::move(*slot.value));
        slot.value.reset();
      }
    }
  }
  std::size_t receiver_count() {
    std::lock_guard lock(mutex_);
    return receivers_;
  }
  std::size_t sender_count() {
    std::lock_guard lock(mutex_);
    return senders_;
  }
  std::size_t waiter_count() {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }
  std::size_t pending(std::uint64_t next) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(tail_ - std::max(next, first_held()));
  }

  std::expected<T, BroadcastRecvError> try_recv(std::uint64_t& next) {
    std::lock_guard lock(mutex_);
    return take_locked(next);
  }

  Task<std::expected<T, BroadcastRecvError>> recv(std::uint64_t& next) {
    for (;;) {
      auto r = try_recv(next);
      if (r || r.error().kind != BroadcastRecvError::Kind::kEmpty) co_return r;
      CoroWaitNode node;
      node.amount_ = next;
      co_await park(*this, node, [this, &node] { return arm(node); });
      LK_THROW_IF_CANCELLED();
    }
  }

  std::expected<T, BroadcastRecvError> blocking_recv(std::uint64_t& next) {
    for (;;) {
      auto r = try_recv(next);
      if (r || r.error().kind != BroadcastRecvError::Kind::kEmpty) return r;
      ThreadWaitNode node;
      node.amount_ = next;
      if (!arm(node)) continue;
      block_in_place([&node] { node.wait(); });
    }
  }

  bool cancel_wait(WaitNode& node) noexcept override {
    std::lock_guard lock(mutex_);
    if (!node.linked_) return false;
    waiters_.remove(&node);
    return true;
  }

 private:
  struct Slot {
    std::uint64_t seq = 0;
    std::size_t remaining = 0;
    std::optional<T> value;
  };

  std::uint64_t first_held() const noexcept { return tail_ > capacity_ ? tail_ - capacity_ : 0; }

  std::expected<T, BroadcastRecvError> take_locked(std::uint64_t& next) {
    std::uint64_t oldest = first_held();
    if (next < oldest) {
      std::uint64_t lost = oldest - next;
      next = oldest;
      return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::kLagged, lost});
    }
    if (next < tail_) {
      Slot& slot = slots_[next % capacity_];
      ++next;
      if (--slot.remaining == 0) {
        T v = std::move(*slot.value);
        slot.value.reset();
        return v;
      }
      return T(*slot.value);
    }
    if (senders_ == 0)
      return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::kClosed, 0});
    return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::kEmpty, 0});
  }

  bool arm(WaitNode& node) {
    std::lock_guard lock(mutex_);
    if (node.amount_ < tail_ || senders_ == 0) return false;
    waiters_.push_back(&node);
    return true;
  }

  std::mutex mutex_;
  const std::size_t capacity_;
  std::vector<Slot> slots_;  // grows to capacity_ with the first values sent
  std::uint64_t tail_ = 0;   // sequence number of the next value sent
  std::size_t senders_ = 1;
  std::size_t receivers_ = 0;
  WaitList waiters_;
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

// Sending half; copyable (counted).
template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {}
  BroadcastSender(const BroadcastSender& o) : state_(o.state_) {
    if (state_) state_->add_sender();
  }
  BroadcastSender(BroadcastSender&& o) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender& o) {
    if (this != &o) *this = BroadcastSender(o);
    return *this;
  }
  BroadcastSender& operator=(BroadcastSender&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~BroadcastSender() { reset(); }

  // Sends to every current receiver; returns how many. With no receiver the value is not stored
  // and comes back as the error.
  std::expected<std::size_t, T> send(T value) { return state_->send(std::move(value)); }
  // A new receiver that sees the values sent from now on.
  BroadcastReceiver<T> subscribe() const;
  std::size_t receiver_count() const { return state_->receiver_count(); }
  // Receivers parked waiting for the next value (for tests and diagnostics).
  std::size_t waiter_count() const { return state_->waiter_count(); }
  bool valid() const noexcept { return state_ != nullptr; }
  void reset() {
    if (auto s = std::move(state_)) s->drop_sender();
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// Receiving half; move-only. `resubscribe()` makes a new one starting at the newest position.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s)
      : state_(std::move(s)), next_(state_->subscribe()) {}
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : state_(std::move(o.state_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
      next_ = o.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  // The next value, kLagged(k) after falling behind, or kClosed at the end.
  Task<std::expected<T, BroadcastRecvError>> recv() { return state_->recv(next_); }
  std::expected<T, BroadcastRecvError> try_recv() { return state_->try_recv(next_); }
  std::expected<T, BroadcastRecvError> blocking_recv() { return state_->blocking_recv(next_); }
  BroadcastReceiver resubscribe() const { return BroadcastReceiver(state_); }
  // Values sent and not yet taken by this receiver (capped at the capacity).
  std::size_t size() const { return state_->pending(next_); }
  bool valid() const noexcept { return state_ != nullptr; }

 private:
  void release() {
    if (auto s = std::move(state_)) s->unsubscribe(next_);
  }
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  return BroadcastReceiver<T>(state_);
}

// A broadcast channel keeping the last `capacity` values (0 is taken as 1) and its first
// receiver.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto s = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastReceiver<T> rx(s);
  return {BroadcastSender<T>(std::move(s)), std::move(rx)};
}

}  // namespace larkspindle::base
