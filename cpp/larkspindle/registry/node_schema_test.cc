/*
 * Checks the NodeSchema builder, the JSON Schema generated from a described config record, and the
 * readers that fill such a record from JSON params. Two fixture records feed the tests:
 * SampleConfig for generation and strict reading, LenientConfig for the fallback to defaults.
 * Their descriptors are the shared source, so a changed default, field name or field order shows
 * up in both the expected document and the reader tables. The table-driven tests walk their rows
 * in a loop and print the params of a failing row.
 */
#include "larkspindle/registry/node_schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/log.h"

namespace larkspindle::registry {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---- a fixture config record exercising every member kind the generator knows ----------------

enum class Mode { kFast, kCareful };

// The pointer only selects this overload by its type and is never read. The descriptor is a
// function-local static, built on the first call, so the returned reference stays valid for later
// callers.
inline const ConfigEnum<Mode>& config_enum_describe(Mode*) {
  static const auto e = ConfigEnum<Mode>("Mode")
                            .description("How hard to try")
                            .value("fast", Mode::kFast)
                            .value("careful", Mode::kCareful);
  // Neither value of Mode has a description of its own, which is why the expected document lists
  // both in a single "enum" array.
  return e;
}
// Forwards to the overload above, so both describe functions hand out the same descriptor and
// cannot disagree on the value names.
inline const ConfigEnum<Mode>& json_describe(Mode* p) { return config_enum_describe(p); }

enum class Turn { kLeft, kRight };
// Covers the other enum form: "left" carries a description and "right" does not. One described
// value is enough for the expected definition to become a "oneOf" with an entry per value.
inline const ConfigEnum<Turn>& config_enum_describe(Turn*) {
  static const auto e = ConfigEnum<Turn>("Turn")
                            .title("Turn direction")
                            .value("left", Turn::kLeft, "Counter-clockwise")
                            .value("right", Turn::kRight);
  return e;
}
inline const ConfigEnum<Turn>& json_describe(Turn* p) { return config_enum_describe(p); }

// The member initialisers double as the expected defaults, so changing one means changing the
// generated document below as well.
struct SampleConfig {
  std::string path;
  // Also the value expected when the params leave chunk_size out, as in {"path": "p"}.
  std::uint32_t chunk_size = 512;
  float threshold = 0.1f;
  bool enabled = true;
  std::optional<std::string> label;
  std::vector<std::string> kinds{"a", "b"};
  Mode mode = Mode::kCareful;
  std::optional<Turn> turn;
};

// Field order matters, because params given as an array fill the fields by position: ["p", 32]
// sets path to "p" and chunk_size to 32. An alias belongs to the field added just before it. The
// empty descriptions of enabled and turn test that the generator leaves the "description" key out.
inline const ConfigRecord<SampleConfig>& config_describe(SampleConfig*) {
  static const auto record =
      ConfigRecord<SampleConfig>("SampleConfig")
          .description("Settings of the sample node")
          .field("path", &SampleConfig::path, "Where to write", JsonPresence::kRequired)
          .field("chunk_size", &SampleConfig::chunk_size, "Samples per chunk")
          .alias("chunkSize")
          .field("threshold", &SampleConfig::threshold, "Detection threshold")
          .field("enabled", &SampleConfig::enabled, "")
          .field("label", &SampleConfig::label, "Optional label")
          .field("kinds", &SampleConfig::kinds, "Kinds to watch")
          .field("mode", &SampleConfig::mode, "Processing mode")
          .field("turn", &SampleConfig::turn, "");
  return record;
}

// A record whose whole value falls back to defaults on any failure.
struct LenientConfig {
  // The fallback rows expect 1280 by 720, and the rows' own numbers differ from both, so a partly
  // applied record would be noticed.
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
};
// The field names differ from the C++ member names on purpose of the test tables: params and
// warnings use target_width or its alias, never width.
inline const ConfigRecord<LenientConfig>& config_describe(LenientConfig*) {
  static const auto record = ConfigRecord<LenientConfig>("LenientConfig")
                                 .field("target_width", &LenientConfig::width, "Width")
                                 .alias("targetWidth")
                                 .field("target_height", &LenientConfig::height, "Height")
                                 .alias("targetHeight");
  return record;
}

TEST(NodeSchema, CreateGivesTheInitialRecord) {
  const NodeSchema s = NodeSchema::create("X");
  EXPECT_EQ(s.node_type(), "X");
  EXPECT_FALSE(s.description().has_value());
  EXPECT_FALSE(s.category().has_value());
  EXPECT_THAT(s.accepts(), IsEmpty());
  EXPECT_THAT(s.produces(), IsEmpty());
  EXPECT_FALSE(s.config_schema().has_value());
  EXPECT_FALSE(s.config_defaults().has_value());
  EXPECT_FALSE(s.hints().has_value());
  EXPECT_THAT(s.flags(), ElementsAre(false, true, false));
}

// Sets description, produces and the config schema twice each, so a step that appended or kept the
// first value would fail. The whole chain runs on a temporary and therefore goes through the
// rvalue overloads.
TEST(NodeSchema, BuilderStepsReplacePreviousValues) {
  const nlohmann::json hand = {{"type", "object"}, {"additionalProperties", false}};
  NodeSchema s = NodeSchema::create("X")
                     .description("first")
                     .description("second")
                     .category("audio")
                     .accepts({RuntimeDataType::kAudio, RuntimeDataType::kJson})
                     .produces({RuntimeDataType::kControlMessage})
                     .produces({RuntimeDataType::kText})
                     .config_schema<SampleConfig>()
                     .config_schema_value(hand)
                     .hints({.converts = 1});
  // Comparing an optional with a plain value is false when the optional is empty, so this checks
  // presence as well as content.
  EXPECT_EQ(s.description(), "second");
  EXPECT_EQ(s.category(), "audio");
  EXPECT_THAT(s.accepts(), ElementsAre(RuntimeDataType::kAudio, RuntimeDataType::kJson));
  EXPECT_THAT(s.produces(), ElementsAre(RuntimeDataType::kText));
  EXPECT_EQ(s.config_schema(), hand);  // a hand-written document is stored unchanged
  EXPECT_EQ(s.hints(), (SchemaHints{.converts = 1}));
}

// The position in the list is the expected number, so the rows must stay in numeric order: kJson
// is at index 3 and must convert to 3. A new enumerator needs a row here, since the loop walks the
// list and not the enum.
TEST(NodeSchema, DataTypeNumbersAndNames) {
  const std::vector<std::pair<RuntimeDataType, std::string_view>> kinds = {
      {RuntimeDataType::kAudio, "Audio"},
      {RuntimeDataType::kVideo, "Video"},
      {RuntimeDataType::kImage, "Image"},
      {RuntimeDataType::kJson, "Json"},
      {RuntimeDataType::kText, "Text"},
      {RuntimeDataType::kBinary, "Binary"},
      {RuntimeDataType::kTensor, "Tensor"},
      {RuntimeDataType::kNumpy, "Numpy"},
      {RuntimeDataType::kControlMessage, "ControlMessage"}};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kinds[i].first), i);
    EXPECT_EQ(runtime_data_type_name(kinds[i].first), kinds[i].second);
  }
}

