#pragma once

// Settings of the streaming scheduler and of the pipeline executor that copies them into every
// session.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "larkspindle/base/clock.h"
#include "larkspindle/node/drift_metrics.h"

namespace larkspindle::session {

// The environment variable holding the default node-call time-out in milliseconds.
inline constexpr std::string_view kNodeTimeoutEnv = "LARKSPINDLE_NODE_TIMEOUT_MS";
inline constexpr std::uint64_t kDefaultNodeTimeoutMs = 30000;

// No retries (the default).
struct NoRetry {
  bool operator==(const NoRetry&) const = default;
};
// The same delay before every retry.
struct FixedRetry {
  std::uint64_t max_attempts = 1;
  base::Duration delay{};
  bool operator==(const FixedRetry&) const = default;
};
// initial_delay × multiplier^k before retry k (k = 1, 2, ...), capped at max_delay: the first
// retry already waits initial_delay × multiplier.
struct ExponentialRetry {
  std::uint64_t max_attempts = 1;
  double multiplier = 2.0;
  base::Duration initial_delay{};
  base::Duration max_delay{};
  bool operator==(const ExponentialRetry&) const = default;
};
using RetryPolicy = std::variant<NoRetry, FixedRetry, ExponentialRetry>;

// Total attempts a retryable call gets under the policy (1 without retries, at least 1).
std::uint64_t retry_attempts(const RetryPolicy& policy);

// The wait before attempt `k` (k >= 1), none when the policy has no delay for it.
std::optional<base::Duration> retry_delay(const RetryPolicy& policy, std::uint64_t k);

// The default time-out from the environment variable's text: a valid value (0 included) or
// 30000.
std::uint64_t node_timeout_ms_from(std::optional<std::string_view> text);

struct ExecutorConfig {
  // Per-node time-outs overriding default_timeout_ms.
  std::map<std::string, std::uint64_t, std::less<>> node_timeouts_ms;
  // Nodes whose calls may be retried (under a retry_policy other than NoRetry).
  std::set<std::string, std::less<>> retry_nodes;
  // Nodes run on the fast path: no time-out, no retries, lock-free statistics. The session
  // router adds the manifest's fast_path nodes.
  std::set<std::string, std::less<>> fast_path_nodes;
  // Node calls of one session in progress at once (values below 1 count as 1).
  std::uint64_t max_concurrency = 32;
  // Time-out of one node call. `defaults()` reads it from LARKSPINDLE_NODE_TIMEOUT_MS.
  std::uint64_t default_timeout_ms = kDefaultNodeTimeoutMs;
  // Consecutive failures that open a node's circuit breaker.
  std::uint64_t failure_threshold = 5;
  RetryPolicy retry_policy = NoRetry{};
  // Whether normal-path calls update the per-node execution statistics.
  bool collect_stats = true;

  // The defaults above with default_timeout_ms read from the environment (on every call).
  static ExecutorConfig defaults();
};

// The pipeline executor's settings.
struct PipelineExecutorSettings {
  std::string session_id_prefix = "session";
  std::optional<std::string> plugin_base_dir;
  ExecutorConfig executor_config;
  node::DriftAlertSettings drift_alert_settings;
  // When true, sessions get drift_alert_settings; else routers monitor with the defaults
  // (drift monitoring itself is never off).
  bool drift_enabled = true;

  static PipelineExecutorSettings defaults();
};

}  // namespace larkspindle::session
