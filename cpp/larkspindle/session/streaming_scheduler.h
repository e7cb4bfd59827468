#pragma once

// The per-session scheduler every node call of the data path runs through.
//
// It bounds how many node calls of the session run at once (a semaphore of max_concurrency
// permits, held across every attempt and retry delay), bounds each call by the node's time-out,
// retries the calls of retry_nodes under the retry policy, keeps a circuit breaker per node and
// records latency and execution statistics. Fast-path nodes skip the time-out, the retries and
// every lock but the permit, and keep lock-free statistics.
//
// Cancellation: a call whose task is cancelled (barge-in abandons the call) ends at its current
// suspension point, returns its permit, and counts as neither success nor failure: nothing is
// recorded in the statistics, the latency histograms or the breaker.
//
// Time comes from the scheduler's clock, so time-outs, retry delays and the breaker's 30 s are
// tested on a ManualClock.
//
// Thread safety: every operation may be called from any thread and any task, concurrently.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "larkspindle/base/clock.h"
#include "larkspindle/base/sync.h"
#include "larkspindle/base/task.h"
#include "larkspindle/base/time.h"
#include "larkspindle/node/inline_node_adapter.h"
#include "larkspindle/node/latency_metrics.h"
#include "larkspindle/node/node_sink.h"
#include "larkspindle/node/node_types.h"
#include "larkspindle/node/streaming_node.h"
#include "larkspindle/session/circuit_breaker.h"
#include "larkspindle/session/execution_graph.h"
#include "larkspindle/session/executor_config.h"
#include "larkspindle/types/error.h"
#include "larkspindle/types/runtime_data.h"

namespace larkspindle::session {

// The success value of a node call.
struct ExecutionOutcome {
  std::uint64_t latency_us = 0;  // from the call's start, failed attempts and delays included
  std::uint32_t retries = 0;     // index of the successful attempt (0 on the fast path)
};

struct NodeExecutionStats {
  std::string node_id;
  base::Duration total_duration{};
  base::Duration average_duration{};
  base::Duration min_duration = base::Duration::max();
  base::Duration max_duration{};
  std::uint64_t executions = 0;
  std::uint64_t failures = 0;
  std::uint64_t successes = 0;
};

struct SchedulerStats {
  std::string name = "streaming_scheduler";
  std::map<std::string, NodeExecutionStats, std::less<>> nodes;
};

// Counts one completed call of the node.
void record_execution(SchedulerStats& stats, std::string_view node_id, base::Duration duration,
                      bool success);
// Counts one completed call in the node's own statistics.
void count_execution(NodeExecutionStats& stats, base::Duration duration, bool success);

// One node's metrics and breaker; lives as long as the scheduler.
class NodeMetrics {
 public:
  NodeMetrics(std::shared_ptr<node::LatencyMetrics> latency, std::uint64_t failure_threshold,
              const base::Clock& clock)
      : latency(std::move(latency)),
        breaker(failure_threshold, clock),
        failure_threshold(failure_threshold) {}

  const std::shared_ptr<node::LatencyMetrics> latency;

  // The normal path's breaker; the lock is held for a check or an update, never across a call.
  std::mutex breaker_mu;
  CircuitBreaker breaker;  // guarded by breaker_mu
  // The normal path's execution statistics (collect_stats), once a call has been recorded.
  std::optional<NodeExecutionStats> stats;  // guarded by breaker_mu

  // The node's settings, read from the scheduler's configuration when the entry is made.
  base::Duration timeout{};
  bool retryable = false;

  std::atomic<std::uint64_t> consecutive_failures{0};
  const std::uint64_t failure_threshold;
  std::atomic<std::uint64_t> executions{0};
  std::atomic<std::uint64_t> failures{0};
  std::atomic<std::uint64_t> fast_latency_sum_us{0};
  std::atomic<std::uint64_t> fast_call_count{0};
  std::atomic<std::uint64_t> fast_min_latency_us{UINT64_MAX};
  std::atomic<std::uint64_t> fast_max_latency_us{0};
  // Whether calls are being rejected (stored with release, loaded with acquire).
  std::atomic<bool> breaker_open{false};

