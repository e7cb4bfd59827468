// The video nodes against the ffmpeg/ffprobe command-line tools: streams the tools encode are
// decoded by the decoder node, and Y4M files the file sink writes from decoded frames are read
// back by the tools.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "larkspindle/base/process.h"
#include "larkspindle/base/runtime.h"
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

}  // namespace
}  // namespace larkspindle::nodes::video
