#include "larkspindle/session/streaming_scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "larkspindle/base/atomic_extreme.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/time.h"
#include "larkspindle/node/node_failure.h"
#include "larkspindle/session/duration_text.h"
#include "larkspindle/session/log_targets.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace larkspindle::session {

using types::Error;
using types::Result;
using types::RuntimeData;

namespace {

std::int64_t mono_ns(base::MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::uint64_t micros_of(base::Duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

// The error of a failed call that left no error of its own (the node threw).
Error unknown_failure(std::string_view node_id) {
  return Error::execution(fmt::format("Node '{}' failed with unknown error", node_id));
}

Error breaker_open_error(std::string_view node_id) {
  return Error::execution(fmt::format("Circuit breaker open for node '{}'", node_id));
}

// Closes an input the node did not close itself: when the node names what closes it (a chat
// turn's end marker), the failure record of `error` and then those outputs go to the call's
// output callback, as from a node that closes a failed call itself (node/node_failure.h): its
// reader sees the error, then the end it waits for. Errors of the callback are ignored; `error`
// is what the call answers.
void close_input(std::string_view node_id, const Error& error, std::vector<RuntimeData> closing,
                 node::OutputCallback& output) {
  if (closing.empty()) return;
  (void)output(node::node_failure_record(node_id, error));
  for (RuntimeData& v : closing) (void)output(std::move(v));
}

// The answer to a call refused before it reached the node: `error`, its input closed as the
// node says.
Error refuse_call(std::string_view node_id, Error error, const RuntimeData& value,
                  const node::NodeSink& sink, const node::StreamingNode& node,
                  node::OutputCallback& output) {
  close_input(node_id, error, node.refused_call_outputs(value, sink), output);
  return error;
}

// The output callback of a call that may be abandoned at its time-out while what its input began
// is still open: kept beyond the call, so that the closing outputs can follow, and watching
// whether the call handed out the last of them itself (the input is closed then).
struct KeptOutput {
  KeptOutput(node::OutputCallback out, RuntimeData last)
      : output(std::move(out)), last(std::move(last)) {}
  Result<void> operator()(RuntimeData v) {
    if (!closed && v == last) closed = true;
    return output(std::move(v));
  }
  node::OutputCallback output;
  RuntimeData last;
  bool closed = false;
};

}  // namespace

void record_execution(SchedulerStats& stats, std::string_view node_id, base::Duration duration,
                      bool success) {
  auto it = stats.nodes.find(node_id);
  if (it == stats.nodes.end()) {
    NodeExecutionStats fresh;
    fresh.node_id = std::string(node_id);
    it = stats.nodes.emplace(std::string(node_id), std::move(fresh)).first;
  }
  count_execution(it->second, duration, success);
}

void count_execution(NodeExecutionStats& s, base::Duration duration, bool success) {
  ++s.executions;
  if (success) {
    ++s.successes;
  } else {
    ++s.failures;
  }
  s.total_duration += duration;
  s.min_duration = std::min(s.min_duration, duration);
  s.max_duration = std::max(s.max_duration, duration);
  s.average_duration = s.total_duration / static_cast<base::Duration::rep>(s.executions);
}

StreamingScheduler::StreamingScheduler(ExecutorConfig config, base::Clock& clock)
    : config_(std::move(config)),
      clock_(clock),
      // No permits would stall every node call of the session for good; at least one runs.
      semaphore_(static_cast<std::size_t>(
          std::clamp<std::uint64_t>(config_.max_concurrency, 1, base::Semaphore::kMaxPermits))) {}

base::Duration StreamingScheduler::timeout_for(std::string_view node_id,
                                               const node::StreamingNode* node) const {
  // Milliseconds beyond the clock's range mean "no time-out" in practice; saturate rather than
  // wrap into a negative duration.
  constexpr std::uint64_t kMaxMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(base::Duration::max()).count());
  auto it = config_.node_timeouts_ms.find(node_id);
  std::uint64_t ms = config_.default_timeout_ms;
  if (it != config_.node_timeouts_ms.end()) {
    ms = it->second;
  } else if (auto own = node != nullptr ? node->own_call_limit() : std::nullopt) {
    constexpr auto kGraceMs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kOwnLimitGrace).count());
    const auto own_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(own->count(), 0));
    ms = own_ms > kMaxMs - kGraceMs ? kMaxMs : own_ms + kGraceMs;
  }
  return std::chrono::duration_cast<base::Duration>(
      std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMaxMs))));
}

