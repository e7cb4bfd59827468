#pragma once

// The asynchronous node interface: for node types that wait on outside work, initialise, take
// control messages or ticks. Held behind a shared handle by SharedNodeAdapter.
//
// Every operation is a coroutine: nothing of it runs before the returned task is first awaited,
// the task owns the moved-in arguments, and a task that is abandoned (timeout, barge-in, select)
// is cancelled at the point where it waits, releasing what it owns.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/node/node_context.h"
#include "larkspindle/node/node_sink.h"
#include "larkspindle/node/node_types.h"
#include "larkspindle/node/pacing.h"

namespace larkspindle::node {

// A node type supplies node_type and process; the rest have defaults.
// Thread safety: operations take the node shared (const) and may overlap (a tick beside a data
// call); a node type guards its mutable state itself. Tasks may be resumed on any worker.
// REQUIRES: the caller keeps the node, and every borrowed argument, alive until the task ends.
class AsyncStreamingNode {
 public:
  virtual ~AsyncStreamingNode() = default;

  // Always the same text.
  virtual std::string_view node_type() const = 0;

  // Awaited once before any data reaches the node. Default: succeeds, context unused.
  virtual Task<Result<void>> initialize(const NodeContext& context) const;

  virtual Task<Result<RuntimeData>> process(RuntimeData input) const = 0;

  // Default: Execution "No input data provided" for an empty map; otherwise `process` of the
  // input on the lowest port name.
  virtual Task<Result<RuntimeData>> process_multi(InputMap inputs) const;

  // Default: `process`, then one call of `callback`; answers 1 (see SyncStreamingNode).
  virtual Task<Result<OutputCount>> process_streaming(RuntimeData input,
                                                      std::optional<std::string> session_id,
                                                      OutputCallback callback) const;

  // Default: the session id from the sink (absent when empty), then `process_streaming`.
  virtual Task<Result<OutputCount>> process_streaming_with_sink(RuntimeData input,
                                                                const NodeSink& sink,
                                                                OutputCallback callback) const;

  // Answers whether the node handled the message. Default: releases it, answers false.
  virtual Task<Result<bool>> process_control_message(RuntimeData message,
                                                     std::optional<std::string> session_id) const;

  // Default: releases everything and succeeds; the callback is not called.
  virtual Task<Result<void>> tick(Tick tick, std::optional<std::string> session_id,
                                  OutputCallback callback) const;

  // End of stream: the node's input has ended for good. Hands everything the node still holds
  // (a filter tail, a partial chunk, a pending sentence, frames inside a codec) to `callback`,
  // in order, and answers how many values it handed over. Called at most once per session,
  // after the last data call; never after a cancel. Default: emits nothing, answers 0.
  virtual Task<Result<OutputCount>> flush(std::optional<std::string> session_id,
                                          OutputCallback callback) const;

  // The longest one data call can last when the node's calls are bounded by limits of their
  // own (see StreamingNode::own_call_limit). Default: none.
  virtual std::optional<std::chrono::milliseconds> own_call_limit() const { return std::nullopt; }

  // What closes an input the session refused without calling the node (see
  // StreamingNode::refused_call_outputs). Default: none.
  virtual std::vector<RuntimeData> refused_call_outputs(const RuntimeData& input,
                                                        const NodeSink& sink) const {
    return {};
  }
};

}  // namespace larkspindle::node
