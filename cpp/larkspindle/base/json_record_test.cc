/*
 * Checks that JSON is read into C++ structs, enums and variants with the right values, defaults
 * and exact error wording. The fixture namespace pairs plain types with `json_describe` overloads
 * that list their keys, while the tagged and untagged variants have reader functions called by
 * name. Table-driven tests push one input down two paths: straight from text, where errors carry a
 * line and column, and through a parsed value, where read errors carry none. Descriptors are
 * function-local statics built on first use, and the tests share no other state, so they can run
 * in any order.
 */
#include "larkspindle/base/json_record.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

// Fixture records shaped like the system's own: a connection, manifest metadata, a manifest, an
// enum with camelCase-keyed config, numeric configs and an internally tagged enum.
namespace fixture {

using larkspindle::base::JsonEnum;
using larkspindle::base::JsonPresence;
using larkspindle::base::JsonRecord;
using larkspindle::base::JsonTaggedEnum;
using larkspindle::base::JsonUntagged;

struct Connection {
  std::string from;
  std::string to;
  std::optional<std::string> from_port;
  std::optional<std::string> to_port;
  // The tests compare whole connections with EXPECT_EQ, which needs this operator.
  bool operator==(const Connection&) const = default;
};
// The pointer's type alone selects the overload and its value is never read, so a null pointer is
// enough to ask for a descriptor. The reference stays valid because the record is a static local.
inline const JsonRecord<Connection>& json_describe(Connection*) {
  // The order of the `field` calls is also the order of elements in the array form, so `["a",
  // "b"]` fills `from` and `to`. Reordering them would change which inputs are accepted. The two
  // ports may be left off the end of the array because they are marked kDefault.
  static const auto r = JsonRecord<Connection>("Connection")
                            .field("from", &Connection::from)
                            .field("to", &Connection::to)
                            .field("from_port", &Connection::from_port, JsonPresence::kDefault)
                            .field("to_port", &Connection::to_port, JsonPresence::kDefault);
  return r;
}

struct Metadata {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> created_at;
  bool auto_negotiate = false;
  bool strict_capabilities = false;
};
// `description` and `created_at` lack kDefault on purpose for the tests. As object keys they may
// still be absent, because an absent optional reads as empty, but the array form must supply them:
// `[]` gets past the defaulted `name` and then fails with "invalid length 1".
inline const JsonRecord<Metadata>& json_describe(Metadata*) {
  // Error messages use the name given here, not the C++ type name, so the expected texts say
  // `struct ManifestMetadata`.
  static const auto r =
      JsonRecord<Metadata>("ManifestMetadata")
          .field("name", &Metadata::name, JsonPresence::kDefault)
          .field("description", &Metadata::description)
          .field("created_at", &Metadata::created_at)
          .field("auto_negotiate", &Metadata::auto_negotiate, JsonPresence::kDefault)
          .field("strict_capabilities", &Metadata::strict_capabilities, JsonPresence::kDefault);
  return r;
}

enum class RuntimeHint { kRustPython, kCPython, kCPythonWasm, kAuto };
// Names match exactly, including case, so `Auto` is refused although `auto` is known. The error
// lists the accepted names in the order of these `unit` calls.
inline const JsonEnum<RuntimeHint>& json_describe(RuntimeHint*) {
  static const auto e = JsonEnum<RuntimeHint>("RuntimeHint")
                            .unit("rust_python", RuntimeHint::kRustPython)
                            .unit("cpython", RuntimeHint::kCPython)
                            .unit("cpython_wasm", RuntimeHint::kCPythonWasm)
                            .unit("auto", RuntimeHint::kAuto);
  return e;
}

// `python_deps` can tell an absent list from an empty one, and `params` holds arbitrary JSON,
// which is null when the key is absent.
struct Node {
  std::string id;
  std::string node_type;
  nlohmann::json params;
  std::optional<RuntimeHint> runtime_hint;
  std::optional<std::vector<std::string>> python_deps;
};
// Only `id` and `node_type` are required. An array must therefore have at least two elements and
// at most five.
inline const JsonRecord<Node>& json_describe(Node*) {
  static const auto r = JsonRecord<Node>("NodeManifest")
                            .field("id", &Node::id)
                            .field("node_type", &Node::node_type)
                            .field("params", &Node::params, JsonPresence::kDefault)
                            .field("runtime_hint", &Node::runtime_hint, JsonPresence::kDefault)
                            .field("python_deps", &Node::python_deps, JsonPresence::kDefault);
  return r;
}

struct Manifest {
  std::string version;
  Metadata metadata;
  std::vector<Node> nodes;
  std::vector<Connection> connections;
  std::optional<nlohmann::json> python_env;
  std::vector<std::string> plugins;
};
// The first four fields are required in both forms. kDefault covers a missing key, not an explicit
// null: `"plugins": null` still fails because a vector expects a sequence.
inline const JsonRecord<Manifest>& json_describe(Manifest*) {
  static const auto r = JsonRecord<Manifest>("Manifest")
                            .field("version", &Manifest::version)
                            .field("metadata", &Manifest::metadata)
                            .field("nodes", &Manifest::nodes)
                            .field("connections", &Manifest::connections)
                            .field("python_env", &Manifest::python_env, JsonPresence::kDefault)
                            .field("plugins", &Manifest::plugins, JsonPresence::kDefault);
  return r;
}

enum class PixelFormat { kUnspecified, kYuv420p, kRgb24 };
inline const JsonEnum<PixelFormat>& json_describe(PixelFormat*) {
  static const auto e = JsonEnum<PixelFormat>("PixelFormat")
                            .unit("Unspecified", PixelFormat::kUnspecified)
                            .unit("Yuv420p", PixelFormat::kYuv420p)
                            .unit("Rgb24", PixelFormat::kRgb24);
  return e;
}

// Both key forms for every member, every member defaulted.
struct ConverterConfig {
  // The member initialisers supply the value when a defaulted key is absent, so changing one
  // changes what an input without that key reads as.
  PixelFormat target_format = PixelFormat::kYuv420p;
  std::string color_matrix = "bt709";
};
// Each `alias` call applies to the field declared just before it, so the pairs must stay together.
inline const JsonRecord<ConverterConfig>& json_describe(ConverterConfig*) {
  static const auto r =
      JsonRecord<ConverterConfig>("VideoFormatConverterConfig")
          .field("target_format", &ConverterConfig::target_format, JsonPresence::kDefault)
          .alias("targetFormat")
          .field("color_matrix", &ConverterConfig::color_matrix, JsonPresence::kDefault)
          .alias("colorMatrix");
  return r;
}

struct Numbers {
  std::uint32_t u32 = 0;
  std::int8_t i8 = 0;
  std::uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
};
// Unlike the other records here, this one rejects unknown keys instead of skipping them, and the
// error then lists the fields in the order declared.
inline const JsonRecord<Numbers>& json_describe(Numbers*) {
  static const auto r = JsonRecord<Numbers>("Numbers")
                            .field("u32", &Numbers::u32, JsonPresence::kDefault)
                            .field("i8", &Numbers::i8, JsonPresence::kDefault)
                            .field("u64", &Numbers::u64, JsonPresence::kDefault)
                            .field("f32", &Numbers::f32, JsonPresence::kDefault)
                            .field("f64", &Numbers::f64, JsonPresence::kDefault)
                            .deny_unknown_fields();
  return r;
}

struct CancelSpeculation {
  std::uint64_t from_timestamp = 0;
  std::uint64_t to_timestamp = 0;
};
struct BatchHint {
  std::uint64_t suggested_batch_size = 0;
};
using ControlMessageType = std::variant<CancelSpeculation, BatchHint>;
// The `expecting` text is what follows "expected" in errors about the shape of this payload. Both
// fields are required despite their zero initialisers, since neither is marked kDefault.
inline const JsonRecord<CancelSpeculation>& json_describe(CancelSpeculation*) {
  static const auto r = JsonRecord<CancelSpeculation>("")
                            .expecting("struct variant ControlMessageType::CancelSpeculation")
                            .field("from_timestamp", &CancelSpeculation::from_timestamp)
                            .field("to_timestamp", &CancelSpeculation::to_timestamp);
  return r;
}
inline const JsonRecord<BatchHint>& json_describe(BatchHint*) {
  static const auto r = JsonRecord<BatchHint>("")
                            .expecting("struct variant ControlMessageType::BatchHint")
                            .field("suggested_batch_size", &BatchHint::suggested_batch_size);
  return r;
}
// The order of the `variant` calls matters because the tag may also be a number that indexes them:
// 0 is CancelSpeculation and 1 is BatchHint. Each lambda wraps the payload that was read in the
// common variant type.
const JsonTaggedEnum<ControlMessageType>& control_type() {
  static const auto e =
      JsonTaggedEnum<ControlMessageType>("ControlMessageType", "type")
          .variant<CancelSpeculation>("CancelSpeculation",
                                      [](CancelSpeculation&& c) { return ControlMessageType(c); })
          .variant<BatchHint>("BatchHint", [](BatchHint&& b) { return ControlMessageType(b); });
  return e;
}

// A number or a text.
using Port = std::variant<std::uint32_t, std::string>;
// Alternatives are given as conversions into Port. A value is refused only when none of them
// accepts it, as with -1, which is neither a u32 nor a string.
const JsonUntagged<Port>& port_reader() {
  static const auto e = JsonUntagged<Port>("Port")
                            .alternative<std::uint32_t>([](std::uint32_t&& n) { return Port(n); })
                            .alternative<std::string>([](std::string&& s) { return Port(s); });
  return e;
}

}  // namespace fixture

