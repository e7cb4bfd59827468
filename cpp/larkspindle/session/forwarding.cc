#include "larkspindle/session/forwarding.h"

// g++ 12 reports a false mismatched-new-delete on asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>

#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/runtime_borrow.h"
#include "larkspindle/control/log_targets.h"
#include "larkspindle/control/perf_aggregator.h"
#include "larkspindle/control/session_control.h"
#include "larkspindle/session/node_failure.h"
#include "larkspindle/session/node_trace.h"
#include "larkspindle/session/rt_probe.h"

namespace larkspindle::session {

using control::kSessionRouterTarget;
using types::RuntimeData;

types::Result<void> send_with_backpressure(base::Sender<RuntimeData>& fan_tx, RuntimeData value,
                                           const std::string& node_id, bool retry) {
  auto attempt = fan_tx.try_send(std::move(value));
  if (attempt) return types::ok();
  if (attempt.error().is_closed()) {
    // Nothing downstream takes outputs any more (the session is ending): the call learns it, so
    // a node that keeps emitting stops instead of emitting into nothing for ever.
    LK_LOG(warn, kSessionRouterTarget, "node '{}' fan_tx closed; dropping output", node_id);
    return std::unexpected(types::Error::execution("fan_tx receiver dropped"));
  }
  value = std::move(attempt.error().value);
  if (base::in_borrow()) {
    // The call runs on a thread that lends itself to the worker (a caller's own pass): waiting
    // for room here could hold up the very caller that makes room. This output goes in past the
    // bound, and the call goes on on the worker's own thread (its node leaves the borrow before
    // its next output), where waiting for room is safe.
    if (!fan_tx.overfill(std::move(value))) {
      LK_LOG(warn, kSessionRouterTarget, "node '{}' fan_tx closed; dropping output", node_id);
      return std::unexpected(types::Error::execution("fan_tx receiver dropped"));
    }
    base::leave_borrow();
    return types::ok();
  }
  if (base::current_flavor() == base::RuntimeFlavor::kCurrentThread) {
    LK_LOG(warn, kSessionRouterTarget,
           "node '{}' fan_tx full on non-multi-thread runtime; refusing output", node_id);
    return std::unexpected(types::Error::execution("fan_tx full on current-thread runtime"));
  }
  // The emitting call waits here for room: a worker blocks in place (its other tasks, the
  // forward task among them, keep running on a helper thread), a node's own thread blocks.
  auto sent = fan_tx.blocking_send(std::move(value));
  if (sent) return types::ok();
  if (retry) {
    LK_LOG(warn, kSessionRouterTarget,
           "node '{}' fan_tx receiver dropped during retry blocking send", node_id);
  } else {
    LK_LOG(warn, kSessionRouterTarget, "node '{}' fan_tx receiver dropped during blocking send",
           node_id);
  }
  return std::unexpected(types::Error::execution("fan_tx receiver dropped"));
}

OutputEmitter::OutputEmitter(std::string node_id, std::string session_id, EmitState* state,
                             std::shared_ptr<control::PerfAggregator> perf,
                             base::Sender<RuntimeData> fan_tx, const base::Clock& clock,
                             std::shared_ptr<const OutputGate> gate)
    : node_id_(std::move(node_id)),
      session_id_(std::move(session_id)),
      state_(state),
      perf_(std::move(perf)),
      fan_tx_(std::move(fan_tx)),
      clock_(&clock),
      gate_(std::move(gate)) {}

namespace {

// Counts one output of a call, and gives it to the perf aggregator and the trace. The clock is
// read only when one of them wants the output's latency.
void note_output(std::string_view node_id, std::string_view session_id, EmitState& state,
                 control::PerfAggregator* perf, const base::Clock& clock,
                 const RuntimeData& value) {
  if (value.is<RuntimeData::Json>() && node_failure_of(value)) {
    state.failure_emitted.store(true, std::memory_order_release);
  }
  const bool first = !state.first_emitted.exchange(true, std::memory_order_acq_rel);
  const std::uint64_t index = state.outputs.fetch_add(1, std::memory_order_acq_rel) + 1;
  const bool measured = perf != nullptr && perf->enabled();
  const bool trace = node_trace_enabled();
  if (!measured && !trace) return;
  const base::Duration elapsed = clock.now() - state.start;
  if (measured) perf->record_output(node_id, elapsed, first);
  if (trace) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    LK_LOG(info, kSessionRouterTarget, "node output emitted", base::field("session_id", session_id),
           base::field("node_id", node_id), base::field("output_index", index),
           base::field("latency_us", us < 0 ? 0 : us),
           base::field("output", runtime_data_summary(value)));
  }
}

}  // namespace

