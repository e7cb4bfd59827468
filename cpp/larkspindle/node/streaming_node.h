#pragma once

// The one object the session router holds for each node: its operations, grouped below in their
// fixed order. Every operation but node_type, process and process_multi has a default, so a node
// object states only what differs. Node types usually reach it through InlineNodeAdapter
// (synchronous types) or SharedNodeAdapter (asynchronous types); a few implement it directly.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/node/capabilities.h"
#include "larkspindle/node/node_context.h"
#include "larkspindle/node/node_sink.h"
#include "larkspindle/node/node_types.h"
#include "larkspindle/node/pacing.h"
#include "larkspindle/node/snapshot.h"

namespace larkspindle::node {

// The default of `fallback_pacer_hz`.
inline constexpr std::uint32_t kDefaultFallbackPacerHz = 30;

// Thread safety: the router shares one object between the node task, the pacer and the
// capability update tasks without any lock around it, so calls overlap (a tick beside a data
// call, a capability update beside anything). Operations take the object shared (const); a node
// object guards its own mutable state. Asynchronous operations are lazy coroutines: nothing runs
// before the first await, and abandoning the task cancels it where it waits.
// REQUIRES: the caller keeps the object and every borrowed argument alive until a task ends.
class StreamingNode {
 public:
  virtual ~StreamingNode() = default;

  // ---- identity and flags -----------------------------------------------------------------------

  // The node type name.
  virtual std::string_view node_type() const = 0;
  // The node's id, if the object keeps it. Default: empty.
  virtual std::string_view node_id() const { return {}; }
  // A yes/no property of the contract that no node answers true and nothing reads. Default:
  // false.
  virtual bool reserved_flag() const { return false; }

  // ---- start-up and data ------------------------------------------------------------------------

  // Awaited once when the session starts. Default: succeeds, context unused.
  virtual Task<Result<void>> initialize(const NodeContext& context) const;
  // One input, one output. No default.
  virtual Task<Result<RuntimeData>> process(RuntimeData input) const = 0;
  // Named inputs, one output. No default.
  virtual Task<Result<RuntimeData>> process_multi(InputMap inputs) const = 0;
  // Whether the node consumes several named inputs together. Default: false.
  virtual bool is_multi_input() const { return false; }
  // The router's data path. Default: `process`, then one callback call; answers 1. The sink is
  // unused by the default.
  virtual Task<Result<OutputCount>> process_streaming(RuntimeData input, const NodeSink& sink,
                                                      OutputCallback callback) const;

  // ---- control messages and ticks ---------------------------------------------------------------

  // A barge-in envelope. Default: releases it, answers false (not handled).
  virtual Task<Result<bool>> process_control_message(RuntimeData message,
                                                     const NodeSink& sink) const;
  // One pacer tick. Default: releases tick and callback (never called) and succeeds.
  virtual Task<Result<void>> tick(Tick tick, const NodeSink& sink, OutputCallback callback) const;

  // ---- pacing -----------------------------------------------------------------------------------

  // What drives the node's ticks. Default: Reactive.
  virtual PacingMode pacing_mode() const { return PacingMode::reactive(); }
  // Names of the capability channels the node follows. Default: none.
  virtual std::vector<std::string> capability_subscriptions() const { return {}; }
  // The wire clock a ClockedToOutboundMedia node follows. Default: none.
  virtual std::optional<std::string> wire_clock_binding() const { return std::nullopt; }
  // Wall-pacer rate for a ClockedToOutboundMedia node without a wire clock. Default: 30.
  virtual std::uint32_t fallback_pacer_hz() const { return kDefaultFallbackPacerHz; }

  // ---- media capabilities -----------------------------------------------------------------------

