/*
 * Tests the two envelope nodes from params to output. The factory test checks which params are
 * accepted and the exact error text for the rest. The node tests construct nodes from config
 * structs, run their coroutines to completion with block_on and compare emitted values, log lines
 * captured by LogCapture, and the count of envelopes. Since the fired flag and the counter live in
 * the node, tests that depend on a sequence of inputs reuse one node, while table cases each get a
 * new one.
 */
#include "larkspindle/nodes/data/envelope_nodes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"

namespace larkspindle::nodes::data {
namespace {

using types::Error;
using types::ErrorKind;
using types::RuntimeData;

// The parse result is dereferenced unchecked, so the text must be valid JSON.
RuntimeData json(const char* text) { return RuntimeData::json(*base::parse_json(text)); }

// Runs the notifier's streaming entry, collecting outputs.
std::size_t stream(const EnvelopeFirstNotifierNode& node, RuntimeData input,
                   std::vector<RuntimeData>& out) {
  // The callback captures out by reference, which works because block_on waits for the coroutine
  // before this function returns.
  auto got = base::block_on(node.process_streaming(std::move(input), std::nullopt,
                                                   [&](RuntimeData v) -> types::Result<void> {
                                                     out.push_back(std::move(v));
                                                     return {};
                                                   }));
  EXPECT_TRUE(got.has_value());
  // An error is recorded as a test failure above and then counted as 0 outputs, so the caller can
  // carry on.
  return got.value_or(0);
}

TEST(EnvelopeFactories, ParamsToConfigOrError) {
  struct Case {
    const char* params;
    const char* target_kind;  // notifier result, or nullptr for an error
    const char* notifier_error;
  };
  // These cases pin that an empty object is enough, that the array form fills fields by position,
  // and that null is refused rather than read as an empty object.
  const std::vector<Case> notifier = {
      {"{}", "skeletal_pose", nullptr},
      // snake_case keys name no member and are ignored.
      {R"({"target_kind":"blendshapes"})", "skeletal_pose", nullptr},
      {R"({"targetKind":"blendshapes","sourceLabel":"s"})", "blendshapes", nullptr},
      {R"(["blendshapes"])", "blendshapes", nullptr},
      {R"({"targetKind":3})", nullptr,
       "Invalid data: EnvelopeFirstNotifierNode 'n1' params invalid: invalid type: integer `3`, "
       "expected a string"},
      {"null", nullptr,
       "Invalid data: EnvelopeFirstNotifierNode 'n1' params invalid: invalid type: null, "
       "expected struct EnvelopeFirstNotifierConfig"},
  };
  for (const auto& c : notifier) {
    auto got = create_envelope_first_notifier("n1", *base::parse_json(c.params), std::nullopt);
    if (c.target_kind != nullptr) {
      ASSERT_TRUE(got.has_value()) << c.params;
      EXPECT_EQ((*got)->node_type(), "EnvelopeFirstNotifierNode");
    } else {
      ASSERT_FALSE(got.has_value()) << c.params;
      EXPECT_EQ(got.error().kind(), ErrorKind::kInvalidData);
      EXPECT_EQ(got.error().message(), c.notifier_error) << c.params;
    }
  }
  // A factory returns only the generic node pointer, so the field values are checked by reading
  // the config directly. The snake_case key leaves target_kind at its default while sourceLabel is
  // taken.
  auto read = base::read_json_value<EnvelopeFirstNotifierConfig>(
      *base::parse_json(R"({"target_kind":"x","sourceLabel":"cam"})"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->target_kind, "skeletal_pose");
  EXPECT_EQ(read->source_label, "cam");

  struct DebugCase {
    const char* params;
    const char* error;  // nullptr: success
  };
  // A null kind is accepted as unset, every = 0 is accepted at this stage because observe raises
  // it to 1, and -1 is refused since the field is unsigned.
  const std::vector<DebugCase> debug = {
      {R"({"label":"L"})", nullptr},
      {R"({"label":"L","kind":null,"every":0,"topK":2,"other":1})", nullptr},
      {R"({"kind":"blendshapes"})",
       "Invalid data: EnvelopeDebugLogNode 'n1' params invalid: missing field `label` (need "
       "label)"},
      {R"({"label":"L","every":-1})",
       "Invalid data: EnvelopeDebugLogNode 'n1' params invalid: invalid value: integer `-1`, "
       "expected u32 (need label)"},
      {"null",
       "Invalid data: EnvelopeDebugLogNode 'n1' params invalid: invalid type: null, expected "
       "struct EnvelopeDebugLogConfig (need label)"},
      // Unlike the notifier's, these params have no array form.
      {R"(["L"])",
       "Invalid data: EnvelopeDebugLogNode 'n1' params invalid: invalid type: sequence, expected "
       "struct EnvelopeDebugLogConfig (need label)"},
  };
  for (const auto& c : debug) {
    auto got = create_envelope_debug_log("n1", *base::parse_json(c.params), std::nullopt);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << c.params;
    } else {
      ASSERT_FALSE(got.has_value()) << c.params;
      EXPECT_EQ(got.error().kind(), ErrorKind::kInvalidData);
      EXPECT_EQ(got.error().message(), c.error) << c.params;
    }
  }
}

// The inputs are ordered to show what does not use up the one shot: an envelope of another kind,
// then plain text that merely equals the target name. The third input fires, and the fourth,
// though it matches, yields nothing.
TEST(EnvelopeFirstNotifierNode, FiresOnceOnTheFirstTargetKind) {
  base::LogCapture capture;
  EnvelopeFirstNotifierNode node({});
  std::vector<RuntimeData> out;
  EXPECT_EQ(stream(node, json(R"({"kind":"blendshapes"})"), out), 0u);
  EXPECT_EQ(stream(node, RuntimeData::text("skeletal_pose"), out), 0u);
  EXPECT_EQ(stream(node, json(R"({"kind":"skeletal_pose","pts_ms":1})"), out), 1u);
  EXPECT_EQ(stream(node, json(R"({"kind":"skeletal_pose"})"), out), 0u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(
      out[0],
      json(R"({"kind":"first_emit","source":"vornel_motion","target_kind":"skeletal_pose"})"));
  auto line = capture.find("fired on first");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->message, "fired on first 'skeletal_pose' from vornel_motion");
  EXPECT_EQ(line->target, "envelope_first_notifier");
}

// The callback's error must come back as it is, not wrapped in another. The separate process call
// fails because this node works only through process_streaming.
TEST(EnvelopeFirstNotifierNode, RefusedOutputIsReportedAndProcessNeedsStreaming) {
  EnvelopeFirstNotifierNode node({});
  auto got =
      base::block_on(node.process_streaming(json(R"({"kind":"skeletal_pose"})"), std::nullopt,
                                            [](const RuntimeData&) -> types::Result<void> {
                                              return std::unexpected(Error::execution("gone"));
                                            }));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), Error::execution("gone"));
  auto single = base::block_on(node.process(json("{}")));
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error(), Error::execution("EnvelopeFirstNotifierNode requires streaming mode"));
}

