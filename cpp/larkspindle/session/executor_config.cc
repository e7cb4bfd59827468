#include "larkspindle/session/executor_config.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "larkspindle/base/env.h"

namespace larkspindle::session {
namespace {

// base^exp by repeated squaring, the way the delay has always been computed (it can differ from
// std::pow in the last bit).
double powi(double base, std::int32_t exp) {
  const bool negative = exp < 0;
  std::uint64_t e = negative ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(exp))
                             : static_cast<std::uint64_t>(exp);
  double result = 1.0;
  double b = base;
  while (e != 0) {
    if (e & 1) result *= b;
    b *= b;
    e >>= 1;
  }
  return negative ? 1.0 / result : result;
}

// Truncating, saturating float-to-integer conversion: negative or NaN → 0, too large → max.
std::uint64_t saturating_u64(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::uint64_t whole_ms(base::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::uint64_t retry_attempts(const RetryPolicy& policy) {
  if (const auto* f = std::get_if<FixedRetry>(&policy)) {
    return std::max<std::uint64_t>(f->max_attempts, 1);
  }
  if (const auto* e = std::get_if<ExponentialRetry>(&policy)) {
    return std::max<std::uint64_t>(e->max_attempts, 1);
  }
  return 1;
}

std::optional<base::Duration> retry_delay(const RetryPolicy& policy, std::uint64_t k) {
  if (const auto* f = std::get_if<FixedRetry>(&policy)) {
    if (k < f->max_attempts) return f->delay;
    return std::nullopt;
  }
  if (const auto* e = std::get_if<ExponentialRetry>(&policy)) {
    if (k >= e->max_attempts) return std::nullopt;
    const double base_ms = static_cast<double>(whole_ms(e->initial_delay));
    const std::uint64_t ms =
        saturating_u64(base_ms * powi(e->multiplier, static_cast<std::int32_t>(k)));
    // The smaller of ms and the cap, compared without overflow: a product above the cap's
    // whole milliseconds is above the cap itself.
    const auto cap_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(e->max_delay).count();
    if (cap_ns <= 0 || ms > static_cast<std::uint64_t>(cap_ns) / 1'000'000u) return e->max_delay;
    return std::chrono::duration_cast<base::Duration>(
        std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
  }
  return std::nullopt;
}

std::uint64_t node_timeout_ms_from(std::optional<std::string_view> text) {
  return base::parse_unsigned_setting(text).value_or(kDefaultNodeTimeoutMs);
}

ExecutorConfig ExecutorConfig::defaults() {
  ExecutorConfig config;
  config.default_timeout_ms = node_timeout_ms_from(base::env_text(kNodeTimeoutEnv));
  return config;
}

PipelineExecutorSettings PipelineExecutorSettings::defaults() {
  PipelineExecutorSettings settings;
  settings.executor_config = ExecutorConfig::defaults();
  return settings;
}

}  // namespace larkspindle::session
