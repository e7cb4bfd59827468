#pragma once

// VideoFlip: mirrors raw frames vertically, horizontally or both (a 180° turn) by rearranging the
// bytes of packed RGB24 and planar I420/YUV420p frames itself, without any video library.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "larkspindle/node/streaming_node.h"
#include "larkspindle/node/sync_streaming_node.h"
#include "larkspindle/registry/config_schema.h"

namespace larkspindle::nodes::video {

inline constexpr std::string_view kVideoFlipType = "VideoFlip";

enum class FlipDirection { kVertical, kHorizontal, kBoth };
const registry::ConfigEnum<FlipDirection>& config_enum_describe(FlipDirection*);
inline const registry::ConfigEnum<FlipDirection>& json_describe(FlipDirection* p) {
  return config_enum_describe(p);
}

struct VideoFlipConfig {
  FlipDirection direction = FlipDirection::kVertical;
};
const registry::ConfigRecord<VideoFlipConfig>& config_describe(VideoFlipConfig*);
inline const registry::ConfigRecord<VideoFlipConfig>& json_describe(VideoFlipConfig* p) {
  return config_describe(p);
}

// Thread safety: immutable.
class VideoFlipNode final : public node::SyncStreamingNode {
 public:
  explicit VideoFlipNode(VideoFlipConfig config) : config_(config) {}

  std::string_view node_type() const override { return kVideoFlipType; }
  // The flipped frame (stream id and arrival time not carried over), or: Execution "VideoFlip
  // expects Video input" / "VideoFlip only supports RGB24 and I420/YUV420P, got format={}";
  // InvalidData "RGB24 data size mismatch: expected {}, got {}" / "I420 data size mismatch: ...".
  types::Result<types::RuntimeData> process(types::RuntimeData input) const override;

  const VideoFlipConfig& config() const { return config_; }

 private:
  VideoFlipConfig config_;
};

// The factory's create: an unreadable record becomes the defaults (with a warning). Never fails.
types::Result<node::StreamingNodePtr> create_video_flip(std::string node_id,
                                                        const nlohmann::json& params,
                                                        std::optional<std::string> session_id);

}  // namespace larkspindle::nodes::video
