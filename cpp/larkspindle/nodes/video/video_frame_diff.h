#pragma once

// VideoFrameDiffNode: a diagnostic pass-through that hashes each Video frame's pixels (64-bit
// FNV-1a) and prints to standard error how many consecutive frames were identical or different:
//
//   [label] first frame: #0 2x2 Rgb24 12 bytes hash=0x...
//   [label] n=30 same=28 differ=1 recent_hash=0x... (frame_number=29)
//
// The lines bypass the logging system on purpose: they are a probe an operator watches while
// tuning a video path, and must not depend on the log filter.

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "larkspindle/node/async_streaming_node.h"
#include "larkspindle/node/streaming_node.h"

namespace larkspindle::nodes::video {

inline constexpr std::string_view kVideoFrameDiffType = "VideoFrameDiffNode";
inline constexpr std::uint64_t kDefaultFrameDiffLogEvery = 30;

struct VideoFrameDiffSettings {
  std::optional<std::string> label;                     // printed as "video_frame_diff" when absent
  std::uint64_t log_every = kDefaultFrameDiffLogEvery;  // frames between summary lines; 0: none
};

// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a64(const std::uint8_t* data, std::size_t size);

// Thread safety: the previous hash and the counters sit behind one lock, held around the update
// and the printing so lines of concurrent calls never interleave.
class VideoFrameDiffNode final : public node::AsyncStreamingNode {
 public:
  using LineSink = std::function<void(std::string_view line)>;

  // `sink` receives each printed line (with its line feed); default: standard error.
  explicit VideoFrameDiffNode(VideoFrameDiffSettings settings, LineSink sink = {});

  std::string_view node_type() const override { return kVideoFrameDiffType; }
  // Answers the input unchanged without looking at it.
  node::Task<types::Result<types::RuntimeData>> process(types::RuntimeData input) const override;
  // Observes the value, then hands it unchanged to the callback; answers 1 or its error.
  node::Task<types::Result<node::OutputCount>> process_streaming(
      types::RuntimeData input, std::optional<std::string> session_id,
      node::OutputCallback callback) const override;

  // The observing step alone.
  void observe(const types::RuntimeData& input) const;

  const VideoFrameDiffSettings& settings() const { return settings_; }

 private:
  VideoFrameDiffSettings settings_;
  LineSink sink_;
  mutable std::mutex mu_;
  mutable std::optional<std::uint64_t> previous_;
  mutable std::uint64_t total_ = 0;
  mutable std::uint64_t same_ = 0;
  mutable std::uint64_t differ_ = 0;
};

// The factory's params, key by key: "log_every" (a non-negative integer, else 30; 0 means no
// summary lines) and "label" (a string, else absent).
VideoFrameDiffSettings read_video_frame_diff_settings(const nlohmann::json& params);

// The factory's create. Never fails.
types::Result<node::StreamingNodePtr> create_video_frame_diff(
    std::string node_id, const nlohmann::json& params, std::optional<std::string> session_id);

}  // namespace larkspindle::nodes::video
