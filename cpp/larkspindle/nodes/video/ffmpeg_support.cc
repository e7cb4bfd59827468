/*
 * Supplies what the FFmpeg codec objects share: error text, log routing, pixel-format mapping,
 * packed frame layout and swscale setup. One size rule ties the frame helpers together:
 * packed_frame_size decides whether a frame can be held, packed_planes lays its planes over a
 * buffer of that size, and copy_frame_packed and scale_to_packed return such a buffer. A size that
 * cannot be represented comes back as an empty buffer, so callers have to check for it. The one
 * piece of lasting state is the flag that installs the log callback once.
 */
#include "larkspindle/nodes/video/ffmpeg_support.h"

#include <fmt/format.h>

#include <cstdarg>
#include <cstdio>
#include <limits>
#include <mutex>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "larkspindle/base/log.h"

namespace larkspindle::nodes::video {

using types::PixelFormat;

std::string VideoCodecError::to_string() const {
  switch (kind_) {
    case Kind::kDecodingFailed:
      return fmt::format("Decoding failed: {}", text_);
    case Kind::kEncodingFailed:
      return fmt::format("Encoding failed: {}", text_);
    case Kind::kInvalidInput:
      return fmt::format("Invalid input: {}", text_);
  }
  // Reached only when kind_ holds none of the values above; the text then goes out without a
  // prefix.
  return text_;
}

std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  // A negative result means FFmpeg has no description for the code, so the number itself is kept.
  if (av_strerror(code, buf, sizeof buf) < 0) return fmt::format("FFmpeg error {}", code);
  return buf;
}

namespace {

// FFmpeg may call this from its own codec threads, so it works on locals alone.
void ffmpeg_log_callback(void* avcl, int level, const char* fmt_text, va_list args) {
  // FFmpeg's levels grow with verbosity: info (32) is above warning (24) and is dropped, while
  // error (16) passes.
  if (level > AV_LOG_WARNING) return;
  if (!base::log_enabled(base::LogLevel::kDebug, "ffmpeg")) return;
  char line[1024];
  int print_prefix = 1;
  va_list copy;
  // Formatting consumes a va_list, so it runs on a copy, which needs its own va_end.
  va_copy(copy, args);
  av_log_format_line2(avcl, level, fmt_text, copy, line, sizeof line, &print_prefix);
  va_end(copy);
  std::string_view text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!text.empty()) LK_LOG(debug, "ffmpeg", "{}", text);
}

}  // namespace

void route_ffmpeg_logs() {
  // The callback is global to the process, so repeated or concurrent calls install it once.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(&ffmpeg_log_callback); });
}

AVPixelFormat av_pixel_format(PixelFormat format) {
  switch (format) {
    case PixelFormat::kYuv420p:
    case PixelFormat::kI420:
      return AV_PIX_FMT_YUV420P;
    case PixelFormat::kNV12:
      return AV_PIX_FMT_NV12;
    case PixelFormat::kRgb24:
      return AV_PIX_FMT_RGB24;
    case PixelFormat::kRgba32:
      return AV_PIX_FMT_RGBA;
    // These two have no raw plane layout, so they map to AV_PIX_FMT_NONE, which callers must be
    // ready for.
    case PixelFormat::kUnspecified:
    case PixelFormat::kEncoded:
      break;
  }
  return AV_PIX_FMT_NONE;
}

std::optional<std::size_t> packed_frame_size(PixelFormat format, std::uint32_t width,
                                             std::uint32_t height) {
  const std::uint64_t w = width, h = height;
  // Both below 2^32, so w·h fits 64 bits; bounded before it is multiplied further.
  constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
  if (w * h > kLimit) return std::nullopt;
  // Chroma rounds up so that odd sizes keep their last column and row: 5×3 gives 3×2 chroma planes
  // and 15 + 2·6 = 27 bytes.
  const std::uint64_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::uint64_t size = 0;
  switch (format) {
    case PixelFormat::kYuv420p:
    case PixelFormat::kI420:
    case PixelFormat::kNV12:
      size = w * h + 2 * cw * ch;
      break;
    case PixelFormat::kRgb24:
      size = w * h * 3;
      break;
    case PixelFormat::kRgba32:
      size = w * h * 4;
      break;
    case PixelFormat::kUnspecified:
    case PixelFormat::kEncoded:
      return std::nullopt;
  }
  // FFmpeg sizes are ints; a frame beyond that cannot be handed to it.
  if (size > kLimit) return std::nullopt;
  return static_cast<std::size_t>(size);
}

