/*
 * Checks the conversion, the numbering, the timestamps and the factory params of the SRT node,
 * largely by comparing whole output strings. Table-driven tests run a list of inputs, and a
 * failure names its row. The numbering tests keep one node across calls, since the count lives in
 * the node; the conversion table builds a node per row for the same reason. The factory test also
 * goes through process(), driven by block_on().
 */
#include "larkspindle/nodes/data/srt_output.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/runtime.h"

namespace larkspindle::nodes::data {
namespace {

using types::RuntimeData;

// A failed conversion is reported here and also returns a marker string, so the caller's
// comparison fails as well instead of reading a missing value. The error text is evaluated only
// when the expectation fails, so error() is not touched on success.
std::string srt(const SrtOutputNode& node, const RuntimeData& input) {
  auto got = node.convert(input);
  EXPECT_TRUE(got.has_value()) << got.error().message();
  return got ? got->get_if<RuntimeData::Text>()->text : std::string("<error>");
}

// The parse result is dereferenced unchecked, so the text passed in must be valid JSON.
RuntimeData json(const char* text) { return RuntimeData::json(*base::parse_json(text)); }

TEST(SrtOutputNode, Conversions) {
  struct Case {
    const char* what;
    // An empty {} keeps the member defaults: numbers on, no wrapping. Otherwise the order is
    // include_numbers, then max_line_length.
    SrtOutputSettings settings;
    RuntimeData input;
    std::string output;
  };
  // Some rows pin less obvious rules. An end of -1 becomes 0 and may precede the start, since the
  // times are not put in order. A segment that is not an object, such as 7, has no text and is
  // skipped, while a start of "1" counts as 0 and the cue is still written.
  const std::vector<Case> cases = {
      {"plain text is one ten-second cue",
       {},
       RuntimeData::text("hello"),
       "1\n00:00:00,000 --> 00:00:10,000\nhello\n\n"},
      {"segment text is trimmed, numbering off",
       {false, 0},
       json(R"({"segments":[{"start":1.5,"end":3.25,"text":" Hi there "}]})"),
       "00:00:01,500 --> 00:00:03,250\nHi there\n\n"},
      {"a blank segment takes no number",
       {},
       json(R"({"segments":[{"start":0,"end":1,"text":"   "},{"start":0,"end":1,"text":"a"}]})"),
       "1\n00:00:00,000 --> 00:00:01,000\na\n\n"},
      {"single word, trimmed (Unicode white space too)",
       {},
       json(R"({"word":"\u3000 word\u00a0","start":2,"end":-1})"),
       "1\n00:00:02,000 --> 00:00:00,000\nword\n\n"},
      {"a word that is not text emits nothing", {}, json(R"({"word":5,"start":1,"end":2})"), ""},
      {"word wins over segments",
       {},
       json(R"({"word":"w","segments":[{"start":0,"end":1,"text":"s"}]})"),
       "1\n00:00:00,000 --> 00:00:00,000\nw\n\n"},
      {"wrapping is greedy by bytes",
       {true, 10},
       json(R"({"segments":[{"start":0,"end":1,"text":"the quick brown fox"}]})"),
       "1\n00:00:00,000 --> 00:00:01,000\nthe quick\nbrown fox\n\n"},
      {"a long word stays whole",
       {true, 3},
       json(R"({"segments":[{"start":0,"end":1,"text":"elephant"}]})"),
       "1\n00:00:00,000 --> 00:00:01,000\nelephant\n\n"},
      {"text within the limit is kept unchanged",
       {true, 20},
       json(R"({"segments":[{"start":0,"end":1,"text":"a  b   c          d"}]})"),
       "1\n00:00:00,000 --> 00:00:01,000\na  b   c          d\n\n"},
      {"only a text key gives nothing", {}, json(R"({"text":"ignored"})"), ""},
      {"mistyped keys read as absent",
       {},
       json(R"({"segments":[{"start":"1","end":null,"text":"x"}, 7]})"),
       "1\n00:00:00,000 --> 00:00:00,000\nx\n\n"},
      {"not an object", {}, json("[1,2]"), ""},
  };
  for (const auto& c : cases) {
    SrtOutputNode node(c.settings);
    EXPECT_EQ(srt(node, c.input), c.output) << c.what;
  }
}

TEST(SrtOutputNode, NumbersContinueAcrossInputs) {
  SrtOutputNode node({});
  EXPECT_EQ(srt(node, RuntimeData::text("a")), "1\n00:00:00,000 --> 00:00:10,000\na\n\n");
  EXPECT_EQ(srt(node, RuntimeData::text("b")), "2\n00:00:00,000 --> 00:00:10,000\nb\n\n");
  EXPECT_EQ(node.cues_emitted(), 2u);
}

TEST(SrtOutputNode, ConcurrentCallsGetDistinctNumbers) {
  SrtOutputNode node({});
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) (void)node.convert(RuntimeData::text("x"));
    });
  // Joining comes before the count is read and before node, which the threads hold by reference,
  // goes out of scope.
  for (auto& t : threads) t.join();
  // Each call writes one cue, so 4 × 200 calls must leave 800; a lost increment would leave fewer.
  EXPECT_EQ(node.cues_emitted(), static_cast<std::uint64_t>(kThreads * kEach));
}

