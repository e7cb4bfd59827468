#pragma once

// The config records of the four FFmpeg video nodes, read from a node's params (snake_case key
// or its camelCase alias, unknown keys ignored, a key given twice an error, missing keys taking
// the defaults below, or an array in field order) and described as JSON Schema for the node
// schemas. Codec and pixel-format members take the runtime's exact names ("Vp8", "Yuv420p").

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "larkspindle/registry/config_schema.h"
#include "larkspindle/types/formats.h"

namespace larkspindle::nodes::video {

struct VideoDecoderConfig {
  std::optional<types::VideoCodec> expected_codec;                  // none: any codec
  types::PixelFormat output_format = types::PixelFormat::kYuv420p;  // frames are converted to it
  bool hardware_accel = true;                                       // accepted, not used
  std::uint32_t threads = 0;                                        // accepted, not used
  std::string error_resilience = "lenient";  // exactly "lenient": errors become empty frames
};
const registry::ConfigRecord<VideoDecoderConfig>& config_describe(VideoDecoderConfig*);
inline const registry::ConfigRecord<VideoDecoderConfig>& json_describe(VideoDecoderConfig* p) {
  return config_describe(p);
}

struct VideoEncoderConfig {
  types::VideoCodec codec = types::VideoCodec::kVp8;
  std::uint32_t bitrate = 1000000;        // bits per second
  std::uint32_t framerate = 30;           // the encoder's time base is 1/framerate
  std::uint32_t keyframe_interval = 60;   // longest distance between key frames
  std::string quality_preset = "medium";  // libx264 "preset"; empty means "ultrafast"
  bool hardware_accel = true;             // try the NVENC encoders first
  std::uint32_t threads = 0;              // encoder threads; 0: the encoder's own choice
};
const registry::ConfigRecord<VideoEncoderConfig>& config_describe(VideoEncoderConfig*);
inline const registry::ConfigRecord<VideoEncoderConfig>& json_describe(VideoEncoderConfig* p) {
  return config_describe(p);
}

struct VideoScalerConfig {
  std::uint32_t target_width = 1280;   // 0: follows the height, keeping the aspect ratio
  std::uint32_t target_height = 720;   // 0: follows the width, keeping the aspect ratio
  std::string algorithm = "bilinear";  // accepted, not used: the scaler is always bicubic
  bool maintain_aspect_ratio = true;
};
const registry::ConfigRecord<VideoScalerConfig>& config_describe(VideoScalerConfig*);
inline const registry::ConfigRecord<VideoScalerConfig>& json_describe(VideoScalerConfig* p) {
  return config_describe(p);
}

struct VideoFormatConverterConfig {
  types::PixelFormat target_format = types::PixelFormat::kYuv420p;
  std::string color_matrix = "bt709";  // accepted, not used (swscale's defaults apply)
  std::string color_range = "tv";      // accepted, not used
};
const registry::ConfigRecord<VideoFormatConverterConfig>& config_describe(
    VideoFormatConverterConfig*);
inline const registry::ConfigRecord<VideoFormatConverterConfig>& json_describe(
    VideoFormatConverterConfig* p) {
  return config_describe(p);
}

// Reads a node's params into its record as registry::read_config_or_defaults does (params that
// cannot be read give the defaults and a warning naming the member to blame), after accepting
// the spellings the records' descriptions use: codec and pixel-format values in any letter case
// ("h264", "vp8", "av1", "yuv420p", "i420", "nv12", "rgb24", "rgba32") and "H.264".
template <class T>
T read_video_config(const nlohmann::json& params, std::string_view node_type,
                    std::string_view node_id);

}  // namespace larkspindle::nodes::video
