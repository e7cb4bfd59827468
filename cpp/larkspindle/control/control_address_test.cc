/*
 * Checks the address parser and formatter, the aux-port envelope and the two record builders,
 * mostly with tables of inputs and expected results. The error texts, envelope keys and record
 * keys are compared literally, so a change of wording or layout in the code shows up here. No test
 * needs a running session; time comes from a manual clock or a plain number.
 */
#include "larkspindle/control/control_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "larkspindle/base/clock.h"
#include "larkspindle/types/tagged_text.h"

namespace larkspindle::control {
namespace {

using types::JsonValue;

// Covers an absent port, a simple port, a port that itself holds a dot, and a trailing dot, which
// must give the same result as no port.
TEST(ControlAddressTest, ParsesTextForms) {
  struct Case {
    std::string text;
    std::string node;
    std::optional<std::string> port;
    Direction direction;
  };
  const std::vector<Case> cases = {
      {"tts.in", "tts", std::nullopt, Direction::kIn},
      {"tts.in.text", "tts", "text", Direction::kIn},
      {"a.out.x.y", "a", "x.y", Direction::kOut},
      {"a.in.", "a", std::nullopt, Direction::kIn},
      {"a.out", "a", std::nullopt, Direction::kOut},
  };
  for (const Case& c : cases) {
    auto parsed = parse_control_address(c.text);
    // Stops the test on a failed parse, because the lines below dereference the result.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->node_id, c.node) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
    EXPECT_EQ(parsed->direction, c.direction) << c.text;
  }
}

// Each row fails at a different point: no dot at all, an empty node id, then direction words that
// are in the wrong case, empty or padded with a space. The last row shows that a quote inside the
// address is escaped in the message.
TEST(ControlAddressTest, ParseErrorsQuoteTheText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "invalid control address \"abc\"; expected 'node.in[.port]' or 'node.out[.port]'"},
      {".in", "invalid control address \".in\": empty node_id"},
      {"n.IN", "invalid direction \"IN\" in address \"n.IN\"; expected 'in' or 'out'"},
      {"n..out", "invalid direction \"\" in address \"n..out\"; expected 'in' or 'out'"},
      {"n. in", "invalid direction \" in\" in address \"n. in\"; expected 'in' or 'out'"},
      {"q\"x",
       "invalid control address \"q\\\"x\"; expected 'node.in[.port]' or 'node.out[.port]'"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = parse_control_address(text);
    ASSERT_FALSE(parsed) << text;
    // text() is compared, not message(), so the expected strings carry no "Execution error: "
    // prefix.
    EXPECT_EQ(parsed.error().text(), message);
  }
}

// Formatting and parsing must be inverse for an address with a port. with_port works on a copy,
// changing the port while node id and direction carry over.
TEST(ControlAddressTest, TextFormRoundTripsAndWithPortReplaces) {
  ControlAddress a = ControlAddress::in("tts", "text");
  EXPECT_EQ(a.to_string(), "tts.in.text");
  EXPECT_EQ(ControlAddress::out("n").to_string(), "n.out");
  EXPECT_EQ(*parse_control_address(a.to_string()), a);

  ControlAddress b = a.with_port("other");
  EXPECT_EQ(b.port, "other");
  EXPECT_EQ(b.node_id, "tts");
  EXPECT_EQ(b.direction, Direction::kIn);
}

// Wraps one value of each supported kind, plus two unsupported ones, and reads the port back from
// every envelope.
TEST(AuxPortEnvelopeTest, WrapsEachKind) {
  const JsonValue j = {{"a", 1}};
  struct Case {
    RuntimeData value;
    JsonValue payload;
  };
  std::vector<Case> cases;
  cases.push_back({RuntimeData::text("hi"), {{"text", "hi"}}});
  cases.push_back({RuntimeData::json(j), j});
  cases.push_back({RuntimeData::binary({}), {{"binary_b64", ""}}});
  // Four bytes are one full group of three plus a single byte, so the Base64 text must end in two
  // padding signs.
  cases.push_back({RuntimeData::binary({'a', 'b', 'c', 'd'}), {{"binary_b64", "YWJjZA=="}}});
  // The number is the position of the kind in the RuntimeData variant: audio is 0 here and File is
  // 9 below. Reordering the variant changes these texts.
  cases.push_back({RuntimeData::audio(std::vector<float>{0.5f}, 16000, 1),
                   {{"_unsupported_for_envelope", "Discriminant(0)"}}});
  cases.push_back({RuntimeData(RuntimeData::File{.path = "/x"}),
                   {{"_unsupported_for_envelope", "Discriminant(9)"}}});
  for (Case& c : cases) {
    // The value is moved out of the case, so only c.payload may be used after this call.
    RuntimeData env = aux_port_envelope("ctrl", std::move(c.value));
    const auto* out = env.get_if<RuntimeData::Json>();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->value, (JsonValue{{"__aux_port__", "ctrl"}, {"payload", c.payload}}));
    EXPECT_EQ(aux_port_of(env), "ctrl");
  }
}

