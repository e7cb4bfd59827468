/*
 * Pins down how node parameters are checked against a JSON schema and how the failures are worded.
 * One test hands ready-made ValidationError records to validation_report and compares the complete
 * text, so spacing, key order and escaping are all fixed. The other parses kSchema once and runs
 * small parameter documents against it: valid ones must give no records, and each table case must
 * give exactly one, with the right path and constraint. It ends with check_node_params, which
 * carries the same records inside a types::Error.
 */
#include "larkspindle/manifest/param_validation.h"

#include <gtest/gtest.h>

namespace larkspindle::manifest {
namespace {

using types::ValidationConstraint;
using types::ValidationError;

TEST(ValidationReport, ThreeRecordsLaidOutPretty) {
  // The records differ where the layout has to: a constraint with a plain name, one built by
  // other(), which prints as an object instead of a string, and one with empty texts, whose keys
  // must still appear. The quotes and newline in the second message exercise JSON escaping.
  std::vector<ValidationError> errors = {
      {"n1", "AudioChunkerNode", "/chunk_size", ValidationConstraint::Kind::kMinimum, ">= 1", "0",
       "chunk_size must be at least 1"},
      {"n1", "AudioChunkerNode", "/mode", ValidationConstraint::other("oneOf"), "one schema",
       "none", "say \"hi\"\nthen stop"},
      {"", "", "", ValidationConstraint::Kind::kRequired, "", "", ""},
  };
  const std::string report = validation_report(types::Error::validation(errors));
  // Keys are expected in the order node_id to message. A plain nlohmann::json object sorts its
  // keys and would put constraint first, so switching the report to one breaks this comparison.
  EXPECT_EQ(report,
            "Parameter validation failed (3 error(s)):\n"
            "[\n"
            "  {\n"
            "    \"node_id\": \"n1\",\n"
            "    \"node_type\": \"AudioChunkerNode\",\n"
            "    \"path\": \"/chunk_size\",\n"
            "    \"constraint\": \"minimum\",\n"
            "    \"expected\": \">= 1\",\n"
            "    \"received\": \"0\",\n"
            "    \"message\": \"chunk_size must be at least 1\"\n"
            "  },\n"
            "  {\n"
            "    \"node_id\": \"n1\",\n"
            "    \"node_type\": \"AudioChunkerNode\",\n"
            "    \"path\": \"/mode\",\n"
            "    \"constraint\": {\n"
            "      \"other\": \"oneOf\"\n"
            "    },\n"
            "    \"expected\": \"one schema\",\n"
            "    \"received\": \"none\",\n"
            "    \"message\": \"say \\\"hi\\\"\\nthen stop\"\n"
            "  },\n"
            "  {\n"
            "    \"node_id\": \"\",\n"
            "    \"node_type\": \"\",\n"
            "    \"path\": \"\",\n"
            "    \"constraint\": \"required\",\n"
            "    \"expected\": \"\",\n"
            "    \"received\": \"\",\n"
            "    \"message\": \"\"\n"
            "  }\n"
            "]");
  // The error's own message gives just the count, in a slightly different form from the report's
  // heading, and lists no records.
  EXPECT_EQ(types::Error::validation(errors).message(), "Parameter validation failed: 3 error(s)");
  // With no records the heading stays and the array closes on the same line, with no break inside
  // the brackets.
  EXPECT_EQ(validation_report(std::vector<ValidationError>{}),
            "Parameter validation failed (0 error(s)):\n[]");
  // An error that is not a validation failure has no records to lay out, so its plain text is
  // expected instead.
  EXPECT_EQ(validation_report(types::Error::execution("x")), "Execution error: x");
}

// A schema in the shape config records generate: definitions, refs, nullable options.
const char* kSchema = R"({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "title": "ChunkerConfig",
  "type": "object",
  "required": ["chunk_size"],
  "additionalProperties": false,
  "properties": {
    "chunk_size": {"type": "integer", "minimum": 1, "maximum": 4096},
    "gain": {"type": "number", "exclusiveMinimum": 0, "exclusiveMaximum": 10},
    "label": {"type": ["string", "null"], "minLength": 2, "maxLength": 4},
    "mode": {"$ref": "#/definitions/Mode"},
    "taps": {"type": "array", "minItems": 1, "maxItems": 2, "items": {"type": "integer"}},
    "nested": {"type": "object", "properties": {"a/b": {"type": "boolean"}}},
    "choice": {"oneOf": [{"type": "integer"}, {"type": "number"}]},
    "either": {"anyOf": [{"type": "string"}, {"type": "boolean"}]},
    "loop": {"$ref": "#/definitions/Loop"},
    "missing": {"$ref": "#/definitions/Nope"}
  },
  "definitions": {
    "Mode": {"type": "string", "enum": ["fast", "slow"]},
    "Loop": {"$ref": "#/definitions/Loop"}
  }
})";

