#pragma once

// What the FFmpeg-based video nodes share: the error value of the FFmpeg video layer, owning
// handles for FFmpeg objects, and the packed frame layouts of runtime values.
//
// Packed layouts. A raw frame in a RuntimeData::Video is tightly packed, rows without padding:
//   Yuv420p, I420  Y (w·h), then U and V (⌈w/2⌉·⌈h/2⌉ each)
//   NV12           Y (w·h), then interleaved UV (2·⌈w/2⌉·⌈h/2⌉)
//   Rgb24, Rgba32  one plane of w·h·3 or w·h·4 bytes
// (for even sizes these are the w·h·3/2 layouts of the format table). FFmpeg frames pad their
// rows; every copy in or out of FFmpeg goes row by row so that no padding reaches a value.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "larkspindle/types/formats.h"
#include "larkspindle/types/runtime_data.h"

namespace larkspindle::nodes::video {

inline constexpr std::string_view kCodecLogTarget = "larkspindle_core::nodes::video::codec";
inline constexpr std::string_view kDecoderLogTarget = "larkspindle_core::nodes::video::decoder";

// The FFmpeg video layer's error: a kind and a text. The nodes wrap it into Execution errors.
class VideoCodecError {
 public:
  enum class Kind { kDecodingFailed, kEncodingFailed, kInvalidInput };

  static VideoCodecError decoding(std::string text) {
    return {Kind::kDecodingFailed, std::move(text)};
  }
  static VideoCodecError encoding(std::string text) {
    return {Kind::kEncodingFailed, std::move(text)};
  }
  static VideoCodecError invalid_input(std::string text) {
    return {Kind::kInvalidInput, std::move(text)};
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "Decoding failed: {}", "Encoding failed: {}" or "Invalid input: {}".
  std::string to_string() const;

 private:
  VideoCodecError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using CodecResult = std::expected<T, VideoCodecError>;

// FFmpeg's text for an error code (av_strerror).
std::string av_error_text(int code);

// Sends FFmpeg's own log lines (warnings and errors) to the runtime's log at debug level, under
// the target "ffmpeg", instead of straight to standard error. The nodes report what matters
// themselves. Idempotent; called by every FFmpeg object's constructor.
void route_ffmpeg_logs();

struct AvCodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct AvFrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct AvPacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsContextFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, AvCodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, AvFrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, AvPacketFree>;
using SwsContextPtr = std::unique_ptr<SwsContext, SwsContextFree>;

// FFmpeg's pixel format for a raw runtime format: yuv420p (Yuv420p, I420), nv12, rgb24, rgba;
// AV_PIX_FMT_NONE for Unspecified and Encoded, which have no raw layout.
AVPixelFormat av_pixel_format(types::PixelFormat format);

// Bytes of a packed frame (see above); none for formats without a raw layout or sizes whose
// byte count overflows.
std::optional<std::size_t> packed_frame_size(types::PixelFormat format, std::uint32_t width,
                                             std::uint32_t height);

// Plane pointers and line sizes of a packed frame starting at `base`.
// REQUIRES: av_pixel_format(format) is not AV_PIX_FMT_NONE and `base` holds the whole frame.
void packed_planes(types::PixelFormat format, std::uint32_t width, std::uint32_t height,
                   const std::uint8_t* base, std::uint8_t* data[4], int linesize[4]);

// The visible rows of `frame`, whose pixel format is av_pixel_format(format), packed tightly.
types::Bytes copy_frame_packed(const AVFrame& frame, types::PixelFormat format);

// How the runtime's raw YUV frames are read: limited range (Y 16..235), what swscale and the codecs
// take "yuv420p" to mean when nothing says otherwise. The encoder feeds its codec such samples and
// tags its streams so; the decoder turns full-range pictures into them.
inline constexpr AVColorRange kRawYuvRange = AVCOL_RANGE_MPEG;

// Whether a decoded picture's YUV samples are full range: tagged so, or in a "J" format.
bool is_full_range(const AVFrame& frame);

// A scaler from one picture shape to another with the YUV ranges stated (RGB is always full
// range): `src_full_range`/`dst_full_range` for YUV sides, ignored for RGB ones. Null when swscale
// cannot build one.
SwsContextPtr make_scaler(int src_width, int src_height, AVPixelFormat src_format,
                          bool src_full_range, int dst_width, int dst_height,
                          AVPixelFormat dst_format, bool dst_full_range);

// Runs `sws` over a picture of `src_height` rows (planes `src`, line sizes `src_linesize`) into
// a new packed frame of `format` and the given size: the one copy a conversion needs.
// REQUIRES: `sws` was built for exactly these source and target sizes and formats.
types::Bytes scale_to_packed(SwsContext* sws, const std::uint8_t* const src[4],
                             const int src_linesize[4], int src_height, types::PixelFormat format,
                             std::uint32_t width, std::uint32_t height);

// The empty frame: no pixels, size 0x0, format Unspecified, every other field at its default.
inline types::RuntimeData::Video empty_video_frame() { return {}; }

}  // namespace larkspindle::nodes::video
