#pragma once

// The FFmpeg objects behind the video nodes: decoder, encoder, scaler and pixel-format
// converter. Each is plain synchronous state; its node runs it on the blocking-task pool with
// the node's lock held for one frame at a time.
//
// Thread safety: none; callers serialise every call (the nodes' locks do).

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "larkspindle/nodes/video/ffmpeg_support.h"
#include "larkspindle/nodes/video/video_config.h"
#include "larkspindle/types/error.h"

namespace larkspindle::nodes::video {

using types::PixelFormat;
using types::RuntimeData;
using types::VideoCodec;

// The FFmpeg decoders tried for a codec, in order. AV1 starts with libdav1d: FFmpeg's own "av1"
// decoder decodes only through hardware acceleration, which these machines do not have.
std::vector<const char*> decoder_candidates(VideoCodec codec);

class FfmpegDecoder {
 public:
  FfmpegDecoder(std::optional<VideoCodec> expected_codec, PixelFormat output_format);

  // Decodes one compressed frame; returns at most `max_frames` decoded frames (oldest first;
  // more may wait for later calls). Every frame is converted to the output format and packed;
  // YUV comes out in limited range (kRawYuvRange), a stream tagged full range converted to it.
  // - The decoder is opened on the first frame and reopened when a frame of another codec
  //   arrives; the old decoder's remaining frames are drained and returned first.
  // - An empty payload sends nothing (an empty packet would end the stream for FFmpeg).
  // - After any decoding error the decoder drops its references, so it resumes cleanly at the
  //   next key frame instead of showing damaged pictures.
  // Each frame carries the frame number and timestamp of the input it was decoded from.
  CodecResult<std::vector<RuntimeData::Video>> decode(const RuntimeData& input,
                                                      std::size_t max_frames);

  // End of stream: tells the open decoder that no more packets follow and returns every frame
  // still inside it, together with the frames decode() held back beyond its `max_frames`,
  // oldest first (none when no decoder is open). The decoder stays open and takes the next
  // stream from its first key frame on. An error leaves the frames decoded before it for the
  // next call.
  CodecResult<std::vector<RuntimeData::Video>> drain();

  // The expected codec, Vp8 when none is configured.
  VideoCodec codec() const { return expected_.value_or(VideoCodec::kVp8); }
  PixelFormat output_format() const { return output_format_; }
  // The codec of the open decoder, if any.
  std::optional<VideoCodec> open_codec() const { return open_codec_; }
  // FFmpeg's name of the open decoder ("vp8", "h264", "libdav1d"), empty when none is open.
  std::string decoder_name() const;

 private:
  CodecResult<void> open(VideoCodec codec);
  // Receives every frame FFmpeg has ready into pending_.
  CodecResult<void> receive_all();
  void reset_after_error();
  CodecResult<RuntimeData::Video> to_video(const AVFrame& frame);

  std::optional<VideoCodec> expected_;
  PixelFormat output_format_;
  CodecContextPtr ctx_;
  std::optional<VideoCodec> open_codec_;
  PacketPtr packet_;
  FramePtr frame_;
  // For pictures not already in the output format and range; rebuilt when their shape changes.
  struct ScalerShape {
    int width = 0, height = 0;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    bool full_range = false;
    bool operator==(const ScalerShape&) const = default;
  };
  SwsContextPtr sws_;
  ScalerShape sws_shape_;
  // Packets in flight: FFmpeg carries our sequence number as the packet's pts to the frame, which
  // finds the input's frame number and timestamp here (decoders may hold or reorder frames).
  std::int64_t next_seq_ = 0;
  std::deque<std::pair<std::int64_t, std::pair<std::uint64_t, std::uint64_t>>> in_flight_;
  std::deque<RuntimeData::Video> pending_;
};

// The FFmpeg encoders tried for a configuration, in order.
std::vector<const char*> encoder_candidates(VideoCodec codec, bool hardware_accel);

class FfmpegEncoder {
 public:
  explicit FfmpegEncoder(VideoEncoderConfig config);

