/*
 * Answers the single-value entries of both bases with an Execution error and never looks at the
 * input's content, the two process_multi forms sharing one helper so that they cannot drift apart.
 */
#include "larkspindle/node/streaming_only_node.h"

#include <fmt/format.h>

#include <string_view>

namespace larkspindle::node {

// The result owns its text, so `node_type` need only stay valid for the call; "Mixer" gives "Mixer
// requires streaming mode - callers must ...".
std::string requires_streaming_mode(std::string_view node_type) {
  return fmt::format(
      "{} requires streaming mode - callers must use process_streaming() (the router does this "
      "automatically when the factory declares is_multi_output_streaming=true)",
      node_type);
}
namespace {

// The emptiness check comes first, so {} never gets the node type's own text.
Error refusal_of(const InputMap& inputs, const std::string& refusal) {
  return Error::execution(inputs.empty() ? std::string(kNoInputDataProvided) : refusal);
}

}  // namespace

Result<RuntimeData> SyncStreamingOnlyNode::process(RuntimeData /*input*/) const {
  return std::unexpected(Error::execution(refusal_));
}

Result<RuntimeData> SyncStreamingOnlyNode::process_multi(InputMap inputs) const {
  return std::unexpected(refusal_of(inputs, refusal_));
}

Task<Result<RuntimeData>> AsyncStreamingOnlyNode::process(RuntimeData /*input*/) const {
  co_return std::unexpected(Error::execution(refusal_));
}

Task<Result<RuntimeData>> AsyncStreamingOnlyNode::process_multi(InputMap inputs) const {
  co_return std::unexpected(refusal_of(inputs, refusal_));
}

}  // namespace larkspindle::node
