#pragma once

// JoinHandle<T>: the owner's view of a spawned task (see runtime.h for `spawn`).

#include <atomic>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "larkspindle/base/task.h"

namespace larkspindle::base {

// Why a joined task produced no value.
struct JoinError {
  enum class Kind {
    kCancelled,  // aborted (JoinHandle::abort) before it finished
    kFailed,     // an exception escaped the task; `message` holds its what()
  };
  Kind kind = Kind::kCancelled;
  std::string message;

  bool is_cancelled() const noexcept { return kind == Kind::kCancelled; }
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

namespace detail {

// Completion shared by a running task and its JoinHandle.
class JoinStateBase : public WaitOwner, public std::enable_shared_from_this<JoinStateBase> {
 public:
  explicit JoinStateBase(Executor executor) : executor_(std::move(executor)) {}
  virtual ~JoinStateBase() = default;

  bool is_finished() const noexcept { return finished_.load(std::memory_order_acquire); }

  // Asks the task to stop. Thread-safe; the stop itself happens on the task's executor.
  void request_abort();

  // Task side. `slot()` is bound to the spawned coroutine; `started()` answers false when the
  // task was aborted before its first step (it must then not run at all).
  asio::cancellation_slot slot() noexcept { return signal_.slot(); }
  bool abort_requested() const noexcept { return abort_requested_.load(std::memory_order_acquire); }
  // Records the end (with `error` set unless the value was stored) and wakes the joiner.
  void finish(std::optional<JoinError> error);

  // Joiner side: parks until finished. Returns the error recorded by `finish`, if any.
  Task<std::optional<JoinError>> wait();
  std::optional<JoinError> blocking_wait();

  bool cancel_wait(WaitNode& node) noexcept override;

  const Executor& executor() const noexcept { return executor_; }

 private:
  Executor executor_;
  asio::cancellation_signal signal_;  // touched only on executor_
  std::atomic<bool> abort_requested_{false};
  std::atomic<bool> finished_{false};
  std::mutex mutex_;
  std::optional<JoinError> error_;  // guarded by mutex_
  WaitList joiners_;                // guarded by mutex_
};

template <class T>
class JoinState final : public JoinStateBase {
 public:
  using JoinStateBase::JoinStateBase;
  // Written by the task before finish(), read by the joiner after it: finish() orders them.
  std::optional<VoidToMonostate<T>> value_;
};

// The coroutine the runtime actually spawns: runs `task`, records its outcome.
template <class T>
Task<void> run_joined(std::shared_ptr<JoinState<T>> state, Task<T> task) {
  std::optional<JoinError> error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->value_.emplace();
    } else {
      state->value_.emplace(co_await std::move(task));
    }
  } catch (...) {
    auto e = std::current_exception();
    if (is_cancellation(e)) {
      error = JoinError{JoinError::Kind::kCancelled, {}};
    } else {
      std::string what = "unknown exception";
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        what = ex.what();
      } catch (...) {  // NOLINT(bugprone-empty-catch): not a std::exception, no text to take
      }
      error = JoinError{JoinError::Kind::kFailed, std::move(what)};
    }
  }
  state->finish(std::move(error));
}

}  // namespace detail

// The owner's handle of a spawned task.
// - `join()` waits for the end and gives the value, or why there is none. Call it at most once.
// - `abort()` stops the task at its next suspension point (at once if it is parked); a task that
//   finishes before the request reaches it keeps its value.
// - Dropping the handle DETACHES the task: it keeps running to its end. Abort explicitly to stop.
// Thread-safe: abort() and is_finished() may be called from any thread.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

  bool valid() const noexcept { return state_ != nullptr; }
  bool is_finished() const noexcept { return state_ && state_->is_finished(); }
  void abort() {
    if (state_) state_->request_abort();
  }
  // Gives up ownership without stopping the task.
  void detach() noexcept { state_.reset(); }

  // Waits for the task to end. REQUIRES: valid(); called at most once.
  // Cancelling the joiner does not cancel the joined task.
  Task<JoinResult<T>> join() {
    auto state = state_;
    auto error = co_await state->wait();
    co_return take(*state, std::move(error));
  }

  // Same as join(), for a thread that is not a runtime worker (tests, the Python bridge).
  // On a runtime worker wrap it in block_in_place.
  JoinResult<T> blocking_join() {
    auto error = state_->blocking_wait();
    return take(*state_, std::move(error));
  }

 private:
  static JoinResult<T> take(detail::JoinState<T>& state, std::optional<JoinError> error) {
    if (error) return std::unexpected(std::move(*error));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*state.value_);
    }
  }

  std::shared_ptr<detail::JoinState<T>> state_;
};

}  // namespace larkspindle::base
