#include "larkspindle/session/node_task.h"

// g++ 12 reports a false mismatched-new-delete on asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/sync.h"
#include "larkspindle/base/time.h"
#include "larkspindle/control/log_targets.h"
#include "larkspindle/control/pacer.h"
#include "larkspindle/control/perf_aggregator.h"
#include "larkspindle/control/session_control.h"
#include "larkspindle/manifest/media_capabilities.h"
#include "larkspindle/node/barge_in.h"
#include "larkspindle/node/inline_node_adapter.h"
#include "larkspindle/node/node_context.h"
#include "larkspindle/node/tick_plan.h"
#include "larkspindle/session/barge_in_pump.h"
#include "larkspindle/session/duration_text.h"
#include "larkspindle/session/forwarding.h"
#include "larkspindle/session/node_trace.h"
#include "larkspindle/session/router_node_context.h"
#include "larkspindle/session/rt_probe.h"
#include "larkspindle/session/streaming_scheduler.h"

namespace larkspindle::session {

using control::kSessionRouterTarget;
using types::RuntimeData;

namespace {

// Capability channels carry capability declarations; anything else published under the name is
// not for on_capability_update.
node::MediaCapabilitiesPtr capabilities_of(const control::SnapshotRecord& record) {
  return record.downcast<manifest::MediaCapabilities>();
}

base::Task<void> deliver_capabilities(const node::StreamingNode& node, const std::string& name,
                                      const control::SnapshotRecord& record,
                                      const node::NodeSink& context) {
  node::MediaCapabilitiesPtr caps = capabilities_of(record);
  if (!caps) co_return;
  // The node's answer is not needed: a failed update leaves the node as it was.
  (void)co_await node.on_capability_update(name, std::move(caps), context);
}

}  // namespace

base::Task<void> capability_update_task(std::string name,
                                        base::BroadcastReceiver<control::SnapshotRecord> rx,
                                        std::shared_ptr<node::StreamingNode> node,
                                        std::shared_ptr<const node::NodeSink> context,
                                        std::shared_ptr<control::SessionControl> control) {
  for (;;) {
    auto received = co_await rx.recv();
    if (received) {
      co_await deliver_capabilities(*node, name, *received, *context);
      continue;
    }
    if (received.error().kind == base::BroadcastRecvError::Kind::kLagged) {
      // Values were overwritten while the node was busy: the newest one is what counts.
      std::optional<control::SnapshotRecord> current = control->snapshot_value(name);
      if (current) co_await deliver_capabilities(*node, name, *current, *context);
      continue;
    }
    break;  // closed
  }
}

namespace {

// What a node task holds once started: the node, its call context and the barge-in canceller.
struct StartedNode {
  std::shared_ptr<node::StreamingNode> node;
  std::shared_ptr<RouterNodeContext> context;
  std::shared_ptr<control::SessionControl> context_control;
  std::shared_ptr<node::CallCanceller> canceller;
  base::Executor executor;
};

// The node's state and call context. Without a router control the node still gets a working
// (private, unattached) control plane, so capability channels and wire clocks behave the same,
// only nobody else sees them.
StartedNode make_context(NodeTaskArgs& args) {
  StartedNode started;
  started.node = std::move(args.node);
  std::shared_ptr<node::NodeTaskState> task_state;
  {
    node::BasicNodeContext init_context(args.session_id, args.node_id,
                                        args.control ? args.control->control_plane() : nullptr,
                                        *args.clock);
    task_state = started.node->create_node_state(init_context);
  }
  started.context_control =
      args.control ? args.control : control::SessionControl::create(args.session_id, *args.clock);
  started.context = std::make_shared<RouterNodeContext>(
      args.session_id, args.node_id, started.context_control, std::move(args.snapshot_inputs),
      std::move(task_state), args.gate);
  return started;
}

// Delivers the current value of each capability channel the node subscribes to, then keeps it
// updated from a side task.
base::Task<void> subscribe_capabilities(NodeTaskArgs& args, const StartedNode& started,
                                        std::vector<base::JoinHandle<void>>& side_tasks) {
  for (const std::string& name : started.node->capability_subscriptions()) {
    // Subscribe before reading the current value, so nothing published in between is missed.
    base::BroadcastReceiver<control::SnapshotRecord> rx =
        started.context_control->subscribe_snapshot(name);
    std::optional<control::SnapshotRecord> current = started.context_control->snapshot_value(name);
    if (current) co_await deliver_capabilities(*started.node, name, *current, *started.context);
    side_tasks.push_back(
        base::spawn(guard_task("capability update", args.session_id, args.node_id,
                               capability_update_task(name, std::move(rx), started.node,
                                                      started.context, started.context_control),
                               args.on_failure)));
  }
}

// Starts the node's pacer when it declares a tick source.
void start_pacer(NodeTaskArgs& args, const StartedNode& started,
                 std::vector<base::JoinHandle<void>>& side_tasks) {
  auto source = control::create_tick_source(*started.node, args.node_id, *started.context_control,
                                            *args.clock);
  if (!source) {
    LK_LOG(warn, kSessionRouterTarget, "Session {}: node '{}' pacer not started: {}",
           args.session_id, args.node_id, source.error());
    return;
  }
  if (!*source) return;
  auto pacer = std::make_unique<control::Pacer>(
      args.node_id, started.node, started.context, control::fan_out_to(args.fan_tx),
      std::move(*source), args.perf, control::OverrunPolicy::kDrop, *args.clock);
  side_tasks.push_back(
      base::spawn(guard_task("pacer", args.session_id, args.node_id,
                             control::Pacer::run(std::move(pacer)), args.on_failure)));
}

// What becomes of one input before any call.
enum class InputRoute {
  kBargeIn,  // control, never data: goes to process_control_message and no further
  kSkip,     // the node is disabled
  kBypass,   // forwarded past the bypassed node as it is
  kCall,     // a data value for the node
};

InputRoute route_input(const NodeTaskArgs& args, const RuntimeData& value) {
  // A barge-in envelope is control whatever the node state. (The input pump already cancelled
  // the call that was in flight when it arrived.)
  if (node::is_barge_in(value)) return InputRoute::kBargeIn;
  if (args.control) {
    const control::NodeState state = args.control->node_state(args.node_id);
    if (state == control::NodeState::kDisabled) return InputRoute::kSkip;
    if (state == control::NodeState::kBypass) return InputRoute::kBypass;
  }
  return InputRoute::kCall;
}

// After a call: logs a barge-in cancellation or the call's error. Answers whether barge-in
// cancelled the call.
bool report_call_end(const NodeTaskArgs& args, const node::CallCanceller& canceller,
                     const std::optional<types::Result<ExecutionOutcome>>& result) {
  if (canceller.cancelled()) {
    LK_LOG(info, kSessionRouterTarget, "Runtime: in-flight call cancelled by barge_in",
           base::field("session_id", args.session_id), base::field("node_id", args.node_id));
    return true;
  }
  if (result && !*result) {
    LK_LOG(error, kSessionRouterTarget, "Session {}: node '{}' execution error: {}",
           args.session_id, args.node_id, result->error());
  }
  return false;
}

// After a failed call: notes the node in the session's health when it reports that it can never
// process again, and answers the call's failure record for the client, or none when the call
// handed out its own.
std::optional<RuntimeData> after_failure(const NodeTaskArgs& args, const node::StreamingNode& node,
                                         const types::Error& error, const EmitState& emit) {
  if (args.health) {
    if (auto fatal = node.fatal_error()) {
      args.health->note_fatal(NodeFailure{args.node_id, fatal->message()});
    }
  }
  if (emit.failure_emitted.load(std::memory_order_acquire)) return std::nullopt;
  return node_failure_record(args.node_id, error);
}

// The error of a finished call that was not cancelled, if it failed.
const types::Error* call_error(const node::CallCanceller& canceller,
                               const std::optional<types::Result<ExecutionOutcome>>& result) {
  if (canceller.cancelled() || !result || *result) return nullptr;
  return &result->error();
}

// The trace line and the probe's node_out timing of a finished call.
void record_call(const NodeTaskArgs& args, bool trace, bool cancelled, const EmitState& emit,
                 base::Duration elapsed) {
  if (trace) {
    LK_LOG(info, kSessionRouterTarget, "node execution finished",
           base::field("session_id", args.session_id), base::field("node_id", args.node_id),
           base::field("cancelled", cancelled), base::field("outputs", emit.outputs.load()),
           base::field("elapsed_ms",
                       std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  }
  if (args.probe) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    args.probe->record_ns(RtStage::kNodeOut, ns < 1 ? 1 : static_cast<std::uint64_t>(ns));
  }
}

// End of stream: the node's input has ended for good (its predecessors, or the session's input,
// are done), so it hands over what it still holds. What it emits goes the way of a call's
// outputs, before this task releases its fan-out sender: successors receive it before their own
// input ends and they are asked in turn. Bounded by the node's time-out, since a node may wait
// on outside work (a codec) to drain. A disabled node is not asked (it takes no data).
base::Task<void> flush_node(NodeTaskArgs& args, const StartedNode& started, const EmitSite& site,
                            std::vector<RuntimeData>& collected) {
  if (args.control && args.control->node_state(args.node_id) == control::NodeState::kDisabled) {
    co_return;
  }
  base::Clock& clock = *args.clock;
  EmitState emit;
  emit.start = clock.now();
  const bool direct = args.forward.has_value();
  node::OutputCallback callback =
      direct ? node::OutputCallback(CollectingEmitter(&site, &emit, &collected))
             : node::OutputCallback(OutputEmitter(args.node_id, args.session_id, &emit, args.perf,
                                                  args.fan_tx, clock));
  const base::Duration limit = args.scheduler->timeout_for(args.node_id, started.node.get());
  std::shared_ptr<base::SilenceWatch> watch;
  if (started.node->timed_by_silence()) {
    watch = std::make_shared<base::SilenceWatch>(clock, limit);
    callback = watched_output(watch, std::move(callback));
  }
  auto flushed = co_await base::timeout(
      limit, started.node->flush(*started.context, std::move(callback)), clock, std::move(watch));
  // A flush that fails reaches the client as a failed call does: a failure record behind what
  // the flush emitted, so what the node held is never lost without a word.
  std::optional<types::Error> failed;
  if (!flushed) {
    LK_LOG(error, kSessionRouterTarget, "Session {}: node '{}' flush timed out after {} ms",
           args.session_id, args.node_id,
           std::chrono::duration_cast<std::chrono::milliseconds>(limit).count(),
           base::field("session_id", args.session_id), base::field("node_id", args.node_id));
    started.node->call_timed_out(limit);
    failed = types::Error::execution(
        fmt::format("Node '{}' flush timed out after {}", args.node_id, duration_text(limit)));
  } else if (!*flushed) {
    LK_LOG(error, kSessionRouterTarget, "Session {}: node '{}' flush error: {}", args.session_id,
           args.node_id, flushed->error(), base::field("session_id", args.session_id),
           base::field("node_id", args.node_id));
    failed = flushed->error();
  } else if (**flushed > 0 || node_trace_enabled()) {
    LK_LOG(debug, kSessionRouterTarget,
           "Session {}: node '{}' flushed {} output(s) at end of input", args.session_id,
           args.node_id, **flushed, base::field("session_id", args.session_id),
           base::field("node_id", args.node_id));
  }
  std::optional<RuntimeData> record;
  if (failed) record = after_failure(args, *started.node, *failed, emit);
  if (direct) {
    for (RuntimeData& out : collected) co_await forward_value(*args.forward, std::move(out));
    collected.clear();
    if (record) co_await forward_value(*args.forward, std::move(*record));
  } else if (record) {
    (void)co_await args.fan_tx.send(std::move(*record));
  }
}

// Start-up and input loop of a node task. Side tasks it starts (capability updates, the pacer)
// go into `side_tasks`, owned by the caller, which stops them however this ends.
base::Task<void> node_task_body(NodeTaskArgs& args,
                                std::vector<base::JoinHandle<void>>& side_tasks) {
  base::Clock& clock = *args.clock;

  // --- start-up ---
  StartedNode started = make_context(args);
  co_await subscribe_capabilities(args, started, side_tasks);
  start_pacer(args, started, side_tasks);
  // Barge-in cancels this task's call in flight through the gate. (A node in direct mode has no
  // call in flight whenever barge-in can reach it: its own task reads the envelope.)
  const bool direct = args.forward.has_value();
  started.executor = co_await asio::this_coro::executor;
  started.canceller = std::make_shared<node::CallCanceller>(started.executor);
  if (!direct) args.gate->set_call_canceller(started.canceller);
  std::vector<RuntimeData> collected;
  const EmitSite site{args.node_id, args.session_id, args.perf.get(), &clock};
  // The node's scheduler entry, kept for the task's life (spares a look-up per call).
  std::shared_ptr<NodeMetrics> metrics;
  if (auto entry = args.scheduler->node_metrics_for(args.node_id, started.node.get())) {
    metrics = std::move(*entry);
  }

  // The node's synchronous call, for a node in direct mode (see execute_now).
  const auto* inline_node =
      direct ? dynamic_cast<const node::CompletesInline*>(started.node.get()) : nullptr;

  // --- input loop ---
  const bool trace = node_trace_enabled();
  const bool fast_path = args.scheduler->is_fast_path(args.node_id);
  const std::string retry_node_id = args.node_id;
  base::Sender<RuntimeData> retry_fan_tx = args.fan_tx;
  RetryOutputFactory retry_output = [&retry_node_id, &retry_fan_tx]() -> node::OutputCallback {
    return RetryEmitter(retry_node_id, retry_fan_tx);
  };

  bool input_ended = false;
  for (;;) {
    std::optional<RuntimeData> received = co_await args.node_queue.recv();
    if (!received) {
      input_ended = true;
      break;
    }
    RuntimeData value = std::move(*received);

    if (trace) {
      LK_LOG(info, kSessionRouterTarget, "node input received",
             base::field("session_id", args.session_id), base::field("node_id", args.node_id),
             base::field("input", runtime_data_summary(value)));
    }
    const InputRoute route = route_input(args, value);
    if (route == InputRoute::kBargeIn) {
      if (direct) signal_barge_in(args.session_id, args.node_id, *args.gate);
      co_await node::deliver_barge_in(*started.node, std::move(value), *started.context);
      continue;
    }
    if (route == InputRoute::kSkip) continue;
    if (route == InputRoute::kBypass) {
      if (direct) {
        co_await forward_value(*args.forward, std::move(value));
        continue;
      }
      auto sent = co_await args.fan_tx.send(std::move(value));
      if (!sent) break;  // the forward task is gone
      continue;
    }

    if (args.perf && args.perf->enabled()) args.perf->record_input(args.node_id);
    EmitState emit;
    emit.start = clock.now();
    if (direct) {
      // The call ends before anything else runs here: its outputs are collected, then taken on.
      // It runs right here, without a task of its own, whenever it can start at once.
      std::optional<types::Result<ExecutionOutcome>> result;
      if (inline_node != nullptr && metrics) {
        result = args.scheduler->execute_now(
            args.node_id, fast_path, value, *started.context, *inline_node,
            node::OutputCallback(CollectingEmitter(&site, &emit, &collected)), *metrics);
      }
      if (!result) {
        auto call = args.scheduler->execute_node(
            args.node_id, fast_path, std::move(value), *started.context, *started.node,
            node::OutputCallback(CollectingEmitter(&site, &emit, &collected)), retry_output,
            /*completes_inline=*/true, metrics.get());
        result.emplace(co_await std::move(call));
      }
      (void)report_call_end(args, *started.canceller, result);
      record_call(args, trace, false, emit, clock.now() - emit.start);
      for (RuntimeData& out : collected) {
        const ForwardNow stopped = forward_now(*args.forward, out);
        if (stopped.next != ForwardNow::kDone) {
          co_await forward_rest(*args.forward, std::move(out), stopped);
        }
      }
      collected.clear();
      if (const types::Error* error = call_error(*started.canceller, result)) {
        if (auto record = after_failure(args, *started.node, *error, emit)) {
          co_await forward_value(*args.forward, std::move(*record));
        }
      }
      continue;
    }
    OutputEmitter emitter(args.node_id, args.session_id, &emit, args.perf, args.fan_tx, clock,
                          args.output_gate);
    const base::MonoTime call_start = emit.start;
    // The call runs as a child bound to the canceller, armed before the call starts, so a
    // barge-in signalled at any point of the call cancels it.
    std::optional<types::Result<ExecutionOutcome>> result;
    try {
      auto call = args.scheduler->execute_node(
          args.node_id, fast_path, std::move(value), *started.context, *started.node,
          node::OutputCallback(std::move(emitter)), retry_output, false, metrics.get());
      auto op = asio::co_spawn(
          started.executor, std::move(call),
          asio::bind_cancellation_slot(started.canceller->arm(), asio::use_awaitable));
      result.emplace(co_await std::move(op));
    } catch (...) {
      started.canceller->disarm();
      if (!started.canceller->cancelled()) throw;
    }
    started.canceller->disarm();
    const bool cancelled = report_call_end(args, *started.canceller, result);
    record_call(args, trace, cancelled, emit, clock.now() - call_start);
    if (const types::Error* error = call_error(*started.canceller, result)) {
      if (auto record = after_failure(args, *started.node, *error, emit)) {
        // Behind the call's outputs in the fan-out channel; a gone forward task drops it.
        (void)co_await args.fan_tx.send(std::move(*record));
      }
    }
  }

  // Only an input that ended on its own is flushed; a cancel unwinds past this point.
  if (input_ended) co_await flush_node(args, started, site, collected);

  // The retry factory's fan-out sender goes with this frame.
  retry_fan_tx.reset();
}

}  // namespace

bool direct_mode_allowed(const node::StreamingNode& node, bool retried) {
  if (retried || !node::completes_inline(node)) return false;
  auto plan = node::plan_ticks(node);
  return plan && plan->kind == node::TickPlan::Kind::kNone;
}

bool borrow_allowed(const node::StreamingNode& node, bool retried) {
  if (retried || !(node::completes_inline(node) || node::waits_by_suspending(node))) return false;
  auto plan = node::plan_ticks(node);
  return plan && plan->kind == node::TickPlan::Kind::kNone;
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

base::Task<void> guard_task(std::string what, std::string session_id, std::string node_id,
                            base::Task<void> task,
                            std::function<void(const types::Error&)> on_failure) {
  std::exception_ptr failure;
  try {
    co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (base::is_cancellation(failure)) std::rethrow_exception(failure);
  LK_LOG(error, kSessionRouterTarget, "Session {}: node '{}' {} task failed: {}", session_id,
         node_id, what, exception_text(failure), base::field("session_id", session_id),
         base::field("node_id", node_id));
  if (on_failure) {
    on_failure(
        types::Error::execution(fmt::format("{} task failed: {}", what, exception_text(failure))));
  }
}

base::Task<void> node_task(NodeTaskArgs args) {
  std::vector<base::JoinHandle<void>> side_tasks;
  std::exception_ptr failure;
  try {
    co_await node_task_body(args, side_tasks);
  } catch (...) {
    failure = std::current_exception();
  }
  const bool cancelled = failure && base::is_cancellation(failure);
  if (failure && !cancelled) {
    // Whatever threw (node state, a barge-in delivery, a capability update at start-up), the
    // node is gone: say so, and end the session in order so that nothing waits for it.
    LK_LOG(error, kSessionRouterTarget, "Session {}: node '{}' task failed: {}", args.session_id,
           args.node_id, exception_text(failure), base::field("session_id", args.session_id),
           base::field("node_id", args.node_id));
    if (args.on_failure) {
      args.on_failure(
          types::Error::execution(fmt::format("node task failed: {}", exception_text(failure))));
    }
  }

  // --- end ---
  // The forward task ends once every fan-out sender is gone: ours, the retry factory's (gone
  // with the body), the pacer's (aborted below). In direct mode the successors' senders are ours
  // to release.
  args.fan_tx.reset();
  args.forward.reset();
  for (auto& handle : side_tasks) handle.abort();
  // Release the node queue before waiting for the pump: after an early end (the bypass send
  // failed, a failure) a pump blocked on a full queue would otherwise wait for a reader that
  // never comes.
  { base::Receiver<RuntimeData> released = std::move(args.node_queue); }
  if (failure) args.input_pump.abort();
  if (cancelled) std::rethrow_exception(failure);
  if (args.input_pump.valid()) (void)co_await args.input_pump.join();
}

}  // namespace larkspindle::session