Result<std::shared_ptr<NodeMetrics>> StreamingScheduler::node_metrics_for(
    std::string_view node_id, const node::StreamingNode* node) {
  {
    std::shared_lock lock(metrics_mu_);
    auto it = metrics_.find(node_id);
    if (it != metrics_.end()) return it->second;
  }
  std::unique_lock lock(metrics_mu_);
  auto it = metrics_.find(node_id);
  if (it != metrics_.end()) return it->second;
  auto latency = node::LatencyMetrics::create(std::string(node_id));
  if (!latency) {
    return std::unexpected(Error::execution(
        fmt::format("Failed to create latency metrics: {}", latency.error().text())));
  }
  auto metrics =
      std::make_shared<NodeMetrics>(std::move(*latency), config_.failure_threshold, clock_);
  metrics->timeout = timeout_for(node_id, node);
  metrics->retryable = config_.retry_nodes.contains(node_id);
  metrics_.emplace(std::string(node_id), metrics);
  return metrics;
}

SchedulerStats StreamingScheduler::stats() const {
  SchedulerStats out;
  std::shared_lock lock(metrics_mu_);
  for (const auto& [id, metrics] : metrics_) {
    std::lock_guard node_lock(metrics->breaker_mu);
    if (metrics->stats) out.nodes.emplace(id, *metrics->stats);
  }
  return out;
}

base::Task<Result<base::SemaphorePermit>> StreamingScheduler::acquire_permit() {
  // The common case takes a free permit without suspending.
  auto now = semaphore_.try_acquire(1);
  if (now) co_return std::move(*now);
  if (now.error() == base::TryAcquireError::kClosed) {
    co_return std::unexpected(Error::execution("Failed to acquire semaphore: semaphore closed"));
  }
  auto waited = co_await semaphore_.acquire(1);
  if (!waited) {
    co_return std::unexpected(Error::execution("Failed to acquire semaphore: semaphore closed"));
  }
  co_return std::move(*waited);
}

base::Task<Result<ExecutionOutcome>> StreamingScheduler::execute_node(
    std::string_view node_id, bool fast_path, RuntimeData value, const node::NodeSink& sink,
    const node::StreamingNode& node, node::OutputCallback first_output,
    RetryOutputFactory retry_output, bool completes_inline, NodeMetrics* metrics) {
  // Not a coroutine itself: the call's task is the path's own, one frame fewer per call. An
  // entry, once made, lives as long as the scheduler.
  if (metrics == nullptr) {
    auto looked_up = node_metrics_for(node_id, &node);
    if (!looked_up) return failed_call(std::move(looked_up.error()));
    metrics = looked_up->get();
  }
  if (fast_path || (completes_inline && !metrics->retryable)) {
    return execute_once(node_id, *metrics, fast_path, std::move(value), sink, node,
                        std::move(first_output));
  }
  return execute_normal(node_id, *metrics, std::move(value), sink, node, std::move(first_output),
                        std::move(retry_output), completes_inline);
}

base::Task<Result<ExecutionOutcome>> StreamingScheduler::failed_call(Error error) {
  co_return std::unexpected(std::move(error));
}

base::Task<Result<ExecutionOutcome>> StreamingScheduler::execute_once(
    std::string_view node_id, NodeMetrics& metrics, bool fast, RuntimeData value,
    const node::NodeSink& sink, const node::StreamingNode& node,
    node::OutputCallback first_output) {
  // One attempt, no deadline, no retry: the fast path, and the normal path of a call that ends
  // at its first resumption (no deadline can overtake it). Each path keeps its own breaker and
  // records.
  const bool admitted =
      fast ? fast_path_admits(metrics) : admit_normal(node_id, metrics).has_value();
  if (!admitted) {
    co_return std::unexpected(
        refuse_call(node_id, breaker_open_error(node_id), value, sink, node, first_output));
  }
  // The common case takes a free permit without another task frame.
  auto permit = semaphore_.try_acquire(1);
  if (!permit) {
    auto waited = co_await acquire_permit();
    if (!waited) {
      co_return std::unexpected(
          refuse_call(node_id, std::move(waited.error()), value, sink, node, first_output));
    }
    permit.emplace(std::move(*waited));
  }

  const base::MonoTime start = clock_.now();
  std::optional<Result<node::OutputCount>> result;
  try {
    result.emplace(
        co_await node.process_streaming(std::move(value), sink, std::move(first_output)));
  } catch (...) {
    if (base::is_cancellation(std::current_exception())) throw;
    result.reset();  // a node that throws produced no result: a failed call
  }
  LK_THROW_IF_CANCELLED();

  co_return finish_once(node_id, metrics, fast, start, std::move(result));
}

