#pragma once

// What the factories of the two capability-declaring audio node types read from their params and
// declare to negotiation. Kept apart from the node types themselves: these are pure functions of
// the params (negotiation may call them several times per node), and the node types only
// receive their results.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "larkspindle/manifest/media_capabilities.h"
#include "larkspindle/node/streaming_node.h"
#include "larkspindle/nodes/audio/fast_resample.h"
#include "larkspindle/nodes/audio/sample_format.h"
#include "larkspindle/types/error.h"

namespace larkspindle::nodes::audio {

// ---- FastResampleNode -----------------------------------------------------------------------

struct FastResampleParams {
  std::optional<std::uint32_t> source_rate;  // none: detected at run time ("auto")
  std::optional<std::uint32_t> target_rate;  // none: adapted to downstream ("auto")
  audio::ResampleQuality quality = audio::ResampleQuality::kMedium;
  std::optional<std::uint32_t> channels;
  std::optional<std::string> stream_id;

  bool both_fixed() const { return source_rate && target_rate; }
};

// "sourceRate" when present, else "source_rate" (the same for the target): fixed when a
// non-negative integer (low 32 bits), automatic for anything else. "quality" exactly "High" or
// "Low", else Medium. "channels" a non-negative integer, else none. Stream id: "audio_stream_id"
// when present, else "output_stream_id", used only when the chosen value is a string.
FastResampleParams read_fast_resample_params(const nlohmann::json& params);

// Input "default": sample rate 8000–192000, channels 1–8. Output "default" only when both rates
// are fixed: the exact target rate, the exact channels when given (else 1–8).
manifest::MediaCapabilities fast_resample_capabilities(const nlohmann::json& params);

// The factory's hand-written config schema (it names the snake_case keys only).
nlohmann::json fast_resample_config_schema();

// The factory's create: both rates fixed gives the fixed form (failing as the engine does,
// "Failed to create resampler: {}"); otherwise the auto form, which learns the rest from the
// frames. A rate given as a number must be an integer from 1 to audio::kMaxResampleRate (-1,
// 1e20 or 2^64 would otherwise read as "auto" or wrap): anything else fails with Execution
// "Failed to create resampler: {key} {value} is out of range (1 to 768000 Hz)". The session id
// is not used.
types::Result<node::StreamingNodePtr> create_fast_resample(std::string node_id,
                                                           const nlohmann::json& params,
                                                           std::optional<std::string> session_id);

// ---- FastFormatConverterNode ----------------------------------------------------------------

// The converter's target: "target_format" when present, else "targetFormat"; absent or not a
// string: F32. Names are matched ASCII case-insensitively; u8, unknown names and the empty text
// fail with ConfigError "FastFormatConverterNode: unsupported target_format '{}'. Supported: f32,
// i16, i32 (u8 declared but not implemented)." quoting the text as given.
types::Result<audio::FastSampleFormat> fast_format_converter_target(const nlohmann::json& params);

// Input "default": audio with the declared source format exact (unconstrained when none);
// output "default": audio with the target format exact (F32 when absent or unknown). Rates and
// channels are unconstrained. Declares U8 although create refuses it.
manifest::MediaCapabilities fast_format_converter_capabilities(const nlohmann::json& params);

nlohmann::json fast_format_converter_config_schema();

// The factory's create: fails as fast_format_converter_target does.
types::Result<node::StreamingNodePtr> create_fast_format_converter(
    std::string node_id, const nlohmann::json& params, std::optional<std::string> session_id);

}  // namespace larkspindle::nodes::audio
