#include "larkspindle/nodes/video/ffmpeg_codecs.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "larkspindle/base/log.h"
#include "larkspindle/types/colour.h"

namespace larkspindle::nodes::video {
namespace {

// How many packets' stamps the decoder remembers; far beyond any decoder's delay, so an entry
// is only ever dropped for a packet that never produced a frame.
constexpr std::size_t kMaxInFlight = 256;

bool is_raw_layout(PixelFormat f) { return av_pixel_format(f) != AV_PIX_FMT_NONE; }

// Same bytes, possibly another name: Yuv420p and I420 share one layout.
bool same_layout(PixelFormat a, PixelFormat b) { return av_pixel_format(a) == av_pixel_format(b); }

// libaom's speed step ("cpu-used"): the quality preset when it is a number ("0" slowest to
// "10" fastest), else the fastest; capped at what this libaom accepts.
int aom_speed(const AVCodec& codec, const VideoEncoderConfig& config) {
  int top = 8;
  const AVOption* option = av_opt_find(static_cast<void*>(const_cast<AVClass**>(&codec.priv_class)),
                                       "cpu-used", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
  if (option != nullptr) top = static_cast<int>(option->max);
  int speed = top;
  const std::string& preset = config.quality_preset;
  int value = 0;
  const auto [end, ec] = std::from_chars(preset.data(), preset.data() + preset.size(), value);
  if (ec == std::errc() && end == preset.data() + preset.size() && value >= 0) speed = value;
  return std::min(speed, top);
}

}  // namespace

// ---- decoder ----------------------------------------------------------------------------------

std::vector<const char*> decoder_candidates(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::kVp8:
      return {"vp8"};
    case VideoCodec::kH264:
      return {"h264"};
    case VideoCodec::kAv1:
      return {"libdav1d", "libaom-av1", "av1"};
  }
  return {};
}

FfmpegDecoder::FfmpegDecoder(std::optional<VideoCodec> expected_codec, PixelFormat output_format)
    : expected_(expected_codec),
      output_format_(output_format),
      packet_(av_packet_alloc()),
      frame_(av_frame_alloc()) {
  route_ffmpeg_logs();
}

std::string FfmpegDecoder::decoder_name() const {
  return ctx_ && ctx_->codec ? ctx_->codec->name : "";
}

CodecResult<void> FfmpegDecoder::open(VideoCodec codec) {
  std::optional<VideoCodecError> last;
  for (const char* name : decoder_candidates(codec)) {
    const AVCodec* found = avcodec_find_decoder_by_name(name);
    if (found == nullptr) {
      last = VideoCodecError::decoding("Failed to create decoder builder: unknown codec");
      continue;
    }
    CodecContextPtr ctx(avcodec_alloc_context3(found));
    if (!ctx) {
      last = VideoCodecError::decoding("Failed to build decoder: unable to build the decoder");
      continue;
    }
    // Pictures the decoder knows to be damaged (missing references after a loss) are withheld
    // until it has recovered at a key frame.
    ctx->flags &= ~AV_CODEC_FLAG_OUTPUT_CORRUPT;
    if (avcodec_open2(ctx.get(), found, nullptr) < 0) {
      last = VideoCodecError::decoding("Failed to build decoder: unable to build the decoder");
      continue;
    }
    ctx_ = std::move(ctx);
    open_codec_ = codec;
    return {};
  }
  return std::unexpected(
      last.value_or(VideoCodecError::decoding("Failed to create decoder builder: unknown codec")));
}

void FfmpegDecoder::reset_after_error() {
  if (ctx_) avcodec_flush_buffers(ctx_.get());
  in_flight_.clear();
}

CodecResult<RuntimeData::Video> FfmpegDecoder::to_video(const AVFrame& frame) {
  RuntimeData::Video out;
  out.width = static_cast<std::uint32_t>(frame.width);
  out.height = static_cast<std::uint32_t>(frame.height);
  out.format = output_format_;
  const AVPixelFormat target = av_pixel_format(output_format_);
  const auto source = static_cast<AVPixelFormat>(frame.format);
  // A stream tagged full range is read as such and given out in the runtime's range, so its
  // colours keep their contrast in RGB and in YUV alike.
  const bool full_range = is_full_range(frame);
  if (source == target && !full_range) {
    out.pixel_data = copy_frame_packed(frame, output_format_);
  } else {
    const ScalerShape shape{frame.width, frame.height, source, full_range};
    if (!sws_ || sws_shape_ != shape) {
      sws_ = make_scaler(frame.width, frame.height, source, full_range, frame.width, frame.height,
                         target, kRawYuvRange == AVCOL_RANGE_JPEG);
      sws_shape_ = shape;
    }
    if (!sws_) {
      const char* from = av_get_pix_fmt_name(source);
      return std::unexpected(VideoCodecError::decoding(
          fmt::format("Failed to take frame from decoder: cannot convert {} frames to {}",
                      from != nullptr ? from : "unknown", types::name(output_format_))));
    }
    out.pixel_data = scale_to_packed(sws_.get(), frame.data, frame.linesize, frame.height,
                                     output_format_, out.width, out.height);
  }
  // The stamps of the packet this picture came from. Pictures leave in display order, which
  // for streams with B-frames is not the order their packets came in: an older packet's entry
  // stays until its own picture takes it (or it ages out of the bounded list).
  for (auto it = in_flight_.begin(); it != in_flight_.end(); ++it) {
    if (it->first != frame.pts) continue;
    out.frame_number = it->second.first;
    out.timestamp_us = it->second.second;
    in_flight_.erase(it);
    break;
  }
  return out;
}

CodecResult<void> FfmpegDecoder::receive_all() {
  for (;;) {
    const int got = avcodec_receive_frame(ctx_.get(), frame_.get());
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return {};
    if (got < 0) {
      reset_after_error();
      return std::unexpected(VideoCodecError::decoding(
          fmt::format("Failed to take frame from decoder: {}", av_error_text(got))));
    }
    const bool corrupt = (frame_->flags & AV_FRAME_FLAG_CORRUPT) != 0;
    if (corrupt) {
      av_frame_unref(frame_.get());
      reset_after_error();
      return std::unexpected(VideoCodecError::decoding(
          "Failed to take frame from decoder: decoded picture is damaged; waiting for the next "
          "key frame"));
    }
    auto video = to_video(*frame_);
    av_frame_unref(frame_.get());
    if (!video) return std::unexpected(std::move(video.error()));
    pending_.push_back(std::move(*video));
  }
}

CodecResult<std::vector<RuntimeData::Video>> FfmpegDecoder::decode(const RuntimeData& input,
                                                                   std::size_t max_frames) {
  const auto* video = input.get_if<RuntimeData::Video>();
  if (video == nullptr)
    return std::unexpected(VideoCodecError::invalid_input("Expected video frame"));
  if (!video->codec) return std::unexpected(VideoCodecError::invalid_input("Frame is not encoded"));
  const VideoCodec codec = *video->codec;
  if (expected_ && *expected_ != codec) {
    return std::unexpected(VideoCodecError::invalid_input(fmt::format(
        "Codec mismatch: expected {}, got {}", types::name(*expected_), types::name(codec))));
  }
  if (!is_raw_layout(output_format_)) {
    return std::unexpected(VideoCodecError::invalid_input(fmt::format(
        "Unsupported output pixel format: {} (use Yuv420p, I420, NV12, Rgb24 or Rgba32)",
        types::name(output_format_))));
  }
  if (ctx_ && open_codec_ != codec) {
    // A new stream in another codec: the old decoder's last pictures come out first.
    if (avcodec_send_packet(ctx_.get(), nullptr) >= 0) (void)receive_all();
    LK_LOG(info, kCodecLogTarget, "VideoDecoder: codec changed from {} to {}; reopening decoder",
           types::name(*open_codec_), types::name(codec));
    ctx_.reset();
    open_codec_.reset();
    in_flight_.clear();
  }
  if (!ctx_) {
    auto opened = open(codec);
    if (!opened) return std::unexpected(std::move(opened.error()));
  }
  if (!video->pixel_data.empty()) {
    if (av_new_packet(packet_.get(), static_cast<int>(video->pixel_data.size())) < 0) {
      return std::unexpected(VideoCodecError::decoding(
          fmt::format("Failed to push packet to decoder: {}", av_error_text(AVERROR(ENOMEM)))));
    }
    std::memcpy(packet_->data, video->pixel_data.data(), video->pixel_data.size());
    packet_->pts = next_seq_++;
    in_flight_.emplace_back(packet_->pts, std::pair{video->frame_number, video->timestamp_us});
    if (in_flight_.size() > kMaxInFlight) in_flight_.pop_front();
    int sent = avcodec_send_packet(ctx_.get(), packet_.get());
    if (sent == AVERROR(EAGAIN)) {
      // Only when pictures are still waiting: take them, then the packet fits.
      auto drained = receive_all();
      if (!drained) {
        av_packet_unref(packet_.get());
        return std::unexpected(std::move(drained.error()));
      }
      sent = avcodec_send_packet(ctx_.get(), packet_.get());
    }
    av_packet_unref(packet_.get());
    if (sent < 0) {
      reset_after_error();
      return std::unexpected(VideoCodecError::decoding(
          fmt::format("Failed to push packet to decoder: {}", av_error_text(sent))));
    }
    auto received = receive_all();
    if (!received) return std::unexpected(std::move(received.error()));
  }
  std::vector<RuntimeData::Video> out;
  while (!pending_.empty() && out.size() < max_frames) {
    out.push_back(std::move(pending_.front()));
    pending_.pop_front();
  }
  return out;
}

CodecResult<std::vector<RuntimeData::Video>> FfmpegDecoder::drain() {
  if (ctx_) {
    const int sent = avcodec_send_packet(ctx_.get(), nullptr);
    if (sent < 0 && sent != AVERROR_EOF) {
      reset_after_error();
      return std::unexpected(VideoCodecError::decoding(
          fmt::format("Failed to push packet to decoder: {}", av_error_text(sent))));
    }
    auto received = receive_all();
    // Out of its end-of-stream state, ready for a new stream.
    avcodec_flush_buffers(ctx_.get());
    in_flight_.clear();
    if (!received) return std::unexpected(std::move(received.error()));
  }
  std::vector<RuntimeData::Video> out(std::make_move_iterator(pending_.begin()),
                                      std::make_move_iterator(pending_.end()));
  pending_.clear();
  return out;
}

// ---- encoder ----------------------------------------------------------------------------------

std::vector<const char*> encoder_candidates(VideoCodec codec, bool hardware_accel) {
  switch (codec) {
    case VideoCodec::kVp8:
      return {"libvpx"};
    case VideoCodec::kH264:
      if (hardware_accel) return {"h264_nvenc", "libx264"};
      return {"libx264"};
    case VideoCodec::kAv1:
      if (hardware_accel) return {"av1_nvenc", "libaom-av1"};
      return {"libaom-av1"};
  }
  return {};
}

FfmpegEncoder::FfmpegEncoder(VideoEncoderConfig config)
    : config_(std::move(config)), packet_(av_packet_alloc()) {
  route_ffmpeg_logs();
}

std::string FfmpegEncoder::encoder_name() const {
  return ctx_ && ctx_->codec ? ctx_->codec->name : "";
}

CodecResult<void> FfmpegEncoder::open(int width, int height) {
  std::string last = "no encoder candidate";
  for (const char* name : encoder_candidates(config_.codec, config_.hardware_accel)) {
    const AVCodec* found = avcodec_find_encoder_by_name(name);
    if (found == nullptr) {
      last = fmt::format("builder({}): unknown codec", name);
      continue;
    }
    CodecContextPtr ctx(avcodec_alloc_context3(found));
    if (!ctx) {
      last = fmt::format("build({}): unable to build the encoder", name);
      continue;
    }
    ctx->bit_rate = static_cast<std::int64_t>(config_.bitrate);
    ctx->width = width;
    ctx->height = height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // The samples' range and matrix, written into the stream (H.264's and AV1's colour fields;
    // VP8 has none and is limited range by definition), so every decoder reads them alike.
    ctx->color_range = kRawYuvRange;
    ctx->colorspace = AVCOL_SPC_SMPTE170M;
    ctx->time_base = AVRational{1, static_cast<int>(config_.framerate)};
    // 0 keeps the encoder's own choice (libx264: one thread per core; the others: one).
    if (config_.threads > 0 &&
        config_.threads <= static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
      ctx->thread_count = static_cast<int>(config_.threads);
    // A bounded key-frame distance is what lets a receiver that lost a packet recover.
    if (config_.keyframe_interval > 0 &&
        config_.keyframe_interval <= static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
      ctx->gop_size = static_cast<int>(config_.keyframe_interval);
    AVDictionary* options = nullptr;
    const std::string_view n(name);
    if (n == "libx264") {
      av_dict_set(&options, "preset",
                  config_.quality_preset.empty() ? "ultrafast" : config_.quality_preset.c_str(), 0);
      av_dict_set(&options, "tune", "zerolatency", 0);
    } else if (n == "h264_nvenc" || n == "av1_nvenc") {
      av_dict_set(&options, "preset", "p1", 0);
      av_dict_set(&options, "tune", "ull", 0);
      av_dict_set(&options, "rc", "cbr", 0);
      av_dict_set(&options, "zerolatency", "1", 0);
      av_dict_set(&options, "delay", "2", 0);
      av_dict_set(&options, "gpu", "1", 0);
    } else if (n == "libaom-av1") {
      // Real time, as the other software encoders run: libaom's default is its two-pass-grade
      // "good" mode (seconds per frame) with a look-ahead that holds dozens of frames back.
      av_dict_set(&options, "usage", "realtime", 0);
      av_dict_set(&options, "lag-in-frames", "0", 0);
      av_dict_set(&options, "cpu-used", std::to_string(aom_speed(*found, config_)).c_str(), 0);
    }
    const int opened = avcodec_open2(ctx.get(), found, &options);
    av_dict_free(&options);
    if (opened < 0) {
      const std::string text = av_error_text(opened);
      LK_LOG(warn, kCodecLogTarget, "VideoEncoder '{}' init failed (will try fallback): {}", name,
             text);
      last = fmt::format("build({}): {}", name, text);
      continue;
    }
    LK_LOG(info, kCodecLogTarget, "VideoEncoder using codec '{}' ({}x{} @ {}fps, {} bps)", name,
           width, height, config_.framerate, config_.bitrate);
    ctx_ = std::move(ctx);
    return {};
  }
  return std::unexpected(VideoCodecError::encoding(std::move(last)));
}

CodecResult<RuntimeData::Video> FfmpegEncoder::encode(RuntimeData input) {
  auto* video = input.get_if<RuntimeData::Video>();
  if (video == nullptr)
    return std::unexpected(VideoCodecError::invalid_input("Expected video frame"));
  if (video->codec)
    return std::unexpected(VideoCodecError::invalid_input("Frame is already encoded"));
  if (video->format == PixelFormat::kEncoded)
    return std::unexpected(VideoCodecError::invalid_input("Cannot encode already-encoded frame"));
  const std::uint32_t w = video->width, h = video->height;
  if (w % 2 != 0 || h % 2 != 0) {
    return std::unexpected(VideoCodecError::invalid_input(
        fmt::format("VideoEncoder requires even dimensions for YUV 4:2:0; got {}x{}", w, h)));
  }
  if (w == 0 || h == 0) {
    return std::unexpected(VideoCodecError::invalid_input(
        fmt::format("Cannot encode a zero-sized frame ({}x{})", w, h)));
  }
  const std::size_t got = video->pixel_data.size();
  // The I420 picture to encode: the input's own buffer when it already is one.
  types::Bytes yuv;
  auto mismatch = [&](std::string_view what, std::size_t expected) {
    return std::unexpected(VideoCodecError::invalid_input(
        fmt::format("{} frame buffer size mismatch: got {} bytes, expected {} for {}x{}", what, got,
                    expected, w, h)));
  };
  // Sizes come from the value's own fields: a product beyond what FFmpeg can address is
  // refused before anything is allocated or read.
  auto too_large = [&] {
    return std::unexpected(VideoCodecError::invalid_input(
        fmt::format("Frame of {}x{} {} is too large to encode", w, h, types::name(video->format))));
  };
  switch (video->format) {
    case PixelFormat::kYuv420p:
    case PixelFormat::kI420: {
      const auto expected = packed_frame_size(PixelFormat::kYuv420p, w, h);
      if (!expected) return too_large();
      if (got != *expected) return mismatch("YUV420p", *expected);
      yuv = std::move(video->pixel_data);
      break;
    }
    case PixelFormat::kRgb24:
    case PixelFormat::kRgba32: {
      const bool rgba = video->format == PixelFormat::kRgba32;
      const auto expected = packed_frame_size(video->format, w, h);
      // The I420 picture it becomes must be addressable too (it is smaller).
      if (!expected) return too_large();
      if (got != *expected) return mismatch(rgba ? "RGBA32" : "RGB24", *expected);
      // In the range the stream is tagged with (see open()).
      const auto range = types::YuvRange::kLimited;
      auto converted = rgba ? types::rgba32_to_yuv420p(video->pixel_data, w, h, range)
                            : types::rgb24_to_yuv420p(video->pixel_data, w, h, range);
      if (!converted)
        return std::unexpected(VideoCodecError::invalid_input(converted.error().message()));
      yuv = std::move(*converted);
      break;
    }
    case PixelFormat::kNV12:
      return std::unexpected(VideoCodecError::invalid_input(
          "NV12 input not yet supported by VideoEncoder; convert to Yuv420p upstream"));
    default:
      return std::unexpected(VideoCodecError::invalid_input(
          fmt::format("Unsupported pixel format for encoding: {}", types::name(video->format))));
  }

  if (!ctx_) {
    auto opened = open(static_cast<int>(w), static_cast<int>(h));
    if (!opened) return std::unexpected(std::move(opened.error()));
  } else if (ctx_->width != static_cast<int>(w) || ctx_->height != static_cast<int>(h)) {
    // The encoder reads planes of the size it was opened with; another size would be read out
    // of bounds, so it is refused here.
    return std::unexpected(VideoCodecError::encoding(fmt::format(
        "Failed to push frame to encoder: frame size {}x{} differs from the encoder's {}x{}", w, h,
        ctx_->width, ctx_->height)));
  }

  // The picture goes to FFmpeg without a copy: the frame references our buffer, which lives
  // until the encoder lets go of the frame (encoders may keep frames for look-ahead).
  FramePtr frame(av_frame_alloc());
  auto* holder = new types::Bytes(std::move(yuv));
  AVBufferRef* buf = av_buffer_create(
      holder->data(), holder->size(),
      [](void* opaque, std::uint8_t*) { delete static_cast<types::Bytes*>(opaque); }, holder,
      AV_BUFFER_FLAG_READONLY);
  if (buf == nullptr) {
    delete holder;
    return std::unexpected(VideoCodecError::encoding(
        fmt::format("Failed to push frame to encoder: {}", av_error_text(AVERROR(ENOMEM)))));
  }
  frame->buf[0] = buf;
  frame->format = AV_PIX_FMT_YUV420P;
  frame->color_range = ctx_->color_range;
  frame->colorspace = ctx_->colorspace;
  frame->width = static_cast<int>(w);
  frame->height = static_cast<int>(h);
  packed_planes(PixelFormat::kYuv420p, w, h, buf->data, frame->data, frame->linesize);
  frame->pts = static_cast<std::int64_t>(frame_counter_);
  in_flight_.emplace_back(frame->pts, std::pair{video->frame_number, video->timestamp_us});
  if (in_flight_.size() > kMaxInFlight) in_flight_.pop_front();
  const int sent = avcodec_send_frame(ctx_.get(), frame.get());
  frame.reset();
  if (sent < 0) {
    return std::unexpected(VideoCodecError::encoding(
        fmt::format("Failed to push frame to encoder: {}", av_error_text(sent))));
  }

  RuntimeData::Video out;
  out.frame_number = video->frame_number;
  out.timestamp_us = video->timestamp_us;
  bool key = false;
  bool first = true;
  for (;;) {
    const int r = avcodec_receive_packet(ctx_.get(), packet_.get());
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
    if (r < 0) {
      return std::unexpected(VideoCodecError::encoding(
          fmt::format("Failed to take packet from encoder: {}", av_error_text(r))));
    }
    if (first) {
      // Encoders with look-ahead hand out a frame's packet several inputs later; it keeps the
      // frame number and timestamp of the frame it codes.
      first = false;
      if (auto stamps = take_stamps(packet_->pts)) {
        out.frame_number = stamps->first;
        out.timestamp_us = stamps->second;
      }
    }
    out.pixel_data.insert(out.pixel_data.end(), packet_->data, packet_->data + packet_->size);
    key = key || (packet_->flags & AV_PKT_FLAG_KEY) != 0;
    av_packet_unref(packet_.get());
  }
  ++frame_counter_;
  out.width = w;
  out.height = h;
  out.format = PixelFormat::kEncoded;
  out.codec = config_.codec;
  out.is_keyframe = key;
  return out;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> FfmpegEncoder::take_stamps(
    std::int64_t pts) {
  while (!in_flight_.empty() && in_flight_.front().first < pts) in_flight_.pop_front();
  if (in_flight_.empty() || in_flight_.front().first != pts) return std::nullopt;
  auto stamps = in_flight_.front().second;
  in_flight_.pop_front();
  return stamps;
}

RuntimeData::Video FfmpegEncoder::packet_value() {
  RuntimeData::Video out;
  if (auto stamps = take_stamps(packet_->pts)) {
    out.frame_number = stamps->first;
    out.timestamp_us = stamps->second;
  }
  out.pixel_data.assign(packet_->data, packet_->data + packet_->size);
  out.is_keyframe = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
  out.width = static_cast<std::uint32_t>(ctx_->width);
  out.height = static_cast<std::uint32_t>(ctx_->height);
  out.format = PixelFormat::kEncoded;
  out.codec = config_.codec;
  return out;
}

CodecResult<std::vector<RuntimeData::Video>> FfmpegEncoder::drain() {
  std::vector<RuntimeData::Video> out;
  if (!ctx_) return out;
  // Whatever happens, this encoder is finished: the next frame opens a new one.
  struct Close {
    FfmpegEncoder& e;
    ~Close() {
      e.ctx_.reset();
      e.in_flight_.clear();
    }
  } close{*this};
  const int sent = avcodec_send_frame(ctx_.get(), nullptr);
  if (sent < 0 && sent != AVERROR_EOF) {
    return std::unexpected(VideoCodecError::encoding(
        fmt::format("Failed to push frame to encoder: {}", av_error_text(sent))));
  }
  for (;;) {
    const int r = avcodec_receive_packet(ctx_.get(), packet_.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) {
      // EAGAIN cannot happen after the end of stream; any answer but a packet is a failure.
      return std::unexpected(VideoCodecError::encoding(
          fmt::format("Failed to take packet from encoder: {}", av_error_text(r))));
    }
    out.push_back(packet_value());
    av_packet_unref(packet_.get());
  }
  return out;
}

// ---- scaler -----------------------------------------------------------------------------------

std::pair<std::uint32_t, std::uint32_t> scaler_target_size(const VideoScalerConfig& config,
                                                           std::uint32_t w, std::uint32_t h) {
  std::uint32_t width = config.target_width, height = config.target_height;
  if (!config.maintain_aspect_ratio) {
    if (width == 0) width = w;
    if (height == 0) height = h;
  } else if (h != 0 && w != 0) {
    // Rounded in single precision; a result beyond the 32-bit range (absurd source sizes) is
    // held at its top, which the scaler then refuses as an invalid target.
    auto to_u32 = [](float v) {
      constexpr float kTop = 4294967040.0f;  // the largest float below 2^32
      return v >= kTop ? static_cast<std::uint32_t>(kTop) : static_cast<std::uint32_t>(v);
    };
    const float ratio = static_cast<float>(w) / static_cast<float>(h);
    if (width == 0) {
      width = to_u32(std::round(ratio * static_cast<float>(height)));
    } else if (height == 0) {
      height = to_u32(std::round(static_cast<float>(width) / ratio));
    }
  }
  if (width % 2 != 0 && width < std::numeric_limits<std::uint32_t>::max()) ++width;
  if (height % 2 != 0 && height < std::numeric_limits<std::uint32_t>::max()) ++height;
  return {width, height};
}

namespace {

// The checks the scaler and the converter share for an input frame: raw, non-empty, a format
// the node takes and exactly the bytes of its packed layout.
std::optional<std::string> check_raw_frame(const RuntimeData::Video& v, std::string_view verb) {
  if (v.width == 0 || v.height == 0)
    return fmt::format("Cannot {} a zero-sized frame ({}x{})", verb, v.width, v.height);
  if (!is_raw_layout(v.format)) return std::nullopt;  // the caller refuses it with its own text
  const auto expected = packed_frame_size(v.format, v.width, v.height);
  if (!expected) {
    return fmt::format("Cannot {} a frame of {}x{} {}: too large", verb, v.width, v.height,
                       types::name(v.format));
  }
  if (v.pixel_data.size() != *expected) {
    return fmt::format("frame buffer size mismatch: got {} bytes, expected {} for {}x{} {}",
                       v.pixel_data.size(), *expected, v.width, v.height, types::name(v.format));
  }
  return std::nullopt;
}

// The output value around new pixels: size and format given, the input's frame number,
// timestamp and key-frame flag, no codec, stream id or arrival time.
RuntimeData::Video frame_like(const RuntimeData::Video& in, types::Bytes pixels, std::uint32_t w,
                              std::uint32_t h, PixelFormat format) {
  RuntimeData::Video out;
  out.pixel_data = std::move(pixels);
  out.width = w;
  out.height = h;
  out.format = format;
  out.is_keyframe = in.is_keyframe;
  out.frame_number = in.frame_number;
  out.timestamp_us = in.timestamp_us;
  return out;
}

// The scaler's and the converter's answers: a frame they cannot take is invalid data; their own
// failures are execution errors.
std::unexpected<types::Error> bad_frame(std::string text) {
  return std::unexpected(types::Error::invalid_data(std::move(text)));
}
std::unexpected<types::Error> failed(std::string text) {
  return std::unexpected(types::Error::execution(std::move(text)));
}

}  // namespace

types::Result<RuntimeData::Video> FfmpegScaler::scale(RuntimeData input) {
  auto* v = input.get_if<RuntimeData::Video>();
  if (v == nullptr) return bad_frame("Expected video frame");
  if (v->format == PixelFormat::kEncoded || v->codec)
    return bad_frame("Cannot scale encoded frames - decode first");
  if (v->width == 0 || v->height == 0)
    return bad_frame(fmt::format("Cannot scale a zero-sized frame ({}x{})", v->width, v->height));
  if (v->format != PixelFormat::kYuv420p && v->format != PixelFormat::kI420) {
    return bad_frame(fmt::format(
        "Unsupported pixel format {}: VideoScaler scales Yuv420p/I420 frames (convert first)",
        types::name(v->format)));
  }
  if (auto bad = check_raw_frame(*v, "scale")) return bad_frame(std::move(*bad));
  const auto [tw, th] = scaler_target_size(config_, v->width, v->height);
  if (tw == v->width && th == v->height) {
    return frame_like(*v, std::move(v->pixel_data), tw, th, v->format);
  }
  if (!sws_) {
    if (tw == 0 || th == 0 || tw > 16384 || th > 16384)
      return failed(fmt::format("Failed to create scaler: invalid target {}",
                                tw == 0 || tw > 16384 ? "width" : "height"));
    sws_.reset(sws_getContext(static_cast<int>(v->width), static_cast<int>(v->height),
                              AV_PIX_FMT_YUV420P, static_cast<int>(tw), static_cast<int>(th),
                              AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!sws_) return failed("Failed to create scaler: unable to create a frame scaler");
    src_w_ = v->width;
    src_h_ = v->height;
    dst_w_ = tw;
    dst_h_ = th;
  } else if (v->width != src_w_) {
    return bad_frame("Scaling failed: frame width does not match");
  } else if (v->height != src_h_) {
    return bad_frame("Scaling failed: frame height does not match");
  }
  std::uint8_t* src[4] = {};
  int src_linesize[4] = {};
  packed_planes(PixelFormat::kYuv420p, v->width, v->height, v->pixel_data.data(), src,
                src_linesize);
  types::Bytes pixels = scale_to_packed(sws_.get(), src, src_linesize, static_cast<int>(v->height),
                                        PixelFormat::kYuv420p, dst_w_, dst_h_);
  return frame_like(*v, std::move(pixels), dst_w_, dst_h_, v->format);
}

// ---- format converter -------------------------------------------------------------------------

types::Result<RuntimeData::Video> FfmpegFormatConverter::convert(RuntimeData input) {
  auto* v = input.get_if<RuntimeData::Video>();
  if (v == nullptr) return bad_frame("Expected video frame");
  if (v->format == PixelFormat::kEncoded || v->codec)
    return bad_frame("Cannot convert encoded frames - decode first");
  if (!is_raw_layout(target_)) {
    return std::unexpected(types::Error::config(
        fmt::format("Unsupported target pixel format {} (use Yuv420p, I420, NV12, Rgb24 or Rgba32)",
                    types::name(target_))));
  }
  if (v->width == 0 || v->height == 0)
    return bad_frame(fmt::format("Cannot convert a zero-sized frame ({}x{})", v->width, v->height));
  if (!is_raw_layout(v->format)) {
    return bad_frame(fmt::format(
        "Unsupported source pixel format {} (VideoFormatConverter takes Yuv420p, I420, NV12, "
        "Rgb24 or Rgba32)",
        types::name(v->format)));
  }
  if (auto bad = check_raw_frame(*v, "convert")) return bad_frame(std::move(*bad));
  if (same_layout(v->format, target_)) {
    return frame_like(*v, std::move(v->pixel_data), v->width, v->height, target_);
  }
  const AVPixelFormat source = av_pixel_format(v->format);
  if (!packed_frame_size(target_, v->width, v->height)) {
    return bad_frame(fmt::format("Cannot convert a frame of {}x{} to {}: too large", v->width,
                                 v->height, types::name(target_)));
  }
  if (!sws_) {
    sws_.reset(sws_getContext(static_cast<int>(v->width), static_cast<int>(v->height), source,
                              static_cast<int>(v->width), static_cast<int>(v->height),
                              av_pixel_format(target_), SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!sws_) return failed("Failed to create format converter: unable to create a frame scaler");
    src_format_ = source;
    w_ = v->width;
    h_ = v->height;
  } else if (v->width != w_) {
    return bad_frame("Format conversion failed: frame width does not match");
  } else if (v->height != h_) {
    return bad_frame("Format conversion failed: frame height does not match");
  } else if (source != src_format_) {
    return bad_frame("Format conversion failed: frame pixel format does not match");
  }
  std::uint8_t* src[4] = {};
  int src_linesize[4] = {};
  packed_planes(v->format, v->width, v->height, v->pixel_data.data(), src, src_linesize);
  types::Bytes pixels =
      scale_to_packed(sws_.get(), src, src_linesize, static_cast<int>(v->height), target_, w_, h_);
  return frame_like(*v, std::move(pixels), w_, h_, target_);
}

}  // namespace larkspindle::nodes::video
