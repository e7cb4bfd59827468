#pragma once

// Sleeping, timeouts and yielding, all through an injectable Clock (default: the real one).

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "larkspindle/base/clock.h"
#include "larkspindle/base/task.h"

namespace larkspindle::base {

// now + d, saturated at the clock's range (a "forever" timeout does not overflow into the past).
inline MonoTime deadline_after(const Clock& clock, Duration d) {
  MonoTime now = clock.now();
  if (d > Duration::zero() && now.time_since_epoch() > MonoTime::max().time_since_epoch() - d)
    return MonoTime::max();
  return now + d;
}

// Suspends the calling task for `d` (at least one trip through the executor, even for d <= 0).
// Cancellable.
inline Task<void> sleep(Duration d, Clock& clock = system_clock()) {
  return clock.sleep_until(deadline_after(clock, d));
}

inline Task<void> sleep_until(MonoTime deadline, Clock& clock = system_clock()) {
  return clock.sleep_until(deadline);
}

// Lets the other ready tasks of this executor run, then resumes.
Task<void> yield_now();

// The deadline of a call timed by its silence rather than its length: it falls `limit` after the
// call's last sign of progress (its start, progress(), a release()), and it does not run while
// the call is held up by whoever takes its results (between hold() and release(): an output that
// waits for room). A call that keeps making progress never reaches it.
// Thread safety: every operation may be called from any thread.
class SilenceWatch {
 public:
  SilenceWatch(const Clock& clock, Duration limit)
      : clock_(clock), limit_(limit), last_(clock.now().time_since_epoch().count()) {}
  void progress() noexcept {
    last_.store(clock_.now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  void hold() noexcept { held_.fetch_add(1, std::memory_order_acq_rel); }
  void release() noexcept {
    progress();
    held_.fetch_sub(1, std::memory_order_acq_rel);
  }
  // When the call is to be looked at again, as things stand now; none when it is stuck: no
  // progress for `limit` and nothing holding it up.
  std::optional<MonoTime> next_deadline() const {
    const MonoTime now = clock_.now();
    if (held_.load(std::memory_order_acquire) != 0) return deadline_from(now);
    const MonoTime due =
        deadline_from(MonoTime(MonoTime::duration(last_.load(std::memory_order_relaxed))));
    if (due <= now) return std::nullopt;
    return due;
  }

 private:
  MonoTime deadline_from(MonoTime t) const {
    if (limit_ > Duration::zero() &&
        t.time_since_epoch() > MonoTime::max().time_since_epoch() - limit_)
      return MonoTime::max();
    return t + limit_;
  }
  const Clock& clock_;
  const Duration limit_;
  std::atomic<MonoTime::rep> last_;
  std::atomic<std::uint32_t> held_{0};
};

// The outcome of a timeout that fired before the task finished.
struct Elapsed {
  bool operator==(const Elapsed&) const = default;
};

template <class T>
using TimeoutResult = std::expected<T, Elapsed>;

namespace detail {

// The shared state of one timeout_with: the call runs as a child task whose cancellation signal
// this owns; the timer and the caller's own cancellation both emit on it.
template <class T>
class DeadlineCall final : public WaitOwner {
 public:
  asio::cancellation_signal signal;

  // The call ended with `value`, or with `error` when it threw.
  void finish(std::optional<VoidToMonostate<T>> value, std::exception_ptr error) {
    WaitNode* wake = nullptr;
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      error_ = std::move(error);
      done_ = true;
      if (parent_ != nullptr && parent_->linked_) {
        parents_.remove(parent_);
        wake = parent_;
      }
    }
    if (wake != nullptr) wake->wake({});
  }
  // The timer's callback (on the call's executor).
  void expire() {
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      expired_ = true;
    }
    signal.emit(asio::cancellation_type::terminal);
  }
  bool done() {
    std::lock_guard lock(mutex_);
    return done_;
  }
  // Arms `timer` for `deadline`; when a watch is given the call is looked at again then, and
  // only expires once the watch says it is stuck. The timer is touched under the state's lock,
  // never after the call ended (release_timer).
  static void arm(const std::shared_ptr<DeadlineCall>& self, ClockTimer& timer, MonoTime deadline,
                  std::shared_ptr<const SilenceWatch> watch) {
    if (!watch) {
      timer.arm(deadline, [self] { self->expire(); });
      return;
    }
    timer.arm(deadline, [self, &timer, watch] {
      {
        std::lock_guard lock(self->mutex_);
        if (self->done_ || self->timer_released_) return;
        if (auto next = watch->next_deadline()) {
          arm(self, timer, *next, watch);
          return;
        }
      }
      self->expire();
    });
  }
  void release_timer(ClockTimer& timer) {
    std::lock_guard lock(mutex_);
    timer_released_ = true;
    timer.cancel();
  }
  // The waiting caller is cancelled: pass it on to the call, keep waiting for it to end.
  bool cancel_wait(WaitNode&) noexcept override {
    cancel_call();
    return false;
  }
  void cancel_call() {
    if (!done()) signal.emit(asio::cancellation_type::terminal);
  }
  Task<void> wait() {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) cancel_call();
    CoroWaitNode node;
    co_await park(*this, node, [this, &node] {
      std::lock_guard lock(mutex_);
      if (done_) return false;
      parent_ = &node;
      parents_.push_back(&node);
      return true;
    });
    std::lock_guard lock(mutex_);
    parent_ = nullptr;
  }
  // After the call ended: its value, Elapsed, or what it threw.
  TimeoutResult<T> take() {
    std::lock_guard lock(mutex_);
    // Once the deadline passed, what the call did on its way out (an answer, its cancellation,
    // an exception) no longer counts, as for the loser of a race.
    if (expired_) return std::unexpected(Elapsed{});
    if (value_) {
      if constexpr (std::is_void_v<T>) {
        return TimeoutResult<void>{};
      } else {
        return std::move(*value_);
      }
    }
    if (error_) std::rethrow_exception(error_);
    throw_cancelled();
  }