  // Encodes one raw frame (Yuv420p/I420 used as it is, taken as limited range; Rgb24/Rgba32
  // converted to limited-range YUV first; the stream is tagged limited range, BT.601) into one
  // output value holding every packet the encoder had ready (possibly none yet). The encoder is
  // opened on the first frame with its size; a frame of another size is refused. The output
  // carries the frame number and timestamp of the frame its packet codes (the input's own when
  // the encoder answers at once or has nothing yet).
  CodecResult<RuntimeData::Video> encode(RuntimeData input);

  // End of stream: tells the open encoder that no more frames follow and returns every packet
  // still inside it (look-ahead encoders hold several), one value per packet in coding order,
  // each carrying the frame number and timestamp of the frame it codes. None when no encoder is
  // open. The encoder is closed afterwards (FFmpeg encoders cannot restart after their end of
  // stream); the next frame opens a new one, at that frame's size.
  CodecResult<std::vector<RuntimeData::Video>> drain();

  VideoCodec codec() const { return config_.codec; }
  // Replaces the stored settings; an open encoder stays open.
  void update_config(VideoEncoderConfig config) { config_ = std::move(config); }
  // FFmpeg's name of the open encoder, empty when none is open.
  std::string encoder_name() const;
  std::uint64_t frame_counter() const { return frame_counter_; }

 private:
  CodecResult<void> open(int width, int height);
  // The encoded value around the packet in packet_, stamped with its frame's number and time.
  RuntimeData::Video packet_value();
  // Finds the stamps of the frame whose pts is `pts`, forgetting older frames.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> take_stamps(std::int64_t pts);

  VideoEncoderConfig config_;
  CodecContextPtr ctx_;
  PacketPtr packet_;
  std::uint64_t frame_counter_ = 0;
  // Frames in the encoder: pts (the frame counter) -> the input's frame number and timestamp.
  std::deque<std::pair<std::int64_t, std::pair<std::uint64_t, std::uint64_t>>> in_flight_;
};

// The output size for a source of w×h (rounded, then made even).
std::pair<std::uint32_t, std::uint32_t> scaler_target_size(const VideoScalerConfig& config,
                                                           std::uint32_t w, std::uint32_t h);

class FfmpegScaler {
 public:
  explicit FfmpegScaler(const VideoScalerConfig& config) : config_(config) {}

  // Scales one Yuv420p/I420 frame to the target size (bicubic). A frame already of that size
  // passes through with its buffer. The context is built for the first source size; frames of
  // another size are refused. A frame it cannot take is InvalidData, a scaler it cannot build
  // Execution; the node wraps the text.
  types::Result<RuntimeData::Video> scale(RuntimeData input);

  bool has_context() const { return static_cast<bool>(sws_); }

 private:
  VideoScalerConfig config_;
  SwsContextPtr sws_;
  std::uint32_t src_w_ = 0, src_h_ = 0, dst_w_ = 0, dst_h_ = 0;
};

class FfmpegFormatConverter {
 public:
  explicit FfmpegFormatConverter(PixelFormat target) : target_(target) {}

  // Converts one raw frame (Yuv420p, I420, NV12, Rgb24, Rgba32) to the target format, keeping
  // its size. A frame already in the target layout passes through with its buffer. The context
  // is built for the first source that needs converting; another source size or format is
  // refused. A frame it cannot take is InvalidData, a target it cannot make ConfigError, a
  // converter it cannot build Execution; the node wraps the text.
  types::Result<RuntimeData::Video> convert(RuntimeData input);

  bool has_context() const { return static_cast<bool>(sws_); }

 private:
  PixelFormat target_;
  SwsContextPtr sws_;
  AVPixelFormat src_format_ = AV_PIX_FMT_NONE;
  std::uint32_t w_ = 0, h_ = 0;
};

}  // namespace larkspindle::nodes::video
