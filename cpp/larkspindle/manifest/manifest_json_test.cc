/*
 * Pins the exact results of reading and writing manifests, down to the wording and column of each
 * listed error. Text cases go through the text reader, whose errors carry a position, while value
 * cases are first parsed by nlohmann::json and then read from memory, with no position. Write
 * tests read a manifest, call to_value() and compare the dumped text, and some read that value
 * again and expect an equal manifest. The table tests hold input and expected output side by side
 * and funnel success and failure into one string, so one comparison covers both. The tests share
 * no mutable state and can run in any order.
 */
#include "larkspindle/manifest/manifest_json.h"

#include <gtest/gtest.h>

namespace larkspindle::manifest {
namespace {

// The smallest text these tests accept: the four required members with empty contents. It is 65
// characters long, so a character appended to it sits at column 66, the column expected by the
// trailing characters check further down.
constexpr const char* kMinimal =
    R"({"version": "v1", "metadata": {}, "nodes": [], "connections": []})";

// A manifest text whose single node entry is `node`.
std::string with_node(const std::string& node) {
  // The text before the entry is 63 characters, so the entry starts at column 64 and an error at
  // offset k inside it is reported at column 63 + k. For {"id": "a", "id": "b"} the second key
  // ends at offset 16, giving column 79. Rewording this prefix shifts the expected column of each
  // case built on it.
  return R"({"version": "v1", "metadata": {}, "connections": [], "nodes": [)" + node + "]}";
}

// Success comes back as "<ok>", so a case that expects an error but reads cleanly fails as a plain
// string mismatch instead of touching a missing error.
std::string read_error(const std::string& text) {
  auto m = read_manifest_text(text);
  return m ? std::string("<ok>") : m.error().to_string();
}

// The text must be well-formed JSON here, since nlohmann::json::parse throws on a syntax error
// before the manifest reader runs. An nlohmann object also holds each key once, so duplicate field
// errors can only be provoked through read_error.
std::string value_error(const std::string& text) {
  auto m = read_manifest_value(nlohmann::json::parse(text));
  return m ? std::string("<ok>") : m.error().to_string();
}

// Covers the text reader only: the columns below count characters up to the point where reading
// stopped, and several texts would give a different message, or none, when read from a value.
TEST(ParseManifest, ReaderErrorsFromText) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A missing field is noticed at the closing brace, and the first one missing in declared order
  // is named: {"version": "v1"} reports metadata at column 17. A repeated key is refused right
  // after the key, before its value: the second "nodes" ends at column 21. Keys match by exact
  // case and unknown ones are skipped, so "Version" surfaces as a missing version. In array form,
  // defaulted positions may be left out, and the invalid length is the index of the first position
  // that may not: ["a", "X"] fails at 5, past params and the two flags.
  const Case cases[] = {
      {"{}", "missing field `version` at line 1 column 2"},
      {R"({"version": "v1"})", "missing field `metadata` at line 1 column 17"},
      {R"({"version": 1})", "invalid type: integer `1`, expected a string at line 1 column 13"},
      {R"({"Version": "v1", "metadata": {}, "nodes": [], "connections": []})",
       "missing field `version` at line 1 column 65"},
      {R"({"version": "v1", "metadata": {}, "nodes": [], "connection": []})",
       "missing field `connections` at line 1 column 64"},
      {R"({"nodes": [], "nodes": []})", "duplicate field `nodes` at line 1 column 21"},
      {R"({"python_env": null, "python_env": null})",
       "duplicate field `python_env` at line 1 column 33"},
      {R"({"version": "v1", "metadata": {}, "nodes": [], "connections": [], "plugins": null})",
       "invalid type: null, expected a sequence at line 1 column 81"},
      {R"("v1")", "invalid type: string \"v1\", expected struct Manifest at line 1 column 4"},
      {"3", "invalid type: integer `3`, expected struct Manifest at line 1 column 1"},
      {R"({"version": "v1", "metadata": [], "nodes": [], "connections": []})",
       "invalid length 1, expected struct ManifestMetadata with 5 elements at line 1 column 32"},
      {R"({"version": "v1", "metadata": {"auto_negotiate": null}, "nodes": [], "connections": []})",
       "invalid type: null, expected a boolean at line 1 column 53"},
      {R"({"version": "v1", "metadata": {}, "nodes": [], "connections": [["a"]]})",
       "invalid length 1, expected struct Connection with 4 elements at line 1 column 68"},
      {R"({"version": "v1", "metadata": {}, "nodes": [], "connections": [["a", "b", null, null, "x"]]})",
       "trailing characters at line 1 column 87"},
      {R"({"version": "v1", "metadata": {}, "nodes": [], "connections": [{"from": "a", "to": "b", "from_port": 3}]})",
       "invalid type: integer `3`, expected a string at line 1 column 102"},
      {with_node("{}"), "missing field `id` at line 1 column 65"},
      {with_node(R"({"node_type": "X"})"), "missing field `id` at line 1 column 81"},
      {with_node(R"({"id": "a", "nodeType": "X"})"),
       "missing field `node_type` at line 1 column 91"},
      {with_node(R"({"id": "a", "id": "b"})"), "duplicate field `id` at line 1 column 79"},
      {with_node(R"(["a", "X"])"),
       "invalid length 5, expected struct NodeManifest with 14 elements at line 1 column 73"},
      {with_node(R"({"id": "a", "node_type": "X", "is_streaming": null})"),
       "invalid type: null, expected a boolean at line 1 column 113"},
      {with_node(R"({"id": "a", "node_type": "X", "runtime_hint": "Auto"})"),
       "unknown variant `Auto`, expected one of `rust_python`, `cpython`, `cpython_wasm`, "
       "`auto` at line 1 column 115"},
      {with_node(R"({"id": "a", "node_type": "X", "runtime_hint": 3})"),
       "expected value at line 1 column 110"},
      {with_node(R"({"id": "a", "node_type": "X", "python_deps": "numpy"})"),
       "invalid type: string \"numpy\", expected a sequence at line 1 column 115"},
      {with_node(
           R"({"id": "a", "node_type": "X", "docker": {"python_version": "3.11", "cpu_cores": 2}})"),
       "missing field `memory_mb` at line 1 column 145"},
      {with_node(R"({"id": "a", "node_type": "X", "python_env": {"scope": "Global"}})"),
       "unknown variant `Global`, expected one of `global`, `per_pipeline`, `per_node` at line 1 "
       "column 125"},
      {with_node(
           R"({"id": "a", "node_type": "X", "capabilities": {"cpu": {"cores": 2, "cores": 4}}})"),
       "duplicate field `cores` at line 1 column 137"},
      {with_node(
           R"({"id": "a", "node_type": "X", "media_capabilities": {"inputs": {"default": {"type": "audio", "sample_rate": 44100.0}}}})"),
       "data did not match any variant of untagged enum ConstraintValue at line 1 column 180"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

// Checks the layer that parse_manifest adds over read_manifest_text: the error kind and the prefix
// around the reader's own message.
TEST(ParseManifest, WrapsReaderErrorsAsManifestErrors) {
  auto empty = parse_manifest("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), types::ErrorKind::kManifest);
  // message() includes the kind's "Manifest error: " prefix, while text(), used for the trailing
  // case below, starts at "Failed to parse manifest". Empty input stops before any character is
  // consumed, hence column 0.
  EXPECT_EQ(empty.error().message(),
            "Manifest error: Failed to parse manifest: EOF while parsing a value at line 1 "
            "column 0");
  // The reader must reach the end of the input, not just the end of the first value. The extra
  // character follows the 65 of kMinimal and is reported at column 66.
  auto trailing = parse_manifest(std::string(kMinimal) + "x");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().text(),
            "Failed to parse manifest: trailing characters at line 1 column 66");
  // Newline, tab, space and carriage return are JSON whitespace, so they may follow the closing
  // brace without counting as trailing characters.
  EXPECT_TRUE(parse_manifest(std::string(kMinimal) + "\n\t \r\n").has_value());
}

TEST(ParseManifest, NestingLimit) {
  // Builds params as depth nested empty arrays, for example [[[]]] for 3. Because params takes
  // free-form JSON, the depth limit is what stops the read, not a type mismatch.
  auto nested = [](int depth) {
    std::string params(depth, '[');
    params += std::string(depth, ']');
    return with_node(R"({"id": "a", "node_type": "X", "params": )" + params + "}");
  };
  // The manifest object, the nodes list and the node entry take three levels.
  EXPECT_TRUE(read_manifest_text(nested(124)).has_value());
  // With the three outer levels, 124 arrays reach depth 127 and are accepted, while 125 reach 128
  // and are refused. Wrapping the entry in another level in with_node would move both numbers.
  auto deep = read_manifest_text(nested(125));
  ASSERT_FALSE(deep.has_value());
  // Only the core of the message is matched, so this check does not depend on the column where the
  // limit is hit.
  EXPECT_NE(deep.error().message.find("recursion limit exceeded"), std::string::npos);
}

// Contrasts the two readers on the same input. Besides key order, they differ in wording for an
// overlong array and for an enum given as a number, so neither table's messages can be copied into
// the other.
TEST(ParseManifest, ValueReaderTakesKeysInByteOrder) {
  // From text "version" is reported first; from a value the sorted keys put "nodes" first.
  const std::string both = R"({"version": 1, "nodes": 2, "metadata": {}, "connections": []})";
  // The text has two bad members. Read in written order, version fails first, at the end of its
  // value in column 13. In the parsed object the order is connections, metadata, nodes, version,
  // and the first two are valid, so nodes is reported.
  EXPECT_EQ(read_error(both), "invalid type: integer `1`, expected a string at line 1 column 13");
  EXPECT_EQ(value_error(both), "invalid type: integer `2`, expected a sequence");
  // The same five-element connection gives "trailing characters" from text. In memory the element
  // count is known, so the error can state the length 5.
  EXPECT_EQ(
      value_error(
          R"({"version": "v1", "metadata": {}, "nodes": [], "connections": [["a", "b", null, null, "x"]]})"),
      "invalid length 5, expected fewer elements in array");
  // This and the next two checks walk the in-memory enum reader: a value that is neither string
  // nor object, an object without exactly one key, and a known name whose value is not null.
  EXPECT_EQ(value_error(with_node(R"({"id": "a", "node_type": "X", "runtime_hint": 3})")),
            "invalid type: integer `3`, expected string or map");
  EXPECT_EQ(value_error(with_node(R"({"id": "a", "node_type": "X", "python_env": {"scope": {}}})")),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error(with_node(
                R"({"id": "a", "node_type": "X", "python_env": {"scope": {"per_node": 1}}})")),
            "invalid type: integer `1`, expected unit");
}

// Shows which spellings are accepted and what absent members become: a two-element connection,
// records written as arrays, and an enum written as a map.
TEST(ParseManifest, DefaultsAndAcceptedForms) {
  auto m = read_manifest_text(
      R"({"version": "v9", "metadata": {}, "nodes": [{"id": "a", "node_type": "X"}], "connections": [["a", "b"]], "python_env": null})");
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  // "v9" is kept as given, since reading does not check that the version is one the system
  // supports.
  EXPECT_EQ(m->version, "v9");
  EXPECT_EQ(m->metadata, ManifestMetadata{});
  EXPECT_FALSE(m->python_env.has_value());
  EXPECT_TRUE(m->plugins.empty());
  const NodeManifest& n = m->nodes[0];
  // Absent params read as JSON null, not as an empty object. The array form below passes {} and
  // gets an object back, so the two stay distinguishable.
  EXPECT_TRUE(n.params.is_null());
  EXPECT_FALSE(n.is_streaming || n.is_output_node || n.fast_path);
  EXPECT_FALSE(n.capabilities || n.media_capabilities || n.host || n.runtime_hint || n.execution ||
               n.docker || n.python_deps || n.python_env);
  EXPECT_EQ(m->connections[0], (Connection{"a", "b", std::nullopt, std::nullopt}));

  // The whole manifest as an array, in the order version, metadata, nodes, connections. Trailing
  // defaulted members are omitted at each level: plugins and python_env here, two of the five
  // metadata fields, and six of the fourteen node fields.
  auto arrays = read_manifest_text(
      R"(["v1", ["demo", null, null], [["a", "X", {}, false, false, null, null, null]], []])");
  ASSERT_TRUE(arrays.has_value()) << arrays.error().to_string();
  EXPECT_EQ(arrays->metadata.name, "demo");
  EXPECT_EQ(arrays->nodes[0].params, nlohmann::json::object());

  auto forms = read_manifest_text(with_node(
      R"({"id": "a", "node_type": "X", "runtime_hint": {"cpython": null}, "python_deps": [], "params": [1, 2], "host": null})"));
  ASSERT_TRUE(forms.has_value()) << forms.error().to_string();
  EXPECT_EQ(forms->nodes[0].runtime_hint, RuntimeHint::kCpython);
  // An empty list given explicitly stays a present, empty list. An absent python_deps would be an
  // empty optional and would not compare equal.
  EXPECT_EQ(forms->nodes[0].python_deps, std::vector<std::string>{});
  EXPECT_EQ(forms->nodes[0].params, nlohmann::json::parse("[1, 2]"));
}

// Despite the name, some defaults are written: the two node flags, null params, the empty metadata
// name and its two booleans. Left out are fast_path when false, absent optionals, empty plugins
// and an absent python_env.
TEST(ManifestToValue, WritesOnlyWhatIsPresent) {
  auto m = read_manifest_text(with_node(R"({"id": "a", "node_type": "X"})"));
  ASSERT_TRUE(m.has_value());
  // An nlohmann object keeps its keys sorted, so the dump lists connections before version
  // whatever order the input used, which makes an exact text comparison possible.
  EXPECT_EQ(
      m->to_value().dump(),
      R"({"connections":[],"metadata":{"auto_negotiate":false,"name":"","strict_capabilities":false},)"
      R"("nodes":[{"id":"a","is_output_node":false,"is_streaming":false,"node_type":"X","params":null}],"version":"v1"})");
  // Reading the written value gives the same manifest back.
  auto again = read_manifest_value(m->to_value());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *m);
}

// One entry that sets every optional node member, so that reading, default filling, writing and
// rereading are checked together. The input mixes alternative spellings, such as {"f32": null} and
// integers for float fields, that the writer turns into one form.
TEST(ManifestToValue, FullNodeEntryRoundTrips) {
  const std::string text = with_node(R"({
    "id": "py", "node_type": "PyNode", "params": {"k": 1.0}, "is_streaming": true,
    "capabilities": {"gpu": {"type": "nvidia"}, "memory_gb": 8},
    "media_capabilities": {"inputs": {"default": {"type": "audio", "sample_rate": [16000, 48000],
                                                  "format": {"f32": null}}},
                           "outputs": {"default": {"type": "video", "framerate": 30}}},
    "host": "h", "runtime_hint": "auto", "execution": {"placement": "local", "reason": null},
    "docker": {"python_version": "3.11", "memory_mb": 1024, "cpu_cores": 2,
               "security": {"user": "0"}},
    "fast_path": true, "python_deps": ["numpy"], "python_env": {"scope": "per_node"}})");
  auto m = read_manifest_text(text);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  const NodeManifest& n = m->nodes[0];
  // The input gives the GPU only a type, so required comes from its default of true. The values
  // checked below that are missing from the text, shm_size_mb and cap_add, are defaults too.
  EXPECT_EQ(n.capabilities->gpu->required, true);
  EXPECT_EQ(n.capabilities->memory_gb, 8.0);
  EXPECT_EQ(n.docker->shm_size_mb, 2048u);
  // Security settings are filled field by field: giving only user replaces "1000"-style defaults
  // for that field alone and leaves the lists intact.
  EXPECT_EQ(n.docker->security.user, "0");
  EXPECT_EQ(n.docker->security.cap_add, (std::vector<std::string>{"IPC_LOCK", "SYS_NICE"}));
  EXPECT_EQ(n.execution->placement, "local");

  // The value is const, and looking up an absent key with [] on a const nlohmann object is
  // undefined. Each key used below must therefore really be written for this entry.
  const nlohmann::json v = n.to_value();
  EXPECT_EQ(v["capabilities"].dump(),
            R"({"gpu":{"required":true,"type":"nvidia"},"memory_gb":8.0})");
  // Normalised output: the enum map becomes "f32" and the integer framerate 30 becomes 30.0, while
  // the sample rates stay integers.
  EXPECT_EQ(v["media_capabilities"].dump(),
            R"({"inputs":{"default":{"format":"f32","sample_rate":[16000,48000],"type":"audio"}},)"
            R"("outputs":{"default":{"framerate":30.0,"type":"video"}}})");
  // The input's null reason is dropped, so null and absent are the same for this record.
  EXPECT_EQ(v["execution"].dump(), R"({"placement":"local"})");
  EXPECT_EQ(v["fast_path"], true);
  EXPECT_EQ(v["runtime_hint"], "auto");
  EXPECT_EQ(v["python_env"].dump(), R"({"scope":"per_node"})");
  EXPECT_EQ(v["params"].dump(), R"({"k":1.0})");
  // Docker settings are written out in full, defaults included: base_image appears as null and
  // empty lists and maps stay. The other optional records drop such members, so a field added to
  // the docker record would show up in this text.
  EXPECT_EQ(
      v["docker"].dump(),
      R"({"base_image":null,"cpu_cores":2.0,"env_vars":{},"gpu_devices":[],"memory_mb":1024,)"
      R"("python_packages":[],"python_version":"3.11","security":{"apparmor_profile":"docker-default",)"
      R"("cap_add":["IPC_LOCK","SYS_NICE"],"cap_drop":["ALL"],"enable_apparmor":true,"group":"1000",)"
      R"("read_only_rootfs":true,"security_opt":["no-new-privileges:true"],"tmpfs_mounts":["/tmp",)"
      R"("/var/tmp","/run"],"user":"0"},"shm_size_mb":2048,"system_packages":[],"volumes":[]})");
  // Rereads the whole manifest through the value reader, so the normalised spellings must lead to
  // the same in-memory manifest as the original ones.
  auto again = read_manifest_value(m->to_value());
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(*again, *m);
}

// Two manifests that mean the same must write the same value, because the written text is what the
// warm pool hashes. Otherwise spelling out a default would change the hash.
TEST(ManifestToValue, DefaultsCountAsAbsent) {
  auto sparse = read_manifest_text(with_node(R"({"id": "a", "node_type": "X"})"));
  // Each added member repeats its default, and "extra" is an unknown key. Neither may leave a
  // trace in the written value.
  auto spelled = read_manifest_text(
      R"({"version": "v1", "metadata": {"name": "", "description": null, "auto_negotiate": false},
          "nodes": [{"id": "a", "node_type": "X", "params": null, "fast_path": false}],
          "connections": [], "plugins": [], "python_env": null, "extra": 1})");
  ASSERT_TRUE(sparse && spelled);
  EXPECT_EQ(sparse->to_value(), spelled->to_value());
  auto env = read_manifest_text(R"({"version": "v1", "metadata": {}, "nodes": [], "connections": [],
                                    "python_env": {"extra_deps": []}, "plugins": ["foo", {"name": "x", "extra": 1}]})");
  ASSERT_TRUE(env.has_value()) << env.error().to_string();
  // The environment itself is present, so it is written as {} even though its only member, an
  // empty list, is dropped. That keeps it distinct from an absent or null python_env.
  EXPECT_EQ(env->to_value()["python_env"], nlohmann::json::object());
  // Unknown keys inside a plugin record are dropped on reading, while the short form stays a bare
  // string rather than being expanded to a record.
  EXPECT_EQ(env->to_value()["plugins"].dump(), R"(["foo",{"name":"x"}])");
}