Result<ExecutionOutcome> StreamingScheduler::finish_once(
    std::string_view node_id, NodeMetrics& metrics, bool fast, base::MonoTime start,
    std::optional<Result<node::OutputCount>> result) {
  const bool success = result && *result;
  const base::Duration duration = std::chrono::duration_cast<base::Duration>(clock_.now() - start);
  const std::uint64_t latency_us = micros_of(duration);
  if (fast) {
    record_fast(metrics, latency_us, success);
  } else {
    record_normal(node_id, metrics, latency_us, duration, success);
  }
  if (success) return ExecutionOutcome{latency_us, 0};
  if (result) return std::unexpected(std::move(result->error()));
  return std::unexpected(unknown_failure(node_id));
}

std::optional<Result<ExecutionOutcome>> StreamingScheduler::execute_now(
    std::string_view node_id, bool fast, RuntimeData& value, const node::NodeSink& sink,
    const node::CompletesInline& node, node::OutputCallback callback, NodeMetrics& metrics) {
  // As execute_node's choice of execute_once; a retried node takes the normal path.
  if (!fast && metrics.retryable) return std::nullopt;
  auto permit = semaphore_.try_acquire(1);
  if (!permit) return std::nullopt;  // waiting for a permit takes a task
  const bool admitted =
      fast ? fast_path_admits(metrics) : admit_normal(node_id, metrics).has_value();
  if (!admitted) {
    // The inline face belongs to a node object (InlineNodeAdapter), whose other face says how a
    // refused input closes.
    Error refusal = breaker_open_error(node_id);
    if (const auto* whole = dynamic_cast<const node::StreamingNode*>(&node)) {
      refusal = refuse_call(node_id, std::move(refusal), value, sink, *whole, callback);
    }
    RuntimeData refused = std::move(value);  // consumed, as the task would have
    return std::unexpected(std::move(refusal));
  }
  const base::MonoTime start = clock_.now();
  std::optional<Result<node::OutputCount>> result;
  try {
    result.emplace(node.process_streaming_now(std::move(value), sink, callback));
  } catch (...) {
    result.reset();  // a node that throws produced no result: a failed call
  }
  return finish_once(node_id, metrics, fast, start, std::move(result));
}

// One attempt's end: the node's answer (none when it threw), or its time-out.
struct StreamingScheduler::Attempt {
  std::optional<Result<node::OutputCount>> result;
  bool timed_out = false;
};

// The node's deadline timer for the calls of one execute_normal, taken only once a call
// suspends (a call that answers at once needs none, and a worker that never arms a timer never
// wakes its reactor), and kept for the node's next calls.
class StreamingScheduler::TimerLease {
 public:
  TimerLease(StreamingScheduler& scheduler, NodeMetrics& metrics, base::Executor executor)
      : scheduler_(scheduler), metrics_(metrics), executor_(std::move(executor)) {}
  TimerLease(const TimerLease&) = delete;
  TimerLease& operator=(const TimerLease&) = delete;
  ~TimerLease() {
    if (timer_) scheduler_.keep_timer(metrics_, executor_, std::move(timer_));
  }
  base::ClockTimer& operator()() {
    if (!timer_) timer_ = scheduler_.take_timer(metrics_, executor_);
    return *timer_;
  }

 private:
  StreamingScheduler& scheduler_;
  NodeMetrics& metrics_;
  base::Executor executor_;
  std::unique_ptr<base::ClockTimer> timer_;
};

