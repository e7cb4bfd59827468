#pragma once

// The synchronous node interface: for node types that compute every output inside the call and
// never wait. Held by value in InlineNodeAdapter.

#include <chrono>
#include <optional>
#include <string_view>

#include "larkspindle/node/node_types.h"

namespace larkspindle::node {

// A node type supplies node_type and process; the rest have defaults.
// Thread safety: one node may be called from several tasks at once (operations take the node
// shared, through const), so a node type guards whatever it changes behind its own lock or
// atomics. Operations run to completion on the calling thread.
class SyncStreamingNode {
 public:
  virtual ~SyncStreamingNode() = default;

  // Always the same text.
  virtual std::string_view node_type() const = 0;

  // One input, one output.
  virtual Result<RuntimeData> process(RuntimeData input) const = 0;

  // Default: Execution "No input data provided" for an empty map; otherwise `process` of the
  // input on the lowest port name (the other inputs are released unprocessed).
  virtual Result<RuntimeData> process_multi(InputMap inputs) const;

  // Default: `process`, then one call of `callback` with its output; answers 1. A failed
  // `process` is answered without calling the callback; a failed callback call is answered with
  // the callback's error. `session_id` is absent when the host's id is empty; it and `callback`
  // are borrowed for the call only.
  virtual Result<OutputCount> process_streaming(RuntimeData input,
                                                std::optional<std::string_view> session_id,
                                                OutputCallback& callback) const;

  // Whether the node type consumes several named inputs together. Default false.
  virtual bool is_multi_input() const { return false; }

  // End of stream: the input of session `session_id` has ended for good. Hands what the node
  // still holds for it to `callback`, in order, and answers how many values it handed over; a
  // failed callback call is answered with the callback's error. Called at most once per
  // session, after the last data call; never after a cancel. Default: emits nothing, answers 0.
  virtual Result<OutputCount> flush(std::optional<std::string_view> session_id,
                                    OutputCallback& callback) const;

  // The longest one data call can last when the node's calls are bounded by limits of their
  // own (see StreamingNode::own_call_limit). Default: none.
  virtual std::optional<std::chrono::milliseconds> own_call_limit() const { return std::nullopt; }
};

}  // namespace larkspindle::node
