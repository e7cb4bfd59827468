#pragma once

// The four FFmpeg video node types: VideoDecoder, VideoEncoder, VideoScaler and
// VideoFormatConverter.
//
// Each call runs one frame through the node's FFmpeg object under the node's lock, so calls into
// one node are serialised; different nodes run in parallel. Where the call runs follows the rule
// of codec_calls.h: short calls (each of the node's last few under kInlineCallLimit) inline on
// the calling worker, every other on the node's own blocking lane (base::BlockingLane), so a
// long frame never holds up the worker's other tasks and the codec's state stays on one thread
// from frame to frame. A call that faults becomes an error carrying the fault's text, and the
// node stays usable (the lock is a plain mutex released on unwind).

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "larkspindle/base/runtime.h"
#include "larkspindle/node/async_streaming_node.h"
#include "larkspindle/node/streaming_node.h"
#include "larkspindle/nodes/video/codec_calls.h"
#include "larkspindle/nodes/video/ffmpeg_codecs.h"
#include "larkspindle/nodes/video/video_config.h"

namespace larkspindle::nodes::video {

inline constexpr std::string_view kVideoDecoderType = "VideoDecoder";
inline constexpr std::string_view kVideoEncoderType = "VideoEncoder";
inline constexpr std::string_view kVideoScalerType = "VideoScaler";
inline constexpr std::string_view kVideoFormatConverterType = "VideoFormatConverter";

class VideoDecoderNode final : public node::AsyncStreamingNode {
 public:
  explicit VideoDecoderNode(VideoDecoderConfig config);

  std::string_view node_type() const override { return kVideoDecoderType; }
  // One decoded frame, or the empty frame when the decoder has none ready. Execution errors:
  // "Expected encoded video frame for decoding" (not Video), "... (codec must be specified)"
  // (no codec); in strict mode "Decoding failed: {}" around the codec error, in lenient mode
  // (the default) the error is logged ("Dropped corrupted frame: {}") and the empty frame
  // answered. Frames beyond the first wait for the next call.
  node::Task<types::Result<types::RuntimeData>> process(types::RuntimeData input) const override;
  // The same, but every frame the packet completed goes to the callback (the empty frame when
  // none did); answers the number handed out.
  node::Task<types::Result<node::OutputCount>> process_streaming(
      types::RuntimeData input, std::optional<std::string> session_id,
      node::OutputCallback callback) const override;

  // End of stream: every frame still inside the decoder (FfmpegDecoder::drain), oldest first,
  // run like a frame (node lock, inline or on the lane). A codec error follows the node's mode:
  // strict fails with "Decoding failed: {}", lenient logs "Dropped corrupted frame: {}" and answers
  // no frames.
  node::Task<types::Result<std::vector<types::RuntimeData>>> drain() const;
  // The drained frames, each to the callback.
  node::Task<types::Result<node::OutputCount>> flush(std::optional<std::string> session_id,
                                                     node::OutputCallback callback) const override;

  const VideoDecoderConfig& config() const { return config_; }
  bool lenient() const { return config_.error_resilience == "lenient"; }

 private:
  node::Task<types::Result<std::vector<types::RuntimeData::Video>>> run(types::RuntimeData input,
                                                                        std::size_t max) const;

  VideoDecoderConfig config_;
  std::shared_ptr<Locked<FfmpegDecoder>> decoder_;
};

class VideoEncoderNode final : public node::AsyncStreamingNode {
 public:
  explicit VideoEncoderNode(VideoEncoderConfig config);

  std::string_view node_type() const override { return kVideoEncoderType; }
  // One encoded value per raw frame. Execution errors: "Expected RuntimeData::Video for
  // encoding", "Expected raw video frame for encoding, but received already-encoded frame",
  // "Encoding failed: {}" around the codec error.
  node::Task<types::Result<types::RuntimeData>> process(types::RuntimeData input) const override;
  // End of stream: every packet still inside the encoder (FfmpegEncoder::drain), one value per
  // packet, run like a frame (node lock, inline or on the lane); "Encoding failed: {}" on a codec
  // error.
  node::Task<types::Result<std::vector<types::RuntimeData>>> drain() const;
  // The drained packets, each to the callback.
  node::Task<types::Result<node::OutputCount>> flush(std::optional<std::string> session_id,
                                                     node::OutputCallback callback) const override;

  const VideoEncoderConfig& config() const { return config_; }

 private:
  VideoEncoderConfig config_;
  std::shared_ptr<Locked<FfmpegEncoder>> encoder_;
};

class VideoScalerNode final : public node::AsyncStreamingNode {
 public:
  // Refuses both target dimensions 0: "At least one dimension (width or height) must be
  // specified".
  static types::Result<std::shared_ptr<VideoScalerNode>> create(VideoScalerConfig config);

  std::string_view node_type() const override { return kVideoScalerType; }
  // Execution "Video scaling failed: {}" around the scaler's text.
  node::Task<types::Result<types::RuntimeData>> process(types::RuntimeData input) const override;

  const VideoScalerConfig& config() const { return config_; }
  explicit VideoScalerNode(VideoScalerConfig config);

 private:
  VideoScalerConfig config_;
  std::shared_ptr<Locked<FfmpegScaler>> scaler_;
};

class VideoFormatConverterNode final : public node::AsyncStreamingNode {
 public:
  explicit VideoFormatConverterNode(VideoFormatConverterConfig config);

  std::string_view node_type() const override { return kVideoFormatConverterType; }
  // Execution "Format conversion failed: {}" around the converter's text.
  node::Task<types::Result<types::RuntimeData>> process(types::RuntimeData input) const override;

  const VideoFormatConverterConfig& config() const { return config_; }

 private:
  VideoFormatConverterConfig config_;
  std::shared_ptr<Locked<FfmpegFormatConverter>> converter_;
};

// The factories' create. Unreadable params give the all-default record; only the scaler can
// fail ("Failed to create VideoScaler: {}").
types::Result<node::StreamingNodePtr> create_video_decoder(std::string node_id,
                                                           const nlohmann::json& params,
                                                           std::optional<std::string> session_id);
types::Result<node::StreamingNodePtr> create_video_encoder(std::string node_id,
                                                           const nlohmann::json& params,
                                                           std::optional<std::string> session_id);
types::Result<node::StreamingNodePtr> create_video_scaler(std::string node_id,
                                                          const nlohmann::json& params,
                                                          std::optional<std::string> session_id);
types::Result<node::StreamingNodePtr> create_video_format_converter(
    std::string node_id, const nlohmann::json& params, std::optional<std::string> session_id);

}  // namespace larkspindle::nodes::video
