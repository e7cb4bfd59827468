#pragma once

// The process-wide asynchronous runtime.
//
// Layout: N worker threads, each running its OWN asio::io_context (one context shared by several
// threads costs ~10x per hand-off through lock contention), plus a separate pool of threads for
// blocking work. Tasks stay on the worker they were spawned on; a session keeps its tasks
// together by spawning them on one executor (`Runtime::next_worker()` once per session).
// Cross-worker hand-offs (a channel between tasks on two workers) are correct but cost a wake-up.
//
// Settings (read once, when the runtime is first used):
//   LARKSPINDLE_WORKER_THREADS          worker threads; default: hardware cores (at least 1)
//   LARKSPINDLE_MAX_BLOCKING_THREADS    cap of the blocking pool; default 512 (threads are
//                                       started on demand and exit after 10 s idle)
//
// Blocking work that keeps state between jobs (a codec) runs on a BlockingLane instead: one
// thread per lane, so the state stays in one core's caches instead of following whichever pool
// thread woke first.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "larkspindle/base/join_handle.h"
#include "larkspindle/base/task.h"

namespace larkspindle::base {

// Which kind of runtime the calling thread belongs to.
enum class RuntimeFlavor {
  kNone,           // a foreign thread (main thread, a node's own thread, the blocking pool)
  kMultiThread,    // a worker of the process-wide runtime: block_in_place is available
  kCurrentThread,  // a thread inside CurrentThreadRuntime::block_on: it must never block
};

RuntimeFlavor current_flavor() noexcept;

// Index of the calling worker thread of the process-wide runtime, if it is one.
std::optional<std::size_t> current_worker_index() noexcept;

class Runtime;

// A session's claim on the worker it was placed on (Runtime::place). While the lease lives the
// worker counts one more session; placement of new sessions looks at these counts.
// Move-only; releasing it (destruction or reset) gives the slot back.
class WorkerLease {
 public:
  WorkerLease() = default;
  WorkerLease(WorkerLease&& o) noexcept
      : runtime_(std::exchange(o.runtime_, nullptr)), index_(o.index_) {}
  WorkerLease& operator=(WorkerLease&& o) noexcept {
    if (this != &o) {
      reset();
      runtime_ = std::exchange(o.runtime_, nullptr);
      index_ = o.index_;
    }
    return *this;
  }
  WorkerLease(const WorkerLease&) = delete;
  WorkerLease& operator=(const WorkerLease&) = delete;
  ~WorkerLease() { reset(); }

  bool valid() const noexcept { return runtime_ != nullptr; }
  std::size_t index() const noexcept { return index_; }
  // The executor of the leased worker. REQUIRES: valid().
  Executor executor() const;
  void reset() noexcept;

 private:
  friend class Runtime;
  WorkerLease(Runtime* runtime, std::size_t index) : runtime_(runtime), index_(index) {}
  Runtime* runtime_ = nullptr;
  std::size_t index_ = 0;
};

class Runtime {
 public:
  // The process-wide runtime, started on first use; it lives until the process exits.
  static Runtime& get();

  std::size_t worker_count() const noexcept { return workers_.size(); }
  // Executor of worker `index % worker_count()`.
  Executor worker(std::size_t index) const;
  // The next worker in round-robin order.
  Executor next_worker() noexcept;
  // A worker for a short job that needs no particular one: the first, in round-robin order,
  // that is polling for work right now (handing it the job wakes no parked thread); else the
  // worker that parked last; else the next in turn. A polling or last-parked worker is handed
  // out once, until it polls or parks again, so a burst of jobs still spreads.
  Executor awake_worker() noexcept;

  // Places a long-lived unit of work (a session) on the worker that holds the fewest leases
  // right now; among equals the calling worker comes first, then the round-robin order, so a
  // burst of placements (from one worker or from any thread) still spreads over every worker. The
  // unit keeps all its tasks on that worker for its life and holds the lease until it ends.
  // Thread-safe; concurrent placements may pick the same worker.
  WorkerLease place();
  // The leases currently held on worker `index % worker_count()`.
  std::size_t worker_load(std::size_t index) const noexcept;

  // Runs `fn` on the blocking pool. Thread-safe.
  void post_blocking(std::move_only_function<void()> fn);
  // Runs `fn` on a thread of the block_in_place helper pool (uncapped; threads are reused and
  // exit after 10 s idle). Thread-safe.
  void post_in_place_helper(std::move_only_function<void()> fn);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  struct Worker;
  class BlockingPool;
  Runtime(std::size_t workers, std::size_t max_blocking);
  ~Runtime() = delete;  // never destroyed: tasks may run until the very end of the process