namespace larkspindle::base {
namespace {

using namespace fixture;

// Returns "ok" on success, so a case that unexpectedly reads shows up as a plain string mismatch
// against the expected error.
template <class T>
std::string text_error(std::string_view text) {
  auto r = read_json_text<T>(text);
  return r ? "ok" : r.error().to_string();
}
// Parses to a value first and reads that, so the record reader never sees the text. Malformed JSON
// stops at the parse and gets the "bad fixture: " prefix, which keeps it distinct from an error of
// the reader.
template <class T>
std::string value_error(std::string_view text) {
  auto v = parse_json(text);
  if (!v) return "bad fixture: " + v.error().to_string();
  auto r = read_json_value<T>(*v);
  return r ? "ok" : r.error().to_string();
}

// One input with the error expected from each path. The two often differ only by the position
// suffix, but not where the parse has already changed what the reader sees.
struct Case {
  std::string input;
  std::string from_text;
  std::string from_value;
};

// Covers the manifest's error wording and positions. A missing field is reported at the closing
// brace, since only there is it known to be missing; the misspelt key `connection` is skipped as
// unknown, and the lack of `connections` is found at column 57.
TEST(JsonRecordTest, ManifestErrorsFromTextAndFromValue) {
  // Duplicate keys differ by path. From text, the second `nodes` is caught as its key ends at
  // column 21, before its value is read. A parsed object holds each key once, so the value path
  // never sees the repeat and reports the missing `version` instead. Overlong arrays differ too:
  // text stops at the start of the fifth-element surplus, column 36, while the value path knows
  // the full length of 5.
  const Case cases[] = {
      {"{}", "missing field `version` at line 1 column 2", "missing field `version`"},
      {R"({"version": "v1"})", "missing field `metadata` at line 1 column 17",
       "missing field `metadata`"},
      {R"({"version": 1})", "invalid type: integer `1`, expected a string at line 1 column 13",
       "invalid type: integer `1`, expected a string"},
      // Text takes keys in document order, a value in byte order.
      {R"({"version": 1, "nodes": 2})",
       "invalid type: integer `1`, expected a string at line 1 column 13",
       "invalid type: integer `2`, expected a sequence"},
      {R"({"nodes": [], "nodes": []})", "duplicate field `nodes` at line 1 column 21",
       "missing field `version`"},
      {R"({"python_env": null, "python_env": {}})",
       "duplicate field `python_env` at line 1 column 33", "missing field `version`"},
      {R"({"version":"v1","metadata":{},"nodes":[],"connections":[],"plugins":null})",
       "invalid type: null, expected a sequence at line 1 column 72",
       "invalid type: null, expected a sequence"},
      {R"({"version":"v1","metadata":{},"nodes":[],"connection":[]})",
       "missing field `connections` at line 1 column 57", "missing field `connections`"},
      {R"("x")", "invalid type: string \"x\", expected struct Manifest at line 1 column 3",
       "invalid type: string \"x\", expected struct Manifest"},
      {"5", "invalid type: integer `5`, expected struct Manifest at line 1 column 1",
       "invalid type: integer `5`, expected struct Manifest"},
      {"null", "invalid type: null, expected struct Manifest at line 1 column 4",
       "invalid type: null, expected struct Manifest"},
      // A fault deep inside is positioned where the inner record ends.
      {R"({"connections":[{"from":"a"}]})", "missing field `to` at line 1 column 28",
       "missing field `to`"},
      {R"({"connections":[["a"]]})",
       "invalid length 1, expected struct Connection with 4 elements at line 1 column 21",
       "invalid length 1, expected struct Connection with 4 elements"},
      {R"({"connections":[["a","b",null,null,"x"]]})", "trailing characters at line 1 column 36",
       "invalid length 5, expected fewer elements in array"},
      {R"({"connections":[{"from":"a","to":"b","from_port":3}]})",
       "invalid type: integer `3`, expected a string at line 1 column 50",
       "invalid type: integer `3`, expected a string"},
      {R"({"metadata": []})",
       "invalid length 1, expected struct ManifestMetadata with 5 elements at line 1 column 15",
       "invalid length 1, expected struct ManifestMetadata with 5 elements"},
      {R"({"version":"v1","metadata":{"auto_negotiate":null}})",
       "invalid type: null, expected a boolean at line 1 column 49",
       "invalid type: null, expected a boolean"},
      // Unknown keys are skipped, but from text their values must still be well-formed.
      {R"({"zzz": [1, 2,], "version": "v1"})", "trailing comma at line 1 column 15",
       "bad fixture: trailing comma at line 1 column 15"},
  };
  // Non-fatal checks let the remaining cases run after a mismatch, and streaming the input
  // identifies the case that failed.
  for (const auto& c : cases) {
    EXPECT_EQ(text_error<Manifest>(c.input), c.from_text) << c.input;
    EXPECT_EQ(value_error<Manifest>(c.input), c.from_value) << c.input;
  }
}

TEST(JsonRecordTest, ManifestReadsBothFormsWithDefaults) {
  // The empty `metadata` object is valid because its fields are all either defaulted or optional,
  // and the nested value under `extra` is skipped.
  auto m = read_json_text<Manifest>(
      R"({"version": "v9", "metadata": {}, "nodes": [], "connections": [], "extra": {"x": [1]}})");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->version, "v9");
  EXPECT_EQ(m->metadata.name, "");
  EXPECT_FALSE(m->metadata.description);
  EXPECT_FALSE(m->metadata.auto_negotiate);
  EXPECT_FALSE(m->python_env);
  EXPECT_TRUE(m->plugins.empty());