// Each config is written by position as label, kind, every, top_k, so reordering the struct's
// members would break or silently change these cases.
TEST(EnvelopeDebugLogNode, LogLines) {
  struct Case {
    EnvelopeDebugLogConfig config;
    const char* input;
    const char* line;  // nullptr: nothing logged
  };
  // A pts_ms of -3 does not fit an unsigned value and prints as 0. A two-element root_pos gives
  // "?", while three elements with text in the last place give 0.000 there. With top_k 5 and an
  // empty array the list is cut to top0.
  const std::vector<Case> cases = {
      {{"L", std::nullopt, 1, 5}, R"({"pts_ms":7})", "[L] #1 (no-kind json) pts=7ms"},
      {{"L", std::nullopt, 1, 5}, R"({"kind":"other","pts_ms":-3})", "[L] #1 kind=other pts=0ms"},
      {{"L", std::nullopt, 1, 5},
       R"({"kind":"skeletal_pose","pts_ms":5,"joint_quats_xyzw":[[0,0,0,1],[0,0,0,1]],"root_pos":[1,2]})",
       "[L] #1 skeletal_pose pts=5ms joints=2 root=?"},
      {{"L", std::nullopt, 1, 5},
       R"({"kind":"skeletal_pose","root_pos":[1,2,"x"],"frame_idx":4})",
       "[L] #1 skeletal_pose pts=0ms joints=0 root=[1.000,2.000,0.000] frame_idx=4"},
      {{"L", std::nullopt, 1, 2},
       R"({"kind":"blendshapes","arkit_52":[0.1,-0.9,0.5]})",
       "[L] #1 blendshapes pts=0ms active=3/52 max_abs=0.900 top2=[arkit[1]=-0.900, "
       "arkit[2]=0.500]"},
      // Equal magnitudes keep index order; topK 0 counts as 1; non-numbers count as 0.
      {{"L", std::nullopt, 1, 0},
       R"({"kind":"blendshapes","arkit_52":["a",0.5,-0.5]})",
       "[L] #1 blendshapes pts=0ms active=2/52 max_abs=0.500 top1=[arkit[1]=0.500]"},
      {{"L", std::nullopt, 1, 5},
       R"({"kind":"blendshapes","arkit_52":[]})",
       "[L] #1 blendshapes pts=0ms active=0/52 max_abs=0.000 top0=[]"},
      {{"L", std::nullopt, 1, 5},
       R"({"kind":"blendshapes"})",
       "[L] #1 blendshapes pts=0ms (no arkit_52 array)"},
      {{"L", "blendshapes", 1, 5}, R"({"kind":"skeletal_pose"})", nullptr},
  };
  for (const auto& c : cases) {
    // A new capture and node for each case keep earlier lines out of the search and make each
    // logged line start at #1.
    base::LogCapture capture;
    EnvelopeDebugLogNode node(c.config);
    auto out = base::block_on(node.process(json(c.input)));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, json(c.input));  // forwarded unchanged either way
    auto line = capture.find("[L]");
    if (c.line == nullptr) {
      EXPECT_FALSE(line.has_value()) << c.input;
      // A filtered envelope must leave the counter at 0, which pins that the kind check comes
      // before the count.
      EXPECT_EQ(node.counted(), 0u);
    } else {
      ASSERT_TRUE(line.has_value()) << c.input;
      EXPECT_EQ(line->message, c.line);
      EXPECT_EQ(line->target, "envelope_debug");
    }
  }
}

// With every = 3, seven calls count 1 to 7 and only the third and sixth return a line. The text
// input that follows is not counted, so the total stays 7.
TEST(EnvelopeDebugLogNode, EveryNthCountedEnvelopeIsLogged) {
  EnvelopeDebugLogNode node({"L", std::nullopt, 3, 5});
  std::vector<bool> logged;
  logged.reserve(7);
  for (int i = 0; i < 7; ++i) logged.push_back(node.observe(json(R"({"kind":"k"})")).has_value());
  EXPECT_EQ(node.observe(RuntimeData::text("not json")), std::nullopt);
  EXPECT_THAT(logged, ::testing::ElementsAre(false, false, true, false, false, true, false));
  EXPECT_EQ(node.counted(), 7u);
}

}  // namespace
}  // namespace larkspindle::nodes::data
