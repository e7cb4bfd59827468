#pragma once

// FastFormatConverterNode: audio travels as 32-bit float, so the node quantises every sample to
// its target format and back, handing downstream exactly the values an integer stream would
// carry. Mainly a converter that capability negotiation can insert between declared formats.

#include <memory>
#include <string_view>

#include "larkspindle/node/sync_streaming_node.h"
#include "larkspindle/nodes/audio/sample_format.h"

namespace larkspindle::nodes::audio {

inline constexpr std::string_view kFastFormatConverterType = "FastFormatConverterNode";

// Thread safety: immutable after creation.
class FastFormatConverterNode final : public node::SyncStreamingNode {
 public:
  explicit FastFormatConverterNode(FastSampleFormat target)
      : converter_(std::make_shared<const FastFormatConverter>(target)) {}

  std::string_view node_type() const override { return kFastFormatConverterType; }
  // Non-audio values pass unchanged; audio keeps every field but its samples. Never fails.
  types::Result<types::RuntimeData> process(types::RuntimeData input) const override;

  FastSampleFormat target() const { return converter_->target(); }

 private:
  std::shared_ptr<const FastFormatConverter> converter_;
};

}  // namespace larkspindle::nodes::audio