  std::vector<std::unique_ptr<Worker>> workers_;
  std::unique_ptr<BlockingPool> blocking_;
  std::unique_ptr<BlockingPool> in_place_helpers_;
  std::atomic<std::size_t> next_{0};
  std::unique_ptr<std::atomic<std::size_t>[]> loads_;  // leases per worker

  friend class WorkerLease;
  friend void block_in_place_impl(std::move_only_function<void()>& fn);
};

// A serial lane for blocking work: the jobs posted to one lane run one at a time, in the order
// posted, on the lane's own thread. Lanes run in parallel with each other and with the blocking
// pool. The thread starts with the first job and exits after 10 s without one (the next job
// starts a new one), so a lane that is in use keeps its jobs on one thread: state a job leaves
// behind (a codec's tables and buffers) is still in that core's caches for the next.
// Lane threads are not counted against LARKSPINDLE_MAX_BLOCKING_THREADS: each lane holds at most
// one, and each owner of a lane (one node) holds one lane.
// Thread safety: post may be called from any thread. Destroying the lane (from any thread, its
// own job included) lets the jobs already posted run; the thread then exits.
class BlockingLane {
 public:
  BlockingLane();
  ~BlockingLane();
  BlockingLane(const BlockingLane&) = delete;
  BlockingLane& operator=(const BlockingLane&) = delete;

  void post(std::move_only_function<void()> fn);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Executor for a new task spawned by the calling thread: the thread's own executor when it runs
// a runtime (multi-thread worker or current-thread runtime), else the next worker.
Executor current_executor();

// A single-threaded runtime owned by the caller: its tasks run only inside block_on, on the
// calling thread. For tests and synchronous entry points that must not touch the worker pool.
// Tasks spawned from inside go to this runtime (current_executor()).
class CurrentThreadRuntime {
 public:
  CurrentThreadRuntime();
  ~CurrentThreadRuntime();
  CurrentThreadRuntime(const CurrentThreadRuntime&) = delete;
  CurrentThreadRuntime& operator=(const CurrentThreadRuntime&) = delete;

  Executor executor() noexcept { return context_.get_executor(); }

  // Runs `task` and every task it spawned here until `task` ends; returns its value.
  // An exception escaping `task` is rethrown here. REQUIRES: not inside another block_on.
  template <class T>
  T block_on(Task<T> task);

 private:
  void run_until(const std::atomic<bool>& done);
  asio::io_context context_;
};

namespace detail {
void block_in_place_impl(std::move_only_function<void()>& fn);
void bind_spawn(const Executor& ex, std::shared_ptr<JoinStateBase> state,
                std::move_only_function<void(asio::cancellation_slot)> start);
}  // namespace detail

// Starts `task` on `executor`. It first runs from a posted step (never inline inside the call).
template <class T>
JoinHandle<T> spawn_on(const Executor& executor, Task<T> task) {
  auto state = std::make_shared<detail::JoinState<T>>(executor);
  detail::bind_spawn(
      executor, state,
      [executor, state, task = std::move(task)](asio::cancellation_slot slot) mutable {
        // The completion holds the state (owner of the cancellation signal)
        // until Asio has finished with the task's frames.
        asio::co_spawn(
            executor, detail::run_joined<T>(state, std::move(task)),
            asio::bind_cancellation_slot(slot, [keep = state](const std::exception_ptr&) {}));
      });
  return JoinHandle<T>(std::move(state));
}

// Starts `task` on current_executor().
template <class T>
JoinHandle<T> spawn(Task<T> task) {
  return spawn_on(current_executor(), std::move(task));
}

namespace detail {
// The job that runs `fn` for a blocking join handle with `state`.
template <class F, class R>
std::move_only_function<void()> blocking_job(std::shared_ptr<JoinState<R>> state, F fn) {
  return [state = std::move(state), fn = std::move(fn)]() mutable {
    if (state->abort_requested()) {
      state->finish(JoinError{JoinError::Kind::kCancelled, {}});
      return;
    }
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        state->value_.emplace();
      } else {
        state->value_.emplace(fn());
      }
      state->finish(std::nullopt);
    } catch (const std::exception& e) {
      state->finish(JoinError{JoinError::Kind::kFailed, e.what()});
    } catch (...) {
      state->finish(JoinError{JoinError::Kind::kFailed, "unknown exception"});
    }
  };
}
}  // namespace detail

