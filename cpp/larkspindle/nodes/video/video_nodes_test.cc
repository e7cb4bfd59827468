/*
 * Checks the four FFmpeg nodes with real codecs on generated moving-gradient pictures. Round trips
 * encode and decode frames and compare each picture with its source by frame number and PSNR,
 * while other tests pin exact error texts, output sizes, buffer reuse and the reading of config
 * spellings. Most calls go through small helpers that block until the coroutine is done, so each
 * test reads as plain sequential code. The decoder's streaming path may hand out an empty frame of
 * width 0, and the tests that collect pictures drop it. Captured logs prove the cases where a
 * failure becomes a warning.
 */
#include "larkspindle/nodes/video/video_nodes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/node/shared_node_adapter.h"
#include "larkspindle/nodes/video/test_video_frames.h"
#include "larkspindle/types/colour.h"

namespace larkspindle::nodes::video {
namespace {

using ::testing::HasSubstr;
using types::RuntimeData;

// Dereferences the parse result without a check, so the text must be valid JSON; a test of
// unreadable params uses valid JSON with wrong members.
nlohmann::json params(const char* text) { return *base::parse_json(text); }

// Takes the common base class, so one helper serves all four node types. The input is by value: a
// caller that passes an lvalue keeps its own frame for later comparison.
types::Result<RuntimeData> run(const node::AsyncStreamingNode& node, RuntimeData input) {
  return base::block_on(node.process(std::move(input)));
}

// Every output of the decoder's streaming path for one input.
std::vector<RuntimeData::Video> decode_all(const VideoDecoderNode& node, RuntimeData input) {
  // The result can include the empty placeholder frame, so callers that count pictures must filter
  // on width themselves.
  std::vector<RuntimeData::Video> out;
  auto got = base::block_on(node.process_streaming(std::move(input), std::nullopt,
                                                   [&](RuntimeData v) -> types::Result<void> {
                                                     out.push_back(*v.get_if<RuntimeData::Video>());
                                                     // An empty result means success; an error here would
                                                     // make the node stop handing out frames.
                                                     return {};
                                                   }));
  // EXPECT and not ASSERT, because gtest's fatal assertions return from the function without a
  // value and so do not compile in a function that returns one.
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
  return out;
}

// Gives a readable text on success as well, so a substring check against a call that wrongly
// succeeded shows "(no error)" instead of reading an error that is not there.
std::string error_text(const types::Result<RuntimeData>& r) {
  return r ? std::string("(no error)") : r.error().message();
}

// Builds a compressed frame by hand from any bytes, valid for the codec or not. Width and height
// stay at their defaults, as the caller gives none.
RuntimeData::Video encoded(types::VideoCodec codec, types::Bytes bytes) {
  RuntimeData::Video v;
  v.pixel_data = std::move(bytes);
  v.format = types::PixelFormat::kEncoded;
  v.codec = codec;
  return v;
}

// Encodes `count` moving-gradient frames and decodes every packet again; each decoded picture
// must match its source frame (by frame number) at more than 30 dB.
struct RoundTripCase {
  types::VideoCodec codec;
  std::uint32_t w, h;
  int frames;
  // Chooses the source picture, and with it the way the reference is made: RGB input has to be
  // converted before it can be compared with the decoder's YUV output.
  bool rgb_input;
};

TEST(VideoRoundTrip, EncodeThenDecodeKeepsThePicture) {
  const std::vector<RoundTripCase> cases = {
      {types::VideoCodec::kVp8, 160, 120, 12, false},
      {types::VideoCodec::kH264, 160, 120, 12, false},
      {types::VideoCodec::kH264, 64, 48, 6, true},
      {types::VideoCodec::kAv1, 64, 48, 12, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(types::name(c.codec)) + (c.rgb_input ? " rgb" : " yuv"));
    VideoEncoderConfig ec;
    ec.codec = c.codec;
    // Keeps the run on software encoders, so the result does not depend on the graphics hardware
    // of the machine.
    ec.hardware_accel = false;
    ec.quality_preset = "ultrafast";
    VideoEncoderNode encoder(ec);
    VideoDecoderConfig dc;
    // In strict mode a codec error fails the call and so the test; lenient mode would only log it
    // and return an empty frame.
    dc.error_resilience = "strict";
    VideoDecoderNode decoder(dc);
    // Keyed by frame number because a codec may hand out a picture several calls after its source
    // went in, so the loop index cannot be used to pair them.
    std::map<std::uint64_t, types::Bytes> sources;
    std::vector<RuntimeData::Video> decoded;
    for (int i = 0; i < c.frames; ++i) {
      RuntimeData::Video raw =
          c.rgb_input ? moving_gradient_rgb24(c.w, c.h, i) : moving_gradient_i420(c.w, c.h, i);
      // The reference picture for an RGB source is its I420 conversion, in the limited range
      // the encoder feeds its codec.
      sources[raw.frame_number] = c.rgb_input ? *types::rgb24_to_yuv420p(raw.pixel_data, c.w, c.h,
                                                                         types::YuvRange::kLimited)
                                              : raw.pixel_data;
      auto packet = run(encoder, raw);
      ASSERT_TRUE(packet.has_value()) << error_text(packet);
      const auto& p = *packet->get_if<RuntimeData::Video>();
      EXPECT_EQ(p.codec, c.codec);
      EXPECT_EQ(p.format, types::PixelFormat::kEncoded);
      // Look-ahead encoders answer later; a packet keeps the number of the frame it codes.
      EXPECT_LE(p.frame_number, static_cast<std::uint64_t>(i));
      // Every answer of the encoder goes to the decoder here, with no filter on empty pixel_data
      // as in the drain test. When no picture is ready the decoder gives its empty frame, which
      // the width check drops.
      for (auto& f : decode_all(decoder, *packet))
        if (f.width != 0) decoded.push_back(std::move(f));
    }
    // Without this the loop below could pass by checking nothing. The codecs are not drained in
    // this test, so the number of pictures is left open.
    ASSERT_FALSE(decoded.empty());
    for (const auto& f : decoded) {
      EXPECT_EQ(f.width, c.w);
      EXPECT_EQ(f.height, c.h);
      EXPECT_EQ(f.format, types::PixelFormat::kYuv420p);
      // Must come before the lookup below, since operator[] on a map would insert an empty picture
      // for an unknown number instead of failing.
      ASSERT_TRUE(sources.contains(f.frame_number));
      EXPECT_GT(psnr(f.pixel_data, sources[f.frame_number]), 30.0) << "frame " << f.frame_number;
    }
  }
}

// Whatever the codec holds at the end of a stream comes out of the drains: every frame
// encoded gives one packet, every packet one picture, in order, with its own frame number.
TEST(VideoCodecDrain, EveryFrameInGivesAFrameOut) {
  // Holds one stream: the codec, the picture size and the number of frames to send through it.
  struct Case {
    types::VideoCodec codec;
    std::uint32_t w, h;
    int frames;
  };
  // The frame counts are well above one, so a codec that looks ahead has frames to hold back and
  // the drain has something to do.
  const std::vector<Case> cases = {
      {types::VideoCodec::kAv1, 320, 240, 60},
      {types::VideoCodec::kVp8, 160, 120, 30},
      {types::VideoCodec::kH264, 160, 120, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(types::name(c.codec));
    VideoEncoderConfig ec;
    ec.codec = c.codec;
    ec.hardware_accel = false;
    VideoEncoderNode encoder(ec);
    std::vector<RuntimeData> packets;
    for (int i = 0; i < c.frames; ++i) {
      auto packet = run(encoder, moving_gradient_i420(c.w, c.h, i));
      ASSERT_TRUE(packet.has_value()) << error_text(packet);
      // An answer with no bytes means the encoder has kept the frame for now. Counting it as a
      // packet would break the one-packet-per-frame check below.
      if (!packet->get_if<RuntimeData::Video>()->pixel_data.empty())
        packets.push_back(std::move(*packet));
    }
    auto rest = base::block_on(encoder.drain());
    ASSERT_TRUE(rest.has_value()) << rest.error().message();
    // Appended after the direct answers, because drained packets are the newest. This order is
    // what lets the loop below expect packet i to carry frame number i.
    packets.insert(packets.end(), rest->begin(), rest->end());
    // Direct and drained packets together must equal the frames sent, 60 for the AV1 case. A lost
    // packet or a doubled one both show up here.
    ASSERT_EQ(packets.size(), static_cast<std::size_t>(c.frames));
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const auto& p = *packets[i].get_if<RuntimeData::Video>();
      EXPECT_EQ(p.frame_number, i);
      EXPECT_EQ(p.codec, c.codec);
      EXPECT_EQ(p.format, types::PixelFormat::kEncoded);
    }

    VideoDecoderConfig dc;
    dc.error_resilience = "strict";
    VideoDecoderNode decoder(dc);
    std::vector<RuntimeData::Video> pictures;
    // Each packet is copied into the call, so the list stays whole.
    for (const auto& p : packets) {
      for (auto& f : decode_all(decoder, p))
        if (f.width != 0) pictures.push_back(std::move(f));
    }
    auto tail = base::block_on(decoder.drain());
    ASSERT_TRUE(tail.has_value()) << tail.error().message();
    // The drain adds no empty placeholder, so these frames are taken without the width filter used
    // above.
    for (auto& f : *tail) pictures.push_back(std::move(*f.get_if<RuntimeData::Video>()));
    ASSERT_EQ(pictures.size(), static_cast<std::size_t>(c.frames));
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      EXPECT_EQ(pictures[i].frame_number, i);
      // The source is generated again from its number instead of being stored: the generator gives
      // the same picture for the same size and index.
      EXPECT_GT(psnr(pictures[i].pixel_data, moving_gradient_i420(c.w, c.h, i).pixel_data), 30.0)
          << "frame " << i;
    }
  }
}

// Works on the codec objects directly, without nodes or locks, to check that encoder and decoder
// can both be used again after a drain.
TEST(VideoCodecDrain, DrainedCodecsTakeANewStream) {
  // The lambda is called on the spot, so the codec is already set in the config that the encoder's
  // constructor receives.
  FfmpegEncoder encoder([] {
    VideoEncoderConfig ec;
    ec.codec = types::VideoCodec::kVp8;
    return ec;
  }());
  FfmpegDecoder decoder(std::nullopt, types::PixelFormat::kYuv420p);
  // Nothing open yet: nothing to hand over, and no error.
  auto none = encoder.drain();
  auto nothing = decoder.drain();
  EXPECT_TRUE(none.has_value() && none->empty());
  EXPECT_TRUE(nothing.has_value() && nothing->empty());
  // The encoder closes at its end of stream, so the next stream may have another size; the
  // decoder follows it from that stream's key frame.
  for (auto [w, h] : {std::pair{64u, 48u}, std::pair{96u, 64u}}) {
    // Counts afresh for each size, so pictures left over from the first stream would show up as
    // extras in the second.
    std::size_t pictures = 0;
    // The fatal assertion inside leaves only this lambda, not the test; the final count still
    // catches the missing pictures.
    auto take = [&](RuntimeData::Video packet) {
      if (packet.pixel_data.empty()) return;
      // A limit of 8 is more than the 3 frames of a stream, so no picture is held back by the
      // limit itself.
      auto got = decoder.decode(RuntimeData(std::move(packet)), 8);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      for (const auto& f : *got) {
        // A picture in the old size here would mean that the decoder had not followed the change
        // of stream.
        EXPECT_EQ(std::pair(f.width, f.height), std::pair(w, h));
        ++pictures;
      }
    };
    for (int i = 0; i < 3; ++i) {
      auto packet = encoder.encode(RuntimeData(moving_gradient_i420(w, h, i)));
      ASSERT_TRUE(packet.has_value()) << packet.error().to_string();
      take(std::move(*packet));
    }
    auto rest = encoder.drain();
    ASSERT_TRUE(rest.has_value()) << rest.error().to_string();
    // The drained packets must reach the decoder before the decoder is drained in turn, or their
    // pictures would be missing from the count.
    for (auto& packet : *rest) take(std::move(packet));
    EXPECT_EQ(encoder.encoder_name(), "");
    auto tail = decoder.drain();
    ASSERT_TRUE(tail.has_value()) << tail.error().to_string();
    pictures += tail->size();
    // Three frames went in, so three pictures must come out, whether from the decode calls or from
    // the drain.
    EXPECT_EQ(pictures, 3u) << w << "x" << h;
  }
}

TEST(VideoEncoder, DocumentedPresetsAndThreadCountsOpen) {
  // AV1's documented presets run to "10"; this libaom may stop earlier and is capped at its top.
  struct Case {
    types::VideoCodec codec;
    const char* preset;
    std::uint32_t threads;
  };
  // Covers numeric and named presets with thread counts of 0, 1 and 2 over the three codecs.
  const std::vector<Case> cases = {{types::VideoCodec::kAv1, "10", 0},
                                   {types::VideoCodec::kAv1, "7", 2},
                                   {types::VideoCodec::kAv1, "medium", 1},
                                   {types::VideoCodec::kH264, "ultrafast", 1},
                                   {types::VideoCodec::kVp8, "realtime", 2}};
  for (const auto& c : cases) {
    VideoEncoderConfig ec;
    ec.codec = c.codec;
    ec.hardware_accel = false;
    ec.quality_preset = c.preset;
    ec.threads = c.threads;
    VideoEncoderNode encoder(ec);
    // A fresh encoder gets one frame and no drain, so the bytes checked below must come from the
    // very first call.
    auto packet = run(encoder, moving_gradient_i420(64, 48, 0));
    EXPECT_TRUE(packet.has_value() && !packet->get_if<RuntimeData::Video>()->pixel_data.empty())
        << types::name(c.codec) << " " << c.preset << ": " << error_text(packet);
  }
}

TEST(VideoDecoder, ConvertsToTheConfiguredOutputFormat) {
  VideoEncoderConfig ec;
  ec.codec = types::VideoCodec::kH264;
  ec.hardware_accel = false;
  VideoEncoderNode encoder(ec);
  auto packet = run(encoder, moving_gradient_i420(64, 48, 0));
  ASSERT_TRUE(packet.has_value()) << error_text(packet);
  // The sizes follow from 64 x 48 = 3072 pixels: RGB24 takes 3 bytes each, 9216 in all, RGBA32
  // takes 4, 12288, and the two 4:2:0 layouts take one and a half, 4608.
  for (auto [format, bytes] : {std::pair{types::PixelFormat::kRgb24, 64 * 48 * 3},
                               std::pair{types::PixelFormat::kRgba32, 64 * 48 * 4},
                               std::pair{types::PixelFormat::kNV12, 64 * 48 * 3 / 2},
                               std::pair{types::PixelFormat::kI420, 64 * 48 * 3 / 2}}) {
    VideoDecoderConfig dc;
    dc.output_format = format;
    VideoDecoderNode decoder(dc);
    auto frames = decode_all(decoder, *packet);
    // A placeholder frame would also give one entry, so this check alone proves no picture; the
    // byte count below does.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].format, format);
    EXPECT_EQ(frames[0].pixel_data.size(), static_cast<std::size_t>(bytes)) << types::name(format);
  }
}

TEST(VideoDecoder, ErrorTextsInStrictAndLenientMode) {
  RuntimeData::Video raw = moving_gradient_i420(16, 16, 0);
  // One params text and one input, run first in strict and then in lenient mode.
  struct Case {
    const char* params;
    RuntimeData input;
    const char* error;  // strict error text, nullptr when the strict call succeeds
  };
  // The first two cases fail the node's own input checks. The other three get as far as the
  // decoder object: a codec other than the expected one, an output format it cannot produce, and
  // bytes that FFmpeg refuses.
  const std::vector<Case> cases = {
      {"{}", RuntimeData::text("x"), "Execution error: Expected encoded video frame for decoding"},
      {"{}", raw,
       "Execution error: Expected encoded video frame for decoding (codec must be specified)"},
      {R"({"expected_codec":"Vp8"})", encoded(types::VideoCodec::kH264, {0, 0, 0, 1}),
       "Execution error: Decoding failed: Invalid input: Codec mismatch: expected Vp8, got H264"},
      {R"({"output_format":"Encoded"})", encoded(types::VideoCodec::kVp8, {1, 2, 3}),
       "Execution error: Decoding failed: Invalid input: Unsupported output pixel format: "
       "Encoded (use Yuv420p, I420, NV12, Rgb24 or Rgba32)"},
      {"{}", encoded(types::VideoCodec::kVp8, {0x10, 0x02, 0x00, 0x9d, 0x01, 0x2a}),
       "Execution error: Decoding failed: Decoding failed: Failed to push packet to decoder: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    nlohmann::json strict = params(c.params);
    // Added on top of the case's own params, so both runs differ in this one member.
    strict["error_resilience"] = "strict";
    auto strict_node = create_video_decoder("d", strict, std::nullopt);
    // Runs through the factory and the adapter it returns, so the reading of the params is tested
    // along with the decoder.
    auto got = base::block_on((*strict_node)->process(c.input));
    ASSERT_FALSE(got.has_value());
    // A substring match, because the last case ends where the text from FFmpeg begins, and that
    // part is not pinned.
    EXPECT_THAT(got.error().message(), HasSubstr(c.error));
    // Lenient: the two input checks still fail, codec errors become a warning and the empty
    // frame.
    auto lenient_node = create_video_decoder("d", params(c.params), std::nullopt);
    // Starts after the strict call and after the node is made, so the count below covers the
    // lenient call alone.
    base::LogCapture logs;
    auto lenient = base::block_on((*lenient_node)->process(c.input));
    // Sorts the cases by their text: an error without "Decoding failed" comes from an input check
    // and must fail in lenient mode too. That holds for the first two cases, and the other three
    // take the branch below.
    if (std::string(c.error).find("Decoding failed") == std::string::npos) {
      EXPECT_FALSE(lenient.has_value());
    } else {
      ASSERT_TRUE(lenient.has_value());
      EXPECT_EQ(*lenient, RuntimeData(RuntimeData::Video{}));
      // Exactly one warning: the error must be neither swallowed silently nor logged twice.
      EXPECT_EQ(logs.count(base::LogLevel::kWarn, "Dropped corrupted frame: "), 1u);
    }
  }
}

TEST(VideoDecoder, RecoversAtTheNextKeyFrameAfterACorruptPacket) {
  VideoEncoderConfig ec;
  ec.codec = types::VideoCodec::kVp8;
  // With 20 frames and a key frame interval of 8, a later key frame falls inside the stream, which
  // gives the decoder a place to recover.
  ec.keyframe_interval = 8;
  VideoEncoderNode encoder(ec);
  std::vector<RuntimeData::Video> packets;
  for (int i = 0; i < 20; ++i) {
    auto p = run(encoder, moving_gradient_i420(96, 64, i));
    ASSERT_TRUE(p.has_value()) << error_text(p);
    packets.push_back(*p->get_if<RuntimeData::Video>());
  }
  // Truncate an inter frame.
  ASSERT_FALSE(packets[3].is_keyframe);
  // Cuts the packet to 5 bytes, so frame 3 is damaged and the inter frames after it lose a picture
  // they may depend on.
  packets[3].pixel_data.resize(5);
  // The default config is lenient, so the damaged packet is logged and the loop can go on feeding
  // the decoder.
  VideoDecoderNode decoder(VideoDecoderConfig{});
  base::LogCapture logs;
  // Holds the PSNR of each picture that came out. A dropped frame has no entry, which is different
  // from an entry with a poor value.
  std::map<std::uint64_t, double> quality;
  for (const auto& p : packets) {
    for (const auto& f : decode_all(decoder, p)) {
      if (f.width == 0) continue;
      quality[f.frame_number] =
          psnr(f.pixel_data, moving_gradient_i420(96, 64, f.frame_number).pixel_data);
    }
  }
  // Everything from the next key frame on is decoded cleanly again.
  std::uint64_t next_key = 0;
  // The search starts at 4, just behind the damaged packet. If it finds nothing, next_key stays 0
  // and the assertion below fails instead of checking frames from before the damage.
  for (std::size_t i = 4; i < packets.size(); ++i)
    if (packets[i].is_keyframe) {
      next_key = i;
      break;
    }
  ASSERT_GT(next_key, 3u);
  // Frames between the damage and the key frame are not checked: they may be missing or spoiled,
  // and either is accepted.
  for (std::uint64_t i = next_key; i < packets.size(); ++i) {
    ASSERT_TRUE(quality.contains(i)) << i;
    EXPECT_GT(quality[i], 30.0) << i;
  }
  // At least one, because the inter frames that follow the damaged packet may be refused as well.
  EXPECT_GE(logs.count(base::LogLevel::kWarn, "Dropped corrupted frame"), 1u);
}

TEST(VideoDecoder, ReopensOnACodecChange) {
  VideoEncoderConfig vp8;
  vp8.codec = types::VideoCodec::kVp8;
  VideoEncoderConfig h264;
  h264.codec = types::VideoCodec::kH264;
  h264.hardware_accel = false;
  VideoEncoderNode a(vp8), b(h264);
  // The default config names no expected codec, so the decoder may follow the packets from one
  // codec to another; with one set, the second packet would be refused as a mismatch.
  VideoDecoderNode decoder(VideoDecoderConfig{});
  // One decoder takes the first packet of two encoders in turn. Each first packet can be decoded
  // alone, so a single picture is expected every time.
  for (auto* enc : {&a, &b}) {
    auto p = run(*enc, moving_gradient_i420(64, 48, 5));
    ASSERT_TRUE(p.has_value()) << error_text(p);
    auto frames = decode_all(decoder, *p);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_GT(psnr(frames[0].pixel_data, moving_gradient_i420(64, 48, 5).pixel_data), 30.0);
  }
}

TEST(VideoDecoder, Av1DecodesInSoftware) {
  // Evidence for the README: FFmpeg's software AV1 decoder (libdav1d) is usable here.
  FfmpegDecoder d(types::VideoCodec::kAv1, types::PixelFormat::kYuv420p);
  (void)d.decode(RuntimeData(encoded(types::VideoCodec::kAv1, {0x12, 0x00})), 1);
  EXPECT_EQ(d.decoder_name(), "libdav1d");
}

TEST(VideoEncoder, RefusesBadFramesWithExactTexts) {
  // The byte count is given apart from the size, so a case can pair a size with a buffer that does
  // not fit it.
  auto frame = [](std::uint32_t w, std::uint32_t h, types::PixelFormat f, std::size_t bytes) {
    RuntimeData::Video v;
    v.width = w;
    v.height = h;
    v.format = f;
    v.pixel_data.resize(bytes);
    return v;
  };
  using enum types::PixelFormat;
  // The buffer is right for its size, 4 x 4 x 3 / 2 = 24 bytes, so the codec set on the next line
  // is the one reason to refuse the frame.
  RuntimeData::Video already = frame(4, 4, kYuv420p, 24);
  already.codec = types::VideoCodec::kVp8;
  // The mismatched buffers fall just short: 640 x 480 x 3 / 2 is 460800 and the case has one byte
  // less, and 4 x 2 needs 24 bytes as RGB24 and 32 as RGBA32. In the largest RGBA32 case the count
  // is 2^31 x 2^31 x 4 = 2^64, which wraps to 0 in 64 bits and would then match its empty buffer,
  // so the size must be checked before the product is trusted.
  const std::vector<std::pair<RuntimeData, std::string>> cases = {
      {RuntimeData::text("x"), "Execution error: Expected RuntimeData::Video for encoding"},
      {already,
       "Execution error: Expected raw video frame for encoding, but received already-encoded "
       "frame"},
      {frame(4, 4, kEncoded, 24),
       "Encoding failed: Invalid input: Cannot encode already-encoded frame"},
      {frame(641, 480, kYuv420p, 0),
       "Encoding failed: Invalid input: VideoEncoder requires even dimensions for YUV 4:2:0; got "
       "641x480"},
      {frame(640, 480, kYuv420p, 460799),
       "Invalid input: YUV420p frame buffer size mismatch: got 460799 bytes, expected 460800 for "
       "640x480"},
      {frame(4, 2, kRgb24, 20),
       "Invalid input: RGB24 frame buffer size mismatch: got 20 bytes, expected 24 for 4x2"},
      {frame(4, 2, kRgba32, 24),
       "Invalid input: RGBA32 frame buffer size mismatch: got 24 bytes, expected 32 for 4x2"},
      {frame(4, 2, kNV12, 12),
       "Invalid input: NV12 input not yet supported by VideoEncoder; convert to Yuv420p upstream"},
      {frame(4, 2, kUnspecified, 12),
       "Invalid input: Unsupported pixel format for encoding: Unspecified"},
      {frame(0, 0, kYuv420p, 0), "Invalid input: Cannot encode a zero-sized frame (0x0)"},
      // Sizes whose byte count FFmpeg cannot address, or that wrap around 64 bits, are refused
      // before anything is allocated.
      {frame(65536, 65536, kYuv420p, 0),
       "Invalid input: Frame of 65536x65536 Yuv420p is too large to encode"},
      {frame(2147483648u, 2147483648u, kRgba32, 0),
       "Invalid input: Frame of 2147483648x2147483648 Rgba32 is too large to encode"},
      {frame(4294967294u, 2, kRgb24, 0),
       "Invalid input: Frame of 4294967294x2 Rgb24 is too large to encode"},
  };
  // One encoder takes all the cases in turn, so a refusal that left something open would disturb
  // the later ones.
  VideoEncoderNode encoder(VideoEncoderConfig{});
  for (const auto& [input, text] : cases)
    EXPECT_THAT(error_text(run(encoder, input)), HasSubstr(text));
  // None of the refusals opened anything; a good frame still encodes.
  EXPECT_TRUE(run(encoder, moving_gradient_i420(32, 32, 0)).has_value());
  // Another size after opening is refused rather than read out of bounds.
  EXPECT_THAT(error_text(run(encoder, moving_gradient_i420(64, 32, 1))),
              HasSubstr("Failed to push frame to encoder: frame size 64x32 differs from the "
                        "encoder's 32x32"));
}

TEST(VideoEncoder, HardwareCandidateFallsBackToSoftwareWithAWarning) {
  base::LogCapture logs;
  // Names only the codec, so hardware use, frame rate and bitrate all come from the defaults.
  auto node = create_video_encoder("e", params(R"({"codec":"H264"})"), std::nullopt);
  auto got = base::block_on((*node)->process(RuntimeData(moving_gradient_i420(64, 48, 0))));
  ASSERT_TRUE(got.has_value()) << error_text(got);
  // The answer is marked H264 whichever encoder made it, so later nodes need not know about the
  // fallback.
  EXPECT_EQ(got->get_if<RuntimeData::Video>()->codec, types::VideoCodec::kH264);
  // FFmpeg finds an encoder by name only if it was built in. Without h264_nvenc in the build there
  // is no failed start, and so no warning to expect.
  if (avcodec_find_encoder_by_name("h264_nvenc") != nullptr) {
    EXPECT_TRUE(logs.contains(base::LogLevel::kWarn,
                              "VideoEncoder 'h264_nvenc' init failed (will try fallback): "));
  }
  // The frame rate and bitrate in this line are the config's defaults; the size is that of the
  // first frame.
  EXPECT_TRUE(logs.contains(base::LogLevel::kInfo,
                            "VideoEncoder using codec 'libx264' (64x48 @ 30fps, 1000000 bps)"));
}

TEST(VideoScaler, TargetSizes) {
  // The target width and height come first, then whether to keep the aspect, then the source size
  // and the size expected for it.
  struct Case {
    std::uint32_t tw, th;
    bool keep;
    std::uint32_t w, h, ew, eh;
  };
  // With the aspect kept, a height of 360 from 1280x720 gives 360 x 1280 / 720 = 640. Sizes come
  // out even: a width of 641 gives 642, and its height of about 360.6 gives 362. Without the
  // aspect, the side left at 0 keeps the source's 720. Two given sides are used as they are. In
  // the last case the exact width is about 1.5 million million, and it is held at 4294967040, the
  // largest float below 2^32.
  const std::vector<Case> cases = {
      {0, 360, true, 1280, 720, 640, 360},
      {641, 0, true, 1280, 720, 642, 362},
      {640, 0, false, 1280, 720, 640, 720},
      {320, 240, true, 1280, 720, 320, 240},
      {0, 99, true, 100, 100, 100, 100},
      // An absurd source aspect: the product is held inside 32 bits (the scaler then refuses
      // the width) instead of converting an out-of-range float.
      {0, 720, true, 4294967294u, 2, 4294967040u, 720},
  };
  for (const auto& c : cases) {
    // The config is filled by position, so reordering its members would change what these values
    // mean.
    VideoScalerConfig cfg{c.tw, c.th, "bilinear", c.keep};
    EXPECT_EQ(scaler_target_size(cfg, c.w, c.h), std::pair(c.ew, c.eh)) << c.tw << "x" << c.th;
  }
  // The refusal comes from the factory, before any frame is seen.
  auto failed =
      create_video_scaler("s", params(R"({"target_width":0,"target_height":0})"), std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "Execution error: Failed to create VideoScaler: At least one dimension (width or "
            "height) must be specified");
  // One unreadable member gives the whole default record (1280x720), which is valid.
  EXPECT_TRUE(create_video_scaler("s", params(R"({"target_width":"wide"})"), std::nullopt));
}

TEST(VideoScaler, ScalesPassesThroughAndRefusesWhatItCannotScale) {
  // Only the height is fixed, at 60, so a 160x120 source must come out as 80x60.
  auto node = VideoScalerNode::create(VideoScalerConfig{0, 60, "bilinear", true});
  ASSERT_TRUE(node.has_value());
  // Downscaling a gradient keeps it close to a gradient of the smaller size.
  auto out = run(**node, moving_gradient_i420(160, 120, 0));
  ASSERT_TRUE(out.has_value()) << error_text(out);
  const auto& v = *out->get_if<RuntimeData::Video>();
  EXPECT_EQ(std::pair(v.width, v.height), std::pair(80u, 60u));
  EXPECT_EQ(v.pixel_data.size(), 80u * 60 * 3 / 2);
  // A frame already of the target size keeps its very buffer.
  RuntimeData::Video same = moving_gradient_i420(80, 60, 1);
  // Set so that the check below can show that this field is cleared even when the picture itself
  // is passed through.
  same.stream_id = "cam";
  // Read before the frame is moved. Moving keeps the buffer's address, so an equal pointer
  // afterwards proves that the pixels were neither scaled nor copied.
  const std::uint8_t* before = same.pixel_data.data();
  auto passed = run(**node, std::move(same));
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(passed->get_if<RuntimeData::Video>()->pixel_data.data(), before);
  EXPECT_EQ(passed->get_if<RuntimeData::Video>()->stream_id, std::nullopt);

  // Claims 160x120, which needs 160 x 120 x 3 / 2 = 28800 bytes, but holds 100.
  RuntimeData::Video short_frame = moving_gradient_i420(160, 120, 2);
  short_frame.pixel_data.resize(100);
  RuntimeData::Video rgb = moving_gradient_rgb24(160, 120, 0);
  // These run on the node that has already scaled a 160x120 frame. That is why the last two cases,
  // with only the width or only the height changed, are refused as not matching.
  const std::vector<std::pair<RuntimeData, std::string>> cases = {
      {RuntimeData::text("x"), "Execution error: Video scaling failed: Expected video frame"},
      {encoded(types::VideoCodec::kVp8, {1}),
       "Video scaling failed: Cannot scale encoded frames - decode first"},
      {RuntimeData::Video{}, "Video scaling failed: Cannot scale a zero-sized frame (0x0)"},
      {rgb,
       "Video scaling failed: Unsupported pixel format Rgb24: VideoScaler scales "
       "Yuv420p/I420 frames (convert first)"},
      {short_frame,
       "Video scaling failed: frame buffer size mismatch: got 100 bytes, expected "
       "28800 for 160x120 Yuv420p"},
      {moving_gradient_i420(320, 120, 0),
       "Video scaling failed: Scaling failed: frame width does not match"},
      {moving_gradient_i420(160, 100, 0),
       "Video scaling failed: Scaling failed: frame height does not match"},
  };
  for (const auto& [input, text] : cases)
    EXPECT_THAT(error_text(run(**node, input)), HasSubstr(text));

  // A size whose byte count cannot be addressed is refused before a context is built for it
  // (which would then read far beyond the buffer).
  RuntimeData::Video huge;
  // The buffer stays empty; 65536 x 65536 is 2^32 pixels, which no longer fits in 32 bits.
  huge.width = huge.height = 65536;
  huge.format = types::PixelFormat::kYuv420p;
  // A new node has no earlier frame size to compare with, so the refusal must come from the check
  // on the size itself and not from a mismatch.
  auto fresh = VideoScalerNode::create(VideoScalerConfig{320, 240, "bilinear", false});
  EXPECT_THAT(error_text(run(**fresh, huge)),
              HasSubstr("Video scaling failed: Cannot scale a frame of 65536x65536 Yuv420p: too "
                        "large"));
}

TEST(VideoFormatConverter, ConvertsRoundTripsAndRefuses) {
  // The default target is Yuv420p, as the format check below confirms.
  VideoFormatConverterNode to_yuv(VideoFormatConverterConfig{});
  VideoFormatConverterConfig rgb_cfg;
  rgb_cfg.target_format = types::PixelFormat::kRgb24;
  VideoFormatConverterNode to_rgb(rgb_cfg);
  RuntimeData::Video source = moving_gradient_rgb24(64, 48, 3);
  auto yuv = run(to_yuv, source);
  ASSERT_TRUE(yuv.has_value()) << error_text(yuv);
  EXPECT_EQ(yuv->get_if<RuntimeData::Video>()->format, types::PixelFormat::kYuv420p);
  EXPECT_EQ(yuv->get_if<RuntimeData::Video>()->pixel_data.size(), 64u * 48 * 3 / 2);
  // Converts the result back with a second node, since each node has one fixed target.
  auto back = run(to_rgb, *yuv);
  ASSERT_TRUE(back.has_value()) << error_text(back);
  // The way back cannot be exact, because 4:2:0 stores colour at half the resolution in both
  // directions, so closeness is tested instead of equality.
  EXPECT_GT(psnr(back->get_if<RuntimeData::Video>()->pixel_data, source.pixel_data), 30.0);

  // Yuv420p and I420 are one layout: relabelled, same buffer.
  VideoFormatConverterConfig i420;
  i420.target_format = types::PixelFormat::kI420;
  RuntimeData::Video planar = moving_gradient_i420(16, 16, 0);
  const std::uint8_t* before = planar.pixel_data.data();
  // The temporary node lives until the end of this full expression, and run blocks until the
  // result is there, so the call never outlives its node.
  auto relabelled = run(VideoFormatConverterNode(i420), std::move(planar));
  ASSERT_TRUE(relabelled.has_value());
  EXPECT_EQ(relabelled->get_if<RuntimeData::Video>()->format, types::PixelFormat::kI420);
  EXPECT_EQ(relabelled->get_if<RuntimeData::Video>()->pixel_data.data(), before);

  // A 4x2 RGB24 picture needs 4 x 2 x 3 = 24 bytes; the next line leaves 20.
  RuntimeData::Video short_rgb = moving_gradient_rgb24(4, 2, 0);
  short_rgb.pixel_data.resize(20);
  RuntimeData::Video unspecified = moving_gradient_i420(4, 2, 0);
  unspecified.format = types::PixelFormat::kUnspecified;
  VideoFormatConverterConfig encoded_target;
  encoded_target.target_format = types::PixelFormat::kEncoded;
  // This node has already converted a 64x48 frame, yet the 4x2 frame is reported for its short
  // buffer and not for its size, so the buffer check has to come first.
  EXPECT_THAT(error_text(run(to_yuv, short_rgb)),
              HasSubstr("Format conversion failed: frame buffer size mismatch: got 20 bytes, "
                        "expected 24 for 4x2 Rgb24"));
  EXPECT_THAT(error_text(run(to_yuv, unspecified)),
              HasSubstr("Format conversion failed: Unsupported source pixel format Unspecified"));
  EXPECT_THAT(error_text(run(to_yuv, RuntimeData::Video{})),
              HasSubstr("Format conversion failed: Cannot convert a zero-sized frame (0x0)"));
  // Only the width differs from the earlier 64x48 frame. The prefix appears twice because the
  // converter's own text starts with the same words that the node puts in front.
  EXPECT_THAT(
      error_text(run(to_yuv, moving_gradient_rgb24(32, 48, 0))),
      HasSubstr("Format conversion failed: Format conversion failed: frame width does not match"));
  EXPECT_THAT(error_text(run(VideoFormatConverterNode(encoded_target), source)),
              HasSubstr("Format conversion failed: Unsupported target pixel format Encoded"));
  RuntimeData::Video huge;
  huge.width = huge.height = 65536;
  huge.format = types::PixelFormat::kRgb24;
  // A new node again, so that the size limit answers and not a mismatch with an earlier frame.
  EXPECT_THAT(error_text(run(VideoFormatConverterNode(VideoFormatConverterConfig{}), huge)),
              HasSubstr("Format conversion failed: Cannot convert a frame of 65536x65536 Rgb24: "
                        "too large"));
}

TEST(VideoConfigs, DocumentedSpellingsReadAndFallbacksNameTheMember) {
  // Builds a node through the factory and reads the codec back from its config. The cast to the
  // adapter throws if the factory returned something else. The codec is returned by value, as the
  // node is gone when the lambda ends.
  auto encoder_codec = [](const char* p) {
    auto node = create_video_encoder("e", params(p), std::nullopt);
    return dynamic_cast<node::SharedNodeAdapter<VideoEncoderNode>&>(**node).node().config().codec;
  };
  using enum types::VideoCodec;
  // The same setting can come as text in several spellings, as the first entry of an array read by
  // position, or as an object whose key is the name and whose value is null.
  const std::vector<std::pair<const char*, types::VideoCodec>> codecs = {
      {R"({"codec":"h264"})", kH264},      {R"({"codec":"H.264"})", kH264},
      {R"({"codec":"vp8"})", kVp8},        {R"({"codec":"AV1","bitrate":500000})", kAv1},
      {R"({"codec":"H264"})", kH264},      {R"(["av1", 2000000])", kAv1},
      {R"({"codec":{"Av1":null}})", kAv1},
  };
  for (const auto& [p, codec] : codecs) EXPECT_EQ(encoder_codec(p), codec) << p;

  // Uses the camelCase names of both members; the tests elsewhere use the snake_case ones.
  auto dec = create_video_decoder("d", params(R"({"expectedCodec":"h264","outputFormat":"rgb24"})"),
                                  std::nullopt);
  // A reference into the node that dec owns, so dec must stay alive while it is read.
  const auto& dconfig =
      dynamic_cast<node::SharedNodeAdapter<VideoDecoderNode>&>(**dec).node().config();
  EXPECT_EQ(dconfig.expected_codec, kH264);
  EXPECT_EQ(dconfig.output_format, types::PixelFormat::kRgb24);
  for (auto [p, format] : {std::pair{R"({"target_format":"nv12"})", types::PixelFormat::kNV12},
                           std::pair{R"({"targetFormat":"rgba32"})", types::PixelFormat::kRgba32},
                           std::pair{R"(["i420"])", types::PixelFormat::kI420}}) {
    auto conv = create_video_format_converter("c", params(p), std::nullopt);
    EXPECT_EQ(dynamic_cast<node::SharedNodeAdapter<VideoFormatConverterNode>&>(**conv)
                  .node()
                  .config()
                  .target_format,
              format)
        << p;
  }

  // What still cannot be read gives the whole default record, and the warning names the member.
  const std::vector<std::pair<const char*, const char*>> unreadable = {
      {R"({"codec":"h265"})", "`codec`"},
      {R"({"codec":"h264","bitrate":-1})", "`bitrate`"},
      {R"({"codec":"vp8","keyframeInterval":1,"keyframe_interval":2})", "`keyframe"},
  };
  for (const auto& [p, member] : unreadable) {
    // A new capture for each case, so a warning from an earlier case cannot satisfy this one.
    base::LogCapture logs;
    // In the second case the codec h264 is itself readable, but the bad bitrate discards the whole
    // record and the codec falls back to Vp8. In the third case Vp8 is also what was asked for, so
    // there only the warning shows the fallback.
    EXPECT_EQ(encoder_codec(p), kVp8) << p;
    auto warning = logs.find("every member takes its default");
    ASSERT_TRUE(warning.has_value()) << p;
    // The keyframe entry has no closing quote, so the test accepts either spelling of the doubled
    // member.
    EXPECT_THAT(warning->message,
                HasSubstr(std::string("VideoEncoder 'e': params member ") + member))
        << p;
  }
  // Both spellings of one member are given. Neither wins: the result is the default Yuv420p, not
  // Rgb24 or NV12.
  auto conv = create_video_format_converter(
      "c", params(R"({"target_format":"Rgb24","targetFormat":"NV12"})"), std::nullopt);
  EXPECT_EQ(dynamic_cast<node::SharedNodeAdapter<VideoFormatConverterNode>&>(**conv)
                .node()
                .config()
                .target_format,
            types::PixelFormat::kYuv420p);
}

TEST(VideoConfigs, SchemasReferToTheEnumSchemas) {
  // Reads the record directly, without a node, mixing camelCase names with an enum given as an
  // object.
  auto dec = registry::config_record<VideoDecoderConfig>().read(
      params(R"({"expectedCodec":{"Av1":null},"outputFormat":"NV12","errorResilience":"Strict"})"));
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(dec->expected_codec, types::VideoCodec::kAv1);
  EXPECT_EQ(dec->output_format, types::PixelFormat::kNV12);

  const nlohmann::json schema = registry::generate_config_schema<VideoEncoderConfig>();
  EXPECT_EQ(schema["definitions"]["VideoCodec"], types::video_codec_schema());
  // The reference sits inside allOf because older JSON Schema drafts ignore keywords placed beside
  // a $ref, and the default has to stand next to it.
  EXPECT_EQ(schema["properties"]["codec"]["allOf"][0]["$ref"], "#/definitions/VideoCodec");
  EXPECT_EQ(schema["properties"]["codec"]["default"], "Vp8");
  const nlohmann::json dschema = registry::generate_config_schema<VideoDecoderConfig>();
  EXPECT_EQ(dschema["definitions"]["PixelFormat"], types::pixel_format_schema());
  // Compares with JSON null: by default no codec is expected.
  EXPECT_EQ(dschema["properties"]["expected_codec"]["default"], nullptr);
}

}  // namespace
}  // namespace larkspindle::nodes::video