  // The array form may stop after `connections`, as the two fields behind it are defaulted. Its
  // inner records choose their form one by one: the first connection is an array and the second an
  // object.
  auto a = read_json_text<Manifest>(R"(["v1", {}, [], [["a", "b"], {"from": "c", "to": "d",
      "to_port": "in"}]])");
  ASSERT_TRUE(a) << a.error().to_string();
  ASSERT_EQ(a->connections.size(), 2u);
  EXPECT_EQ(a->connections[0], (Connection{"a", "b", std::nullopt, std::nullopt}));
  EXPECT_EQ(a->connections[1], (Connection{"c", "d", std::nullopt, "in"}));

  // Three elements are the shortest array accepted here: the nulls fill the two optionals that
  // lack kDefault, and the trailing booleans fall back to false.
  auto md = read_json_value<Metadata>(nlohmann::json::array({"demo", nullptr, nullptr}));
  ASSERT_TRUE(md);
  EXPECT_EQ(md->name, "demo");
  EXPECT_FALSE(md->strict_capabilities);
}

// `from` reads successfully before `to` fails on the number, so the target would hold "x" if
// fields were stored into it as they were read.
TEST(JsonRecordTest, FailedReadLeavesTargetUntouched) {
  Connection c{"keep", "me", "p", std::nullopt};
  JsonTextReader r(R"({"from": "x", "to": 5})");
  EXPECT_FALSE(JsonCodec<Connection>::read(r, c));
  EXPECT_EQ(c, (Connection{"keep", "me", "p", std::nullopt}));
}