// Runs the synchronous `fn` on the blocking pool. Aborting the handle stops only a run that has
// not started yet; a running `fn` always runs to its end.
template <class F, class R = std::invoke_result_t<F&>>
JoinHandle<R> spawn_blocking(F fn) {
  auto state = std::make_shared<detail::JoinState<R>>(current_executor());
  Runtime::get().post_blocking(detail::blocking_job<F, R>(state, std::move(fn)));
  return JoinHandle<R>(std::move(state));
}

// The same on `lane`: after the jobs posted to it before, on its thread.
template <class F, class R = std::invoke_result_t<F&>>
JoinHandle<R> spawn_blocking_on(BlockingLane& lane, F fn) {
  auto state = std::make_shared<detail::JoinState<R>>(current_executor());
  lane.post(detail::blocking_job<F, R>(state, std::move(fn)));
  return JoinHandle<R>(std::move(state));
}

// Runs the synchronous, possibly long-blocking `fn` on the calling thread.
// - On a multi-thread worker, the worker's other tasks keep running meanwhile: a helper thread
//   takes over the worker's io_context until `fn` returns, and the caller then waits until the
//   running thread is between two handlers to take it back. The worker's tasks still run one at
//   a time (on whichever thread holds the worker), never in parallel; several tasks of one
//   worker may block in place at once and their waits may end in any order.
//   The helper is a parked thread of a reused pool: a wait costs two thread wake-ups.
// - On a foreign thread it simply calls `fn`.
// - On a current-thread runtime nothing else can run meanwhile: `fn` must not wait for the
//   runtime's own tasks (check current_flavor() first).
template <class F>
decltype(auto) block_in_place(F&& fn) {
  using R = std::invoke_result_t<F&>;
  if (current_flavor() != RuntimeFlavor::kMultiThread) return std::forward<F>(fn)();
  if constexpr (std::is_void_v<R>) {
    std::move_only_function<void()> run = [&fn] { fn(); };
    detail::block_in_place_impl(run);
  } else {
    std::optional<R> out;
    std::move_only_function<void()> run = [&fn, &out] { out.emplace(fn()); };
    detail::block_in_place_impl(run);
    return R(std::move(*out));
  }
}

// Returns memory freed by ended work (a closed session's buffers, frames and histograms) to the
// operating system: the allocator otherwise keeps it. Called when a session ends; the trim runs
// on the blocking pool once no call has come for `kTrimDelay`, covering every call made until
// it starts. While sessions keep ending (a load test, a server churning through calls) the trim
// waits for the lull: trimming in the middle of the churn would only hand back pages that the
// next sessions fault in again. Thread-safe; cheap when a trim is already pending.
inline constexpr std::chrono::milliseconds kTrimDelay{100};
void trim_freed_memory_soon();

// Runs `task` on the process-wide runtime and blocks the calling thread until it ends; returns
// its value, rethrowing an exception that escaped it. From a worker thread this waits in place
// (the task runs on that same worker); from a current-thread runtime it blocks that runtime.
template <class T>
T block_on(Task<T> task);

// ---------------------------------------------------------------------------------------------

template <class T>
T block_on(Task<T> task) {
  auto state = std::make_shared<detail::JoinState<T>>(Executor{});
  std::exception_ptr failure;
  auto wrapped = [](std::shared_ptr<detail::JoinState<T>> s, Task<T> t,
                    std::exception_ptr* out) -> Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        s->value_.emplace();
      } else {
        s->value_.emplace(co_await std::move(t));
      }
    } catch (...) {
      *out = std::current_exception();
    }
    s->finish(std::nullopt);
  };
  Executor ex = current_flavor() == RuntimeFlavor::kMultiThread ? current_executor()
                                                                : Runtime::get().next_worker();
  asio::co_spawn(ex, wrapped(state, std::move(task), &failure), [](const std::exception_ptr&) {});
  block_in_place([&] { state->blocking_wait(); });
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*state->value_);
}

template <class T>
T CurrentThreadRuntime::block_on(Task<T> task) {
  auto state = std::make_shared<detail::JoinState<T>>(executor());
  std::atomic<bool> done{false};
  std::exception_ptr failure;
  auto wrapped = [](std::shared_ptr<detail::JoinState<T>> s, Task<T> t, std::exception_ptr* out,
                    std::atomic<bool>* d) -> Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        s->value_.emplace();
      } else {
        s->value_.emplace(co_await std::move(t));
      }
    } catch (...) {
      *out = std::current_exception();
    }
    d->store(true, std::memory_order_release);
  };
  asio::co_spawn(context_, wrapped(state, std::move(task), &failure, &done),
                 [](const std::exception_ptr&) {});
  run_until(done);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*state->value_);
}

}  // namespace larkspindle::base
