#pragma once

// A node's circuit breaker: after `failure_threshold` consecutive failures it opens and rejects
// calls; 30 s after the last failure it lets calls through again (half-open, every caller, no
// limit on test calls); a success closes it, a failure in half-open reopens it and restarts the
// 30 s.
//
// Not synchronised: the scheduler keeps it behind its node's lock.

#include <cstdint>
#include <optional>

#include "larkspindle/base/clock.h"

namespace larkspindle::session {

enum class BreakerState : std::uint8_t { kClosed = 0, kOpen = 1, kHalfOpen = 2 };

class CircuitBreaker {
 public:
  static constexpr base::Duration kResetTimeout = std::chrono::seconds(30);

  // REQUIRES: `clock` outlives the breaker.
  CircuitBreaker(std::uint64_t failure_threshold, const base::Clock& clock);

  // True while calls must be rejected. An open breaker whose reset time-out has passed since the
  // last failure turns half-open here (logged) and answers false.
  bool is_open();
  void record_failure();
  void record_success();

  BreakerState state() const { return state_; }
  std::uint64_t failure_count() const { return failure_count_; }

 private:
  const base::Clock* clock_;
  std::optional<base::MonoTime> last_failure_;
  std::uint64_t failure_threshold_;
  std::uint64_t failure_count_ = 0;
  BreakerState state_ = BreakerState::kClosed;
};

}  // namespace larkspindle::session
