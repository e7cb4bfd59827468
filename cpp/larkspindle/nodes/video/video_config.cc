/*
 * Describes the settings of the video nodes to the registry and reads them from JSON. Each
 * config_describe overload ties JSON keys, aliases and help text to the members of one struct.
 * read_video_config first rewrites loosely spelled codec and pixel-format values in a copy of the
 * params, then hands that copy to the registry's reader, which does the parsing and falls back to
 * defaults. The small tables of spelled members link the two halves, so their keys and positions
 * must agree with the field lists.
 */
#include "larkspindle/nodes/video/video_config.h"

#include <span>

#include "larkspindle/base/text.h"

namespace larkspindle::nodes::video {

// The pointer parameter is unnamed and never read; its type alone selects the overload. The record
// is a function-local static, built once on the first call even when threads race for it, so the
// returned reference stays valid for later callers. The order of the field calls matters: params
// may also be an array in field order, and kDecoderMembers counts on expected_codec being at 0 and
// output_format at 1.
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

// `codec` has to stay the first field, because kEncoderMembers respells position 0 of the array
// form. Adding a field in front of it means changing that table too.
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

// This record has no codec or pixel-format member, so it has no table of spelled members, and
// read_video_config passes its params on as they came.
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

// Only target_format accepts loose spellings, and kConverterMembers expects it at position 0. The
// colour strings are read exactly as written.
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

namespace {

// Selects which list of names exact_name searches, so a pixel-format name given for a codec is not
// matched, nor the other way round.
enum class Spelled { kCodec, kPixelFormat };

// A member whose value may be spelled loosely: its keys and its position in the array form.
struct SpelledMember {
  std::string_view key;
  std::string_view alias;
  // Zero-based index in the array form; it must equal the place of the member's field call in
  // config_describe.
  std::size_t position;
  Spelled kind;
};

bool same_letters(std::string_view a, std::string_view b) { return base::ascii_iequals(a, b); }

// The exact name a loose spelling stands for; none when it stands for nothing known.
std::optional<std::string_view> exact_name(std::string_view text, Spelled kind) {
  if (kind == Spelled::kCodec) {
    // The dotted spelling gets its own test because the loop below ignores letter case but not
    // punctuation. "h.264" matches here too.
    if (same_letters(text, "H.264")) return types::name(types::VideoCodec::kH264);
    for (auto c : types::kVideoCodecs)
      if (same_letters(text, types::name(c))) return types::name(c);
    return std::nullopt;
  }
  for (auto f : types::kPixelFormats)
    if (same_letters(text, types::name(f))) return types::name(f);
  return std::nullopt;
}

// Leaves a value alone when it is not a string or names nothing known, so null, numbers and
// misspellings reach the registry's reader unchanged and are judged there instead of being dropped
// here. The type test must come first, since get_ref throws on a value that is not a string.
void respell(nlohmann::json& value, Spelled kind) {
  if (!value.is_string()) return;
  if (auto exact = exact_name(value.get_ref<const std::string&>(), kind))
    value = std::string(*exact);
}

nlohmann::json with_exact_names(const nlohmann::json& params,
                                std::span<const SpelledMember> members) {
  // Works on a copy because the caller's params are const. As an example, {"outputFormat":
  // "YUV420P"} becomes {"outputFormat": "Yuv420p"}, and the array ["vp8", "yuv420p"] becomes
  // ["Vp8", "Yuv420p"]. Params that are neither object nor array come back unchanged.
  nlohmann::json out = params;
  for (const auto& m : members) {
    if (out.is_object()) {
      // Both keys are tried with no early exit. If the params hold both, both values are respelled
      // and both keys remain, which leaves the duplicate for the registry's reader to report.
      for (auto key : {m.key, m.alias}) {
        // An empty alias marks a member with a single key, as `codec` in the encoder's table.
        if (key.empty()) continue;
        auto it = out.find(std::string(key));
        if (it != out.end()) respell(*it, m.kind);
      }
    } else if (out.is_array() && m.position < out.size()) {
      respell(out[m.position], m.kind);
    }
  }
  return out;
}

constexpr SpelledMember kDecoderMembers[] = {
    {"expected_codec", "expectedCodec", 0, Spelled::kCodec},
    {"output_format", "outputFormat", 1, Spelled::kPixelFormat}};
constexpr SpelledMember kEncoderMembers[] = {{"codec", "", 0, Spelled::kCodec}};
constexpr SpelledMember kConverterMembers[] = {
    {"target_format", "targetFormat", 0, Spelled::kPixelFormat}};

// Picks the table at compile time. A type without one, here VideoScalerConfig, falls through to
// the empty span, which tells read_video_config that nothing needs respelling. The spans view
// namespace-level arrays, so they stay valid after the return.
template <class T>
std::span<const SpelledMember> spelled_members() {
  if constexpr (std::is_same_v<T, VideoDecoderConfig>) return kDecoderMembers;
  if constexpr (std::is_same_v<T, VideoEncoderConfig>) return kEncoderMembers;
  if constexpr (std::is_same_v<T, VideoFormatConverterConfig>) return kConverterMembers;
  return {};
}

}  // namespace

template <class T>
T read_video_config(const nlohmann::json& params, std::string_view node_type,
                    std::string_view node_id) {
  const auto members = spelled_members<T>();
  // Skips the copy when it could change nothing: the type has no spelled members, or the params
  // are null.
  if (members.empty() || params.is_null())
    return registry::read_config_or_defaults<T>(params, node_type, node_id);
  return registry::read_config_or_defaults<T>(with_exact_names(params, members), node_type,
                                              node_id);
}

// The template's body is visible only in this source file, so other translation units can link
// only against the instantiations listed here. A new config type needs its own line, a
// config_describe overload and, if it has codec or pixel-format members, a table and a branch in
// spelled_members.
template VideoDecoderConfig read_video_config<VideoDecoderConfig>(const nlohmann::json&,
                                                                  std::string_view,
                                                                  std::string_view);
template VideoEncoderConfig read_video_config<VideoEncoderConfig>(const nlohmann::json&,
                                                                  std::string_view,
                                                                  std::string_view);
template VideoScalerConfig read_video_config<VideoScalerConfig>(const nlohmann::json&,
                                                                std::string_view, std::string_view);
template VideoFormatConverterConfig read_video_config<VideoFormatConverterConfig>(
    const nlohmann::json&, std::string_view, std::string_view);

}  // namespace larkspindle::nodes::video