// The first three rows must find a port despite leading white space or a channel tag. The others
// must give none without failing: a JSON array, malformed JSON, a port that is not a string, and a
// binary value, which is not examined even though it starts with a brace.
TEST(AuxPortEnvelopeTest, ReadsPortFromJsonAndText) {
  struct Case {
    RuntimeData value;
    std::optional<std::string> port;
  };
  std::vector<Case> cases;
  cases.push_back({RuntimeData::text("  {\"__aux_port__\": \"x\"}"), "x"});
  // Unicode white space (NO-BREAK SPACE, IDEOGRAPHIC SPACE) is skipped too.
  cases.push_back({RuntimeData::text("\u00a0\u3000{\"__aux_port__\":\"y\"}"), "y"});
  cases.push_back(
      {RuntimeData::text(types::encode_tagged_text("{\"__aux_port__\":\"z\"}", "ui")), "z"});
  cases.push_back({RuntimeData::text("[1, 2]"), std::nullopt});
  cases.push_back({RuntimeData::text("{not json"), std::nullopt});
  cases.push_back({RuntimeData::text("{\"__aux_port__\": 3}"), std::nullopt});
  cases.push_back({RuntimeData::json({{"__aux_port__", 5}}), std::nullopt});
  cases.push_back({RuntimeData::json(JsonValue::array({1})), std::nullopt});
  cases.push_back({RuntimeData::binary({'{'}), std::nullopt});
  for (const Case& c : cases) EXPECT_EQ(aux_port_of(c.value), c.port) << c.value.debug();
}

TEST(ControlRecordsTest, LoadingAndTimelineRecordsKeepTheirKeys) {
  // The steady time is irrelevant here; wall_ms reads only the wall time, which is set to a fixed
  // count of milliseconds.
  base::ManualClock clock(std::chrono::steady_clock::now(),
                          base::WallTime(std::chrono::milliseconds(1'700'000'000'123)));
  EXPECT_EQ(wall_ms(clock), 1'700'000'000'123u);

  RuntimeData node_rec = loading_record("n1", "loading_node", "hello", 7);
  EXPECT_EQ(node_rec.get_if<RuntimeData::Json>()->value, (JsonValue{{"kind", "loading"},
                                                                    {"status", "loading_node"},
                                                                    {"node", "n1"},
                                                                    {"message", "hello"},
                                                                    {"ts_ms", 7}}));
  // A record without a node must lack the key altogether, not hold null.
  RuntimeData session_rec = loading_record(std::nullopt, "initializing", "", 7);
  EXPECT_FALSE(session_rec.get_if<RuntimeData::Json>()->value.contains("node"));

  RuntimeData no_text = timeline_event("turn", std::nullopt, "coordinator", 9);
  const JsonValue& t = no_text.get_if<RuntimeData::Json>()->value;
  // Must come before the lookup below: indexing a const JSON object with a missing key is
  // undefined behaviour.
  ASSERT_TRUE(t.contains("text"));
  EXPECT_TRUE(t["text"].is_null());
  EXPECT_EQ(t["kind"], "timeline_event");
  // The dump lists keys in sorted order, not in the order timeline_event sets them: "source" comes
  // before "text" here although it is set after it.
  EXPECT_EQ(
      t.dump(),
      R"({"kind":"timeline_event","label":"turn","source":"coordinator","text":null,"ts_ms":9})");
}

}  // namespace
}  // namespace larkspindle::control