TEST(ConfigSchema, GeneratesDraft07DocumentFromTheRecord) {
  // Only path is listed as required, and the alias chunkSize does not appear. The default 0.1 is
  // compared as a double, so a plain widening of 0.1f, about 0.10000000149, would not match. Mode
  // sits inside "allOf" because draft-07 ignores keywords placed beside a "$ref", which would lose
  // its description and default. Object key order is irrelevant to the comparison, but array order
  // counts.
  const nlohmann::json expected = nlohmann::json::parse(R"({
    "$schema": "http://json-schema.org/draft-07/schema#",
    "title": "SampleConfig",
    "description": "Settings of the sample node",
    "type": "object",
    "required": ["path"],
    "properties": {
      "path": {"type": "string", "description": "Where to write"},
      "chunk_size": {"type": "integer", "format": "u32", "minimum": 0,
                     "description": "Samples per chunk", "default": 512},
      "threshold": {"type": "number", "format": "float", "description": "Detection threshold",
                    "default": 0.1},
      "enabled": {"type": "boolean", "default": true},
      "label": {"type": ["string", "null"], "description": "Optional label", "default": null},
      "kinds": {"type": "array", "items": {"type": "string"}, "description": "Kinds to watch",
                "default": ["a", "b"]},
      "mode": {"allOf": [{"$ref": "#/definitions/Mode"}], "description": "Processing mode",
               "default": "careful"},
      "turn": {"anyOf": [{"$ref": "#/definitions/Turn"}, {"type": "null"}], "default": null}
    },
    "definitions": {
      "Mode": {"type": "string", "enum": ["fast", "careful"], "description": "How hard to try"},
      "Turn": {"title": "Turn direction", "oneOf": [
        {"type": "string", "enum": ["left"], "description": "Counter-clockwise"},
        {"type": "string", "enum": ["right"]}]}
    }
  })");
  EXPECT_EQ(generate_config_schema<SampleConfig>(), expected);
  // The builder step must store exactly what the generator returns.
  EXPECT_EQ(NodeSchema::create("S").config_schema<SampleConfig>().config_schema(), expected);
}

