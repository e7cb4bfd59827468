/*
 * Checks how a manifest is validated, written back to text, and turned into the parameters a node
 * receives for its Python settings. The validation cases are built in memory with make(), while
 * the other tests parse JSON text through read_manifest_text(). plain() and strict() reduce a
 * validation result to a string, with "<ok>" for success, so one table can hold the expected
 * outcome of both variants side by side.
 */
#include "larkspindle/manifest/manifest.h"

#include <gtest/gtest.h>

#include "larkspindle/manifest/manifest_json.h"

namespace larkspindle::manifest {
namespace {

// Nodes are given as id and type pairs, connections as from and to pairs. The version defaults to
// the accepted "v1", so a case spells it out only when the version is what it tests.
Manifest make(const std::vector<std::pair<std::string, std::string>>& nodes,
              const std::vector<std::pair<std::string, std::string>>& connections,
              std::string version = "v1") {
  Manifest m;
  m.version = std::move(version);
  for (const auto& [id, type] : nodes) {
    NodeManifest n;
    n.id = id;
    n.node_type = type;
    m.nodes.push_back(std::move(n));
  }
  for (const auto& [from, to] : connections) m.connections.push_back({from, to, {}, {}});
  return m;
}

// EXPECT_EQ records a wrong error kind but does not stop, so the message is still returned and the
// table row is compared as well.
std::string plain(const Manifest& m) {
  auto r = m.validate();
  if (r) return "<ok>";
  EXPECT_EQ(r.error().kind(), types::ErrorKind::kManifest);
  return r.error().message();
}

// The strict variant reports its own error kind, so the two helpers cannot share one check.
std::string strict(const Manifest& m) {
  auto r = m.validate_strict();
  if (r) return "<ok>";
  EXPECT_EQ(r.error().kind(), types::ErrorKind::kInvalidManifest);
  return r.error().message();
}

TEST(Validation, BothVariantsTable) {
  struct Case {
    const char* name;
    Manifest m;
    std::string plain, strict;
  };
  // The version must match exactly: "V1" and "v1 " both fail. An empty id or node_type passes
  // validate() and fails only validate_strict(). With the ids a, "", a, the strict variant stops
  // at the second node, while the plain one goes on to the third and reports the duplicate.
  const Case cases[] = {
      {"good", make({{"a", "X"}, {"b", "Y"}}, {{"a", "b"}}), "<ok>", "<ok>"},
      {"upper-case version", make({{"a", "X"}}, {}, "V1"),
       "Manifest error: Unsupported manifest version: V1",
       "Invalid manifest: Unsupported manifest version: 'V1' (expected 'v1')"},
      {"version with a blank", make({{"a", "X"}}, {}, "v1 "),
       "Manifest error: Unsupported manifest version: v1 ",
       "Invalid manifest: Unsupported manifest version: 'v1 ' (expected 'v1')"},
      {"no nodes", make({}, {}), "Manifest error: Manifest must contain at least one node",
       "Invalid manifest: Manifest must contain at least one node"},
      {"duplicate", make({{"a", "X"}, {"b", "X"}, {"a", "X"}}, {}),
       "Manifest error: Duplicate node ID: a", "Invalid manifest: Duplicate node ID: 'a'"},
      {"empty id", make({{"", "X"}}, {}), "<ok>", "Invalid manifest: Node ID cannot be empty"},
      {"empty id before a duplicate", make({{"a", "X"}, {"", "X"}, {"a", "X"}}, {}),
       "Manifest error: Duplicate node ID: a", "Invalid manifest: Node ID cannot be empty"},
      {"empty type", make({{"n", ""}}, {}), "<ok>",
       "Invalid manifest: Node 'n' has empty node_type"},
      {"unknown source on the second connection",
       make({{"a", "X"}, {"b", "X"}}, {{"a", "b"}, {"x", "y"}}),
       "Manifest error: Connection references unknown source node: x",
       "Invalid manifest: Connection references unknown source node: 'x'"},
      {"unknown target", make({{"a", "X"}}, {{"a", "z"}}),
       "Manifest error: Connection references unknown target node: z",
       "Invalid manifest: Connection references unknown target node: 'z'"},
      {"self loop is not validation's business", make({{"a", "X"}}, {{"a", "a"}}), "<ok>", "<ok>"},
  };
  for (const auto& c : cases) {
    // The case name is streamed so that a failure tells which row it came from.
    EXPECT_EQ(plain(c.m), c.plain) << c.name;
    EXPECT_EQ(strict(c.m), c.strict) << c.name;
  }
}

// Pins the exact bytes: no whitespace, keys sorted at every level, and the boolean flags written
// as false although the input omits them. The memory_gb value 8 comes out as 8.0, but params keep
// their number kind, so 2 stays 2 and 1.0 stays 1.0.
TEST(ManifestText, CompactSortedBytesWithSystemFloats) {
  auto m =
      read_manifest_text(R"({"version": "v1", "metadata": {"name": "demo", "created_at": "today"},
    "nodes": [{"node_type": "X", "id": "a", "params": {"z": 1e16, "a": 0.5, "m": 2, "n": 1.0},
               "capabilities": {"memory_gb": 8}}],
    "connections": [{"to": "a", "from": "a", "to_port": "in"}],
    "plugins": ["p"], "python_env": {"scope": "per_pipeline"}})");
  // ASSERT leaves the test when parsing failed, before *m is dereferenced below.
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(
      manifest_to_text(*m),
      R"({"connections":[{"from":"a","to":"a","to_port":"in"}],)"
      R"("metadata":{"auto_negotiate":false,"created_at":"today","name":"demo","strict_capabilities":false},)"
      R"("nodes":[{"capabilities":{"memory_gb":8.0},"id":"a","is_output_node":false,"is_streaming":false,)"
      R"("node_type":"X","params":{"a":0.5,"m":2,"n":1.0,"z":1e16}}],)"
      R"("plugins":["p"],"python_env":{"scope":"per_pipeline"},"version":"v1"})");
}

TEST(PreparedParams, ReservedPythonKeys) {
  auto m = read_manifest_text(R"({"version": "v1", "metadata": {},
    "python_env": {"python_version": "3.11", "scope": "global", "extra_deps": ["numpy"]},
    "nodes": [{"id": "a", "node_type": "P", "params": {"k": 1, "__python_deps__": "old"}, "python_deps": ["torch"]},
              {"id": "b", "node_type": "P", "params": {}, "python_env": {"scope": "per_node"}},
              {"id": "c", "node_type": "P", "params": null, "python_deps": ["x"]},
              {"id": "d", "node_type": "P", "params": {}, "python_env": {"scope": "per_pipeline"}}],
    "connections": []})");
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  // Node a's own python_deps replace the "old" value already in its params. Extra deps, version
  // and scope come from the manifest, and the global scope adds no context key.
  EXPECT_EQ(prepared_node_params(*m, m->nodes[0], "s1"),
            nlohmann::json::parse(
                R"({"k": 1, "__python_deps__": ["torch"], "__python_extra_deps__": ["numpy"],
                                      "__python_version__": "3.11", "__python_env_scope__": "global"})"));
  // Node b's own per_node scope wins over the manifest's global one, while extra deps and version
  // are still inherited. The context then names session, node id and type.
  EXPECT_EQ(
      prepared_node_params(*m, m->nodes[1], "s1"),
      nlohmann::json::parse(R"({"__python_extra_deps__": ["numpy"], "__python_version__": "3.11",
                                      "__python_env_scope__": "per_node",
                                      "__python_env_scope_context__": "session:s1;node:b;type:P"})"));
  // Params that are not an object are passed on unchanged.
  EXPECT_TRUE(prepared_node_params(*m, m->nodes[2], "s1").is_null());
  // For per_pipeline the context holds the session alone, without node id or type.
  EXPECT_EQ(prepared_node_params(*m, m->nodes[3], "s1")["__python_env_scope_context__"],
            "session:s1");
  // With the manifest-wide python_env removed, node b still gets its own scope, and node a, which
  // sets none, has no effective scope instead of a default one.
  Manifest bare = *m;
  bare.python_env.reset();
  EXPECT_EQ(prepared_node_params(bare, bare.nodes[1], "s")["__python_env_scope__"], "per_node");
  EXPECT_FALSE(effective_env_scope(bare, bare.nodes[0]).has_value());
}

}  // namespace
}  // namespace larkspindle::manifest