types::Result<void> OutputEmitter::operator()(RuntimeData value) {
  if (gate_ && gate_->refuses(*clock_)) {
    return std::unexpected(types::Error::execution("session closed; output refused"));
  }
  note_output(node_id_, session_id_, *state_, perf_.get(), *clock_, value);
  return send_with_backpressure(fan_tx_, std::move(value), node_id_, /*retry=*/false);
}

types::Result<void> CollectingEmitter::operator()(RuntimeData value) {
  note_output(site_->node_id, site_->session_id, *state_, site_->perf, *site_->clock, value);
  collected_->push_back(std::move(value));
  return types::ok();
}

namespace {

base::Sender<RuntimeData>& client_channel(OutputSenders& sink, const RuntimeData& value) {
  switch (value.kind()) {
    case types::DataKind::kAudio:
      return sink.audio;
    case types::DataKind::kVideo:
      return sink.video;
    default:
      return sink.data;
  }
}

}  // namespace

namespace {

// The sink's client channel: the send, timed for the probe when there is one.
void note_egress(ForwardTarget& state, base::MonoTime before) {
  if (!state.probe) return;
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(state.clock->now() - before).count();
  state.probe->record_ns(RtStage::kEgress, ns < 1 ? 1 : static_cast<std::uint64_t>(ns));
}

void warn_sink_closed(const ForwardTarget& state) {
  LK_LOG(warn, kSessionRouterTarget, "Session {}: sink '{}' client channel closed",
         state.session_id, state.node_id);
}

void note_successor_closed(const ForwardTarget& state) {
  LK_LOG(debug, kSessionRouterTarget, "Session {}: node '{}' successor closed; drop",
         state.session_id, state.node_id);
}

// forward_value from successor `from` on (the taps and the intercept already behind it; the
// successors' count: only the sink's channel is left).
base::Task<void> forward_from(ForwardTarget& state, RuntimeData value, std::size_t from) {
  const bool trace = node_trace_enabled();
  std::string summary;
  if (trace) summary = runtime_data_summary(value);

  const std::size_t successors = state.successors.size();
  for (std::size_t i = from; i < successors; ++i) {
    base::Sender<RuntimeData>& successor = state.successors[i];
    if (trace) {
      LK_LOG(info, kSessionRouterTarget, "node output forwarded to successor",
             base::field("session_id", state.session_id), base::field("node_id", state.node_id),
             base::field("output", summary));
    }
    // The value's last use is moved, not copied (a copy of owned samples is a whole buffer).
    // Only the last successor, with no sink after it, takes it: nothing reads it afterwards.
    const bool last_use = i + 1 == successors && !state.sink;
    RuntimeData out = last_use ? std::move(value) : value;  // NOLINT(bugprone-use-after-move)
    auto sent = co_await successor.send(std::move(out));
    if (!sent) note_successor_closed(state);
  }

  if (state.sink) {
    if (trace) {
      LK_LOG(info, kSessionRouterTarget, "sink output forwarded to client",
             base::field("session_id", state.session_id), base::field("node_id", state.node_id),
             base::field("output", summary));
    }
    base::Sender<RuntimeData>& channel = client_channel(*state.sink, value);
    const base::MonoTime before = state.probe ? state.clock->now() : base::MonoTime{};
    auto sent = co_await channel.send(std::move(value));
    note_egress(state, before);
    if (!sent) warn_sink_closed(state);
  }
}

}  // namespace

