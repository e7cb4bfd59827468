/*
 * Turns the outcomes a caller reports into a verdict on whether the next call may run. The caller
 * asks is_open before a call and then reports record_failure or record_success; elapsed time
 * changes the state only inside is_open, so an open breaker nobody asks stays open.
 */
#include "larkspindle/session/circuit_breaker.h"

#include "larkspindle/base/log.h"
#include "larkspindle/session/duration_text.h"
#include "larkspindle/session/log_targets.h"

namespace larkspindle::session {

CircuitBreaker::CircuitBreaker(std::uint64_t failure_threshold, const base::Clock& clock)
    : clock_(&clock), failure_threshold_(failure_threshold) {}

bool CircuitBreaker::is_open() {
  if (state_ != BreakerState::kOpen) return false;
  // Guards the dereference below; record_failure stores the time before it opens the breaker.
  if (!last_failure_) return true;
  if (clock_->now() - *last_failure_ < kResetTimeout) return true;
  state_ = BreakerState::kHalfOpen;
  LK_LOG(info, kRetryTarget, "Circuit breaker transitioning to half-open after {}",
         duration_text(kResetTimeout));
  return false;
}

void CircuitBreaker::record_failure() {
  ++failure_count_;
  last_failure_ = clock_->now();
  switch (state_) {
    case BreakerState::kClosed:
      if (failure_count_ >= failure_threshold_) {
        state_ = BreakerState::kOpen;
        LK_LOG(warn, kRetryTarget, "Circuit breaker opened after {} consecutive failures",
               failure_count_);
      }
      break;
    case BreakerState::kHalfOpen:
      state_ = BreakerState::kOpen;
      LK_LOG(warn, kRetryTarget, "Circuit breaker test request failed, returning to open state");
      break;
    // A late failure changes no state here, but the time stored above has already restarted the
    // wait.
    case BreakerState::kOpen:
      break;
  }
}

void CircuitBreaker::record_success() {
  failure_count_ = 0;
  state_ = BreakerState::kClosed;
  last_failure_.reset();
}

}  // namespace larkspindle::session