TEST(ConfigRecord, ReadsThroughTheSharedReader) {
  struct Case {
    const char* params;
    std::optional<std::uint32_t> chunk_size;  // expected on success
    const char* error;                        // expected reader text on failure
  };
  // The successes cover a default, an alias beside an ignored unknown key, and positional params.
  // In the failures, giving a field by both name and alias counts as a duplicate and is reported
  // under the field name.
  const std::vector<Case> cases = {
      {R"({"path": "p"})", 512, nullptr},
      {R"({"path": "p", "chunkSize": 64, "unknown": 1})", 64, nullptr},
      {R"(["p", 32])", 32, nullptr},
      {R"({"chunk_size": 64})", std::nullopt, "missing field `path`"},
      {R"({"path": "p", "chunk_size": 1, "chunkSize": 2})", std::nullopt,
       "duplicate field `chunk_size`"},
      {R"({"path": "p", "chunk_size": -1})", std::nullopt,
       "invalid value: integer `-1`, expected u32"},
      {R"({"path": "p", "mode": "slow"})", std::nullopt,
       "unknown variant `slow`, expected `fast` or `careful`"},
      {"null", std::nullopt, "invalid type: null, expected struct SampleConfig"},
  };
  for (const auto& c : cases) {
    // Each params text must be valid JSON, since the parse result is dereferenced at once; the
    // errors under test come from the record reader.
    auto got = config_record<SampleConfig>().read(*base::parse_json(c.params));
    // A null error marks a success row, which must then set chunk_size because it is dereferenced
    // below.
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << c.params << ": " << got.error().to_string();
      EXPECT_EQ(got->chunk_size, *c.chunk_size) << c.params;
    } else {
      ASSERT_FALSE(got.has_value()) << c.params;
      EXPECT_EQ(got.error().to_string(), c.error) << c.params;
    }
  }
}

TEST(ConfigRecord, DefaultsPolicyKeepsAllDefaultsAndWarnsNamingTheMember) {
  struct Case {
    const char* params;
    std::uint32_t width, height;
    const char* member;  // nullptr: no warning expected; "": the params as a whole
  };
  // The member column holds the key as spelled in the params, so the row giving both spellings
  // expects the alias targetWidth. A bare 7 has no member to blame and uses the empty string.
  const std::vector<Case> cases = {
      {R"({"targetWidth": 640, "target_height": 480})", 640, 480, nullptr},
      // One bad member discards the whole record, also the member given correctly.
      {R"({"target_width": "wide", "target_height": 480})", 1280, 720, "target_width"},
      {R"({"targetWidth": 640, "target_width": 800})", 1280, 720, "targetWidth"},
      {R"({"target_height": 1.5})", 1280, 720, "target_height"},
      {"7", 1280, 720, ""},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps a warning from one row from satisfying the next, and it
    // exists before the read that may log.
    base::LogCapture capture;
    const LenientConfig got =
        read_config_or_defaults<LenientConfig>(*base::parse_json(c.params), "VideoScaler", "sc1");
    EXPECT_EQ(got.width, c.width) << c.params;
    EXPECT_EQ(got.height, c.height) << c.params;
    // The refusing reader fails where this one falls back, with the warning's own text.
    auto refused =
        read_config_or_error<LenientConfig>(*base::parse_json(c.params), "VideoScaler", "sc1");
    auto warning = capture.find("every member takes its default");
    // Rows with usable params end here: no warning, and the refusing reader agrees on the width.
    // The checks after this block apply to fallback rows only.
    if (c.member == nullptr) {
      EXPECT_FALSE(warning.has_value()) << c.params;
      ASSERT_TRUE(refused.has_value()) << c.params;
      EXPECT_EQ(refused->width, c.width) << c.params;
      continue;
    }
    ASSERT_TRUE(warning.has_value()) << c.params;
    ASSERT_FALSE(refused.has_value()) << c.params;
    EXPECT_EQ(refused.error().kind(), types::ErrorKind::kConfigError);
    // Ties the two readers together: the warning is the error text plus one fixed suffix, so
    // rewording either alone fails here.
    EXPECT_EQ(refused.error().text() + "; every member takes its default", warning->message);
    EXPECT_EQ(warning->level, base::LogLevel::kWarn);
    EXPECT_EQ(warning->field("node_type"), "VideoScaler");
    EXPECT_EQ(warning->field("node_id"), "sc1");
    // With the params refused as a whole, the log record has no member field at all, rather than
    // an empty one.
    if (*c.member == '\0') {
      EXPECT_FALSE(warning->field("member").has_value());
      EXPECT_EQ(warning->message,
                "VideoScaler 'sc1': params unusable (invalid type: integer `7`, expected struct "
                "LenientConfig); every member takes its default");
    } else {
      EXPECT_EQ(warning->field("member"), c.member) << c.params;
      EXPECT_THAT(warning->message,
                  ::testing::StartsWith(std::string("VideoScaler 'sc1': params member `") +
                                        c.member + "` unusable ("));
    }
  }
}

}  // namespace
}  // namespace larkspindle::registry