  // What the node declares on its ports. Default: none.
  virtual MediaCapabilitiesPtr media_capabilities() const { return nullptr; }
  // How the node's capabilities settle. Default: Passthrough.
  virtual CapabilityBehavior capability_behavior() const {
    return CapabilityBehavior::kPassthrough;
  }
  // Everything the node could accept or produce. Default: none.
  virtual MediaCapabilitiesPtr potential_capabilities() const { return nullptr; }
  // What the node found it really has after initialisation. Default: none.
  virtual MediaCapabilitiesPtr actual_capabilities() const { return nullptr; }
  // What the node's upstream produces. Default: succeeds, nothing changes.
  virtual Result<void> apply_resolved_capabilities(
      const manifest::MediaCapabilities& upstream) const {
    return {};
  }

  // ---- side channels ----------------------------------------------------------------------------

  // Called once at node-task start. Default: a new empty state.
  virtual std::shared_ptr<NodeTaskState> create_node_state(const NodeContext& context) const;
  // A new value of a followed capability channel. Default: stores it in the sink under `name`
  // and succeeds.
  virtual Task<Result<void>> on_capability_update(std::string_view name, MediaCapabilitiesPtr caps,
                                                  const NodeSink& sink) const;
  // Latest-value sources the node exposes to snapshot connections. Default: none.
  virtual SnapshotProducers snapshot_producers() const { return {}; }

  // ---- end of stream and failure ----------------------------------------------------------------

  // The node's input has ended for good (the session's input ended, a one-shot run finished, a
  // close that drains): hands everything the node still holds to `callback`, in order, and
  // answers how many values it handed over. The router calls it once, after the last data call
  // and before the node's outputs end, node by node from the sources downstream, so what a node
  // emits here still reaches its successors before they are asked in turn. A cancelled session
  // is not flushed: what nodes hold is discarded. Default: emits nothing, answers 0.
  virtual Task<Result<OutputCount>> flush(const NodeSink& sink, OutputCallback callback) const;
  // The error that keeps the node from ever processing again (the child process that does its
  // work is gone), or none while it can. Once it has answered an error it keeps answering one.
  // The session asks after a call of the node failed, and then refuses new input with an error
  // naming the node. Called from any thread. Default: none.
  virtual std::optional<types::Error> fatal_error() const { return std::nullopt; }
  // A data call or the flush of the node was abandoned at its time-out `limit` (the call has
  // ended by now). A node whose work goes on outside the call (a child process still inside it)
  // ends that work here and answers fatal_error from then on, so later calls fail at once
  // instead of each waiting out the time-out behind the stuck one. Default: nothing.
  virtual void call_timed_out(std::chrono::nanoseconds limit) const { (void)limit; }
  // The longest one data call of the node can last when its calls are bounded by limits of their
  // own (a client's total and between-pieces time-outs that end the call with the node's own
  // error and outputs). The session's generic time-out then gives way to it; a time-out set for
  // this node itself still wins. Default: none (the generic time-out applies).
  virtual std::optional<std::chrono::milliseconds> own_call_limit() const { return std::nullopt; }
  // Whether the time-out of a data call measures the node's silence rather than the call's
  // length: it restarts with every output, and does not run while an output waits for room
  // downstream or while the node holds it (NodeSink::hold_call_time). For a node whose work goes on
  // elsewhere (a child process) and may go on for as long as it produces: only a node that stops
  // producing is stuck. Default: false.
  virtual bool timed_by_silence() const { return false; }
  // What closes an input the session refused without calling the node (the node's circuit
  // breaker is open): outputs that follow the refusal's failure record, so that what the input
  // began ends for its reader as after a call that failed inside the node (a chat node's turn
  // ends with its end marker). Called in place of the data call, with the input it would have
  // had, and also before a data call the session may abandon at its time-out (the same outputs
  // then close what the abandoned call began); it must not wait, nor change the node's state.
  // Default: none.
  virtual std::vector<RuntimeData> refused_call_outputs(const RuntimeData& input,
                                                        const NodeSink& sink) const {
    return {};
  }
};

// A boxed node object as a factory returns it.
using StreamingNodePtr = std::unique_ptr<StreamingNode>;

}  // namespace larkspindle::node
