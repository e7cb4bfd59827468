#pragma once

// Sleeping, timeouts and yielding, all through an injectable Clock (default: the real one).

#include <expected>
#include <type_traits>
#include <utility>

#include "larkspindle/base/clock.h"
#include "larkspindle/base/select.h"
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

// The outcome of a timeout that fired before the task finished.
struct Elapsed {
  bool operator==(const Elapsed&) const = default;
};

template <class T>
using TimeoutResult = std::expected<T, Elapsed>;

// Runs `task` with a deadline `d` from now. When the deadline comes first, `task` is cancelled
// (and waited for, see select) and the result is Elapsed; otherwise it is the task's value.
// A task that is ready at once wins even with a zero deadline. An exception escaping `task`
// is rethrown.
template <class T>
Task<TimeoutResult<T>> timeout(Duration d, Task<T> task, Clock& clock = system_clock()) {
  auto r = co_await select(std::move(task), clock.sleep_until(deadline_after(clock, d)));
  if (r.index() == 1) co_return std::unexpected(Elapsed{});
  if constexpr (std::is_void_v<T>) {
    co_return TimeoutResult<void>{};
  } else {
    co_return std::move(std::get<0>(r));
  }
}

// As timeout(), with an absolute deadline.
template <class T>
Task<TimeoutResult<T>> timeout_at(MonoTime deadline, Task<T> task, Clock& clock = system_clock()) {
  auto r = co_await select(std::move(task), clock.sleep_until(deadline));
  if (r.index() == 1) co_return std::unexpected(Elapsed{});
  if constexpr (std::is_void_v<T>) {
    co_return TimeoutResult<void>{};
  } else {
    co_return std::move(std::get<0>(r));
  }
}

}  // namespace larkspindle::base
