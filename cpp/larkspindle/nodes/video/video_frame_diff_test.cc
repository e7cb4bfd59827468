/*
 * Feeds short payloads to VideoFrameDiffNode and compares the exact lines it prints. A sink passed
 * to the constructor collects the lines in a vector, so nothing has to be read back from standard
 * error. The tests cover the counting, the summary interval with its edge values 1 and 0, and the
 * difference between process and process_streaming. The last test reads the factory's parameters.
 */
#include "larkspindle/nodes/video/video_frame_diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/runtime.h"

namespace larkspindle::nodes::video {
namespace {

using ::testing::ElementsAre;
using types::RuntimeData;

// The size is fixed at 2x1 whatever the payload holds. The node does not check one against the
// other, so an empty payload works too.
RuntimeData frame(types::Bytes bytes, std::uint64_t number) {
  RuntimeData::Video v;
  v.pixel_data = std::move(bytes);
  v.width = 2;
  v.height = 1;
  v.format = types::PixelFormat::kRgb24;
  v.frame_number = number;
  return v;
}

TEST(VideoFrameDiffNode, CountsSameAndDifferAndPrintsSummaries) {
  std::vector<std::string> lines;
  // The view is copied into a string because the text behind it need not outlive the call. The
  // vector is declared before the node, so it is still there for as long as the sink can be
  // called.
  VideoFrameDiffNode node({"cam", 4}, [&](std::string_view l) { lines.emplace_back(l); });
  const types::Bytes a{1, 2, 3, 4, 5, 6}, b{6, 5, 4, 3, 2, 1};
  std::vector<RuntimeData> forwarded;
  // The payloads run a, a, a, b: two repeats and one change. With an interval of 4, the single
  // summary is printed at the fourth frame.
  for (const auto& [bytes, n] :
       std::vector<std::pair<types::Bytes, int>>{{a, 0}, {a, 1}, {a, 2}, {b, 3}}) {
    auto got = base::block_on(node.process_streaming(frame(bytes, n), std::nullopt,
                                                     [&](RuntimeData v) -> types::Result<void> {
                                                       forwarded.push_back(std::move(v));
                                                       return {};
                                                     }));
    ASSERT_EQ(got, types::Result<node::OutputCount>(1));
  }
  // Non-video values pass uncounted.
  node.observe(RuntimeData::text("x"));
  // Still 4, because observe alone forwards nothing; the text value above reached neither the
  // callback nor the counters.
  EXPECT_EQ(forwarded.size(), 4u);
  EXPECT_EQ(forwarded[3], frame(b, 3));
  const std::string ha = fmt::format("0x{:016x}", fnv1a64(a.data(), a.size()));
  const std::string hb = fmt::format("0x{:016x}", fnv1a64(b.data(), b.size()));
  // ElementsAre requires exactly these two lines in this order, so an extra summary would fail as
  // well.
  EXPECT_THAT(lines,
              ElementsAre("[cam] first frame: #0 2x1 Rgb24 6 bytes hash=" + ha + "\n",
                          "[cam] n=4 same=2 differ=1 recent_hash=" + hb + " (frame_number=3)\n"));
}

TEST(VideoFrameDiffNode, LogEveryOnePrintsBothLinesForTheFirstFrameAndProcessDoesNotObserve) {
  std::vector<std::string> lines;
  VideoFrameDiffNode node({std::nullopt, 1}, [&](std::string_view l) { lines.emplace_back(l); });
  // process must leave no trace: no line is printed, and the observe call that follows still
  // reports its frame as the first.
  auto plain = base::block_on(node.process(frame({}, 9)));
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(lines.empty());
  node.observe(frame({}, 9));
  // The hash of an empty payload is the FNV-1a starting value, since no byte is mixed in. With an
  // interval of 1, the first frame prints its own line and then a summary with both counts at 0.
  EXPECT_THAT(lines, ElementsAre("[video_frame_diff] first frame: #9 2x1 Rgb24 0 bytes "
                                 "hash=0xcbf29ce484222325\n",
                                 "[video_frame_diff] n=1 same=0 differ=0 "
                                 "recent_hash=0xcbf29ce484222325 (frame_number=9)\n"));
}

TEST(VideoFrameDiffNode, LogEveryZeroPrintsOnlyTheFirstFrameLine) {
  std::vector<std::string> lines;
  VideoFrameDiffNode node({std::nullopt, 0}, [&](std::string_view l) { lines.emplace_back(l); });
  // All five frames have equal payloads and would be counted, yet an interval of 0 must neither
  // print a summary nor divide by zero.
  for (std::uint64_t i = 0; i < 5; ++i) node.observe(frame({}, i));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("first frame"));
}

TEST(VideoFrameDiffFactory, ParamsKeyByKey) {
  struct Case {
    const char* params;
    std::optional<std::string> label;
    std::uint64_t log_every;
  };
  // Each key falls back on its own: a label that is not a string becomes absent, and -1 or 2.5
  // gives the default of 30. An array has no keys, so it acts like an empty object.
  const std::vector<Case> cases = {
      {"{}", std::nullopt, 30},
      {R"({"label":"x","log_every":5})", "x", 5},
      {R"({"label":3,"log_every":-1})", std::nullopt, 30},
      {R"({"log_every":2.5})", std::nullopt, 30},
      {R"({"log_every":0})", std::nullopt, 0},
      {"[1]", std::nullopt, 30},
  };
  for (const auto& c : cases) {
    const auto s = read_video_frame_diff_settings(*base::parse_json(c.params));
    EXPECT_EQ(s.label, c.label) << c.params;
    EXPECT_EQ(s.log_every, c.log_every) << c.params;
  }
  auto node = create_video_frame_diff("d", nlohmann::json::object(), std::nullopt);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ((*node)->node_type(), "VideoFrameDiffNode");
}

}  // namespace
}  // namespace larkspindle::nodes::video