// A plugin entry is either a string or a record, tried by shape with no tag. The record may also
// be an array, with url in first place.
TEST(PluginSpecs, ShortAndExplicitForms) {
  auto read = [](const std::string& plugins) {
    return read_manifest_text(
        R"({"version": "v1", "metadata": {}, "nodes": [], "connections": [], "plugins": )" +
        plugins + "}");
  };
  auto m = read(R"(["./foo.so", {"url": "https://x/y.so", "sha256": "AB"}, ["u"], []])");
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(*m->plugins[0].short_form(), "./foo.so");
  EXPECT_EQ(m->plugins[1].expected_sha256(), "AB");
  EXPECT_EQ(m->plugins[2].explicit_form()->url, "u");
  // Every field of the explicit form is optional, so even an empty array reads, as a record of
  // defaults. An entry naming no plugin at all is therefore not refused at this stage.
  EXPECT_EQ(*m->plugins[3].explicit_form(), PluginSpecExplicit{});
  // An untagged read reports only that no form matched, so the real cause, such as a number for
  // name, is not in the message. The message member is compared because it leaves out the position
  // that to_string() appends for text input.
  for (const char* bad : {"[1]", R"([{"name": 1}])", "[null]", R"([[1,2,3,4,5,6]])"}) {
    auto r = read(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message, "data did not match any variant of untagged enum PluginSpec")
        << bad;
  }
}

// Reads docker settings on their own from values, so errors carry no position and no path to the
// failing member.
TEST(ContainerSettings, ReadingTable) {
  struct Case {
    std::string json;
    std::string error;  // empty: reads
  };
  // Integer fields refuse any floating value, even 1024.0, as a wrong type, whereas -1 is an
  // integer out of range and gives an invalid value. The float field accepts the integer 2. Zero
  // sizes read, since ranges are not checked here. The six-element array fills the fields up to
  // cpu_cores and leaves five to their defaults; twelve elements exceed the eleven fields.
  const Case cases[] = {
      {R"({"python_version": "3.11", "memory_mb": 1024, "cpu_cores": 2})", ""},
      {R"(["3.11", null, [], [], 1024, 2.0])", ""},
      {R"({"python_version": "3.11", "memory_mb": 0, "cpu_cores": 1, "shm_size_mb": 0})", ""},
      {R"({"python_version": "3.11", "cpu_cores": 2})", "missing field `memory_mb`"},
      {R"({})", "missing field `python_version`"},
      {R"(["3.11"])", "invalid length 1, expected struct DockerNodeConfig with 11 elements"},
      {R"({"python_version": "3.11", "memory_mb": -1, "cpu_cores": 2})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"python_version": "3.11", "memory_mb": 1.5, "cpu_cores": 2})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"python_version": "3.11", "memory_mb": 1, "cpu_cores": 2, "system_packages": null})",
       "invalid type: null, expected a sequence"},
      {R"({"python_version": "3.11", "memory_mb": 1, "cpu_cores": "2"})",
       "invalid type: string \"2\", expected f32"},
      {R"({"python_version": "3.11", "memory_mb": 1, "cpu_cores": 2, "env_vars": []})",
       "invalid type: sequence, expected a map"},
      {R"({"python_version": "3.11", "memory_mb": 1, "cpu_cores": 2, "volumes": [["/h"]]})",
       "invalid length 1, expected struct VolumeMount with 3 elements"},
      {R"({"python_version": "3.11", "memory_mb": 1, "cpu_cores": 2, "security": 1})",
       "invalid type: integer `1`, expected struct SecurityConfig"},
      {R"("3.11")", "invalid type: string \"3.11\", expected struct DockerNodeConfig"},
      {R"(["3.11", null, [], [], 1024, 2.0, [], 64, {}, [], {}, 1])",
       "invalid length 12, expected fewer elements in array"},
      {R"({"python_version": "3.11", "memory_mb": 1024.0, "cpu_cores": 2})",
       "invalid type: floating point `1024.0`, expected u64"},
      {R"({"python_version": "3.11", "Memory_MB": 1024, "cpu_cores": 2})",
       "missing field `memory_mb`"},
      {R"({"python_version": "3.11", "memory_mb": 1, "cpu_cores": 2, "env_vars": {"A": 1}})",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto d = read_docker_config_value(nlohmann::json::parse(c.json));
    // Success maps to an empty string, matching the empty error in the table. An input that
    // wrongly reads shows up as "" against the expected message.
    EXPECT_EQ(d ? std::string() : d.error().to_string(), c.error) << c.json;
  }
  // Volumes mix the object form, where read_only falls back to false, with the array form, where
  // it comes third.
  auto d = read_docker_config_value(nlohmann::json::parse(
      R"({"python_version": "3.11", "memory_mb": 1, "cpu_cores": 1,
          "volumes": [{"host_path": "/h", "container_path": "/c"}, ["/a", "/b", true]],
          "security": {"cap_add": []}})"));
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->volumes[0].read_only);
  EXPECT_TRUE(d->volumes[1].read_only);
  // An explicit empty list replaces the default capabilities instead of merging with them, while
  // cap_drop, not mentioned in the input, keeps its default.
  EXPECT_TRUE(d->security.cap_add.empty());
  EXPECT_EQ(d->security.cap_drop, std::vector<std::string>{"ALL"});
  EXPECT_EQ(d->cpu_cores, 1.0f);
}

// Runs one extra node member through reading and writing, so each row shows either the normalised
// form or the error.
TEST(Requirements, ReadingAndWritingTable) {
  struct Case {
    std::string capabilities;  // the node entry's "capabilities" value, or a whole extra member
    std::string written;       // the written form, or the error
  };
  // Members written for every node are erased, leaving only the one under test. If the writer
  // gains another unconditional member, it has to be erased here as well, or each successful row
  // fails.
  auto run = [](const std::string& member) {
    auto m = read_manifest_value(
        nlohmann::json::parse(with_node(R"({"id": "a", "node_type": "X", )" + member + "}")));
    if (!m) return m.error().to_string();
    nlohmann::json v = m->nodes[0].to_value();
    v.erase("id");
    v.erase("node_type");
    v.erase("params");
    v.erase("is_streaming");
    v.erase("is_output_node");
    return v.dump();
  };
  // The u32 limit is tested on both sides: 4294967295 reads and 4294967296 is refused. In array
  // form the GPU order is type, min_memory_gb, required. Only required has a positional default,
  // so ["nvidia", 24] reads and ["nvidia"] fails at index 1, although an object may omit
  // min_memory_gb. Placement defaults to "" when absent, yet an explicit null is refused, and an
  // empty execution array gets past placement and fails at index 1.
  const Case cases[] = {
      {R"("capabilities": {})", R"({"capabilities":{}})"},
      {R"("capabilities": {"gpu": {"type": "nvidia", "vendor": 1}, "notes": true})",
       R"({"capabilities":{"gpu":{"required":true,"type":"nvidia"}}})"},
      {R"("capabilities": {"gpu": {}})", "missing field `type`"},
      {R"("capabilities": {"gpu": {"type": null}})", "invalid type: null, expected a string"},
      {R"("capabilities": {"gpu": {"type": "n", "required": null}})",
       "invalid type: null, expected a boolean"},
      {R"("capabilities": {"gpu": null, "memory_gb": 16})",
       R"({"capabilities":{"memory_gb":16.0}})"},
      {R"("capabilities": {"memory_gb": -2})", R"({"capabilities":{"memory_gb":-2.0}})"},
      {R"("capabilities": {"cpu": {"cores": 4.0}})",
       "invalid type: floating point `4.0`, expected u32"},
      {R"("capabilities": {"cpu": {"cores": -1}})", "invalid value: integer `-1`, expected u32"},
      {R"("capabilities": {"cpu": {"cores": 4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"("capabilities": {"cpu": {"cores": 4294967295, "arch": null}})",
       R"({"capabilities":{"cpu":{"cores":4294967295}}})"},
      {R"("capabilities": {"cpu": {}})", R"({"capabilities":{"cpu":{}}})"},
      {R"("capabilities": {"gpu": ["nvidia", 24]})",
       R"({"capabilities":{"gpu":{"min_memory_gb":24.0,"required":true,"type":"nvidia"}}})"},
      {R"("capabilities": {"gpu": ["nvidia"]})",
       "invalid length 1, expected struct GpuRequirement with 3 elements"},
      {R"("capabilities": {"cpu": [8, "aarch64"]})",
       R"({"capabilities":{"cpu":{"arch":"aarch64","cores":8}}})"},
      {R"("capabilities": [null, null, 32])", R"({"capabilities":{"memory_gb":32.0}})"},
      {R"("capabilities": [null])",
       "invalid length 1, expected struct CapabilityRequirements with 3 elements"},
      {R"("capabilities": "gpu")",
       "invalid type: string \"gpu\", expected struct CapabilityRequirements"},
      {R"("execution": {})", R"({"execution":{"placement":""}})"},
      {R"("execution": {"placement": null})", "invalid type: null, expected a string"},
      {R"("execution": [])", "invalid length 1, expected struct ExecutionMetadata with 3 elements"},
      {R"("execution": ["x", null])",
       "invalid length 2, expected struct ExecutionMetadata with 3 elements"},
      {R"("execution": {"placement": "local", "reason": null, "fallback": "cpu"})",
       R"({"execution":{"fallback":"cpu","placement":"local"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.capabilities), c.written) << c.capabilities;
}

// Covers the manifest-level environment, whose members may all be absent, so {} is valid and
// written back unchanged.
TEST(PythonEnv, ReadingAndWritingTable) {
  // Returns the written environment or the reader's error. Rows use the value reader, so messages
  // have no position.
  auto manifest_env = [](const std::string& env) {
    auto m = read_manifest_value(nlohmann::json::parse(
        R"({"version": "v1", "metadata": {}, "nodes": [], "connections": [], "python_env": )" +
        env + "}"));
    return m ? m->to_value()["python_env"].dump() : m.error().to_string();
  };
  // A null scope counts as absent, but a null extra_deps is refused: only the list's absence gives
  // the default. Repeated packages are kept in order, not merged. The array order is
  // python_version, scope, extra_deps, and unlike the GPU record it may stop after the first
  // element. A fourth element is refused.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "{}"},
      {R"({"extra_deps": []})", "{}"},
      {R"({"extra_deps": ["numpy", "numpy"], "scope": "global"})",
       R"({"extra_deps":["numpy","numpy"],"scope":"global"})"},
      {R"({"scope": {"per_node": null}})", R"({"scope":"per_node"})"},
      {R"({"scope": null})", "{}"},
      {R"({"scope": "Per_Node"})",
       "unknown variant `Per_Node`, expected one of `global`, `per_pipeline`, `per_node`"},
      {R"({"scope": 2})", "invalid type: integer `2`, expected string or map"},
      {R"({"extra_deps": null})", "invalid type: null, expected a sequence"},
      {R"({"extra_deps": "numpy"})", "invalid type: string \"numpy\", expected a sequence"},
      {R"(["3.11"])", R"({"python_version":"3.11"})"},
      {R"([null, "global", ["numpy"]])", R"({"extra_deps":["numpy"],"scope":"global"})"},
      {R"([null, null, [], 1])", "invalid length 4, expected fewer elements in array"},
      {"3", "invalid type: integer `3`, expected struct ManifestPythonEnv"},
  };
  for (const auto& [env, written] : cases) EXPECT_EQ(manifest_env(env), written) << env;
}

}  // namespace
}  // namespace larkspindle::manifest
