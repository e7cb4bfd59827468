/*
 * Runs VideoFileWriterNode against real files in a temporary folder and checks the Y4M bytes, the
 * warnings and the errors that come out. Frames of known size go in through process, driven to
 * completion by block_on, or straight into write, and the file is read back while the node is
 * still alive. The fixture gives each test a folder of its own and removes it before and after.
 * The factory test stands apart: it writes no file and looks only at the path and rate that the
 * parameters produce.
 */
#include "larkspindle/nodes/video/video_file_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/node/shared_node_adapter.h"

namespace larkspindle::nodes::video {
namespace {

namespace fs = std::filesystem;
using types::RuntimeData;

// The payload length is given apart from the width and height, so a test can build a frame whose
// bytes do not match its size. Every byte is 0x80, since the tests check lengths and headers
// rather than converted colours.
RuntimeData frame(std::uint32_t w, std::uint32_t h, std::size_t bytes,
                  types::PixelFormat format = types::PixelFormat::kRgb24) {
  RuntimeData::Video v;
  v.pixel_data.assign(bytes, 0x80);
  v.width = w;
  v.height = h;
  v.format = format;
  return v;
}

// Reads in binary mode so the byte counts are exact. A file that cannot be opened reads as an
// empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class VideoFileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps test processes running at the same time out of each other's
    // folders. The folder is only named here, not created, so the first test can show that the
    // writer makes missing parents itself.
    dir_ = fs::temp_directory_path() /
           ("lk_y4m_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted earlier run with the same process id may have left, which would
    // otherwise upset the checks on size and existence.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(VideoFileWriterTest, WritesHeaderOnceThenFramesAndCreatesTheFolder) {
  const fs::path path = dir_ / "nested" / "out.y4m";
  VideoFileWriterNode node(path.string(), 25);
  const RuntimeData f = frame(2, 2, 12);
  auto out = base::block_on(node.process(f));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, f);
  // The rate of 25 appears as the fraction F25:1, and the line feed is part of the header's
  // length.
  const std::string header = "YUV4MPEG2 W2 H2 F25:1 Ip A1:1 C420jpeg XCOLORRANGE=FULL\n";
  EXPECT_EQ(slurp(path).size(), header.size() + 6 + 6);  // marker, 4 Y + 1 U + 1 V
  EXPECT_EQ(slurp(path).substr(0, header.size() + 6), header + "FRAME\n");
  ASSERT_TRUE(node.write(f).has_value());
  // The second frame adds its 6-byte marker and 6 bytes of planes but no second header, giving the
  // header plus 2 x 12. Reading this while the node is still open also shows that nothing waits in
  // a buffer.
  EXPECT_EQ(slurp(path).size(), header.size() + std::size_t{2} * 12);
}

TEST_F(VideoFileWriterTest, OddSizesRoundChromaUp) {
  const fs::path path = dir_ / "odd.y4m";
  VideoFileWriterNode node(path.string(), 30);
  // The 3x3 input holds 3 x 3 x 3 = 27 bytes. Its chroma planes round up to 2x2, so the output
  // after the 6-byte marker is 9 + 4 + 4 = 17 bytes.
  ASSERT_TRUE(node.write(frame(3, 3, 27)).has_value());
  EXPECT_EQ(
      slurp(path).size(),
      std::string("YUV4MPEG2 W3 H3 F30:1 Ip A1:1 C420jpeg XCOLORRANGE=FULL\n").size() + 6 + 17);
}

TEST_F(VideoFileWriterTest, UnfitFramesAreDroppedWithAWarningAndPassedOn) {
  const fs::path path = dir_ / "drop.y4m";
  VideoFileWriterNode node(path.string(), 30);
  struct Case {
    RuntimeData input;
    const char* warning;  // nullptr: no warning
  };
  // Each video case breaks one rule only: 6 bytes is the right length for a 2x2 YUV420p frame, so
  // just its format is refused, and 11 bytes is one short of 2 x 2 x 3. A value that is not video
  // passes without a warning.
  const std::vector<Case> cases = {
      {RuntimeData::text("not video"), nullptr},
      {frame(2, 2, 6, types::PixelFormat::kYuv420p),
       "VideoFileWriterNode: dropping frame with format Yuv420p (expected Rgb24)"},
      {frame(2, 2, 11),
       "VideoFileWriterNode: dropping frame with bad payload length 11 (expected 12 for 2x2 "
       "RGB24)"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps find from matching a line logged by the case before.
    base::LogCapture capture;
    auto out = base::block_on(node.process(c.input));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, c.input);
    if (c.warning != nullptr) {
      auto line = capture.find("VideoFileWriterNode: dropping");
      ASSERT_TRUE(line.has_value());
      EXPECT_EQ(line->message, c.warning);
      EXPECT_EQ(line->level, base::LogLevel::kWarn);
      EXPECT_EQ(line->target, "larkspindle_core::nodes::file_sink::video_y4m");
    }
  }
  EXPECT_FALSE(fs::exists(path));  // nothing accepted yet, so no file

  // The first accepted frame creates the file and fixes its size at 2x2.
  ASSERT_TRUE(node.write(frame(2, 2, 12)).has_value());
  const auto size = fs::file_size(path);
  base::LogCapture capture;
  // 24 bytes is the correct length for 4x2, so only the comparison with the first frame's size can
  // refuse it. The drop still counts as success, and the file size below must not move.
  ASSERT_TRUE(node.write(frame(4, 2, 24)).has_value());
  EXPECT_TRUE(capture.contains(
      "VideoFileWriterNode: dropping frame with mismatched dimensions (4x2 vs initial 2x2)"));
  EXPECT_EQ(fs::file_size(path), size);
}

TEST_F(VideoFileWriterTest, OpenFailureIsAnExecutionErrorAndRetriedNextFrame) {
  fs::create_directories(dir_);
  const fs::path blocker = dir_ / "file";
  std::ofstream(blocker) << "x";
  const fs::path path = blocker / "out.y4m";  // a path under a regular file cannot be created
  VideoFileWriterNode node(path.string(), 30);
  auto got = base::block_on(node.process(frame(2, 2, 12)));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), types::Error::execution("VideoFileWriterNode: open " + path.string() +
                                                 ": Not a directory (os error 20)"));
  // With the regular file gone, the same path can be created as a folder. The same node then
  // succeeds, so a failed open must not leave it stuck in an error state.
  fs::remove(blocker);
  ASSERT_TRUE(node.write(frame(2, 2, 12)).has_value());
  EXPECT_TRUE(fs::exists(path));
}