  // The fast path's breaker, in atomics so that cheap nodes take no lock: its state and the
  // time of its last failure (nanoseconds of the clock's monotonic time).
  std::atomic<BreakerState> fast_breaker_state{BreakerState::kClosed};
  std::atomic<std::int64_t> fast_last_failure_ns{0};

  // The deadline timer of the node's calls, kept between calls on a runtime worker (whose
  // io_context lives as long as the process) and re-armed call after call.
  std::mutex timer_mu;
  std::unique_ptr<base::ClockTimer> spare_timer;  // guarded by timer_mu
  base::Executor spare_timer_executor;            // guarded by timer_mu
};

// Makes the output callback of one retry attempt (the router's RetryEmitter). Retries get a
// fresh callback because the first attempt's one has been consumed.
using RetryOutputFactory = std::function<node::OutputCallback()>;

class StreamingScheduler {
 public:
  // REQUIRES: `clock` outlives the scheduler and every call it runs.
  explicit StreamingScheduler(ExecutorConfig config, base::Clock& clock = base::system_clock());
  StreamingScheduler(const StreamingScheduler&) = delete;
  StreamingScheduler& operator=(const StreamingScheduler&) = delete;

  const ExecutorConfig& config() const { return config_; }
  bool is_fast_path(std::string_view node_id) const {
    return config_.fast_path_nodes.contains(node_id);
  }

  // How much longer than a node's own call limit its calls may run: the node's own limits end a
  // call first, with the node's own error and outputs; the scheduler's deadline stays a backstop.
  static constexpr base::Duration kOwnLimitGrace = std::chrono::seconds(5);

  // The node's entry of node_timeouts_ms; else, for a node whose calls are bounded by limits of
  // their own (`node` answers own_call_limit), that limit plus kOwnLimitGrace; else
  // default_timeout_ms.
  base::Duration timeout_for(std::string_view node_id,
                             const node::StreamingNode* node = nullptr) const;

  // The node's metrics, created on first use (one per node id, however many callers race); the
  // entry's time-out is timeout_for(node_id, node) of the call that creates it.
  // Error: Execution "Failed to create latency metrics: {}".
  types::Result<std::shared_ptr<NodeMetrics>> node_metrics_for(
      std::string_view node_id, const node::StreamingNode* node = nullptr);

  // Runs one node call: the node's process_streaming with `value`, `sink` and an output
  // callback: `first_output` for the first attempt, a callback from `retry_output` for each
  // retry (outputs a failed attempt emitted stay emitted).
  // Errors (kind Execution unless the node's own): "Circuit breaker open for node '{}'",
  // "Failed to acquire semaphore: {}", "Node '{}' timed out after {}" (the time-out as a
  // duration text, e.g. "1.5s"), the node's last error, "Node '{}' failed with unknown error".
  // A call refused before it reaches the node (an open breaker, no semaphore) still closes what
  // its input began when the node says how (StreamingNode::refused_call_outputs): the refusal's
  // failure record (node/node_failure.h) and then those outputs go to `first_output` before the
  // call fails, so the node task sends no second record. A call abandoned at its time-out (its
  // last attempt, when retried) closes the same way, with the time-out's error, unless the call
  // handed out those outputs itself before its time ran out: they are asked for before the call.
  // A call that completes without suspending never times out; `completes_inline` says that every
  // call of the node does so (node::completes_inline), and spares the deadline's machinery.
  // `metrics`, when given, is the node's entry of node_metrics_for (spares the look-up).
  // REQUIRES: `node_id`, `sink` and `node` outlive the returned task.
  // execute_node for a node whose calls complete inline, run on the calling thread without a
  // task: the same admission, records and answers. None, with `value` untouched, when the call
  // cannot run at once (no permit free, or the node's calls are retried): execute_node then.
  std::optional<types::Result<ExecutionOutcome>> execute_now(
      std::string_view node_id, bool fast_path, types::RuntimeData& value,
      const node::NodeSink& sink, const node::CompletesInline& node, node::OutputCallback callback,
      NodeMetrics& metrics);

