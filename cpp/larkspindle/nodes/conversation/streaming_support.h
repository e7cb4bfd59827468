#pragma once

// Small pieces the streaming-only node types of this family share.

#include <string_view>
#include <utility>
#include <vector>

#include "larkspindle/node/node_types.h"

namespace larkspindle::nodes::conversation {

inline constexpr std::string_view kNoInputDataProvided = "No input data provided";

// Hands `outputs` to `callback` in order. The first error ends the delivery (the outputs not yet
// handed over are dropped) and is the result; otherwise the number of outputs.
inline types::Result<node::OutputCount> deliver_all(std::vector<types::RuntimeData>& outputs,
                                                    node::OutputCallback& callback) {
  for (auto& value : outputs) {
    auto sent = callback(std::move(value));
    if (!sent) return std::unexpected(std::move(sent.error()));
  }
  return outputs.size();
}

}  // namespace larkspindle::nodes::conversation
