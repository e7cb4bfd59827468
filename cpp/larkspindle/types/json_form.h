#pragma once

// The JSON forms of the runtime types, read through the shared record readers
// (base/json_record.h) so that errors carry the system's texts and, from text, positions.
//
// Including this header makes these types usable as members of any described record:
//   PixelFormat, VideoCodec      "Rgb24" or {"Rgb24": null}  (case-sensitive names)
//   ImageFormat                  "Jpeg", "Png", "WebP" or {"Raw": {"pixel_format": "Rgb24"}}
//   ControlMessageType           {"type": "BatchHint", "suggested_batch_size": 8} (tag anywhere)
//                                or ["BatchHint", 8]
//   RuntimeData                  {"Audio": {...}}, {"Text": "hi"}, ...: the same shape as the
//                                MessagePack form (field maps, byte sequences as integer arrays,
//                                enums by name; samples as numbers, a non-finite one as null)
//
//   struct EncoderConfig { VideoCodec codec = VideoCodec::kVp8; ... };
//   ... JsonRecord<EncoderConfig>("VideoEncoderConfig").field("codec", &EncoderConfig::codec,
//                                                          JsonPresence::kDefault) ...

#include <nlohmann/json.hpp>
#include <string_view>

#include "larkspindle/base/json_record.h"
#include "larkspindle/types/runtime_data.h"

namespace larkspindle::types {

// Descriptors found by argument-dependent lookup (JsonCodec<T> uses them).
const base::JsonEnum<PixelFormat>& json_describe(PixelFormat*);
const base::JsonEnum<VideoCodec>& json_describe(VideoCodec*);
const base::JsonEnum<ImageFormat>& json_describe(ImageFormat*);
const base::JsonTaggedEnum<ControlMessageType>& json_describe(ControlMessageType*);
const base::JsonEnum<RuntimeData>& json_describe(RuntimeData*);

// The samples of an Audio value: a sequence of numbers (read into the owned form).
struct AudioSamplesJsonReader {
  base::JsonResult<void> read(base::JsonTextReader& r, AudioSamples& out) const;
  base::JsonResult<void> read(const nlohmann::json& j, AudioSamples& out) const;
};
const AudioSamplesJsonReader& json_describe(AudioSamples*);

// The JSON value of a runtime value (see above). Never fails.
nlohmann::json runtime_data_to_json(const RuntimeData& value);
// Reads a runtime value from JSON text (errors with " at line L column C") or from a value.
base::JsonResult<RuntimeData> runtime_data_from_json_text(std::string_view text);
base::JsonResult<RuntimeData> runtime_data_from_json(const nlohmann::json& value);

}  // namespace larkspindle::types