  base::Task<types::Result<ExecutionOutcome>> execute_node(
      std::string_view node_id, bool fast_path, types::RuntimeData value,
      const node::NodeSink& sink, const node::StreamingNode& node,
      node::OutputCallback first_output, RetryOutputFactory retry_output,
      bool completes_inline = false, NodeMetrics* metrics = nullptr);

  // A copy of the execution statistics.
  SchedulerStats stats() const;
  // Permits free right now (max_concurrency minus calls in progress).
  std::size_t available_permits() const { return semaphore_.available_permits(); }
  // Calls waiting for a permit right now.
  std::size_t permit_waiters() const { return semaphore_.waiter_count(); }

 private:
  base::Task<types::Result<ExecutionOutcome>> execute_normal(
      std::string_view node_id, NodeMetrics& metrics, types::RuntimeData value,
      const node::NodeSink& sink, const node::StreamingNode& node,
      node::OutputCallback first_output, RetryOutputFactory retry_output, bool completes_inline);
  static base::Task<types::Result<ExecutionOutcome>> failed_call(types::Error error);
  base::Task<types::Result<ExecutionOutcome>> execute_once(std::string_view node_id,
                                                           NodeMetrics& metrics, bool fast,
                                                           types::RuntimeData value,
                                                           const node::NodeSink& sink,
                                                           const node::StreamingNode& node,
                                                           node::OutputCallback first_output);
  // The records and answer of a call that ran once, from its start and the node's answer (none
  // when it threw).
  types::Result<ExecutionOutcome> finish_once(
      std::string_view node_id, NodeMetrics& metrics, bool fast, base::MonoTime start,
      std::optional<types::Result<node::OutputCount>> result);
  // The steps of a normal-path call.
  struct Attempt;
  types::Result<void> admit_normal(std::string_view node_id, NodeMetrics& metrics);
  node::OutputCallback attempt_output(std::uint64_t attempt, node::OutputCallback& first_output,
                                      const RetryOutputFactory& retry_output) const;
  class TimerLease;
  // Statistics, latency and breaker of a finished call.
  void record_normal(std::string_view node_id, NodeMetrics& metrics, std::uint64_t latency_us,
                     base::Duration duration, bool success);
  std::unique_ptr<base::ClockTimer> take_timer(NodeMetrics& metrics,
                                               const base::Executor& executor);
  void keep_timer(NodeMetrics& metrics, const base::Executor& executor,
                  std::unique_ptr<base::ClockTimer> timer);

  // Whether a fast-path call may run now (open breaker: only once the reset time-out passed).
  bool fast_path_admits(NodeMetrics& metrics);
  void fast_path_failed(NodeMetrics& metrics);
  // The fast path's records of one finished call (lock-free statistics and breaker).
  void record_fast(NodeMetrics& metrics, std::uint64_t latency_us, bool success);

  base::Task<types::Result<base::SemaphorePermit>> acquire_permit();

  ExecutorConfig config_;
  base::Clock& clock_;
  base::Semaphore semaphore_;

  mutable std::shared_mutex metrics_mu_;
  std::unordered_map<std::string, std::shared_ptr<NodeMetrics>, GraphIdHash, std::equal_to<>>
      metrics_;  // guarded by metrics_mu_
};

// `output`, with each value it takes noted on `watch`: the value is progress, and the time it
// waits for room downstream does not count (the time-out of a node timed_by_silence).
node::OutputCallback watched_output(std::shared_ptr<base::SilenceWatch> watch,
                                    node::OutputCallback output);

}  // namespace larkspindle::session