TEST(JsonRecordTest, NodeEntriesWithEnumsAndAnyValue) {
  // An enum can be a string or an object with a single key whose value is null. `{"auto":1}` fails
  // on the payload, and a second key fails in text where the first pair ends, column 53. A plain
  // number gets different wording on each path: "expected value" from text, a type error from a
  // value.
  const Case cases[] = {
      {R"({"id":"a","node_type":"X","runtime_hint":"Auto"})",
       "unknown variant `Auto`, expected one of `rust_python`, `cpython`, `cpython_wasm`, `auto` "
       "at line 1 column 47",
       "unknown variant `Auto`, expected one of `rust_python`, `cpython`, `cpython_wasm`, `auto`"},
      {R"({"id":"a","node_type":"X","runtime_hint":5})", "expected value at line 1 column 42",
       "invalid type: integer `5`, expected string or map"},
      {R"({"id":"a","node_type":"X","runtime_hint":{"auto":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 50",
       "invalid type: integer `1`, expected unit"},
      {R"({"id":"a","node_type":"X","runtime_hint":{"auto":null,"cpython":null}})",
       "expected value at line 1 column 53", "invalid value: map, expected map with a single key"},
      {R"({"id":"a","node_type":"X","python_deps":"numpy"})",
       "invalid type: string \"numpy\", expected a sequence at line 1 column 47",
       "invalid type: string \"numpy\", expected a sequence"},
      {R"({"id":"a","nodeType":"X"})", "missing field `node_type` at line 1 column 25",
       "missing field `node_type`"},
      {R"({"node_type":"X"})", "missing field `id` at line 1 column 17", "missing field `id`"},
      {R"(["a"])",
       "invalid length 1, expected struct NodeManifest with 5 elements at line 1 column 5",
       "invalid length 1, expected struct NodeManifest with 5 elements"},
      {R"(["a","X",{},null,null,1])", "trailing characters at line 1 column 23",
       "invalid length 6, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_error<Node>(c.input), c.from_text) << c.input;
    EXPECT_EQ(value_error<Node>(c.input), c.from_value) << c.input;
  }

  // Uses the object form of the enum, and an empty list that must stay distinct from no list.
  auto n = read_json_text<Node>(
      R"({"id":"a","node_type":"X","params":[1,2.0],"runtime_hint":{"cpython":null},"python_deps":[]})");
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(n->runtime_hint, RuntimeHint::kCPython);
  EXPECT_EQ(n->params, nlohmann::json::parse("[1,2.0]"));
  // nlohmann compares integers and floats by numeric value, so the equality above would also hold
  // for `2`. This check proves that 2.0 stayed a float.
  EXPECT_TRUE(n->params[1].is_number_float());
  ASSERT_TRUE(n->python_deps);
  EXPECT_TRUE(n->python_deps->empty());
  auto bare = read_json_text<Node>(R"({"id":"a","node_type":"X","runtime_hint":null})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->params.is_null());
  EXPECT_FALSE(bare->runtime_hint);
  // Looks up the reverse direction, from enumerator to its JSON name.
  EXPECT_EQ(json_describe(static_cast<RuntimeHint*>(nullptr)).name_of(RuntimeHint::kCPythonWasm),
            "cpython_wasm");
}

TEST(JsonRecordTest, AliasesCountAsOneField) {
  // A braced list of pairs that each start with a string builds a JSON object, so this value holds
  // both spellings as separate keys. They still resolve to one field and collide.
  auto both = read_json_value<ConverterConfig>(
      nlohmann::json{{"target_format", "Rgb24"}, {"targetFormat", "Yuv420p"}});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message, "duplicate field `target_format`");
  // The position is the end of the second key, column 33, whichever spelling comes first having
  // already filled the field.
  EXPECT_EQ(text_error<ConverterConfig>(R"({"colorMatrix":"a","color_matrix":"b"})"),
            "duplicate field `color_matrix` at line 1 column 33");

  // An alias works alone, and the field left out keeps its initialiser.
  auto camel = read_json_text<ConverterConfig>(R"({"targetFormat": "Rgb24"})");
  ASSERT_TRUE(camel);
  EXPECT_EQ(camel->target_format, PixelFormat::kRgb24);
  EXPECT_EQ(camel->color_matrix, "bt709");

  EXPECT_EQ(text_error<ConverterConfig>(R"({"target_format": "rgb24"})"),
            "unknown variant `rgb24`, expected one of `Unspecified`, `Yuv420p`, `Rgb24` at line 1 "
            "column 25");
  // JSON null is not a record.
  EXPECT_EQ(value_error<ConverterConfig>("null"),
            "invalid type: null, expected struct VideoFormatConverterConfig");
}

// Separates two kinds of failure: an integer outside the range is an "invalid value", while
// anything that is not an integer is an "invalid type" for integer fields. That includes 2.0,
// although it is whole, and -0, which is read as the float -0.0.
TEST(JsonRecordTest, NumbersAreRangeChecked) {
  // Wrong scalars are placed at their last character, but a sequence is placed just before its
  // bracket: in `{"u32": [1]}` the bracket is at column 9 and the error says 8. The range cases
  // sit one step outside the limits, such as 4294967296 for u32 and 128 or -129 for i8.
  const Case cases[] = {
      {R"({"u32": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 10",
       "invalid value: integer `-1`, expected u32"},
      {R"({"u32": 4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 18",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"u32": 1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 11",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"u32": 2.0})", "invalid type: floating point `2.0`, expected u32 at line 1 column 11",
       "invalid type: floating point `2.0`, expected u32"},
      {R"({"u32": "5"})", "invalid type: string \"5\", expected u32 at line 1 column 11",
       "invalid type: string \"5\", expected u32"},
      {R"({"u32": true})", "invalid type: boolean `true`, expected u32 at line 1 column 12",
       "invalid type: boolean `true`, expected u32"},
      {R"({"u32": [1]})", "invalid type: sequence, expected u32 at line 1 column 8",
       "invalid type: sequence, expected u32"},
      {R"({"i8": 128})", "invalid value: integer `128`, expected i8 at line 1 column 10",
       "invalid value: integer `128`, expected i8"},
      {R"({"i8": -129})", "invalid value: integer `-129`, expected i8 at line 1 column 11",
       "invalid value: integer `-129`, expected i8"},
      {R"({"u64": -0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 10",
       "invalid type: floating point `-0.0`, expected u64"},
      {R"({"f32": "x"})", "invalid type: string \"x\", expected f32 at line 1 column 11",
       "invalid type: string \"x\", expected f32"},
      {R"({"f64": null})", "invalid type: null, expected f64 at line 1 column 12",
       "invalid type: null, expected f64"},
      {R"({"u32": 01})", "invalid number at line 1 column 10",
       "bad fixture: invalid number at line 1 column 10"},
      {R"({"u33": 1})",
       "unknown field `u33`, expected one of `u32`, `i8`, `u64`, `f32`, `f64` at "
       "line 1 column 6",
       "unknown field `u33`, expected one of `u32`, `i8`, `u64`, `f32`, `f64`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_error<Numbers>(c.input), c.from_text) << c.input;
    EXPECT_EQ(value_error<Numbers>(c.input), c.from_value) << c.input;
  }
  // The exact limits must be accepted, and the float fields also take integers.
  auto ok = read_json_text<Numbers>(
      R"({"u32": 4294967295, "i8": -128, "u64": 18446744073709551615, "f32": 1, "f64": -2})");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->u32, 4294967295u);
  EXPECT_EQ(ok->i8, -128);
  EXPECT_EQ(ok->u64, 18446744073709551615ull);
  EXPECT_EQ(ok->f32, 1.0f);
  EXPECT_EQ(ok->f64, -2.0);
}

TEST(JsonRecordTest, InternallyTaggedEnum) {
  // Reads through a parsed value and condenses the result to a string, so successes and errors can
  // be compared alike. The input must be valid JSON, because `v` is dereferenced without a check.
  auto read = [](std::string_view text) -> std::string {
    auto v = parse_json(text);
    ControlMessageType out;
    auto ok = control_type().read(*v, out);
    if (!ok) return ok.error().to_string();
    if (auto* c = std::get_if<CancelSpeculation>(&out))
      return "Cancel " + std::to_string(c->from_timestamp) + " " + std::to_string(c->to_timestamp);
    return "Batch " + std::to_string(std::get<BatchHint>(out).suggested_batch_size);
  };
  // The tag is found wherever it stands among the keys, here last, and the unknown `x` is skipped.
  EXPECT_EQ(
      read(R"({"to_timestamp": 9, "x": 1, "from_timestamp": 3, "type": "CancelSpeculation"})"),
      "Cancel 3 9");
  EXPECT_EQ(read(R"({"type": 1, "suggested_batch_size": 8})"), "Batch 8");
  // In array form the first element is the tag and the rest are the payload's fields in order.
  EXPECT_EQ(read(R"(["BatchHint", 4])"), "Batch 4");
  EXPECT_EQ(read(R"({"type": "batch_hint"})"),
            "unknown variant `batch_hint`, expected `CancelSpeculation` or `BatchHint`");
  EXPECT_EQ(read(R"({"type": "CancelSpeculation", "from_timestamp": 1})"),
            "missing field `to_timestamp`");
  EXPECT_EQ(read(R"({"suggested_batch_size": 1})"), "missing field `type`");
  // The length counts only the payload: with the tag taken off, nothing is left, hence 0 rather
  // than 1.
  EXPECT_EQ(
      read(R"(["BatchHint"])"),
      "invalid length 0, expected struct variant ControlMessageType::BatchHint with 1 element");
  // An index past the last variant is a bad value, not an unknown name.
  EXPECT_EQ(read(R"({"type": 7})"),
            "invalid value: integer `7`, expected variant index 0 <= i < 2");
  EXPECT_EQ(read("5"),
            "invalid type: integer `5`, expected internally tagged enum ControlMessageType");

  // From text, syntax errors keep their position; other errors wait for the enclosing container.
  JsonTextReader bad(R"({"type": "BatchHint", "suggested_batch_size": 01})");
  ControlMessageType out;
  EXPECT_EQ(control_type().read(bad, out).error().to_string(),
            "invalid number at line 1 column 48");
}

// The number matches the first alternative; the text fails that one and is taken by the second.
TEST(JsonRecordTest, UntaggedTriesEachAlternative) {
  Port p;
  ASSERT_TRUE(port_reader().read(nlohmann::json(5), p));
  EXPECT_EQ(std::get<std::uint32_t>(p), 5u);
  ASSERT_TRUE(port_reader().read(nlohmann::json("in"), p));
  EXPECT_EQ(std::get<std::string>(p), "in");
  // When all alternatives fail, one general message replaces their separate errors, so the range
  // problem with -1 is not mentioned.
  EXPECT_EQ(port_reader().read(nlohmann::json(-1), p).error().message,
            "data did not match any variant of untagged enum Port");
}

TEST(JsonRecordTest, ContainersOfValues) {
  // Unlike records, maps accept a repeated key and the last one wins: `[2]` replaces `[1, null]`
  // instead of being appended or raising a duplicate error.
  auto m = read_json_text<std::map<std::string, std::vector<std::optional<int>>>>(
      R"({"b": [1, null], "a": [], "b": [2]})");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("b"), (std::vector<std::optional<int>>{2}));
  using IntMap = std::map<std::string, int>;
  // Column 0 means the mismatch was noticed before the opening bracket was consumed.
  EXPECT_EQ(text_error<IntMap>("[1]"), "invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(text_error<std::vector<int>>("[1, \"x\"]"),
            "invalid type: string \"x\", expected i32 at line 1 column 7");
  // A complete value must be followed by nothing but whitespace, so the second array is rejected
  // where it starts.
  EXPECT_EQ(text_error<std::vector<int>>("[1] [2]"), "trailing characters at line 1 column 5");
  std::string deep;
  // The brackets are never closed, but the depth limit triggers at the 128th, well before the text
  // ends, so that is the error reported.
  for (int i = 0; i < 200; ++i) deep += "[";
  EXPECT_EQ(text_error<std::vector<nlohmann::json>>(deep),
            "recursion limit exceeded at line 1 column 128");
}