Result<void> StreamingScheduler::admit_normal(std::string_view node_id, NodeMetrics& metrics) {
  std::lock_guard lock(metrics.breaker_mu);
  const bool open = metrics.breaker.is_open();
  metrics.breaker_open.store(open, std::memory_order_release);
  if (open) return std::unexpected(breaker_open_error(node_id));
  return {};
}

node::OutputCallback StreamingScheduler::attempt_output(
    std::uint64_t attempt, node::OutputCallback& first_output,
    const RetryOutputFactory& retry_output) const {
  if (attempt == 0) return std::move(first_output);
  if (retry_output) return retry_output();
  return [](const RuntimeData&) -> Result<void> {
    return std::unexpected(Error::execution("fan_tx receiver dropped"));
  };
}

std::unique_ptr<base::ClockTimer> StreamingScheduler::take_timer(NodeMetrics& metrics,
                                                                 const base::Executor& executor) {
  {
    std::lock_guard lock(metrics.timer_mu);
    if (metrics.spare_timer && metrics.spare_timer_executor == executor) {
      return std::move(metrics.spare_timer);
    }
  }
  return clock_.make_timer(executor);
}

void StreamingScheduler::keep_timer(NodeMetrics& metrics, const base::Executor& executor,
                                    std::unique_ptr<base::ClockTimer> timer) {
  // Only a worker's io_context is sure to outlive the scheduler (a timer must not outlive its
  // context); elsewhere the timer goes with the call.
  if (base::current_flavor() != base::RuntimeFlavor::kMultiThread) return;
  std::unique_ptr<base::ClockTimer> replaced;
  std::lock_guard lock(metrics.timer_mu);
  replaced = std::exchange(metrics.spare_timer, std::move(timer));
  metrics.spare_timer_executor = executor;
}

void StreamingScheduler::record_normal(std::string_view node_id, NodeMetrics& metrics,
                                       std::uint64_t latency_us, base::Duration duration,
                                       bool success) {
  metrics.executions.fetch_add(1, std::memory_order_relaxed);
  if (!success) metrics.failures.fetch_add(1, std::memory_order_relaxed);
  (void)metrics.latency->record(latency_us);
  {
    std::lock_guard lock(metrics.breaker_mu);
    if (config_.collect_stats) {
      if (!metrics.stats) metrics.stats.emplace().node_id = std::string(node_id);
      count_execution(*metrics.stats, duration, success);
    }
    if (success) {
      metrics.breaker.record_success();
      metrics.consecutive_failures.store(0, std::memory_order_relaxed);
      metrics.breaker_open.store(false, std::memory_order_release);
    } else {
      metrics.breaker.record_failure();
      metrics.breaker_open.store(metrics.breaker.state() == BreakerState::kOpen,
                                 std::memory_order_release);
    }
  }
}

namespace {
// Lends a call's silence watch to the node's sink for as long as the call lasts, however it ends.
class CallWatchLease {
 public:
  CallWatchLease(const node::NodeSink& sink, const std::shared_ptr<base::SilenceWatch>& watch)
      : sink_(watch ? &sink : nullptr) {
    if (sink_ != nullptr) sink_->set_call_watch(watch);
  }
  CallWatchLease(const CallWatchLease&) = delete;
  CallWatchLease& operator=(const CallWatchLease&) = delete;
  ~CallWatchLease() {
    if (sink_ != nullptr) sink_->set_call_watch(nullptr);
  }

 private:
  const node::NodeSink* sink_;
};
}  // namespace

