#include "larkspindle/node/streaming_only_node.h"

#include <string_view>

namespace larkspindle::node {
namespace {

constexpr std::string_view kNoInputData = "No input data provided";

Error refusal_of(const InputMap& inputs, const std::string& refusal) {
  return Error::execution(inputs.empty() ? std::string(kNoInputData) : refusal);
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
