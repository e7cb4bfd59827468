#pragma once

// A latest-value cell: `watch<T>(initial)`. The sender replaces the value; receivers read the
// current value at any time and can wait for the next change. Intermediate values between two
// reads are skipped by design (only the latest matters).
// - WatchReceiver::changed() returns true when a value newer than the one this receiver last
//   marked seen exists, false once the sender is gone (and nothing newer is left to see).
// - Reads copy the value under a short lock; a sender never waits for readers.
// Thread-safe; receivers are copyable (each copy tracks what it has seen).

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "larkspindle/base/runtime.h"
#include "larkspindle/base/task.h"

namespace larkspindle::base {

namespace detail {

template <class T>
class WatchState final : public WaitOwner {
 public:
  explicit WatchState(T initial) : value_(std::move(initial)) {}

  T send_replace(T value) {
    std::unique_lock lock(mutex_);
    T old = std::exchange(value_, std::move(value));
    ++version_;
    WaitList waiters = waiters_.take_all();
    lock.unlock();
    while (WaitNode* n = waiters.pop_front()) n->wake({});
    return old;
  }
  void drop_sender() {
    WaitList waiters;
    {
      std::lock_guard lock(mutex_);
      sender_alive_ = false;
      waiters = waiters_.take_all();
    }
    while (WaitNode* n = waiters.pop_front()) n->wake({});
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  std::pair<T, std::uint64_t> get_versioned() const {
    std::lock_guard lock(mutex_);
    return {value_, version_};
  }
  std::uint64_t version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }
  bool sender_alive() const {
    std::lock_guard lock(mutex_);
    return sender_alive_;
  }
  void add_receiver() {
    std::lock_guard lock(mutex_);
    ++receivers_;
  }
  void drop_receiver() {
    std::lock_guard lock(mutex_);
    --receivers_;
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(mutex_);
    return receivers_;
  }

  // Waits until version_ != seen; answers false when the sender is gone first.
  Task<bool> changed(std::uint64_t seen) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (version_ != seen) co_return true;
        if (!sender_alive_) co_return false;
      }
      CoroWaitNode node;
      node.amount_ = seen;
      co_await park(*this, node, [this, &node] {
        std::lock_guard lock(mutex_);
        if (version_ != node.amount_ || !sender_alive_) return false;
        waiters_.push_back(&node);
        return true;
      });
    }
  }

  bool cancel_wait(WaitNode& node) noexcept override {
    std::lock_guard lock(mutex_);
    if (!node.linked_) return false;
    waiters_.remove(&node);
    return true;
  }

 private:
  mutable std::mutex mutex_;
  T value_;
  std::uint64_t version_ = 0;
  bool sender_alive_ = true;
  std::size_t receivers_ = 0;
  WaitList waiters_;
};

}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s)
      : state_(std::move(s)), seen_(state_->version()) {
    state_->add_receiver();
  }
  WatchReceiver(const WatchReceiver& o) : state_(o.state_), seen_(o.seen_) {
    if (state_) state_->add_receiver();
  }
  WatchReceiver(WatchReceiver&& o) noexcept : state_(std::move(o.state_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(state_, o.state_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (state_) state_->drop_receiver();
  }

  // The current value (does not mark it seen).
  T get() const { return state_->get(); }
  // The current value, marked seen.
  T get_and_update() {
    auto [v, version] = state_->get_versioned();
    seen_ = version;
    return v;
  }
  bool has_changed() const { return state_->version() != seen_; }
  // Waits for a value newer than the last seen one and marks it seen. False when the sender is
  // gone and nothing newer exists. Cancellable.
  Task<bool> changed() {
    bool ok = co_await state_->changed(seen_);
    if (ok) seen_ = state_->version();
    co_return ok;
  }
  bool valid() const noexcept { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~WatchSender() { release(); }

  // Replaces the value (even with no receiver) and wakes every waiting receiver.
  void send(T value) { (void)state_->send_replace(std::move(value)); }
  T send_replace(T value) { return state_->send_replace(std::move(value)); }
  T get() const { return state_->get(); }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }
  std::size_t receiver_count() const { return state_->receiver_count(); }
  bool valid() const noexcept { return state_ != nullptr; }

 private:
  void release() {
    if (auto s = std::move(state_)) s->drop_sender();
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> rx(s);
  return {WatchSender<T>(std::move(s)), std::move(rx)};
}

}  // namespace larkspindle::base