base::Task<Result<ExecutionOutcome>> StreamingScheduler::execute_normal(
    std::string_view node_id, NodeMetrics& metrics, RuntimeData value, const node::NodeSink& sink,
    const node::StreamingNode& node, node::OutputCallback first_output,
    RetryOutputFactory retry_output, bool completes_inline) {
  if (auto admitted = admit_normal(node_id, metrics); !admitted) {
    co_return std::unexpected(
        refuse_call(node_id, std::move(admitted.error()), value, sink, node, first_output));
  }
  // The common case takes a free permit without another task frame.
  auto permit = semaphore_.try_acquire(1);
  if (!permit) {
    auto waited = co_await acquire_permit();
    if (!waited) {
      co_return std::unexpected(
          refuse_call(node_id, std::move(waited.error()), value, sink, node, first_output));
    }
    permit.emplace(std::move(*waited));
  }

  const base::Duration timeout = metrics.timeout;
  const bool retryable = metrics.retryable;
  const std::uint64_t attempts = retryable ? retry_attempts(config_.retry_policy) : 1;
  const base::MonoTime start = clock_.now();
  const base::Executor executor = co_await asio::this_coro::executor;
  TimerLease timer(*this, metrics, executor);

  // What closes the input should its call be abandoned at the time-out: what would close it
  // refused, asked before the call does its work (which changes what the node holds).
  const std::vector<RuntimeData> closing =
      completes_inline ? std::vector<RuntimeData>{} : node.refused_call_outputs(value, sink);

  std::optional<Error> last_error;
  std::optional<std::uint64_t> succeeded_at;
  for (std::uint64_t k = 0; k < attempts; ++k) {
    if (k > 0) {
      if (auto delay = retry_delay(config_.retry_policy, k)) {
        co_await base::sleep(*delay, clock_);
      }
    }
    // The last attempt may take the value itself; earlier ones leave it for the retries. The
    // move happens only in the loop's last round, so no later round reads the moved-from value.
    RuntimeData input =
        k + 1 == attempts ? std::move(value) : value;  // NOLINT(bugprone-use-after-move)
    Attempt attempt;
    const base::MonoTime deadline = base::deadline_after(clock_, timeout);
    const bool timed = deadline != base::MonoTime::max() && !completes_inline;
    // Only the last attempt's abandonment ends the call; a retry would carry the input on.
    std::shared_ptr<KeptOutput> kept;
    try {
      node::OutputCallback output = attempt_output(k, first_output, retry_output);
      if (timed && !closing.empty() && k + 1 == attempts) {
        kept = std::make_shared<KeptOutput>(std::move(output), closing.back());
        output = [kept](RuntimeData v) { return (*kept)(std::move(v)); };
      }
      std::shared_ptr<base::SilenceWatch> watch;
      if (timed && node.timed_by_silence()) {
        watch = std::make_shared<base::SilenceWatch>(clock_, timeout);
        output = watched_output(watch, std::move(output));
      }
      // The node may hold its time-out through the sink while the call lasts (hold_call_time).
      CallWatchLease lease(sink, watch);
      auto call = node.process_streaming(std::move(input), sink, std::move(output));
      if (!timed) {
        // No time-out configured, or a call that ends before anything else can run (no deadline
        // can overtake it): no timer at all.
        attempt.result.emplace(co_await std::move(call));
      } else {
        auto r = co_await base::timeout_with(timer, deadline, std::move(call), std::move(watch));
        if (r) {
          attempt.result.emplace(std::move(*r));
        } else {
          attempt.timed_out = true;
        }
      }
    } catch (...) {
      if (base::is_cancellation(std::current_exception())) throw;
      // A node that throws produced no result; it is a failed attempt like any other.
      attempt.result.reset();
    }
    // A call cancelled from outside (barge-in) is abandoned: it neither succeeded nor failed,
    // even when the node answered on its way out.
    LK_THROW_IF_CANCELLED();

    if (attempt.result && *attempt.result) {
      succeeded_at = k;
      break;
    }
    const bool again = retryable && k + 1 < attempts;
    if (attempt.timed_out) {
      node.call_timed_out(timeout);
      last_error = Error::execution(
          fmt::format("Node '{}' timed out after {}", node_id, duration_text(timeout)));
      // The abandoned call closes what its input began, as a refused one would have, unless
      // it did so itself before its time ran out.
      if (kept && !kept->closed) close_input(node_id, *last_error, closing, kept->output);
      if (again) {
        LK_LOG(warn, kSchedulerTarget, "Node '{}' attempt {} timed out, retrying...", node_id,
               k + 1);
      }
    } else {
      if (attempt.result) {
        last_error = std::move(attempt.result->error());
      } else {
        last_error.reset();
      }
      if (again) {
        LK_LOG(warn, kSchedulerTarget, "Node '{}' attempt {} failed, retrying...", node_id, k + 1);
      }
    }
  }

  const bool success = succeeded_at.has_value();
  const base::Duration duration = std::chrono::duration_cast<base::Duration>(clock_.now() - start);
  const std::uint64_t latency_us = micros_of(duration);
  record_normal(node_id, metrics, latency_us, duration, success);
  if (success) {
    co_return ExecutionOutcome{latency_us, static_cast<std::uint32_t>(*succeeded_at)};
  }
  if (last_error) co_return std::unexpected(std::move(*last_error));
  co_return std::unexpected(unknown_failure(node_id));
}

