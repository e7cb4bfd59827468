#pragma once

// One value, sent at most once, from one sender to one receiver: `oneshot<T>()`.
// - Sender::send gives the value back when the receiver is gone (or closed).
// - Receiver::recv gives the value, or kClosed when the sender was dropped without sending.
// - recv is cancellable and cancel-safe (a value that arrives later stays for the next recv).
// Thread-safe across the two halves.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "larkspindle/base/runtime.h"
#include "larkspindle/base/task.h"

namespace larkspindle::base {

enum class OneshotError {
  kEmpty,   // try_recv: nothing yet, the sender still exists
  kClosed,  // the sender went away without sending (or the value was already taken)
};

namespace detail {

template <class T>
class OneshotState final : public WaitOwner {
 public:
  // Sender side.
  std::expected<void, T> send(T&& value) {
    WaitNode* w = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (receiver_closed_) return std::unexpected(std::move(value));
      value_.emplace(std::move(value));
      sender_done_ = true;
      w = waiters_.pop_front();
    }
    if (w != nullptr) w->wake({});
    return {};
  }
  void drop_sender() {
    WaitNode* w = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (sender_done_) return;
      sender_done_ = true;
      w = waiters_.pop_front();
    }
    if (w != nullptr) w->wake({});
  }
  bool is_closed() {
    std::lock_guard lock(mutex_);
    return receiver_closed_;
  }

  // Receiver side.
  std::expected<T, OneshotError> try_recv() {
    std::lock_guard lock(mutex_);
    if (value_) {
      T v = std::move(*value_);
      value_.reset();
      return v;
    }
    return std::unexpected(sender_done_ ? OneshotError::kClosed : OneshotError::kEmpty);
  }
  Task<std::expected<T, OneshotError>> recv() {
    for (;;) {
      auto r = try_recv();
      if (r || r.error() == OneshotError::kClosed) co_return r;
      CoroWaitNode node;
      co_await park(*this, node, [this, &node] { return arm(node); });
      LK_THROW_IF_CANCELLED();
    }
  }
  std::expected<T, OneshotError> blocking_recv() {
    for (;;) {
      auto r = try_recv();
      if (r || r.error() == OneshotError::kClosed) return r;
      ThreadWaitNode node;
      if (!arm(node)) continue;
      block_in_place([&node] { node.wait(); });
    }
  }
  void close_receiver() {
    std::optional<T> doomed;
    {
      std::lock_guard lock(mutex_);
      receiver_closed_ = true;
      doomed.swap(value_);
    }
  }

  bool cancel_wait(WaitNode& node) noexcept override {
    std::lock_guard lock(mutex_);
    if (!node.linked_) return false;
    waiters_.remove(&node);
    return true;
  }

 private:
  bool arm(WaitNode& node) {
    std::lock_guard lock(mutex_);
    if (sender_done_) return false;
    waiters_.push_back(&node);
    return true;
  }

  std::mutex mutex_;
  std::optional<T> value_;
  bool sender_done_ = false;
  bool receiver_closed_ = false;
  WaitList waiters_;
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Consumes the sender. Gives the value back when the receiver is gone.
  // REQUIRES: valid() (a sender sends once).
  std::expected<void, T> send(T value) {
    auto s = std::move(state_);
    return s->send(std::move(value));
  }
  bool is_closed() const { return state_->is_closed(); }
  bool valid() const noexcept { return state_ != nullptr; }

 private:
  void release() {
    if (auto s = std::move(state_)) s->drop_sender();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  Task<std::expected<T, OneshotError>> recv() { return state_->recv(); }
  std::expected<T, OneshotError> try_recv() { return state_->try_recv(); }
  std::expected<T, OneshotError> blocking_recv() { return state_->blocking_recv(); }
  // Refuses the value: a later send fails and gives it back; a value already sent is released.
  void close() { state_->close_receiver(); }
  bool valid() const noexcept { return state_ != nullptr; }

 private:
  void release() {
    if (auto s = std::move(state_)) s->close_receiver();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace larkspindle::base
