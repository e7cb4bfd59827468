#pragma once

// Time, behind one interface that tests replace.
//
// Every deadline, back-off, breaker window and pacer in the runtime reads time and sleeps through
// a `Clock&` (default: `system_clock()`). Tests pass a `ManualClock` and move virtual time
// forward explicitly, so a 30-second back-off is tested in microseconds.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "larkspindle/base/task.h"

namespace larkspindle::base {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// A one-shot timer on a clock that is armed again and again (a deadline per call), with no task
// of its own: arming and cancelling cost a timer update, not a coroutine, and a cancelled wait
// ends without an exception.
// REQUIRES: arm() and cancel() are called from tasks of the executor the timer was made for.
class ClockTimer {
 public:
  virtual ~ClockTimer() = default;
  // Posts `fn` to the timer's executor once the clock reaches `deadline` (a passed deadline:
  // at the next trip through the executor). Arming again replaces the pending callback.
  virtual void arm(MonoTime deadline, std::move_only_function<void()> fn) = 0;
  // Drops the pending callback. One that was already due and posted may still run: callbacks
  // check their own state.
  virtual void cancel() noexcept = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time: never goes back; the base of every deadline.
  virtual MonoTime now() const = 0;
  // Wall-clock time, for timestamps shown to people or written to files.
  virtual WallTime system_now() const = 0;
  // Suspends the calling task until now() >= deadline. Cancellable; a deadline already passed
  // still suspends once (through a post), so a loop of expired sleeps does not starve others.
  virtual Task<void> sleep_until(MonoTime deadline) = 0;
  // A timer whose callbacks run on `executor`.
  virtual std::unique_ptr<ClockTimer> make_timer(const Executor& executor) = 0;
};

// The real clocks (std::chrono::steady_clock / system_clock, Asio timers). Thread-safe.
Clock& system_clock();

// A clock whose time moves only when the test says so.
// - now() starts at the construction instant of the real steady clock (or `start`), and
//   system_now() at the real wall time, both moved together by advance().
// - advance(d) moves time forward and fires, in deadline order (ties in registration order),
//   every sleeper whose deadline is now reached; it does not wait for the woken tasks to run.
// - A sleeper whose task is cancelled leaves the timer list at once.
// Thread-safe: advance() may be called from the test thread while tasks sleep on workers.
class ManualClock final : public Clock, private detail::WaitOwner {
 public:
  ManualClock();
  ManualClock(MonoTime start, WallTime wall_start);
  ~ManualClock() override;

  MonoTime now() const override;
  WallTime system_now() const override;
  Task<void> sleep_until(MonoTime deadline) override;
  // An armed timer counts as a sleeper (sleepers(), wait_for_sleepers()) until it fires or is
  // cancelled.
  std::unique_ptr<ClockTimer> make_timer(const Executor& executor) override;

  void advance(Duration d);
  // Moves time to `t` (no-op when `t` is not later than now()).
  void advance_to(MonoTime t);
  // Number of tasks currently sleeping on this clock.
  std::size_t sleepers() const;
  // Earliest pending deadline, if any.
  std::optional<MonoTime> next_deadline() const;
  // Blocks the calling (foreign) thread until at least `n` tasks sleep on this clock, or until
  // `real_limit` of real time passed; answers whether the count was reached. Lets a test wait
  // until the code under test has reached its next sleep before advancing.
  bool wait_for_sleepers(std::size_t n,
                         std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;

 private:
  class Timer;
  struct Sleeper {
    MonoTime deadline;
    std::uint64_t seq;
    detail::WaitNode* node;
    bool operator<(const Sleeper& o) const {
      return deadline != o.deadline ? deadline < o.deadline : seq < o.seq;
    }
  };
  bool cancel_wait(detail::WaitNode& node) noexcept override;

  mutable std::mutex mutex_;
  mutable std::condition_variable sleepers_changed_;
  MonoTime now_;
  WallTime wall_start_;
  MonoTime mono_start_;
  std::uint64_t seq_ = 0;
  std::set<Sleeper> sleepers_;  // guarded by mutex_
};

}  // namespace larkspindle::base
