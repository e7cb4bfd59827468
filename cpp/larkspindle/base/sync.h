#pragma once

// Task synchronisation: Notify, Semaphore, Mutex<T> (FIFO) and RwLock<T> (fair).
// Every waiting operation is cancellable and cancel-safe (a cancelled acquire/lock takes
// nothing), and all of them are thread-safe. None of them blocks a thread; none may be held by a
// std::mutex across co_await (these are the locks to hold across co_await instead).

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "larkspindle/base/spin.h"
#include "larkspindle/base/task.h"

namespace larkspindle::base {

// Wakes tasks waiting for an event.
// - notify_waiters(): wakes every waiter registered at that moment; stores nothing, so with no
//   waiter the signal is lost.
// - notify_one(): wakes the oldest waiter; with none, stores ONE permit (several calls still
//   store one) that the next waiter consumes at once.
// - A notify_one() given to a waiter that goes away without consuming it (cancelled) passes on
//   to the next waiter, or is stored again.
class Notify final : private detail::WaitOwner {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify() = default;

  void notify_one();
  void notify_waiters();

  // Waits for the next notification (or consumes the stored permit).
  Task<void> notified();

  // Number of registered waiters not yet notified (for tests and diagnostics).
  std::size_t waiter_count() const;

  // A waiter that registers when constructed, so a notification sent between registration and
  // the co_await is not lost:
  //   Notify::Waiter armed(gate);              // from here on notifications count
  //   auto r = co_await select(armed.wait(), work());
  // REQUIRES: the Notify outlives the Waiter; wait() awaited at most once at a time.
  class Waiter {
   public:
    explicit Waiter(Notify& notify);
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // True once notified (wait() would return at once).
    bool is_notified() const;
    Task<void> wait();

   private:
    friend class Notify;
    Notify& notify_;
    detail::CoroWaitNode node_;  // status_: 0 waiting, 1 by notify_one, 2 by notify_waiters
    bool parked_ = false;        // guarded by notify_.mutex_
    bool consumed_ = false;
  };

 private:
  bool cancel_wait(detail::WaitNode& node) noexcept override;
  bool arm(Waiter& w);
  // Gives one notify_one() to the oldest waiter or stores it. Returns the node to wake, if any.
  detail::WaitNode* notify_one_locked();

  mutable ShortMutex mutex_;
  bool permit_ = false;
  detail::WaitList waiters_;
};

enum class AcquireError { kClosed };
enum class TryAcquireError { kClosed, kNoPermits };

namespace detail {

// FIFO counting semaphore shared by Semaphore, Mutex and RwLock.
class SemaphoreState final : public WaitOwner {
 public:
  static constexpr std::size_t kMaxPermits = std::size_t{1} << 40;

  explicit SemaphoreState(std::size_t permits) : available_(permits) {}

  std::expected<void, TryAcquireError> try_acquire(std::size_t n);
  // Waits until `n` permits are granted to this caller (FIFO: a large request at the head holds
  // back smaller ones behind it).
  Task<std::expected<void, AcquireError>> acquire(std::size_t n);
  void release(std::size_t n);
  void close();
  bool is_closed() const;
  std::size_t available() const;
  std::size_t waiter_count() const;

  bool cancel_wait(WaitNode& node) noexcept override;

 private:
  bool arm(WaitNode& node);
  // Grants permits to waiters at the head while they fit; returns them to wake.
  WaitList grant_locked();

  mutable ShortMutex mutex_;
  std::size_t available_;
  bool closed_ = false;
  WaitList waiters_;
};

}  // namespace detail

// Permits held; returned to the semaphore when destroyed (unless forget()).
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> s, std::size_t n)
      : state_(std::move(s)), count_(n) {}
  SemaphorePermit(SemaphorePermit&& o) noexcept
      : state_(std::move(o.state_)), count_(std::exchange(o.count_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
      count_ = std::exchange(o.count_, 0);
    }
    return *this;
  }
  ~SemaphorePermit() { release(); }

  std::size_t count() const noexcept { return count_; }
  // Keeps the permits out of the semaphore for good.
  void forget() noexcept {
    state_.reset();
    count_ = 0;
  }
  void release() {
    if (auto s = std::move(state_)) s->release(std::exchange(count_, 0));
  }

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