 private:
  std::mutex mutex_;
  bool done_ = false;
  bool expired_ = false;
  bool timer_released_ = false;
  std::optional<VoidToMonostate<T>> value_;
  std::exception_ptr error_;
  WaitNode* parent_ = nullptr;
  WaitList parents_;
};

// Runs what it is given at once, on the calling thread, even where asked never to block. Only
// for the completion of a timeout_with child, which does nothing but let go of its share of the
// state: posting it (as a child that ended without suspending has its completion posted) would
// cost a trip through the worker's queue per call for nothing.
class RunAtOnce {
 public:
  explicit RunAtOnce(asio::execution_context& context) noexcept : context_(&context) {}
  asio::execution_context& query(asio::execution::context_t) const noexcept { return *context_; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking_t::always;
  }
  RunAtOnce require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  RunAtOnce require(asio::execution::blocking_t::possibly_t) const noexcept { return *this; }
  template <class F>
  void execute(F&& f) const {
    std::decay_t<F> run(std::forward<F>(f));
    run();
  }
  friend bool operator==(const RunAtOnce& a, const RunAtOnce& b) noexcept {
    return a.context_ == b.context_;
  }
  friend bool operator!=(const RunAtOnce& a, const RunAtOnce& b) noexcept { return !(a == b); }

 private:
  asio::execution_context* context_;
};

template <class T>
Task<void> deadline_call(std::shared_ptr<DeadlineCall<T>> state, Task<T> task) {
  std::optional<VoidToMonostate<T>> value;
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      value.emplace();
    } else {
      value.emplace(co_await std::move(task));
    }
  } catch (...) {
    error = std::current_exception();
  }
  state->finish(std::move(value), std::move(error));
}

}  // namespace detail