// Shows a field whose reading is replaced by a function passed as the last argument of `field`.
// The record is built in the test and read directly, without a `json_describe` overload.
TEST(JsonRecordTest, CustomFieldReader) {
  struct Limits {
    std::uint32_t max = 10;
  };
  // Accepts 7 or "7".
  auto reader = json_field_reader_from_value<std::uint32_t>(
      [](const nlohmann::json& v) -> JsonResult<std::uint32_t> {
        // A string is converted here, while everything else goes back to the standard u32 reader
        // and keeps its range check and wording.
        if (v.is_string()) return static_cast<std::uint32_t>(std::stoul(v.get<std::string>()));
        return read_json_value<std::uint32_t>(v);
      });
  const auto record =
      JsonRecord<Limits>("Limits").field("max", &Limits::max, JsonPresence::kDefault, reader);
  Limits out;
  JsonTextReader r1(R"({"max": "7"})");
  ASSERT_TRUE(record.read(r1, out));
  EXPECT_EQ(out.max, 7u);
  JsonTextReader r2(R"({"max": -1})");
  // The custom reader works on a parsed value, so its error has no position of its own and takes
  // that of the closing brace, column 11. The built-in reader reports the same kind of fault at
  // the end of the number, one column earlier.
  EXPECT_EQ(record.read(r2, out).error().to_string(),
            "invalid value: integer `-1`, expected u32 at line 1 column 11");
}