base::Task<void> forward_value(ForwardTarget& state, RuntimeData value) {
  if (value.is<RuntimeData::Json>() && node_failure_of(value)) {
    // For the client only, in order behind what the node emitted before it.
    if (state.failures) (void)co_await state.failures->send(std::move(value));
    co_return;
  }
  if (state.control) {
    // Taps see the value as it left the node, before any intercept.
    state.control->tap_output(state.node_id, std::nullopt, value);
    if (state.control->has_intercept(state.node_id, std::nullopt)) {
      std::optional<RuntimeData> decided =
          co_await state.control->intercept_output(state.node_id, std::nullopt, std::move(value));
      if (!decided) co_return;  // dropped by the intercept
      value = std::move(*decided);
    }
  }
  co_await forward_from(state, std::move(value), 0);
}

ForwardNow forward_now(ForwardTarget& state, RuntimeData& value) {
  // Failure records, intercepts and traces take the task's way from the start.
  if (node_trace_enabled() || (value.is<RuntimeData::Json>() && node_failure_of(value)) ||
      (state.control && state.control->has_intercept(state.node_id, std::nullopt))) {
    return ForwardNow{ForwardNow::kNotStarted};
  }
  if (state.control) state.control->tap_output(state.node_id, std::nullopt, value);

  const std::size_t successors = state.successors.size();
  for (std::size_t i = 0; i < successors; ++i) {
    // Moved on its last use only (the last successor, with no sink after it), as forward_from.
    const bool last_use = i + 1 == successors && !state.sink;
    auto sent = state.successors[i].try_send(
        last_use ? std::move(value) : RuntimeData(value));  // NOLINT(bugprone-use-after-move)
    if (sent) continue;
    if (sent.error().is_closed()) {
      note_successor_closed(state);
      continue;
    }
    // Full: the task goes on from this successor (with the value back, if it was the last use).
    if (last_use) value = std::move(sent.error().value);
    return ForwardNow{i};
  }
  if (state.sink) {
    base::Sender<RuntimeData>& channel = client_channel(*state.sink, value);
    const base::MonoTime before = state.probe ? state.clock->now() : base::MonoTime{};
    auto sent = channel.try_send(std::move(value));
    if (!sent && !sent.error().is_closed()) {
      value = std::move(sent.error().value);
      return ForwardNow{successors};
    }
    note_egress(state, before);
    if (!sent) warn_sink_closed(state);
  }
  return ForwardNow{ForwardNow::kDone};
}

base::Task<void> forward_rest(ForwardTarget& state, RuntimeData value, ForwardNow stopped) {
  if (stopped.next == ForwardNow::kDone) co_return;
  if (stopped.next == ForwardNow::kNotStarted) {
    co_await forward_value(state, std::move(value));
  } else {
    co_await forward_from(state, std::move(value), stopped.next);
  }
}

namespace {

// Every successor's input and every client channel of a sink has closed: no output of the node
// can reach anyone (the session is closing and its client let go of the outputs).
bool nowhere_to_forward(const ForwardTarget& target) {
  // A subscriber tapping the node's outputs still takes them.
  if (target.control && target.control->subscriber_count(target.node_id, std::nullopt) > 0) {
    return false;
  }
  for (const base::Sender<RuntimeData>& successor : target.successors) {
    if (!successor.is_closed()) return false;
  }
  if (target.sink) {
    return target.sink->audio.is_closed() && target.sink->video.is_closed() &&
           target.sink->data.is_closed();
  }
  return !target.successors.empty();
}

}  // namespace

base::Task<void> forward_outputs(base::Receiver<RuntimeData> fan_rx, ForwardTarget target) {
  for (;;) {
    std::optional<RuntimeData> received = co_await fan_rx.recv();
    if (!received) break;
    co_await forward_value(target, std::move(*received));
    if (nowhere_to_forward(target)) {
      // Ending here closes the fan-out, so a call still emitting is told (its output callback
      // fails) instead of having every output dropped here, one warning each, for ever.
      LK_LOG(debug, kSessionRouterTarget,
             "Session {}: node '{}' has no open successor or client channel; forwarding ends",
             target.session_id, target.node_id);
      break;
    }
  }
}

}  // namespace larkspindle::session
