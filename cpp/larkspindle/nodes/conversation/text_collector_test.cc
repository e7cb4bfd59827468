/*
 * Feeds chunks to collector nodes through the stream helper and compares the texts that come out,
 * then checks the factory, the config record and the schema. The cases rely on buffers lasting
 * between calls on one node, so the order of chunks is part of what they test. Expected sentences
 * follow from the default minimum of 3 bytes and, except where a pattern is set, the default
 * boundaries.
 */
#include "larkspindle/nodes/conversation/text_collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/nodes/conversation/conversation_test_support.h"
#include "larkspindle/types/tagged_text.h"

namespace larkspindle::nodes::conversation {
namespace {

using ::testing::ElementsAreArray;
using testing::stream;
using types::RuntimeData;

TEST(TextCollector, CollectsSentencesAndFlushesOnMarkers) {
  struct Case {
    TextCollectorConfig config;
    std::vector<std::string> chunks;  // fed in order to one session
    std::vector<std::string> outputs;
  };
  TextCollectorConfig no_partial;
  no_partial.yield_partial_on_end = false;
  TextCollectorConfig no_line_feed;
  // Without a line feed in the set, "one\ntwo." stays whole; the default set would cut it into
  // "one\n" and "two.".
  no_line_feed.split_pattern = "[.!?;]+";
  // In the fourth case "Done" is discarded at the marker, so "Next." comes out without it. In the
  // fifth the markers are cut from inside the text, which joins to "x y", and they come out in
  // fixed order.
  const std::vector<Case> cases = {
      {{}, {"Hi. I am here"}, {"Hi."}},
      {{}, {"A. Bc"}, {}},
      {{}, {"Done<|text_end|>"}, {"Done", "<|text_end|>"}},
      {no_partial, {"Done<|text_end|>", "Next."}, {"<|text_end|>", "Next."}},
      {{}, {"x<|audio_end|> y<|text_end|>"}, {"x y", "<|text_end|>", "<|audio_end|>"}},
      {{}, {" tail<|text_end|>"}, {" tail", "<|text_end|>"}},
      {{}, {"Hel", "lo wor", "ld! Next"}, {"Hello world!"}},
      {no_line_feed, {"one\ntwo. x"}, {"one\ntwo."}},
  };
  for (const auto& c : cases) {
    TextCollectorNode node(c.config);
    std::vector<std::string> got;
    for (const auto& chunk : c.chunks) {
      auto s = stream(node, RuntimeData::text(chunk), "s");
      ASSERT_TRUE(s.result.has_value());
      // The reported count must equal the number of values the callback received.
      EXPECT_EQ(*s.result, s.outputs.size());
      for (auto& t : s.texts()) got.push_back(t);
    }
    EXPECT_THAT(got, ElementsAreArray(c.outputs)) << c.chunks.front();
  }
}

TEST(TextCollector, PassesOtherValuesThroughAndKeepsSessionsApart) {
  TextCollectorNode node(TextCollectorConfig{});
  // The end marker sits on another channel here, so it must come back as plain content, tag
  // included.
  const RuntimeData think = RuntimeData::text(types::encode_tagged_text("a<|text_end|>", "think"));
  auto passed = stream(node, think, "a");
  ASSERT_EQ(passed.outputs.size(), 1u);
  EXPECT_EQ(passed.outputs[0], think);
  const RuntimeData value = RuntimeData::json({{"k", 1}});
  EXPECT_EQ(stream(node, value, "a").outputs.at(0), value);

  // Neither text has a boundary, so both stay buffered at once; a shared buffer would mix them in
  // the two checks below.
  stream(node, RuntimeData::text("Alpha one"), "a");
  stream(node, RuntimeData::text("Beta two"), "b");
  EXPECT_THAT(stream(node, RuntimeData::text(" done."), "a").texts(),
              ElementsAreArray({"Alpha one done."}));
  EXPECT_THAT(stream(node, RuntimeData::text("<|text_end|>"), "b").texts(),
              ElementsAreArray({"Beta two", "<|text_end|>"}));
}

TEST(TextCollector, LongTextWithoutBoundaryIsFlushedNotHoarded) {
  TextCollectorNode node(TextCollectorConfig{});
  // Ten bytes over the limit and no boundary character, so a single chunk forces the flush.
  const std::string words(kMaxSentenceBufferBytes + 10, 'w');
  auto out = stream(node, RuntimeData::text(words));
  ASSERT_EQ(out.outputs.size(), 1u);
  EXPECT_EQ(out.texts()[0], words);
  // The marker comes out alone, which shows that the flush emptied the buffer.
  EXPECT_TRUE(stream(node, RuntimeData::text("<|text_end|>")).texts() ==
              std::vector<std::string>{"<|text_end|>"});
}

TEST(TextCollector, ParamsErrorsAndSchema) {
  // A bare number is not a config object, yet creation must still succeed.
  auto bad = create_text_collector("t", 5, std::nullopt);
  ASSERT_TRUE(bad.has_value());  // unreadable params: the defaults
  EXPECT_EQ(base::block_on((*bad)->process(RuntimeData::text("x"))).error().message(),
            "Execution error: TextCollectorNode requires streaming mode - callers must use "
            "process_streaming() (the router does this automatically when the factory declares "
            "is_multi_output_streaming=true)");
  // An empty input list has its own error, distinct from the streaming-only one above.
  EXPECT_EQ(base::block_on((*bad)->process_multi({})).error().message(),
            "Execution error: No input data provided");
  // Reads through the camelCase aliases; 1 differs from the default of 3, so an ignored key would
  // show.
  const auto read = registry::config_record<TextCollectorConfig>().read(
      *base::parse_json(R"({"minSentenceLength":1,"splitPattern":"."})"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->min_sentence_length, 1u);
  // The 116 characters count the backslashes in the raw string literally: "\\n" is three
  // characters and "\n" two.
  const auto schema = text_collector_config_schema();
  const std::string desc = schema["properties"]["split_pattern"]["description"];
  EXPECT_EQ(desc.size(), 116u);
  EXPECT_EQ(schema["properties"]["min_sentence_length"]["maximum"], 1000);
}

}  // namespace
}  // namespace larkspindle::nodes::conversation