// These helpers return an empty result for unusable input instead of an error, so callers can fall
// back quietly.
TEST(JsonRecordTest, LenientKeyLookup) {
  auto params = nlohmann::json::parse(
      R"({"minUtteranceDurationMs": "x", "min_utterance_duration_ms": 700, "big": 4294967297,
          "neg": -1, "frac": 1.0, "s": "t"})");
  // The first key form is present, so the second is not consulted even though the first is
  // unusable.
  EXPECT_EQ(json_as_u32_low_bits(
                json_key_either(params, "minUtteranceDurationMs", "min_utterance_duration_ms")),
            std::nullopt);
  // Only a missing first key lets the lookup move on to the second.
  EXPECT_EQ(json_as_u32_low_bits(json_key_either(params, "absent", "min_utterance_duration_ms")),
            700u);
  // Keeps the low 32 bits rather than rejecting the value: 4294967297 is 2^32 + 1, which leaves 1.
  EXPECT_EQ(json_as_u32_low_bits(json_key(params, "big")), 1u);
  EXPECT_EQ(json_as_u64(json_key(params, "neg")), std::nullopt);
  // A float is refused even when it is whole.
  EXPECT_EQ(json_as_u64(json_key(params, "frac")), std::nullopt);
  EXPECT_EQ(json_as_string(json_key(params, "s")), "t");
  // Looking up a key in something other than an object gives null, the same as a missing key.
  EXPECT_EQ(json_key(nlohmann::json::array({1}), "s"), nullptr);
}

}  // namespace
}  // namespace larkspindle::base