namespace larkspindle::nodes::video {
namespace {

TEST(VideoNegotiatedConverters, ParamsWrittenByNegotiationWork) {
  // Negotiation writes 0 for a dimension the target does not fix: the scaler keeps the aspect.
  auto scaler = create_video_scaler(
      "_auto_convert_1", params(R"({"target_width": 1280, "target_height": 0})"), std::nullopt);
  ASSERT_TRUE(scaler.has_value());
  auto scaled =
      base::block_on((*scaler)->process(RuntimeData(moving_gradient_i420(1920, 1080, 0))));
  ASSERT_TRUE(scaled.has_value()) << error_text(scaled);
  // The height follows from the source: 1280 x 1080 / 1920 = 720.
  EXPECT_EQ(std::pair(scaled->get_if<RuntimeData::Video>()->width,
                      scaled->get_if<RuntimeData::Video>()->height),
            std::pair(1280u, 720u));
  auto converter = create_video_format_converter(
      "_auto_convert_2", params(R"({"target_format": "Rgb24"})"), std::nullopt);
  // Feeds the scaler's output straight into the converter, as a chain of two negotiated nodes
  // would.
  auto rgb = base::block_on((*converter)->process(*scaled));
  ASSERT_TRUE(rgb.has_value()) << error_text(rgb);
  EXPECT_EQ(rgb->get_if<RuntimeData::Video>()->format, types::PixelFormat::kRgb24);
  // RGB24 takes 3 bytes a pixel, so 1280 x 720 gives 2764800 bytes.
  EXPECT_EQ(rgb->get_if<RuntimeData::Video>()->pixel_data.size(), 1280u * 720 * 3);
}

}  // namespace
}  // namespace larkspindle::nodes::video