// A counting semaphore. Copies share the same permits (like a shared pointer), and permits keep
// the semaphore alive, so they may outlive the handle they came from.
class Semaphore {
 public:
  static constexpr std::size_t kMaxPermits = detail::SemaphoreState::kMaxPermits;

  explicit Semaphore(std::size_t permits)
      : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

  // Waits for `n` permits, FIFO. Fails only when the semaphore is closed.
  Task<std::expected<SemaphorePermit, AcquireError>> acquire(std::size_t n = 1);
  std::expected<SemaphorePermit, TryAcquireError> try_acquire(std::size_t n = 1);
  void add_permits(std::size_t n) { state_->release(n); }
  std::size_t available_permits() const { return state_->available(); }
  // Fails every waiting and later acquire; permits already held stay valid.
  void close() { state_->close(); }
  bool is_closed() const { return state_->is_closed(); }
  // Acquires parked waiting for permits (for tests and diagnostics).
  std::size_t waiter_count() const { return state_->waiter_count(); }

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

template <class T>
class MutexGuard {
 public:
  MutexGuard(SemaphorePermit p, T* v) : permit_(std::move(p)), value_(v) {}
  T& operator*() const noexcept { return *value_; }
  T* operator->() const noexcept { return value_; }
  // Releases the lock now (the guard becomes empty).
  void unlock() { permit_.release(); }

 private:
  SemaphorePermit permit_;
  T* value_;
};

// An asynchronous mutex over a value of T; waiters get the lock in arrival order. The guard is
// the only way to the value. Not movable (guards point into it).
template <class T = std::monostate>
class Mutex {
 public:
  template <class... Args>
  explicit Mutex(Args&&... args)
      : state_(std::make_shared<detail::SemaphoreState>(1)), value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Task<MutexGuard<T>> lock() {
    auto state = state_;
    (void)co_await state->acquire(1);  // never closed
    co_return MutexGuard<T>(SemaphorePermit(std::move(state), 1), &value_);
  }
  std::optional<MutexGuard<T>> try_lock() {
    if (!state_->try_acquire(1)) return std::nullopt;
    return MutexGuard<T>(SemaphorePermit(state_, 1), &value_);
  }
  // Lockers parked waiting for the lock (for tests and diagnostics).
  std::size_t waiter_count() const { return state_->waiter_count(); }

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
  T value_;
};

template <class T>
class ReadGuard {
 public:
  ReadGuard(SemaphorePermit p, const T* v) : permit_(std::move(p)), value_(v) {}
  const T& operator*() const noexcept { return *value_; }
  const T* operator->() const noexcept { return value_; }

 private:
  SemaphorePermit permit_;
  const T* value_;
};

template <class T>
using WriteGuard = MutexGuard<T>;

// An asynchronous read-write lock over a value of T: many readers or one writer. Fair: requests
// are served in arrival order, so a waiting writer holds back readers that come after it (no
// writer starvation).
template <class T = std::monostate>
class RwLock {
 public:
  static constexpr std::size_t kMaxReaders = std::size_t{1} << 30;

  template <class... Args>
  explicit RwLock(Args&&... args)
      : state_(std::make_shared<detail::SemaphoreState>(kMaxReaders)),
        value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  Task<ReadGuard<T>> read() {
    auto state = state_;
    (void)co_await state->acquire(1);
    co_return ReadGuard<T>(SemaphorePermit(std::move(state), 1), &value_);
  }
  Task<WriteGuard<T>> write() {
    auto state = state_;
    (void)co_await state->acquire(kMaxReaders);
    co_return WriteGuard<T>(SemaphorePermit(std::move(state), kMaxReaders), &value_);
  }
  std::optional<ReadGuard<T>> try_read() {
    if (!state_->try_acquire(1)) return std::nullopt;
    return ReadGuard<T>(SemaphorePermit(state_, 1), &value_);
  }
  std::optional<WriteGuard<T>> try_write() {
    if (!state_->try_acquire(kMaxReaders)) return std::nullopt;
    return WriteGuard<T>(SemaphorePermit(state_, kMaxReaders), &value_);
  }
  // Readers and writers parked waiting for the lock (for tests and diagnostics).
  std::size_t waiter_count() const { return state_->waiter_count(); }

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
  T value_;
};

}  // namespace larkspindle::base
