#include "larkspindle/base/sync.h"

#include <vector>

namespace larkspindle::base {

namespace {
constexpr int kWaiting = 0;
constexpr int kByOne = 1;
constexpr int kByAll = 2;

constexpr int kGranted = 1;
constexpr int kClosed = 2;
}  // namespace

// ---- Notify ---------------------------------------------------------------------------------

detail::WaitNode* Notify::notify_one_locked() {
  detail::WaitNode* n = waiters_.pop_front();
  if (n == nullptr) {
    permit_ = true;
    return nullptr;
  }
  auto* w = static_cast<Waiter*>(n->payload_);
  n->status_ = kByOne;
  if (!w->parked_) return nullptr;  // registered but not waiting yet: it sees the status later
  w->parked_ = false;
  return n;
}

void Notify::notify_one() {
  detail::WaitNode* wake = nullptr;
  {
    std::lock_guard lock(mutex_);
    wake = notify_one_locked();
  }
  if (wake != nullptr) wake->wake({});
}

void Notify::notify_waiters() {
  // The parked ones are woken after the lock is let go. They are held in a plain array, not a
  // wait list: a node in a list counts as linked, and a cancellation meanwhile would then unlink
  // it from this Notify's list (which no longer holds it) and free it before its wake-up.
  std::vector<detail::WaitNode*> parked;
  {
    std::lock_guard lock(mutex_);
    detail::WaitList all = waiters_.take_all();
    while (detail::WaitNode* n = all.pop_front()) {
      auto* w = static_cast<Waiter*>(n->payload_);
      n->status_ = kByAll;
      if (w->parked_) {
        w->parked_ = false;
        parked.push_back(n);
      }
    }
  }
  for (detail::WaitNode* n : parked) n->wake({});
}

std::size_t Notify::waiter_count() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

Task<void> Notify::notified() {
  Waiter w(*this);
  co_await w.wait();
}

bool Notify::arm(Waiter& w) {
  std::lock_guard lock(mutex_);
  if (w.node_.status_ != kWaiting) return false;
  w.parked_ = true;
  return true;
}

bool Notify::cancel_wait(detail::WaitNode& node) noexcept {
  std::lock_guard lock(mutex_);
  if (!node.linked_) return false;
  waiters_.remove(&node);
  static_cast<Waiter*>(node.payload_)->parked_ = false;
  return true;
}

Notify::Waiter::Waiter(Notify& notify) : notify_(notify) {
  node_.payload_ = this;
  std::lock_guard lock(notify_.mutex_);
  if (notify_.permit_) {
    notify_.permit_ = false;
    node_.status_ = kByOne;
  } else {
    notify_.waiters_.push_back(&node_);
  }
}

Notify::Waiter::~Waiter() {
  detail::WaitNode* wake = nullptr;
  {
    std::lock_guard lock(notify_.mutex_);
    if (node_.linked_) notify_.waiters_.remove(&node_);
    // A notify_one() meant for one waiter must not vanish with a waiter that never used it.
    if (node_.status_ == kByOne && !consumed_) wake = notify_.notify_one_locked();
  }
  if (wake != nullptr) wake->wake({});
}

bool Notify::Waiter::is_notified() const {
  std::lock_guard lock(notify_.mutex_);
  return node_.status_ != kWaiting;
}

Task<void> Notify::Waiter::wait() {
  co_await detail::park(notify_, node_, [this] { return notify_.arm(*this); });
  // Cancelled after the notification arrived: leave it unconsumed so it passes on.
  LK_THROW_IF_CANCELLED();
  consumed_ = true;
}

// ---- SemaphoreState -------------------------------------------------------------------------

namespace detail {

std::expected<void, TryAcquireError> SemaphoreState::try_acquire(std::size_t n) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(TryAcquireError::kClosed);
  if (!waiters_.empty() || available_ < n) return std::unexpected(TryAcquireError::kNoPermits);
  available_ -= n;
  return {};
}

bool SemaphoreState::arm(WaitNode& node) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    node.status_ = kClosed;
    return false;
  }
  if (waiters_.empty() && available_ >= node.amount_) {
    available_ -= node.amount_;
    node.status_ = kGranted;
    return false;
  }
  waiters_.push_back(&node);
  return true;
}

Task<std::expected<void, AcquireError>> SemaphoreState::acquire(std::size_t n) {
  auto r = try_acquire(n);
  if (r) co_return std::expected<void, AcquireError>{};
  if (r.error() == TryAcquireError::kClosed) co_return std::unexpected(AcquireError::kClosed);
  CoroWaitNode node;
  node.amount_ = n;
  co_await park(*this, node, [this, &node] { return arm(node); });
  // Granted permits belong to the caller now, even if a cancellation raced with the grant:
  // the caller's guard releases them.
  if (node.status_ == kGranted) co_return std::expected<void, AcquireError>{};
  co_return std::unexpected(AcquireError::kClosed);
}

WaitList SemaphoreState::grant_locked() {
  WaitList granted;
  while (!waiters_.empty() && waiters_.front()->amount_ <= available_) {
    WaitNode* n = waiters_.pop_front();
    available_ -= n->amount_;
    n->status_ = kGranted;
    granted.push_back(n);
  }
  granted.mark_taken();  // granted and about to be woken: a cancellation must not unlink them
  return granted;
}

void SemaphoreState::release(std::size_t n) {
  WaitList granted;
  {
    std::lock_guard lock(mutex_);
    available_ += n;
    granted = grant_locked();
  }
  while (WaitNode* w = granted.pop_front()) w->wake({});
}

void SemaphoreState::close() {
  WaitList all;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    all = waiters_.take_all();
    for (WaitNode* n = all.front(); n != nullptr; n = n->next_) n->status_ = kClosed;
  }
  while (WaitNode* w = all.pop_front()) w->wake({});
}

bool SemaphoreState::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t SemaphoreState::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t SemaphoreState::waiter_count() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

bool SemaphoreState::cancel_wait(WaitNode& node) noexcept {
  WaitList granted;
  {
    std::lock_guard lock(mutex_);
    if (!node.linked_) return false;
    bool was_head = waiters_.front() == &node;
    waiters_.remove(&node);
    // A large request leaving the head may let the smaller ones behind it through.
    if (was_head) granted = grant_locked();
  }
  while (WaitNode* w = granted.pop_front()) w->wake({});
  return true;
}

}  // namespace detail

// ---- Semaphore ------------------------------------------------------------------------------

Task<std::expected<SemaphorePermit, AcquireError>> Semaphore::acquire(std::size_t n) {
  auto state = state_;
  auto r = co_await state->acquire(n);
  if (!r) co_return std::unexpected(r.error());
  co_return SemaphorePermit(std::move(state), n);
}

std::expected<SemaphorePermit, TryAcquireError> Semaphore::try_acquire(std::size_t n) {
  auto r = state_->try_acquire(n);
  if (!r) return std::unexpected(r.error());
  return SemaphorePermit(state_, n);
}

}  // namespace larkspindle::base
