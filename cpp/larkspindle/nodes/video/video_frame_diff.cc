/*
 * Counts how often a video frame's payload equals that of the frame before it, and prints the
 * counts through a line sink. process_streaming observes a value and then passes it on, while
 * process passes it on unobserved. observe compares only hashes, so the node keeps 8 bytes of the
 * last frame instead of its pixels. The counters run for the node's whole life and are not reset
 * by a summary line.
 */
#include "larkspindle/nodes/video/video_frame_diff.h"

#include <fmt/format.h>

#include <cstdio>

#include "larkspindle/base/json_record.h"
#include "larkspindle/node/shared_node_adapter.h"

namespace larkspindle::nodes::video {

using types::RuntimeData;

// The XOR comes before the multiplication, which is what sets FNV-1a apart from FNV-1. The product
// wraps modulo 2^64 by design, and empty input returns the starting value unchanged.
std::uint64_t fnv1a64(const std::uint8_t* data, std::size_t size) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= data[i];
    hash *= 0x100000001b3ull;
  }
  return hash;
}

VideoFrameDiffNode::VideoFrameDiffNode(VideoFrameDiffSettings settings, LineSink sink)
    : settings_(std::move(settings)), sink_(std::move(sink)) {
  // An empty std::function would throw when called, so the default is put in here and observe can
  // call the sink without a check.
  if (!sink_) {
    sink_ = [](std::string_view line) {
      // Written by length, because a string_view need not end in a NUL.
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    };
  }
}

void VideoFrameDiffNode::observe(const RuntimeData& input) const {
  const auto* video = input.get_if<RuntimeData::Video>();
  if (video == nullptr) return;
  // Hashed before the lock is taken, so concurrent calls do not wait for each other's hashing.
  // Only the payload counts: a frame with other dimensions but equal bytes is the same.
  const std::uint64_t hash = fnv1a64(video->pixel_data.data(), video->pixel_data.size());
  const std::string_view label =
      settings_.label ? std::string_view(*settings_.label) : std::string_view("video_frame_diff");
  // The sink also runs under this lock, so a sink must not call observe on the same node.
  std::lock_guard lock(mu_);
  ++total_;
  // The first frame has nothing to compare with and raises only the total, so same + differ is
  // total - 1.
  if (!previous_) {
    sink_(fmt::format("[{}] first frame: #{} {}x{} {} {} bytes hash=0x{:016x}\n", label,
                      video->frame_number, video->width, video->height, types::name(video->format),
                      video->pixel_data.size(), hash));
  } else if (*previous_ == hash) {
    ++same_;
  } else {
    ++differ_;
  }
  // Replaced on every frame, so the comparison is with the direct predecessor: payloads A, B, A
  // count as two differences.
  previous_ = hash;
  // log_every 0 turns the summary lines off (there is no multiple of zero to print at).
  if (settings_.log_every != 0 && total_ % settings_.log_every == 0) {
    sink_(fmt::format("[{}] n={} same={} differ={} recent_hash=0x{:016x} (frame_number={})\n",
                      label, total_, same_, differ_, hash, video->frame_number));
  }
}

node::Task<types::Result<RuntimeData>> VideoFrameDiffNode::process(RuntimeData input) const {
  co_return input;
}

node::Task<types::Result<node::OutputCount>> VideoFrameDiffNode::process_streaming(
    RuntimeData input, std::optional<std::string> session_id, node::OutputCallback callback) const {
  // Must come before the move below, which hands the frame to the callback.
  observe(input);
  auto sent = callback(std::move(input));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return 1;
}

VideoFrameDiffSettings read_video_frame_diff_settings(const nlohmann::json& params) {
  VideoFrameDiffSettings settings;
  // The default replaces only a missing or unusable value; an explicit 0 is kept and turns the
  // summaries off.
  settings.log_every =
      base::json_as_u64(base::json_key(params, "log_every")).value_or(kDefaultFrameDiffLogEvery);
  settings.label = base::json_as_string(base::json_key(params, "label"));
  return settings;
}

types::Result<node::StreamingNodePtr> create_video_frame_diff(
    std::string node_id, const nlohmann::json& params, std::optional<std::string> session_id) {
  return node::make_shared_node<VideoFrameDiffNode>(read_video_frame_diff_settings(params));
}

}  // namespace larkspindle::nodes::video