node::OutputCallback watched_output(std::shared_ptr<base::SilenceWatch> watch,
                                    node::OutputCallback output) {
  // Each output restarts the time-out; an output waiting for room stops it meanwhile.
  return [watch = std::move(watch), inner = std::move(output)](RuntimeData v) mutable {
    watch->hold();
    auto r = inner(std::move(v));
    watch->release();
    return r;
  };
}

bool StreamingScheduler::fast_path_admits(NodeMetrics& m) {
  if (!m.breaker_open.load(std::memory_order_acquire)) return true;
  BreakerState state = m.fast_breaker_state.load(std::memory_order_acquire);
  if (state != BreakerState::kOpen) return true;
  const std::int64_t since =
      mono_ns(clock_.now()) - m.fast_last_failure_ns.load(std::memory_order_acquire);
  if (since <
      std::chrono::duration_cast<std::chrono::nanoseconds>(CircuitBreaker::kResetTimeout).count()) {
    return false;
  }
  // Recover like the normal path: after the reset time-out every caller is let through until a
  // success closes the breaker or a failure reopens it.
  if (m.fast_breaker_state.compare_exchange_strong(state, BreakerState::kHalfOpen,
                                                   std::memory_order_acq_rel)) {
    m.breaker_open.store(false, std::memory_order_release);
    LK_LOG(info, kRetryTarget, "Circuit breaker transitioning to half-open after {}",
           duration_text(CircuitBreaker::kResetTimeout));
  }
  return true;
}

void StreamingScheduler::fast_path_failed(NodeMetrics& m) {
  m.failures.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t consecutive =
      m.consecutive_failures.fetch_add(1, std::memory_order_relaxed) + 1;
  m.fast_last_failure_ns.store(mono_ns(clock_.now()), std::memory_order_release);
  BreakerState state = m.fast_breaker_state.load(std::memory_order_acquire);
  if (state == BreakerState::kHalfOpen) {
    if (m.fast_breaker_state.compare_exchange_strong(state, BreakerState::kOpen,
                                                     std::memory_order_acq_rel)) {
      m.breaker_open.store(true, std::memory_order_release);
      LK_LOG(warn, kRetryTarget, "Circuit breaker test request failed, returning to open state");
    }
  } else if (state == BreakerState::kClosed && consecutive >= m.failure_threshold) {
    if (m.fast_breaker_state.compare_exchange_strong(state, BreakerState::kOpen,
                                                     std::memory_order_acq_rel)) {
      m.breaker_open.store(true, std::memory_order_release);
      LK_LOG(warn, kRetryTarget, "Circuit breaker opened after {} consecutive failures",
             consecutive);
    }
  }
}

void StreamingScheduler::record_fast(NodeMetrics& m, std::uint64_t latency_us, bool success) {
  m.executions.fetch_add(1, std::memory_order_relaxed);
  m.fast_latency_sum_us.fetch_add(latency_us, std::memory_order_relaxed);
  m.fast_call_count.fetch_add(1, std::memory_order_relaxed);
  if (!success) {
    fast_path_failed(m);
    return;
  }
  base::lower_to(m.fast_min_latency_us, latency_us);
  base::raise_to(m.fast_max_latency_us, latency_us);
  m.consecutive_failures.store(0, std::memory_order_relaxed);
  if (m.fast_breaker_state.load(std::memory_order_acquire) != BreakerState::kClosed) {
    m.fast_breaker_state.store(BreakerState::kClosed, std::memory_order_release);
  }
  if (m.breaker_open.load(std::memory_order_acquire)) {
    m.breaker_open.store(false, std::memory_order_release);
  }
}

}  // namespace larkspindle::session