TEST(VideoFileWriterFactory, ParamsToPathAndRateOrError) {
  struct Case {
    const char* params;
    std::uint32_t fps;  // 0: the missing-path error
  };
  // The rate falls back to 30 for anything but a non-negative integer, and 24.0 is a
  // floating-point value in JSON. 4294967321 is 2^32 + 25, so its low 32 bits give 25. The key
  // must be spelled output_path exactly.
  const std::vector<Case> cases = {
      {R"({"output_path":"/tmp/x.y4m"})", 30},
      {R"({"output_path":"/tmp/x.y4m","fps":-1})", 30},
      {R"({"output_path":"/tmp/x.y4m","fps":24.0})", 30},
      {R"({"output_path":"/tmp/x.y4m","fps":4294967321})", 25},
      {R"({"output_path":"/tmp/x.y4m","fps":60})", 60},
      {R"({"outputPath":"/tmp/x.y4m"})", 0},
      {R"({"output_path":5})", 0},
      {"null", 0},
  };
  // A NUL would cut the path short at the operating system: refused, never written elsewhere.
  auto nul = create_video_file_writer("w", {{"output_path", std::string("/tmp/v.y4m\0.txt", 14)}},
                                      std::nullopt);
  // The explicit length given to the string above keeps the NUL inside it; built from the bare
  // literal, the string would end there and the case would test an ordinary path.
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error(),
            types::Error::execution(
                "VideoFileWriterNode: 'output_path' must not contain a NUL character"));
  for (const auto& c : cases) {
    auto got = create_video_file_writer("w", *base::parse_json(c.params), std::nullopt);
    if (c.fps == 0) {
      ASSERT_FALSE(got.has_value()) << c.params;
      EXPECT_EQ(got.error(), types::Error::execution(
                                 "VideoFileWriterNode requires 'output_path' (target .y4m file)"));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.params;
    // The factory returns the general node type, so the cast to its adapter is what gives access
    // to the rate and path. It yields null if the factory ever wraps the node in another way.
    const auto* adapter =
        dynamic_cast<const node::SharedNodeAdapter<VideoFileWriterNode>*>(got->get());
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->node().fps(), c.fps) << c.params;
    EXPECT_EQ(adapter->node().output_path(), "/tmp/x.y4m");
  }
}

}  // namespace
}  // namespace larkspindle::nodes::video
