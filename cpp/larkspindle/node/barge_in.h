#pragma once

// Barge-in delivery: how an envelope addressed to a node's auxiliary "barge_in" port reaches the
// node, instead of the data path.

#include <optional>
#include <string>
#include <string_view>

#include "larkspindle/node/streaming_node.h"

namespace larkspindle::node {

// The key naming an envelope's auxiliary port, and the port that carries barge-in envelopes.
inline constexpr std::string_view kAuxPortKey = "__aux_port__";
inline constexpr std::string_view kBargeInPort = "barge_in";

// The auxiliary port of an input: the string value of the top-level key "__aux_port__" of a
// Json value, or of the JSON object held by a Text value whose text (channel tag removed)
// starts with "{"; none otherwise (also for a ControlMessage value, which is data).
std::optional<std::string> aux_port_of(const RuntimeData& value);

// Whether the input is a barge-in envelope (its auxiliary port is "barge_in").
bool is_barge_in(const RuntimeData& value);

// Hands a barge-in envelope to the node's `process_control_message` and waits for it. The
// truth value is not used (an unhandled envelope is simply dropped); an error is logged at
// debug level with the node id and released, so the node task goes on with its next input.
// REQUIRES: `node` and `sink` outlive the returned task.
Task<void> deliver_barge_in(const StreamingNode& node, RuntimeData envelope, const NodeSink& sink);

}  // namespace larkspindle::node
