#pragma once

// The media enumerations inside runtime values: VideoCodec (compression of an encoded frame),
// PixelFormat (memory layout of a frame's pixels) and ImageFormat (encoding of a still image).
//
// Each has a name (its text, JSON and MessagePack form, case-sensitive everywhere) and, for
// VideoCodec and PixelFormat, a stable one-byte number used by the IPC frames. The number is
// not the position in declaration order: Encoded is number 255 at position 6, Vp8 number 1 at
// position 0. The MessagePack reader takes positions; the IPC frames take numbers.

#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "larkspindle/base/json_reader.h"

namespace larkspindle::types {

enum class VideoCodec : uint8_t {
  kVp8 = 1,
  kH264 = 2,
  kAv1 = 3,
};

enum class PixelFormat : uint8_t {
  kUnspecified = 0,
  kYuv420p = 1,
  kI420 = 2,
  kNV12 = 3,
  kRgb24 = 4,
  kRgba32 = 5,
  kEncoded = 255,
};

// Declaration order; the position in these arrays is the MessagePack index.
inline constexpr std::array<VideoCodec, 3> kVideoCodecs = {VideoCodec::kVp8, VideoCodec::kH264,
                                                           VideoCodec::kAv1};
inline constexpr std::array<PixelFormat, 7> kPixelFormats = {
    PixelFormat::kUnspecified, PixelFormat::kYuv420p, PixelFormat::kI420,   PixelFormat::kNV12,
    PixelFormat::kRgb24,       PixelFormat::kRgba32,  PixelFormat::kEncoded};

// --- Names -------------------------------------------------------------------------------
std::string_view name(VideoCodec codec);    // "Vp8", "H264", "Av1"
std::string_view name(PixelFormat format);  // "Unspecified", ..., "NV12", "Rgb24", "Encoded"
std::optional<VideoCodec> video_codec_from_name(std::string_view name);
std::optional<PixelFormat> pixel_format_from_name(std::string_view name);
size_t index_of(VideoCodec codec);
size_t index_of(PixelFormat format);

// --- Numbers (one byte each) ---------------------------------------------------------------
inline uint8_t number(VideoCodec codec) { return static_cast<uint8_t>(codec); }
inline uint8_t number(PixelFormat format) { return static_cast<uint8_t>(format); }
// 0 means no codec; so does any byte above 3 (it never reads as Vp8).
std::optional<VideoCodec> video_codec_from_number(uint8_t n);
// Bytes 0-5 and 255 name a format; any other byte reads as Unspecified.
PixelFormat pixel_format_from_number(uint8_t n);
// The codec byte of an optional codec: 0 when absent.
inline uint8_t codec_number(std::optional<VideoCodec> codec) { return codec ? number(*codec) : 0; }

// --- JSON ----------------------------------------------------------------------------------
// A JSON string holding the name.
inline nlohmann::json to_json(VideoCodec codec) { return std::string(name(codec)); }
inline nlohmann::json to_json(PixelFormat format) { return std::string(name(format)); }
// Reads a JSON string equal to a name, or an object with exactly one member whose key is a name
// and whose value is null. Errors (texts as the JSON reader reports them, without position):
//   "invalid type: integer `1`, expected string or map"
//   "invalid value: map, expected map with a single key"
//   "unknown variant `h264`, expected one of `Vp8`, `H264`, `Av1`"
//   "invalid type: integer `1`, expected unit"   (member value not null)
// To read them as members of a described record (with positions from text), include
// larkspindle/types/json_form.h.
base::JsonResult<VideoCodec> video_codec_from_json(const nlohmann::json& j);
base::JsonResult<PixelFormat> pixel_format_from_json(const nlohmann::json& j);

// nlohmann ADL hooks (writing only; reading goes through the functions above so that errors
// carry the system's texts).
inline void to_json(nlohmann::json& j, VideoCodec c) { j = to_json(c); }
inline void to_json(nlohmann::json& j, PixelFormat f) { j = to_json(f); }

// --- JSON Schema -----------------------------------------------------------------------------
// One-of lists of string schemas, one per value in table order, each with its description.
inline constexpr std::string_view kVideoCodecSchemaName = "VideoCodec";
inline constexpr std::string_view kVideoCodecSchemaId = "larkspindle_types::VideoCodec";
inline constexpr std::string_view kPixelFormatSchemaName = "PixelFormat";
inline constexpr std::string_view kPixelFormatSchemaId = "larkspindle_types::PixelFormat";
nlohmann::json video_codec_schema();
nlohmann::json pixel_format_schema();

// --- ImageFormat ---------------------------------------------------------------------------
// Jpeg, Png, WebP (the data is a file in that encoding) or Raw (uncompressed pixels in
// `pixel_format`). Has no number of its own.
struct ImageFormat {
  enum class Kind : uint8_t { kJpeg, kPng, kWebP, kRaw };

  Kind kind = Kind::kJpeg;
  PixelFormat pixel_format = PixelFormat::kUnspecified;  // meaningful only for kRaw

  static constexpr ImageFormat jpeg() { return {Kind::kJpeg, PixelFormat::kUnspecified}; }
  static constexpr ImageFormat png() { return {Kind::kPng, PixelFormat::kUnspecified}; }
  static constexpr ImageFormat webp() { return {Kind::kWebP, PixelFormat::kUnspecified}; }
  static constexpr ImageFormat raw(PixelFormat pf) { return {Kind::kRaw, pf}; }

  bool is_raw() const { return kind == Kind::kRaw; }
  // "Jpeg", "Png", "WebP", "Raw".
  std::string_view name() const;
  // "Jpeg" ... or "Raw { pixel_format: Rgb24 }".
  std::string debug() const;
  // "image/jpeg", "image/png", "image/webp"; none for Raw.
  std::optional<std::string_view> mime_type() const;

  // Raw formats compare their pixel formats; the others ignore the field.
  friend bool operator==(const ImageFormat& a, const ImageFormat& b) {
    return a.kind == b.kind && (a.kind != Kind::kRaw || a.pixel_format == b.pixel_format);
  }
};

inline constexpr std::array<std::string_view, 4> kImageFormatNames = {"Jpeg", "Png", "WebP", "Raw"};

}  // namespace larkspindle::types