// Copies nothing: the pointers point into `base`, which must outlive them and hold
// packed_frame_size bytes. For 5×3 Yuv420p the planes start at 0, 15 and 21, with line sizes 5, 3
// and 3.
void packed_planes(PixelFormat format, std::uint32_t width, std::uint32_t height,
                   const std::uint8_t* base, std::uint8_t* data[4], int linesize[4]) {
  // Alignment 1: rows follow each other without padding, chroma sizes rounded up.
  av_image_fill_arrays(data, linesize, base, av_pixel_format(format), static_cast<int>(width),
                       static_cast<int>(height), 1);
}

// Drops the row padding of the decoder's frame. The frame's own format is not consulted, so
// `format` must already describe its planes; nothing is converted here.
types::Bytes copy_frame_packed(const AVFrame& frame, PixelFormat format) {
  const auto size = packed_frame_size(format, static_cast<std::uint32_t>(frame.width),
                                      static_cast<std::uint32_t>(frame.height));
  types::Bytes out(size.value_or(0));
  if (out.empty()) return out;
  av_image_copy_to_buffer(out.data(), static_cast<int>(out.size()), frame.data, frame.linesize,
                          av_pixel_format(format), frame.width, frame.height, 1);
  return out;
}

// The J formats mean full range even when color_range is unset; any other untagged frame counts as
// limited.
bool is_full_range(const AVFrame& frame) {
  return frame.color_range == AVCOL_RANGE_JPEG || frame.format == AV_PIX_FMT_YUVJ420P ||
         frame.format == AV_PIX_FMT_YUVJ422P || frame.format == AV_PIX_FMT_YUVJ444P;
}

SwsContextPtr make_scaler(int src_width, int src_height, AVPixelFormat src_format,
                          bool src_full_range, int dst_width, int dst_height,
                          AVPixelFormat dst_format, bool dst_full_range) {
  // The "J" formats are their plain twins in full range.
  auto plain = [](AVPixelFormat f, bool& full) {
    switch (f) {
      case AV_PIX_FMT_YUVJ420P:
        full = true;
        return AV_PIX_FMT_YUV420P;
      case AV_PIX_FMT_YUVJ422P:
        full = true;
        return AV_PIX_FMT_YUV422P;
      case AV_PIX_FMT_YUVJ444P:
        full = true;
        return AV_PIX_FMT_YUV444P;
      default:
        return f;
    }
  };
  src_format = plain(src_format, src_full_range);
  dst_format = plain(dst_format, dst_full_range);
  auto is_rgb = [](AVPixelFormat f) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
    return d != nullptr && (d->flags & AV_PIX_FMT_FLAG_RGB) != 0;
  };
  // The range flag matters for YUV levels, so an RGB side gets 0 whatever the caller passed.
  if (is_rgb(src_format)) src_full_range = false;
  if (is_rgb(dst_format)) dst_full_range = false;
  // The ranges are set before the scaler is built, so swscale picks a path that converts them
  // (a plain copy between equal formats would not).
  SwsContextPtr sws(sws_alloc_context());
  if (!sws) return nullptr;
  void* o = sws.get();
  // The first option refused ends the chain, and the smart pointer frees the context; callers get
  // a fully configured scaler or null.
  if (av_opt_set_int(o, "srcw", src_width, 0) < 0 || av_opt_set_int(o, "srch", src_height, 0) < 0 ||
      av_opt_set_int(o, "src_format", src_format, 0) < 0 ||
      av_opt_set_int(o, "src_range", src_full_range ? 1 : 0, 0) < 0 ||
      av_opt_set_int(o, "dstw", dst_width, 0) < 0 || av_opt_set_int(o, "dsth", dst_height, 0) < 0 ||
      av_opt_set_int(o, "dst_format", dst_format, 0) < 0 ||
      av_opt_set_int(o, "dst_range", dst_full_range ? 1 : 0, 0) < 0 ||
      av_opt_set_int(o, "sws_flags", SWS_BICUBIC, 0) < 0)
    return nullptr;
  if (sws_init_context(sws.get(), nullptr, nullptr) < 0) return nullptr;
  return sws;
}

// `sws` must have been built for this same output format and size, because the buffer is sized
// from the arguments and not from the context.
types::Bytes scale_to_packed(SwsContext* sws, const std::uint8_t* const src[4],
                             const int src_linesize[4], int src_height, PixelFormat format,
                             std::uint32_t width, std::uint32_t height) {
  types::Bytes out(packed_frame_size(format, width, height).value_or(0));
  if (out.empty()) return out;
  std::uint8_t* dst[4] = {};
  int dst_linesize[4] = {};
  packed_planes(format, width, height, out.data(), dst, dst_linesize);
  // The slice starts at row 0 and spans src_height rows, so the whole picture is converted in one
  // call.
  sws_scale(sws, src, src_linesize, 0, src_height, dst, dst_linesize);
  return out;
}

}  // namespace larkspindle::nodes::video
