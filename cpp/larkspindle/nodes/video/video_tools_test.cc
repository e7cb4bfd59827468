// The video nodes against the ffmpeg/ffprobe command-line tools: streams the tools encode are
// decoded by the decoder node, and Y4M files the file sink writes from decoded frames are read
// back by the tools.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "larkspindle/base/process.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/nodes/video/ffmpeg_codecs.h"
#include "larkspindle/nodes/video/test_video_frames.h"
#include "larkspindle/nodes/video/video_file_writer.h"
#include "larkspindle/nodes/video/video_nodes.h"
#include "larkspindle/types/colour.h"

namespace larkspindle::nodes::video {
namespace {

using types::RuntimeData;

class VideoTools : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("lk_video_tools_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs a tool to its end; its standard output, or a test failure.
  std::string tool(std::vector<std::string> argv) {
    base::Command cmd(std::move(argv));
    auto out = base::block_on(base::run_process(std::move(cmd)));
    EXPECT_TRUE(out.has_value());
    if (!out) return {};
    EXPECT_EQ(out->status.code, 0) << out->stderr_text;
    return out->stdout_text;
  }

  std::filesystem::path dir_;
};

// The frames of an IVF file (32-byte file header, then a 12-byte header per frame).
std::vector<types::Bytes> ivf_frames(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<types::Bytes> frames;
  std::size_t at = 32;
  while (at + 12 <= all.size()) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(all.data() + at);
    const std::size_t size =
        p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::size_t>(p[3]) << 24);
    at += 12;
    if (at + size > all.size()) break;
    frames.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                        all.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  return frames;
}

TEST_F(VideoTools, DecodesStreamsTheCommandLineEncoded) {
  constexpr std::uint32_t kW = 96, kH = 64;
  constexpr int kFrames = 10;
  const auto raw = dir_ / "source.yuv";
  {
    std::ofstream out(raw, std::ios::binary);
    for (int i = 0; i < kFrames; ++i) {
      const auto f = moving_gradient_i420(kW, kH, i);
      out.write(reinterpret_cast<const char*>(f.pixel_data.data()),
                static_cast<std::streamsize>(f.pixel_data.size()));
    }
  }
  struct Case {
    types::VideoCodec codec;
    std::vector<std::string> encoder;
  };
  const std::vector<Case> cases = {
      {types::VideoCodec::kVp8, {"-c:v", "libvpx", "-b:v", "1M"}},
      {types::VideoCodec::kAv1, {"-c:v", "libaom-av1", "-cpu-used", "8", "-b:v", "1M"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(types::name(c.codec));
    const auto ivf = dir_ / "stream.ivf";
    std::vector<std::string> argv = {"ffmpeg",
                                     "-hide_banner",
                                     "-loglevel",
                                     "error",
                                     "-y",
                                     "-f",
                                     "rawvideo",
                                     "-pix_fmt",
                                     "yuv420p",
                                     "-s",
                                     fmt::format("{}x{}", kW, kH),
                                     "-r",
                                     "30",
                                     "-i",
                                     raw.string()};
    argv.insert(argv.end(), c.encoder.begin(), c.encoder.end());
    argv.insert(argv.end(), {"-threads", "1", "-f", "ivf", ivf.string()});
    tool(argv);
    const auto packets = ivf_frames(ivf);
    ASSERT_EQ(packets.size(), static_cast<std::size_t>(kFrames));
    VideoDecoderConfig config;
    config.expected_codec = c.codec;
    config.error_resilience = "strict";
    VideoDecoderNode decoder(config);
    std::vector<RuntimeData::Video> decoded;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      RuntimeData::Video v;
      v.pixel_data = packets[i];
      v.format = types::PixelFormat::kEncoded;
      v.codec = c.codec;
      v.frame_number = i;
      auto got = base::block_on(decoder.process(RuntimeData(std::move(v))));
      ASSERT_TRUE(got.has_value()) << got.error().message();
      const auto& f = *got->get_if<RuntimeData::Video>();
      if (f.width != 0) decoded.push_back(f);
    }
    ASSERT_FALSE(decoded.empty());
    for (const auto& f : decoded) {
      EXPECT_GT(psnr(f.pixel_data, moving_gradient_i420(kW, kH, f.frame_number).pixel_data), 30.0)
          << f.frame_number;
    }
  }
}

// The access units of an H.264 Annex B stream, split by FFmpeg's parser.
std::vector<types::Bytes> h264_access_units(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> all((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  std::vector<types::Bytes> units;
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  const std::uint8_t* at = all.data();
  int left = static_cast<int>(all.size());
  // Data first, then empty calls that flush the parser's last unit.
  for (;;) {
    std::uint8_t* unit = nullptr;
    int unit_size = 0;
    const int used = av_parser_parse2(parser, ctx, &unit, &unit_size, at, left, AV_NOPTS_VALUE,
                                      AV_NOPTS_VALUE, 0);
    at += used;
    left -= used;
    if (unit_size > 0) units.emplace_back(unit, unit + unit_size);
    if (left == 0 && unit_size == 0 && used == 0) break;
  }
  avcodec_free_context(&ctx);
  av_parser_close(parser);
  return units;
}

// A stream with B-frames: the decoder holds pictures back to reorder them, and only its drain
// at the end of the stream hands over the last ones.
TEST_F(VideoTools, DecoderDrainHandsOverReorderedPictures) {
  constexpr std::uint32_t kW = 96, kH = 64;
  constexpr int kFrames = 12;
  const auto raw = dir_ / "source.yuv";
  {
    std::ofstream out(raw, std::ios::binary);
    for (int i = 0; i < kFrames; ++i) {
      const auto f = moving_gradient_i420(kW, kH, i);
      out.write(reinterpret_cast<const char*>(f.pixel_data.data()),
                static_cast<std::streamsize>(f.pixel_data.size()));
    }
  }
  const auto stream = dir_ / "stream.h264";
  tool({"ffmpeg",
        "-hide_banner",
        "-loglevel",
        "error",
        "-y",
        "-f",
        "rawvideo",
        "-pix_fmt",
        "yuv420p",
        "-s",
        fmt::format("{}x{}", kW, kH),
        "-r",
        "30",
        "-i",
        raw.string(),
        "-c:v",
        "libx264",
        "-preset",
        "medium",
        "-bf",
        "3",
        "-threads",
        "1",
        "-f",
        "h264",
        stream.string()});
  const auto units = h264_access_units(stream);
  ASSERT_EQ(units.size(), static_cast<std::size_t>(kFrames));
  VideoDecoderConfig config;
  config.error_resilience = "strict";
  VideoDecoderNode decoder(config);
  std::vector<RuntimeData::Video> pictures;
  for (std::size_t i = 0; i < units.size(); ++i) {
    RuntimeData::Video v;
    v.pixel_data = units[i];
    v.format = types::PixelFormat::kEncoded;
    v.codec = types::VideoCodec::kH264;
    v.frame_number = i;
    auto got = base::block_on(decoder.process(RuntimeData(std::move(v))));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    if (got->get_if<RuntimeData::Video>()->width != 0)
      pictures.push_back(std::move(*got->get_if<RuntimeData::Video>()));
  }
  EXPECT_LT(pictures.size(), static_cast<std::size_t>(kFrames));  // some are still inside
  auto rest = base::block_on(decoder.drain());
  ASSERT_TRUE(rest.has_value()) << rest.error().message();
  for (auto& f : *rest) pictures.push_back(std::move(*f.get_if<RuntimeData::Video>()));
  ASSERT_EQ(pictures.size(), static_cast<std::size_t>(kFrames));
  // Pictures come out in display order, each with the number of the packet that carried it
  // (every packet's number exactly once, although packets arrive in coding order).
  std::set<std::uint64_t> numbers;
  for (std::size_t k = 0; k < pictures.size(); ++k) {
    EXPECT_GT(psnr(pictures[k].pixel_data, moving_gradient_i420(kW, kH, k).pixel_data), 30.0) << k;
    numbers.insert(pictures[k].frame_number);
  }
  EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kFrames));
  EXPECT_EQ(*numbers.rbegin(), static_cast<std::uint64_t>(kFrames - 1));
}

TEST_F(VideoTools, Y4mFromDecodedFramesReadsBackWithTheTools) {
  constexpr std::uint32_t kW = 64, kH = 48;
  constexpr int kFrames = 5;
  VideoEncoderConfig ec;
  ec.codec = types::VideoCodec::kVp8;
  VideoEncoderNode encoder(ec);
  VideoDecoderConfig dc;
  dc.output_format = types::PixelFormat::kRgb24;
  VideoDecoderNode decoder(dc);
  const auto y4m = dir_ / "out" / "clip.y4m";
  VideoFileWriterNode writer(y4m.string(), 25);
  std::vector<types::Bytes> expected;
  for (int i = 0; i < kFrames; ++i) {
    auto packet = base::block_on(encoder.process(RuntimeData(moving_gradient_i420(kW, kH, i))));
    ASSERT_TRUE(packet.has_value());
    auto rgb = base::block_on(decoder.process(*packet));
    ASSERT_TRUE(rgb.has_value());
    const auto& f = *rgb->get_if<RuntimeData::Video>();
    ASSERT_EQ(f.format, types::PixelFormat::kRgb24);
    ASSERT_TRUE(writer.write(*rgb).has_value());
    expected.push_back(*types::rgb24_to_yuv420p(f.pixel_data, kW, kH));
  }
  const std::string probe =
      tool({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
            "stream=width,height,nb_read_frames,r_frame_rate,color_range", "-of",
            "default=noprint_wrappers=1", y4m.string()});
  EXPECT_NE(probe.find("width=64"), std::string::npos) << probe;
  EXPECT_NE(probe.find("height=48"), std::string::npos) << probe;
  EXPECT_NE(probe.find("r_frame_rate=25/1"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_frames=5"), std::string::npos) << probe;
  // The samples are full range, and the header says so: "pc" (JPEG range), not "tv" or unknown.
  EXPECT_NE(probe.find("color_range=pc"), std::string::npos) << probe;
  // The pictures themselves, byte for byte.
  const auto raw = dir_ / "back.yuv";
  tool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", y4m.string(), "-c:v", "copy",
        "-f", "rawvideo", raw.string()});
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(all.size(), expected.size() * expected[0].size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    types::Bytes frame(all.begin() + static_cast<std::ptrdiff_t>(i * expected[0].size()),
                       all.begin() + static_cast<std::ptrdiff_t>((i + 1) * expected[0].size()));
    EXPECT_EQ(frame, expected[i]) << i;
  }
}

// An IVF file of the given packets (what ffprobe reads VP8 and AV1 streams from).
void write_ivf(const std::filesystem::path& path, const char* fourcc, std::uint32_t w,
               std::uint32_t h, const std::vector<types::Bytes>& packets) {
  std::ofstream out(path, std::ios::binary);
  auto le = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  out.write("DKIF", 4);
  le(0, 2);
  le(32, 2);
  out.write(fourcc, 4);
  le(w, 2);
  le(h, 2);
  le(30, 4);
  le(1, 4);
  le(packets.size(), 4);
  le(0, 4);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    le(packets[i].size(), 4);
    le(i, 8);
    out.write(reinterpret_cast<const char*>(packets[i].data()),
              static_cast<std::streamsize>(packets[i].size()));
  }
}

// Flat colour squares (32x32, so no 2x2 chroma block and no codec block straddles two): black,
// white, primaries, secondaries, grey and a few mixed colours.
constexpr std::uint32_t kSquare = 32, kSquaresX = 4, kSquaresY = 3;
constexpr std::array<std::array<std::uint8_t, 3>, std::size_t{kSquaresX}* kSquaresY> kColours = {{
    {0, 0, 0},
    {255, 255, 255},
    {255, 0, 0},
    {0, 255, 0},
    {0, 0, 255},
    {128, 128, 128},
    {255, 255, 0},
    {0, 255, 255},
    {255, 0, 255},
    {200, 120, 40},
    {40, 90, 160},
    {16, 235, 128},
}};

// The squares moved `shift` pixels to the right, wrapping round at the frame's right edge.
RuntimeData::Video colour_squares(std::uint32_t shift = 0) {
  RuntimeData::Video v;
  v.width = kSquare * kSquaresX;
  v.height = kSquare * kSquaresY;
  v.format = types::PixelFormat::kRgb24;
  v.pixel_data.resize(std::size_t{v.width} * v.height * 3);
  for (std::uint32_t y = 0; y < v.height; ++y)
    for (std::uint32_t x = 0; x < v.width; ++x) {
      const std::uint32_t sx = (x + v.width - shift % v.width) % v.width;
      const auto& c = kColours[(y / kSquare) * kSquaresX + sx / kSquare];
      const auto at = static_cast<std::ptrdiff_t>((std::size_t{y} * v.width + x) * 3);
      std::copy(c.begin(), c.end(), v.pixel_data.begin() + at);
    }
  return v;
}

// How far the pictures in `rgb` are from the squares' colours, in code values, over the squares'
// inner 16x16 pixels (the edges, where the codecs blur, left out), the squares moved `shift`
// pixels as colour_squares draws them: the largest distance, over the squares and channels, of
// the mean of those pixels, and of any one of them.
struct SquareErrors {
  int mean = 0;
  int pixel = 0;
  void add(const SquareErrors& other) {
    mean = std::max(mean, other.mean);
    pixel = std::max(pixel, other.pixel);
  }
};

SquareErrors square_errors(const types::Bytes& rgb, std::uint32_t shift = 0) {
  const std::uint32_t w = kSquare * kSquaresX;
  SquareErrors worst;
  for (std::uint32_t q = 0; q < kColours.size(); ++q) {
    const std::uint32_t x0 = (q % kSquaresX) * kSquare + 8, y0 = (q / kSquaresX) * kSquare + 8;
    for (int ch = 0; ch < 3; ++ch) {
      const int want = kColours[q][static_cast<std::size_t>(ch)];
      double sum = 0;
      for (std::uint32_t y = y0; y < y0 + 16; ++y)
        for (std::uint32_t x = x0; x < x0 + 16; ++x) {
          const int got =
              rgb[(std::size_t{y} * w + (x + shift) % w) * 3 + static_cast<std::size_t>(ch)];
          sum += got;
          worst.pixel = std::max(worst.pixel, std::abs(got - want));
        }
      const int mean = static_cast<int>(std::lround(sum / 256.0));
      worst.mean = std::max(worst.mean, std::abs(mean - want));
    }
  }
  return worst;
}

int worst_square_error(const types::Bytes& rgb) { return square_errors(rgb).mean; }

// The codec's encoder at its default settings on one thread (so the figures are the same on any
// machine), and a decoder of its streams that gives RGB.
VideoEncoderConfig one_thread_encoder(types::VideoCodec codec) {
  VideoEncoderConfig ec;
  ec.codec = codec;
  ec.threads = 1;
  return ec;
}
VideoDecoderConfig rgb_decoder(types::VideoCodec codec) {
  VideoDecoderConfig dc;
  dc.expected_codec = codec;
  dc.output_format = types::PixelFormat::kRgb24;
  return dc;
}

// Encoding and decoding keeps a picture's colours: the encoder's samples, the range its stream is
// tagged with and the range the decoder reads agree, so flat colours come back within a couple
// of code values, as close to the source as the format converter's own RGB -> YUV -> RGB trip
// (no stretched contrast, no clipped black and white), and the tools see the same range. At the
// encoder's defaults (its bitrate among them), one thread so that any machine encodes alike.
TEST_F(VideoTools, FlatColoursKeepTheirValuesThroughEachCodec) {
  const RuntimeData::Video source = colour_squares();
  // The no-codec path: the format converter's YUV 4:2:0 and back.
  FfmpegFormatConverter to_yuv(types::PixelFormat::kYuv420p), to_rgb(types::PixelFormat::kRgb24);
  auto yuv = to_yuv.convert(RuntimeData(source));
  ASSERT_TRUE(yuv.has_value()) << yuv.error().message();
  {
    // The converter's YUV is limited range BT.601 (black at Y 16, white at 235), the samples the
    // encoder makes from RGB itself: compared in the middle of each square.
    const auto limited = types::rgb24_to_yuv420p(source.pixel_data, source.width, source.height,
                                                 types::YuvRange::kLimited);
    ASSERT_TRUE(limited.has_value());
    const std::size_t w = source.width, h = source.height;
    for (std::uint32_t q = 0; q < kColours.size(); ++q) {
      const std::size_t x = (q % kSquaresX) * kSquare + kSquare / 2;
      const std::size_t y = (q / kSquaresX) * kSquare + kSquare / 2;
      for (const std::size_t at : {y * w + x, w * h + (y / 2) * (w / 2) + x / 2,
                                   w * h + (w / 2) * (h / 2) + (y / 2) * (w / 2) + x / 2}) {
        EXPECT_NEAR(yuv->pixel_data[at], (*limited)[at], 1) << "square " << q << ", byte " << at;
      }
    }
  }
  auto reference = to_rgb.convert(RuntimeData(std::move(*yuv)));
  ASSERT_TRUE(reference.has_value()) << reference.error().message();
  EXPECT_LE(worst_square_error(reference->pixel_data), 2);

  struct Case {
    types::VideoCodec codec;
    const char* file;  // what ffprobe reads the stream from
    const char* ivf_fourcc;
  };
  for (const Case& c : {Case{types::VideoCodec::kH264, "stream.h264", nullptr},
                        Case{types::VideoCodec::kVp8, "stream.ivf", "VP80"},
                        Case{types::VideoCodec::kAv1, "stream.ivf", "AV01"}}) {
    SCOPED_TRACE(types::name(c.codec));
    VideoEncoderNode encoder(one_thread_encoder(c.codec));
    VideoDecoderNode decoder(rgb_decoder(c.codec));
    std::vector<types::Bytes> packets;
    std::optional<RuntimeData::Video> last;
    SquareErrors worst;  // over every picture
    for (std::uint64_t i = 0; i < 5; ++i) {
      RuntimeData::Video frame = source;
      frame.frame_number = i;
      auto packet = base::block_on(encoder.process(RuntimeData(std::move(frame))));
      ASSERT_TRUE(packet.has_value()) << packet.error().message();
      const auto& p = *packet->get_if<RuntimeData::Video>();
      if (p.pixel_data.empty()) continue;
      packets.push_back(p.pixel_data);
      auto picture = base::block_on(decoder.process(*packet));
      ASSERT_TRUE(picture.has_value()) << picture.error().message();
      if (picture->get_if<RuntimeData::Video>()->width != 0) {
        last = std::move(*picture->get_if<RuntimeData::Video>());
        ASSERT_EQ(last->format, types::PixelFormat::kRgb24);
        worst.add(square_errors(last->pixel_data));
      }
    }
    ASSERT_TRUE(last.has_value());
    const double against_reference = psnr(last->pixel_data, reference->pixel_data);
    std::printf(
        "%s, still: worst square mean error %d, worst pixel error %d, PSNR against the "
        "converter's round trip %.1f dB\n",
        std::string(types::name(c.codec)).c_str(), worst.mean, worst.pixel, against_reference);
    EXPECT_LE(worst.mean, 3);
    EXPECT_LE(worst.pixel, 4);
    EXPECT_GT(against_reference, 36.0);

    const auto stream = dir_ / c.file;
    if (c.ivf_fourcc != nullptr) {
      write_ivf(stream, c.ivf_fourcc, source.width, source.height, packets);
    } else {
      std::ofstream out(stream, std::ios::binary);
      for (const auto& p : packets)
        out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
    }
    const std::string probe = tool({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                    "-show_entries", "stream=codec_name,color_range,color_space",
                                    "-of", "default=noprint_wrappers=1", stream.string()});
    // Limited range and BT.601, as the samples are ("tv"; "pc" would be full range). A VP8 stream
    // has no field for either (its YUV is BT.601's, limited by definition): the tools say nothing.
    const bool vp8 = c.codec == types::VideoCodec::kVp8;
    EXPECT_NE(probe.find(vp8 ? "color_range=unknown" : "color_range=tv"), std::string::npos)
        << probe;
    EXPECT_NE(probe.find(vp8 ? "color_space=unknown" : "color_space=smpte170m"), std::string::npos)
        << probe;
  }
}

// Moving squares, at the encoder's defaults (one thread): H.264 and VP8 keep flat colours about
// as closely as on still pictures, AV1 does not. A codec's figures are the worst over the steps
// of 1 to 13 pixels a frame and every picture of each run. Measured (square mean / pixel):
// H.264 2/2 and VP8 2/5 with FFmpeg 5.1 and 7.1 alike; AV1 13/33 with FFmpeg 5.1 and libaom 3.6,
// 11/39 with FFmpeg 7.1 and libaom 3.12, its worst at other steps in each. The bounds leave room
// for other library versions.
TEST_F(VideoTools, MovingFlatColoursStayWithinEachCodecsBound) {
  constexpr std::uint32_t kFastestStep = 13;  // pixels per frame
  constexpr std::uint64_t kFrames = 30;
  struct Case {
    types::VideoCodec codec;
    SquareErrors bound;
  };
  for (const Case& c : {Case{types::VideoCodec::kH264, {.mean = 3, .pixel = 4}},
                        Case{types::VideoCodec::kVp8, {.mean = 3, .pixel = 7}},
                        Case{types::VideoCodec::kAv1, {.mean = 16, .pixel = 48}}}) {
    SCOPED_TRACE(types::name(c.codec));
    SquareErrors worst;
    std::string per_step;
    for (std::uint32_t step = 1; step <= kFastestStep; ++step) {
      SCOPED_TRACE(fmt::format("{} pixels a frame", step));
      VideoEncoderNode encoder(one_thread_encoder(c.codec));
      VideoDecoderNode decoder(rgb_decoder(c.codec));
      std::vector<RuntimeData::Video> pictures;  // in display order, one per frame sent
      for (std::uint64_t i = 0; i < kFrames; ++i) {
        RuntimeData::Video frame = colour_squares(static_cast<std::uint32_t>(i) * step);
        frame.frame_number = i;
        auto packet = base::block_on(encoder.process(RuntimeData(std::move(frame))));
        ASSERT_TRUE(packet.has_value()) << packet.error().message();
        if (packet->get_if<RuntimeData::Video>()->pixel_data.empty()) continue;
        auto picture = base::block_on(decoder.process(*packet));
        ASSERT_TRUE(picture.has_value()) << picture.error().message();
        if (picture->get_if<RuntimeData::Video>()->width != 0)
          pictures.push_back(std::move(*picture->get_if<RuntimeData::Video>()));
      }
      ASSERT_GE(pictures.size(), kFrames / 2);
      SquareErrors at_step;
      for (std::size_t k = 0; k < pictures.size(); ++k)
        at_step.add(square_errors(pictures[k].pixel_data, static_cast<std::uint32_t>(k) * step));
      per_step += fmt::format(" {}/{}", at_step.mean, at_step.pixel);
      worst.add(at_step);
    }
    std::printf(
        "%s, moving: worst square mean error %d, worst pixel error %d (steps 1 to %u, mean/pixel:"
        "%s)\n",
        std::string(types::name(c.codec)).c_str(), worst.mean, worst.pixel, kFastestStep,
        per_step.c_str());
    EXPECT_LE(worst.mean, c.bound.mean);
    EXPECT_LE(worst.pixel, c.bound.pixel);
  }
}

// A stream tagged full range (the tools encode one here) is read as full range: its colours come
// back in RGB, and its YUV comes out in the runtime's limited range.
TEST_F(VideoTools, FullRangeStreamsAreReadAsFullRange) {
  const RuntimeData::Video source = colour_squares();
  const auto rgb = dir_ / "squares.rgb";
  {
    std::ofstream out(rgb, std::ios::binary);
    out.write(reinterpret_cast<const char*>(source.pixel_data.data()),
              static_cast<std::streamsize>(source.pixel_data.size()));
  }
  const auto stream = dir_ / "full.h264";
  tool({"ffmpeg",
        "-hide_banner",
        "-loglevel",
        "error",
        "-y",
        "-f",
        "rawvideo",
        "-pix_fmt",
        "rgb24",
        "-s",
        fmt::format("{}x{}", source.width, source.height),
        "-i",
        rgb.string(),
        "-vf",
        "scale=out_range=full:out_color_matrix=bt601",
        "-pix_fmt",
        "yuv420p",
        "-color_range",
        "pc",
        "-colorspace",
        "smpte170m",
        "-c:v",
        "libx264",
        "-crf",
        "8",
        "-threads",
        "1",
        "-f",
        "h264",
        stream.string()});
  const std::string probe =
      tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
            "stream=color_range", "-of", "default=noprint_wrappers=1", stream.string()});
  ASSERT_NE(probe.find("color_range=pc"), std::string::npos) << probe;
  const auto units = h264_access_units(stream);
  ASSERT_EQ(units.size(), 1u);
  for (const auto format : {types::PixelFormat::kRgb24, types::PixelFormat::kYuv420p}) {
    SCOPED_TRACE(types::name(format));
    VideoDecoderConfig dc;
    dc.output_format = format;
    VideoDecoderNode decoder(dc);
    RuntimeData::Video packet;
    packet.pixel_data = units[0];
    packet.format = types::PixelFormat::kEncoded;
    packet.codec = types::VideoCodec::kH264;
    auto picture = base::block_on(decoder.process(RuntimeData(std::move(packet))));
    ASSERT_TRUE(picture.has_value()) << picture.error().message();
    std::optional<RuntimeData::Video> got;
    if (picture->get_if<RuntimeData::Video>()->width != 0) {
      got = *picture->get_if<RuntimeData::Video>();
    } else {
      auto rest = base::block_on(decoder.drain());
      ASSERT_TRUE(rest.has_value() && !rest->empty());
      got = *(*rest)[0].get_if<RuntimeData::Video>();
    }
    const RuntimeData::Video* v = &*got;
    ASSERT_EQ(v->format, format);
    if (format == types::PixelFormat::kRgb24) {
      EXPECT_LE(worst_square_error(v->pixel_data), 3);
    } else {
      // Back to RGB the way the format converter reads the runtime's YUV.
      FfmpegFormatConverter to_rgb(types::PixelFormat::kRgb24);
      auto back = to_rgb.convert(RuntimeData(*v));
      ASSERT_TRUE(back.has_value()) << back.error().message();
      EXPECT_LE(worst_square_error(back->pixel_data), 3);
    }
  }
}

}  // namespace
}  // namespace larkspindle::nodes::video
