/*
 * Converts video codecs, pixel formats and image formats to and from names and numbers, and builds
 * JSON schemas for the first two. Parallel tables do most of the work: index_of turns an
 * enumerator into a slot, and the same slot picks its name and description. Name lookups run the
 * other way, from the matching slot to the enumerator in kVideoCodecs or kPixelFormats, so those
 * arrays must keep the order used here. Numeric conversions bypass the tables, since an
 * enumerator's number need not equal its slot.
 */
#include "larkspindle/types/formats.h"

#include <fmt/format.h>

#include "larkspindle/types/json_form.h"

namespace larkspindle::types {
namespace {

constexpr std::array<std::string_view, 3> kCodecNames = {"Vp8", "H264", "Av1"};
// Paired with kCodecNames by slot. A missing entry would still compile and leave an empty
// description at the end.
constexpr std::array<std::string_view, 3> kCodecDescriptions = {
    "VP8 (WebM, WebRTC standard) RFC 6386, royalty-free",
    "H.264/AVC (Baseline/Main/High profile) ITU-T H.264, widely supported",
    "AV1 (next-gen royalty-free codec) Higher compression than VP8, lower than HEVC",
};

constexpr std::array<std::string_view, 7> kPixelNames = {"Unspecified", "Yuv420p", "I420",   "NV12",
                                                         "Rgb24",       "Rgba32",  "Encoded"};
// Adjacent literals join into one entry, so only the commas separate slots; losing one would shift
// all later descriptions. The 4:2:0 size for a 4x2 frame is 8 + 2 + 2 = 12 bytes, which is 4 * 2 *
// 3/2.
constexpr std::array<std::string_view, 7> kPixelDescriptions = {
    "Unknown/unspecified format",
    "YUV 4:2:0 planar (standard codec format) Layout: Y plane (width*height), U plane "
    "(width/2 * height/2), V plane (width/2 * height/2) Memory: width * height * 3/2 bytes Use "
    "case: Codec input/output, efficient storage",
    "I420 (identical to YUV420P, alternate name for WebRTC compat)",
    "NV12 (semi-planar, Y plane + interleaved UV) Layout: Y plane (width*height), UV plane "
    "(width * height/2) Memory: width * height * 3/2 bytes Use case: Hardware acceleration "
    "(common GPU format)",
    "RGB24 (packed 24-bit RGB) Layout: Packed RGBRGBRGB... (no padding) Memory: width * height * "
    "3 bytes Use case: Image processing, display, Python interop (PIL/OpenCV)",
    "RGBA32 (packed 32-bit RGBA with alpha) Layout: Packed RGBARGBARGBA... (4-byte aligned) "
    "Memory: width * height * 4 bytes Use case: Compositing, transparency, browser rendering",
    "Encoded bitstream (not raw pixels) Used when pixel_data contains codec-specific compressed "
    "data",
};

// N is deduced from both arrays, so tables of different lengths do not compile.
template <size_t N>
nlohmann::json one_of_schema(std::string_view description,
                             const std::array<std::string_view, N>& names,
                             const std::array<std::string_view, N>& descriptions) {
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < N; ++i) {
    // json::array keeps the enum value a one-element list, so each alternative accepts exactly one
    // name.
    list.push_back({{"description", descriptions[i]},
                    {"type", "string"},
                    {"enum", nlohmann::json::array({names[i]})}});
  }
  return {{"description", description}, {"oneOf", std::move(list)}};
}

}  // namespace

std::string_view name(VideoCodec codec) { return kCodecNames[index_of(codec)]; }
std::string_view name(PixelFormat format) { return kPixelNames[index_of(format)]; }

// There is no default case, so compilers that check switches can warn about an unhandled
// enumerator. A value outside the enumerators gets slot 0, which keeps table reads in bounds but
// reads as Vp8.
size_t index_of(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::kVp8:
      return 0;
    case VideoCodec::kH264:
      return 1;
    case VideoCodec::kAv1:
      return 2;
  }
  return 0;
}

size_t index_of(PixelFormat format) {
  switch (format) {
    case PixelFormat::kUnspecified:
      return 0;
    case PixelFormat::kYuv420p:
      return 1;
    case PixelFormat::kI420:
      return 2;
    case PixelFormat::kNV12:
      return 3;
    case PixelFormat::kRgb24:
      return 4;
    case PixelFormat::kRgba32:
      return 5;
    case PixelFormat::kEncoded:
      return 6;
  }
  return 0;
}

// The match is exact and case-sensitive: "H264" is found at slot 1, "h264" gives nullopt.
std::optional<VideoCodec> video_codec_from_name(std::string_view n) {
  for (size_t i = 0; i < kCodecNames.size(); ++i) {
    if (kCodecNames[i] == n) return kVideoCodecs[i];
  }
  return std::nullopt;
}

std::optional<PixelFormat> pixel_format_from_name(std::string_view n) {
  for (size_t i = 0; i < kPixelNames.size(); ++i) {
    if (kPixelNames[i] == n) return kPixelFormats[i];
  }
  return std::nullopt;
}

// Numbers start at 1 while slots start at 0, so 2 is accepted here but is not slot 2. The range is
// checked before the cast, because the cast itself would accept anything.
std::optional<VideoCodec> video_codec_from_number(uint8_t n) {
  if (n >= 1 && n <= 3) return static_cast<VideoCodec>(n);
  return std::nullopt;
}

// Unlike the codec version this cannot fail: 6 to 254 become kUnspecified, even though 6 is a
// valid slot.
PixelFormat pixel_format_from_number(uint8_t n) {
  if (n <= 5 || n == 255) return static_cast<PixelFormat>(n);
  return PixelFormat::kUnspecified;
}

base::JsonResult<VideoCodec> video_codec_from_json(const nlohmann::json& j) {
  return base::read_json_value<VideoCodec>(j);
}

base::JsonResult<PixelFormat> pixel_format_from_json(const nlohmann::json& j) {
  return base::read_json_value<PixelFormat>(j);
}

nlohmann::json video_codec_schema() {
  return one_of_schema("Video codec type.", kCodecNames, kCodecDescriptions);
}

nlohmann::json pixel_format_schema() {
  return one_of_schema("Pixel format for video frames.", kPixelNames, kPixelDescriptions);
}

// The kind's number is the index, with no range check, so kImageFormatNames must follow the order
// of Kind.
std::string_view ImageFormat::name() const { return kImageFormatNames[static_cast<size_t>(kind)]; }

std::string ImageFormat::debug() const {
  if (kind != Kind::kRaw) return std::string(name());
  // The types:: prefix is needed because the member name() hides the free functions. Doubled
  // braces print as single ones, giving for example Raw { pixel_format: Rgb24 }.
  return fmt::format("Raw {{ pixel_format: {} }}", types::name(pixel_format));
}

// Raw pixels have no MIME type, so callers must handle nullopt.
std::optional<std::string_view> ImageFormat::mime_type() const {
  switch (kind) {
    case Kind::kJpeg:
      return "image/jpeg";
    case Kind::kPng:
      return "image/png";
    case Kind::kWebP:
      return "image/webp";
    case Kind::kRaw:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace larkspindle::types
