/*
 * Turns the JSON params of the fast resampler and the fast format converter into advertised
 * capabilities, config schemas and finished nodes. For the resampler, capabilities and creation
 * share one params reader, so both see the same rates, quality and channels. The schemas are plain
 * descriptions that creation does not consult; it makes its own checks and returns an error for
 * values it refuses. The capability functions cannot report errors, so they fall back to wider or
 * default answers instead.
 */
#include "larkspindle/nodes/audio/audio_factory_params.h"

#include <fmt/format.h>

#include "larkspindle/base/json_record.h"
#include "larkspindle/node/inline_node_adapter.h"
#include "larkspindle/nodes/audio/format_converter_node.h"
#include "larkspindle/nodes/audio/resample_nodes.h"

namespace larkspindle::nodes::audio {
namespace {

using manifest::AudioConstraints;
using U32Constraint = manifest::ConstraintValue<std::uint32_t>;

// These bounds shape the advertised ranges and the schema; create_fast_resample checks rates
// against audio::kMaxResampleRate instead.
constexpr std::uint32_t kMinRate = 8000;
constexpr std::uint32_t kMaxRate = 192000;
constexpr std::uint32_t kMaxChannels = 8;

AudioConstraints any_rate_any_channels() {
  AudioConstraints a;
  a.sample_rate = U32Constraint::range(kMinRate, kMaxRate);
  a.channels = U32Constraint::range(1, kMaxChannels);
  return a;
}

// A string param under `first`, or under `second` when `first` is absent.
std::optional<std::string> string_either(const nlohmann::json& params, std::string_view first,
                                         std::string_view second) {
  return base::json_as_string(base::json_key_either(params, first, second));
}

// The cast goes by number, so both enums must give each format the same value. Reordering one of
// them would change the advertised format without a compile error.
manifest::AudioSampleFormat to_manifest(audio::AudioSampleFormat f) {
  return static_cast<manifest::AudioSampleFormat>(static_cast<std::uint8_t>(f));
}

nlohmann::json rate_schema(const char* description) {
  return {{"oneOf", nlohmann::json::array(
                        {{{"type", "integer"}, {"minimum", kMinRate}, {"maximum", kMaxRate}},
                         {{"type", "string"}, {"enum", {"auto"}}}})},
          {"description", description}};
}

}  // namespace

// Reading never fails: a value that cannot be used leaves its field unset or at the default, and
// create_fast_resample does the refusing.
FastResampleParams read_fast_resample_params(const nlohmann::json& params) {
  FastResampleParams p;
  p.source_rate =
      base::json_as_u32_low_bits(base::json_key_either(params, "sourceRate", "source_rate"));
  p.target_rate =
      base::json_as_u32_low_bits(base::json_key_either(params, "targetRate", "target_rate"));
  const auto quality = base::json_as_string(base::json_key(params, "quality"));
  // Only the exact spellings "High" and "Low" have an effect. A missing value, "Medium" or a
  // lower-case "high" keeps the default quality of FastResampleParams.
  if (quality == "High") {
    p.quality = audio::ResampleQuality::kHigh;
  } else if (quality == "Low") {
    p.quality = audio::ResampleQuality::kLow;
  }
  p.channels = base::json_as_u32_low_bits(base::json_key(params, "channels"));
  p.stream_id = string_either(params, "audio_stream_id", "output_stream_id");
  return p;
}

manifest::MediaCapabilities fast_resample_capabilities(const nlohmann::json& params) {
  const FastResampleParams p = read_fast_resample_params(params);
  manifest::MediaCapabilities caps;
  caps.inputs.emplace(manifest::kDefaultPort, any_rate_any_channels());
  // An output is declared only when both rates are known; otherwise the outputs stay empty, as the
  // rate is not settled yet. For 48000 to 16000 without channels, the output is exactly 16000 Hz
  // with 1 to 8 channels.
  if (p.both_fixed()) {
    AudioConstraints out;
    out.sample_rate = U32Constraint::exact(*p.target_rate);
    out.channels =
        p.channels ? U32Constraint::exact(*p.channels) : U32Constraint::range(1, kMaxChannels);
    caps.outputs.emplace(manifest::kDefaultPort, out);
  }
  return caps;
}

// Lists the snake_case spellings. The reader also takes camelCase rates and a stream id, and this
// schema does not forbid additional properties.
nlohmann::json fast_resample_config_schema() {
  return {
      {"type", "object"},
      {"properties",
       {{"source_rate",
         rate_schema(
             "Source sample rate in Hz. Use 'auto' or omit to detect from incoming audio.")},
        {"target_rate",
         rate_schema("Target sample rate in Hz. Use 'auto' or omit to adapt to downstream "
                     "requirements.")},
        {"quality",
         {{"type", "string"},
          {"description", "Resampling quality"},
          {"enum", {"Low", "Medium", "High"}},
          {"default", "Medium"}}},
        {"channels",
         {{"type", "integer"},
          {"description", "Number of audio channels. Omit to detect from incoming audio."},
          {"minimum", 1},
          {"maximum", kMaxChannels}}}}},
  };
}

types::Result<audio::FastSampleFormat> fast_format_converter_target(const nlohmann::json& params) {
  const std::string name =
      string_either(params, "target_format", "targetFormat").value_or(std::string("f32"));
  // An unknown name is folded into kU8, the one case without a fast counterpart, so "u8" and a
  // misspelt name both leave the switch and reach the error below, which quotes the name as it was
  // given.
  switch (audio::parse_sample_format(name).value_or(audio::AudioSampleFormat::kU8)) {
    case audio::AudioSampleFormat::kF32:
      return audio::FastSampleFormat::kF32;
    case audio::AudioSampleFormat::kI16:
      return audio::FastSampleFormat::kI16;
    case audio::AudioSampleFormat::kI32:
      return audio::FastSampleFormat::kI32;
    case audio::AudioSampleFormat::kU8:
      break;
  }
  return std::unexpected(types::Error::config(fmt::format(
      "FastFormatConverterNode: unsupported target_format '{}'. Supported: f32, i16, i32 (u8 "
      "declared but not implemented).",
      name)));
}

manifest::MediaCapabilities fast_format_converter_capabilities(const nlohmann::json& params) {
  AudioConstraints in;
  // A missing or unknown source format leaves the input format unconstrained.
  if (auto name = string_either(params, "source_format", "sourceFormat")) {
    if (auto f = audio::parse_sample_format(*name))
      in.format = manifest::ConstraintValue<manifest::AudioSampleFormat>::exact(to_manifest(*f));
  }
  AudioConstraints out;
  // An unknown target name is advertised as F32 here, since there is no error to return;
  // fast_format_converter_target refuses the same name when the node is created.
  audio::AudioSampleFormat target = audio::AudioSampleFormat::kF32;
  if (auto name = string_either(params, "target_format", "targetFormat"))
    target = audio::parse_sample_format(*name).value_or(audio::AudioSampleFormat::kF32);
  out.format = manifest::ConstraintValue<manifest::AudioSampleFormat>::exact(to_manifest(target));
  return manifest::MediaCapabilities::with_input_output(in, out);
}

// The target list leaves out u8, which creation refuses, while the source list keeps it because
// that value is only a declaration.
nlohmann::json fast_format_converter_config_schema() {
  return {
      {"type", "object"},
      {"properties",
       {{"target_format",
         {{"type", "string"},
          {"enum", {"f32", "i16", "i32"}},
          {"description",
           "Desired output sample format. The streaming transport always carries F32 today; "
           "selecting i16/i32 runs a quantize-then-dequantize roundtrip."}}},
        {"source_format",
         {{"type", "string"},
          {"enum", {"f32", "i16", "i32", "u8"}},
          {"description",
           "Optional declared input format for capability negotiation. Does not affect runtime "
           "processing."}}}}},
      {"additionalProperties", false},
  };
}

types::Result<node::StreamingNodePtr> create_fast_resample(std::string node_id,
                                                           const nlohmann::json& params,
                                                           std::optional<std::string>) {
  // The raw JSON is checked first because read_fast_resample_params keeps just the low 32 bits of
  // a rate: 4295015296, which is 2^32 + 48000, would otherwise pass as 48000.
  for (auto [camel, snake] :
       {std::pair{"sourceRate", "source_rate"}, std::pair{"targetRate", "target_rate"}}) {
    const nlohmann::json* rate = base::json_key_either(params, camel, snake);
    // A missing rate or a non-number such as "auto" is no error; it leads to the auto node further
    // down.
    if (rate == nullptr || !rate->is_number()) continue;
    const std::optional<std::uint64_t> whole = base::json_as_u64(rate);
    // A number with no unsigned whole value is refused together with one that is too large.
    if (!whole || *whole > audio::kMaxResampleRate) {  // 0 is the engine's to refuse
      return std::unexpected(types::Error::execution(
          fmt::format("Failed to create resampler: {} {} is out of range (1 to {} Hz)", snake,
                      rate->dump(), audio::kMaxResampleRate)));
    }
  }
  FastResampleParams p = read_fast_resample_params(params);
  if (p.both_fixed()) {
    // The fixed engine is built right away, before any audio could reveal the channel count, so a
    // missing count becomes 1.
    auto fixed = audio::ResampleStreamingNode::create(
        *p.source_rate, *p.target_rate, p.quality, p.channels.value_or(1), std::move(p.stream_id));
    if (!fixed) return std::unexpected(std::move(fixed.error()));
    return node::make_inline_node<audio::ResampleStreamingNode>(std::move(*fixed));
  }
  // Reached when at least one rate is open; the other may still be set and is passed on. Without a
  // channels param, the default in Settings stays in place.
  audio::AutoResampleStreamingNode::Settings settings;
  settings.source_rate = p.source_rate;
  settings.target_rate = p.target_rate;
  if (p.channels) settings.channels = *p.channels;
  settings.quality = p.quality;
  settings.stream_id = std::move(p.stream_id);
  return std::make_unique<audio::AutoResampleStreamingNode>(std::move(node_id),
                                                            std::move(settings));
}

types::Result<node::StreamingNodePtr> create_fast_format_converter(std::string,
                                                                   const nlohmann::json& params,
                                                                   std::optional<std::string>) {
  // Only the target decides which node is built; source_format is not read here, as it affects
  // nothing but the capabilities.
  auto target = fast_format_converter_target(params);
  if (!target) return std::unexpected(std::move(target.error()));
  return node::make_inline_node<audio::FastFormatConverterNode>(*target);
}

}  // namespace larkspindle::nodes::audio