TEST(SrtOutputNode, OtherKindsFailWithoutTakingANumber) {
  SrtOutputNode node({});
  auto got = base::block_on(node.process(RuntimeData::binary({1})));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), types::Error::execution("SrtOutput expects JSON or Text, got: binary"));
  auto audio = node.convert(RuntimeData::audio({}, 16000, 1));
  ASSERT_FALSE(audio.has_value());
  EXPECT_EQ(audio.error().message(), "Execution error: SrtOutput expects JSON or Text, got: audio");
  // The kind is rejected before emit_cue() can run, so the counter has not moved.
  EXPECT_EQ(node.cues_emitted(), 0u);
}

TEST(SrtTimestamp, RoundsClampsAndDoesNotWrapHours) {
  // 59.9999 s is 59999.9 ms, which rounds to 60000 and carries into the minutes. 1e300 saturates
  // at 18446744073709551615 ms, whose last three digits are the 615 shown.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "00:00:00,000"},       {3661.0625, "01:01:01,063"},        {-2.0, "00:00:00,000"},
      {360000.0, "100:00:00,000"}, {0.0004, "00:00:00,000"},           {0.0005, "00:00:00,001"},
      {59.9999, "00:01:00,000"},   {1e300, "5124095576030:25:51,615"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(srt_timestamp(seconds), text) << seconds;
}

TEST(SrtOutputFactory, ParamsReadKeyByKey) {
  struct Case {
    const char* params;
    bool include_numbers;
    std::uint64_t max_line_length;
  };
  // Each key falls back by itself: a quoted "false" is not a boolean and 42.5 is not an integer.
  // With null or an array no key is found, so both defaults apply.
  const std::vector<Case> cases = {
      {"{}", true, 0},
      {R"({"include_numbers":false,"max_line_length":42})", false, 42},
      {R"({"include_numbers":"false","max_line_length":42.5})", true, 0},
      {R"({"max_line_length":-3})", true, 0},
      {"null", true, 0},
      {R"([false, 3])", true, 0},
  };
  for (const auto& c : cases) {
    const auto s = read_srt_output_settings(*base::parse_json(c.params));
    EXPECT_EQ(s.include_numbers, c.include_numbers) << c.params;
    EXPECT_EQ(s.max_line_length, c.max_line_length) << c.params;
  }
  auto node = create_srt_output("srt", nlohmann::json{{"include_numbers", false}}, std::nullopt);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ((*node)->node_type(), "SrtOutput");
  auto out = base::block_on((*node)->process(RuntimeData::text("x")));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->get_if<RuntimeData::Text>()->text, "00:00:00,000 --> 00:00:10,000\nx\n\n");
}

}  // namespace
}  // namespace larkspindle::nodes::data