// As timeout_at(), on a timer the caller keeps and re-arms call after call (one per node) instead
// of a race against a sleeping task: `task` runs as a child of the calling task (at once, up to
// its first suspension), and only when it suspends is the timer fetched (`timer_source()`, which
// returns a ClockTimer&) and armed; a call that ends in time costs a timer update, with no
// exception and no second task, and one that never suspends touches no timer at all. When the
// deadline comes first the child is cancelled, waited for, and the result is Elapsed. A
// cancellation of the caller is passed on to the child and rethrown once it ended. An exception
// escaping `task` is rethrown.
// With a `watch`, `deadline` is only the first look: the call expires once the watch finds it
// silent past its limit (see SilenceWatch).
// REQUIRES: the timer was made for the calling task's executor and serves one call at a time.
template <class T, class TimerSource>
Task<TimeoutResult<T>> timeout_with(TimerSource& timer_source, MonoTime deadline, Task<T> task,
                                    std::shared_ptr<const SilenceWatch> watch = nullptr) {
  auto state = std::make_shared<detail::DeadlineCall<T>>();
  // The executor is read in a statement of its own: g++ 12 destroys some temporaries of a
  // full-expression that holds a co_await twice (here: a copy of `state`).
  const Executor executor = co_await asio::this_coro::executor;
  // The completion keeps the state (owner of the child's signal) alive until Asio is done with
  // the child.
  asio::co_spawn(
      executor, detail::deadline_call<T>(state, std::move(task)),
      asio::bind_cancellation_slot(
          state->signal.slot(),
          asio::bind_executor(detail::RunAtOnce(asio::query(executor, asio::execution::context)),
                              [keep = state](const std::exception_ptr&) {})));
  if (!state->done()) {
    ClockTimer& timer = timer_source();
    detail::DeadlineCall<T>::arm(state, timer, deadline, std::move(watch));
    // The caller's own cancellation must not unwind this frame while the child still runs (it
    // may refer to the caller's locals): the wait passes it on instead (cancel_wait).
    const bool throw_before = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await state->wait();
    state->release_timer(timer);
    co_await asio::this_coro::throw_if_cancelled(throw_before);
  }
  co_return state->take();
}

// The same with a timer at hand.
template <class T>
Task<TimeoutResult<T>> timeout_with(ClockTimer& timer, MonoTime deadline, Task<T> task,
                                    std::shared_ptr<const SilenceWatch> watch = nullptr) {
  auto source = [&timer]() -> ClockTimer& { return timer; };
  co_return co_await timeout_with(source, deadline, std::move(task), std::move(watch));
}

// Runs `task` with a deadline `d` from now. When the deadline comes first, `task` is cancelled
// (and waited for) and the result is Elapsed; otherwise it is the task's value. A task that is
// ready at once wins even with a zero deadline. An exception escaping `task` is rethrown.
// Built on timeout_with with a timer of its own, made only once `task` suspends: a call that
// ends in time throws nothing (a sleeping task cancelled as the loser of a race would).
// With a `watch`, `deadline` is only the first look (see timeout_with).
template <class T>
Task<TimeoutResult<T>> timeout_at(MonoTime deadline, Task<T> task, Clock& clock = system_clock(),
                                  std::shared_ptr<const SilenceWatch> watch = nullptr) {
  const Executor executor = co_await asio::this_coro::executor;
  std::unique_ptr<ClockTimer> timer;
  auto source = [&]() -> ClockTimer& {
    timer = clock.make_timer(executor);
    return *timer;
  };
  co_return co_await timeout_with(source, deadline, std::move(task), std::move(watch));
}

// As timeout_at(), with a deadline `d` from now.
template <class T>
Task<TimeoutResult<T>> timeout(Duration d, Task<T> task, Clock& clock = system_clock(),
                               std::shared_ptr<const SilenceWatch> watch = nullptr) {
  const MonoTime deadline = deadline_after(clock, d);
  co_return co_await timeout_at(deadline, std::move(task), clock, std::move(watch));
}

}  // namespace larkspindle::base
