#include "larkspindle/nodes/video/video_config.h"

namespace larkspindle::nodes::video {

const registry::ConfigRecord<VideoDecoderConfig>& config_describe(VideoDecoderConfig*) {
  static const auto record =
      registry::ConfigRecord<VideoDecoderConfig>("VideoDecoderConfig")
          .description(
              "Configuration for video decoding. Partial configurations are accepted (missing "
              "fields take their defaults), and every field may be given in snake_case or "
              "camelCase.")
          .field("expected_codec", &VideoDecoderConfig::expected_codec,
                 "Expected codec (for validation). None means auto-detect from bitstream.")
          .alias("expectedCodec")
          .field("output_format", &VideoDecoderConfig::output_format,
                 "Output pixel format (yuv420p, i420, nv12, rgb24, rgba32)")
          .alias("outputFormat")
          .field("hardware_accel", &VideoDecoderConfig::hardware_accel,
                 "Enable hardware acceleration")
          .alias("hardwareAccel")
          .field("threads", &VideoDecoderConfig::threads,
                 "Number of threads for decoding (0 = auto-detect)")
          .field("error_resilience", &VideoDecoderConfig::error_resilience,
                 "Error resilience mode: \"strict\" (fail on error) or \"lenient\" (attempt "
                 "partial decode)")
          .alias("errorResilience");
  return record;
}

const registry::ConfigRecord<VideoEncoderConfig>& config_describe(VideoEncoderConfig*) {
  static const auto record =
      registry::ConfigRecord<VideoEncoderConfig>("VideoEncoderConfig")
          .description(
              "Configuration for video encoding. Partial configurations are accepted (missing "
              "fields take their defaults), and every field may be given in snake_case or "
              "camelCase.")
          .field("codec", &VideoEncoderConfig::codec, "Codec to use (vp8, h264, av1)")
          .field("bitrate", &VideoEncoderConfig::bitrate,
                 "Target bitrate in bits per second (e.g., 2_000_000 for 2 Mbps)")
          .field("framerate", &VideoEncoderConfig::framerate,
                 "Target frame rate (fps) (e.g., 30 for 30fps)")
          .field("keyframe_interval", &VideoEncoderConfig::keyframe_interval,
                 "Keyframe interval in frames (e.g., 60 means I-frame every 60 frames)")
          .alias("keyframeInterval")
          .field("quality_preset", &VideoEncoderConfig::quality_preset,
                 "Quality preset (codec-specific) VP8: \"good\", \"best\", \"realtime\" H.264: "
                 "\"ultrafast\", \"fast\", \"medium\", \"slow\" AV1: \"0\" (slowest) to \"10\" "
                 "(fastest)")
          .alias("qualityPreset")
          .field("hardware_accel", &VideoEncoderConfig::hardware_accel,
                 "Enable hardware acceleration (VAAPI on Linux, VideoToolbox on macOS, "
                 "NVENC/QuickSync on Windows)")
          .alias("hardwareAccel")
          .field("threads", &VideoEncoderConfig::threads,
                 "Number of threads for encoding (0 = auto-detect based on CPU cores)");
  return record;
}

const registry::ConfigRecord<VideoScalerConfig>& config_describe(VideoScalerConfig*) {
  static const auto record =
      registry::ConfigRecord<VideoScalerConfig>("VideoScalerConfig")
          .description(
              "Configuration for video scaling. Partial configurations are accepted (missing "
              "fields take their defaults), and every field may be given in snake_case or "
              "camelCase.")
          .field("target_width", &VideoScalerConfig::target_width,
                 "Target width in pixels (0 = maintain aspect ratio based on height)")
          .alias("targetWidth")
          .field("target_height", &VideoScalerConfig::target_height,
                 "Target height in pixels (0 = maintain aspect ratio based on width)")
          .alias("targetHeight")
          .field("algorithm", &VideoScalerConfig::algorithm,
                 "Scaling algorithm: \"bilinear\", \"bicubic\", or \"lanczos\"")
          .field("maintain_aspect_ratio", &VideoScalerConfig::maintain_aspect_ratio,
                 "Maintain aspect ratio (add padding if needed)")
          .alias("maintainAspectRatio");
  return record;
}

const registry::ConfigRecord<VideoFormatConverterConfig>& config_describe(
    VideoFormatConverterConfig*) {
  static const auto record =
      registry::ConfigRecord<VideoFormatConverterConfig>("VideoFormatConverterConfig")
          .description(
              "Configuration for pixel format conversion. Partial configurations are accepted "
              "(missing fields take their defaults), and every field may be given in snake_case "
              "or camelCase.")
          .field("target_format", &VideoFormatConverterConfig::target_format,
                 "Target pixel format (yuv420p, i420, nv12, rgb24, rgba32)")
          .alias("targetFormat")
          .field("color_matrix", &VideoFormatConverterConfig::color_matrix,
                 "Color matrix: \"bt601\", \"bt709\", or \"bt2020\"")
          .alias("colorMatrix")
          .field("color_range", &VideoFormatConverterConfig::color_range,
                 "Color range: \"tv\" or \"pc\"")
          .alias("colorRange");
  return record;
}

}  // namespace larkspindle::nodes::video
