#pragma once

// Test helpers of the conversation family: running a streaming node to completion and
// collecting what it hands its callback.

#include <optional>
#include <string>
#include <vector>

#include "larkspindle/base/runtime.h"
#include "larkspindle/node/async_streaming_node.h"

namespace larkspindle::nodes::conversation::testing {

// The outputs of one streaming call and its result.
struct Streamed {
  std::vector<types::RuntimeData> outputs;
  types::Result<node::OutputCount> result = std::size_t{0};

  // The outputs as their text (empty for non-Text values).
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& v : outputs) {
      const auto* t = v.get_if<types::RuntimeData::Text>();
      out.push_back(t != nullptr ? t->text : std::string());
    }
    return out;
  }
};

// Runs `node.process_streaming` on the runtime; `fail_at` makes the callback refuse its n-th
// output (0-based) with an Execution error "downstream gone".
inline Streamed stream(const node::AsyncStreamingNode& node, types::RuntimeData input,
                       std::optional<std::string> session = std::nullopt,
                       std::optional<std::size_t> fail_at = std::nullopt) {
  Streamed s;
  std::size_t seen = 0;
  s.result = base::block_on(node.process_streaming(
      std::move(input), std::move(session), [&](types::RuntimeData v) -> types::Result<void> {
        if (fail_at && seen++ == *fail_at) {
          return std::unexpected(types::Error::execution("downstream gone"));
        }
        s.outputs.push_back(std::move(v));
        return {};
      }));
  return s;
}

}  // namespace larkspindle::nodes::conversation::testing
