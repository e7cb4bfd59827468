/*
 * Fixes the results of the executor's setting conversions: environment text to a time-out, a retry
 * policy and attempt number to a wait, and a duration to display text. Most checks are tables or
 * literal values with no shared state. The exception is the defaults test, which changes the
 * process environment and therefore depends on the order of its steps.
 */
#include "larkspindle/session/executor_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "larkspindle/session/duration_text.h"

namespace larkspindle::session {
namespace {

using namespace std::chrono_literals;

TEST(ExecutorConfig, NodeTimeoutSettingParsesStrictly) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint64_t ms;
  };
  // One leading plus and leading zeros are accepted; spaces, a minus or a unit suffix give the
  // default. The largest 64-bit value is kept, while one more falls back to 30000 instead of
  // wrapping or saturating.
  const Case cases[] = {
      {"1500", 1500},
      {"+1500", 1500},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {std::nullopt, 30000},
      {"", 30000},
      {"+", 30000},
      {" 1500", 30000},
      {"1500 ", 30000},
      {"-1500", 30000},
      {"15s", 30000},
      {"abc", 30000},
      {"++1", 30000},
      {"18446744073709551616", 30000},
      {"99999999999999999999", 30000},
      {"\xff", 30000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? std::string(*c.text) : "unset");
    EXPECT_EQ(node_timeout_ms_from(c.text), c.ms);
  }
}

// The variable is process-wide and is left unset at the end, whatever it held before.
TEST(ExecutorConfig, DefaultsReadTheEnvironmentEachTime) {
  ::setenv("LARKSPINDLE_NODE_TIMEOUT_MS", "+250", 1);
  const ExecutorConfig a = ExecutorConfig::defaults();
  EXPECT_EQ(a.default_timeout_ms, 250u);
  EXPECT_EQ(a.max_concurrency, 32u);
  EXPECT_EQ(a.failure_threshold, 5u);
  EXPECT_TRUE(a.collect_stats);
  EXPECT_TRUE(std::holds_alternative<NoRetry>(a.retry_policy));
  EXPECT_TRUE(a.retry_nodes.empty() && a.fast_path_nodes.empty() && a.node_timeouts_ms.empty());
  ::setenv("LARKSPINDLE_NODE_TIMEOUT_MS", "-1", 1);
  EXPECT_EQ(ExecutorConfig::defaults().default_timeout_ms, 30000u);
  ::unsetenv("LARKSPINDLE_NODE_TIMEOUT_MS");
  // The nested executor config reads the variable too, so it has to be unset before this call.
  const auto settings = PipelineExecutorSettings::defaults();
  EXPECT_EQ(settings.session_id_prefix, "session");
  EXPECT_FALSE(settings.plugin_base_dir);
  EXPECT_EQ(settings.executor_config.default_timeout_ms, 30000u);
  EXPECT_EQ(settings.drift_alert_settings, node::DriftAlertSettings{});
  EXPECT_TRUE(settings.drift_enabled);
}

TEST(RetryPolicy, DelaysPerAttempt) {
  const RetryPolicy exp = ExponentialRetry{3, 2.0, 100ms, 300ms};
  EXPECT_EQ(retry_attempts(exp), 3u);
  EXPECT_EQ(retry_delay(exp, 1), 200ms);  // the first retry already waits base × multiplier
  EXPECT_EQ(retry_delay(exp, 2), 300ms);  // 400 ms capped
  // Three attempts are one first call plus two retries, so k = 3 has no delay.
  EXPECT_EQ(retry_delay(exp, 3), std::nullopt);

  // Whole milliseconds of the initial delay; a huge product takes the cap instead of wrapping.
  const RetryPolicy big = ExponentialRetry{100, 10.0, 1500us, 5s};
  // 1500us counts as 1 whole millisecond, giving 1 × 10 = 10 ms rather than 15.
  EXPECT_EQ(retry_delay(big, 1), 10ms);
  // 10^90 ms does not fit 64 bits; the conversion saturates and the cap is returned.
  EXPECT_EQ(retry_delay(big, 90), 5s);
  // A negative multiplier's odd powers are negative: 0 ms.
  const RetryPolicy neg = ExponentialRetry{5, -2.0, 100ms, 1s};
  EXPECT_EQ(retry_delay(neg, 1), 0ms);
  EXPECT_EQ(retry_delay(neg, 2), 400ms);

  const RetryPolicy fixed = FixedRetry{2, 750ms};
  EXPECT_EQ(retry_attempts(fixed), 2u);
  EXPECT_EQ(retry_delay(fixed, 1), 750ms);
  EXPECT_EQ(retry_delay(fixed, 2), std::nullopt);
  // Zero attempts still counts as one, since the first call is not a retry.
  EXPECT_EQ(retry_attempts(FixedRetry{0, 1s}), 1u);
  EXPECT_EQ(retry_attempts(NoRetry{}), 1u);
  EXPECT_EQ(retry_delay(NoRetry{}, 1), std::nullopt);
}

// The unit is the largest that leaves a value of at least 1, up to seconds (3600s stays in
// seconds), and trailing zeros are dropped: 1250us becomes 1.25ms.
TEST(DurationText, LargestUnitWithExactFraction) {
  struct Case {
    base::Duration d;
    const char* text;
  };
  const Case cases[] = {
      {30000ms, "30s"}, {1500ms, "1.5s"},   {1s + 1ns, "1.000000001s"},
      {250ms, "250ms"}, {1250us, "1.25ms"}, {1500ns, "1.5µs"},
      {999ns, "999ns"}, {0ns, "0ns"},       {3600s, "3600s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.d), c.text);
}

}  // namespace
}  // namespace larkspindle::session