TEST(ParamValidation, OneRecordPerFailedRule) {
  const nlohmann::json schema = nlohmann::json::parse(kSchema);
  // A null label passes because its type list allows null, and the length limits then do not
  // apply. The choice 1.5 matches number but not integer, which is the single match oneOf demands.
  EXPECT_TRUE(
      validate_node_params(
          "n", "T",
          nlohmann::json::parse(
              R"({"chunk_size": 512, "gain": 1.5, "label": null, "mode": "fast", "taps": [1],
          "nested": {"a/b": true}, "choice": 1.5, "either": true})"),
          schema)
          .empty());
  // A number written with a zero fraction counts as an integer, so 2.0 passes here while 1.5 fails
  // the type rule below.
  EXPECT_TRUE(check_node_params("n", "T", nlohmann::json::parse(R"({"chunk_size": 2.0})"), schema)
                  .has_value());

  struct Case {
    const char* params;
    std::string path;
    ValidationConstraint constraint;
  };
  // Documents that test another key set chunk_size to 1, so the required rule adds no second
  // record. The gain values 0 and 10 are the limits themselves, which exclusive bounds reject. "é"
  // is one character but two UTF-8 bytes, so minLength 2 fails only if characters are counted. The
  // slash in "a/b" becomes ~1 in a JSON Pointer. The choice 1 matches both oneOf branches. A
  // reference to itself and one to an absent definition both end as a "$ref" record.
  const Case cases[] = {
      {R"({})", "/chunk_size", ValidationConstraint::Kind::kRequired},
      {R"({"chunk_size": "512"})", "/chunk_size", ValidationConstraint::Kind::kType},
      {R"({"chunk_size": 1.5})", "/chunk_size", ValidationConstraint::Kind::kType},
      {R"({"chunk_size": 0})", "/chunk_size", ValidationConstraint::Kind::kMinimum},
      {R"({"chunk_size": 5000})", "/chunk_size", ValidationConstraint::Kind::kMaximum},
      {R"({"chunk_size": 1, "gain": 0})", "/gain", ValidationConstraint::Kind::kExclusiveMinimum},
      {R"({"chunk_size": 1, "gain": 10})", "/gain", ValidationConstraint::Kind::kExclusiveMaximum},
      {R"({"chunk_size": 1, "label": "é"})", "/label", ValidationConstraint::Kind::kMinLength},
      {R"({"chunk_size": 1, "label": "abcde"})", "/label", ValidationConstraint::Kind::kMaxLength},
      {R"({"chunk_size": 1, "mode": "Fast"})", "/mode", ValidationConstraint::Kind::kEnum},
      {R"({"chunk_size": 1, "taps": []})", "/taps", ValidationConstraint::Kind::kMinItems},
      {R"({"chunk_size": 1, "taps": [1, 2, 3]})", "/taps", ValidationConstraint::Kind::kMaxItems},
      {R"({"chunk_size": 1, "taps": [1, "x"]})", "/taps/1", ValidationConstraint::Kind::kType},
      {R"({"chunk_size": 1, "nested": {"a/b": 1}})", "/nested/a~1b",
       ValidationConstraint::Kind::kType},
      {R"({"chunk_size": 1, "extra": 1})", "/extra",
       ValidationConstraint::Kind::kAdditionalProperties},
      {R"({"chunk_size": 1, "choice": 1})", "/choice", ValidationConstraint::other("oneOf")},
      {R"({"chunk_size": 1, "either": 1})", "/either", ValidationConstraint::other("anyOf")},
      {R"({"chunk_size": 1, "loop": 1})", "/loop", ValidationConstraint::other("$ref")},
      {R"({"chunk_size": 1, "missing": 1})", "/missing", ValidationConstraint::other("$ref")},
      {R"([])", "", ValidationConstraint::Kind::kType},
  };
  for (const auto& c : cases) {
    auto errors = validate_node_params("n", "T", nlohmann::json::parse(c.params), schema);
    // The assertion stops the test on a wrong count, because errors[0] is read next and an empty
    // list has no such element.
    ASSERT_EQ(errors.size(), 1u) << c.params;
    EXPECT_EQ(errors[0].path, c.path) << c.params;
    EXPECT_EQ(errors[0].constraint, c.constraint) << c.params;
    EXPECT_EQ(errors[0].node_id, "n");
    EXPECT_EQ(errors[0].node_type, "T");
  }
  // Two rules break at once: 0 is under the minimum of 1, and x is not a declared property. Both
  // must be reported, not just the first one found.
  auto err =
      check_node_params("n", "T", nlohmann::json::parse(R"({"chunk_size": 0, "x": 1})"), schema);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "Parameter validation failed: 2 error(s)");
  // Order matters here: the chunk_size record is expected ahead of the one for x.
  const auto& first = err.error().payload_if<std::vector<ValidationError>>()->at(0);
  EXPECT_EQ(first.expected, ">= 1");
  EXPECT_EQ(first.received, "0");
}

}  // namespace
}  // namespace larkspindle::manifest
