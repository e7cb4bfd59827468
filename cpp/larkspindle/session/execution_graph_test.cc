/*
 * Builds small manifests from node ids and id pairs, turns them into execution graphs and checks
 * the outcome: the exact error for bad connections and cycles, and the run order, adjacency lists,
 * sources and sinks for graphs that are accepted. make produces the manifest that
 * build_execution_graph reads. Where the edges permit a single order the tests compare it
 * literally; where several would be valid they pass the graph to expect_topological instead.
 */
#include "larkspindle/session/execution_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace larkspindle::session {
namespace {

using Ids = std::vector<std::string>;

// Nothing is checked here, so unknown endpoints, self loops and repeated pairs reach the builder
// as written. The type is derived from the id ("A" gets "T_A"), which lets a test tell a copied
// type from a copied id.
manifest::Manifest make(const Ids& nodes,
                        const std::vector<std::pair<std::string, std::string>>& edges) {
  manifest::Manifest m;
  m.version = "v1";
  for (const auto& id : nodes) {
    manifest::NodeManifest n;
    n.id = id;
    n.node_type = "T_" + id;
    m.nodes.push_back(std::move(n));
  }
  // Pairs keep their order, which the adjacency and first-error expectations below depend on.
  for (const auto& [from, to] : edges)
    m.connections.push_back({from, to, std::nullopt, std::nullopt});
  return m;
}

// Every node once, each after all of its predecessors.
void expect_topological(const ExecutionGraph& g) {
  // Equal sizes, together with finding each distinct id below, rule out repeated or foreign
  // entries in the order. A failing ASSERT leaves this helper but not the test that called it.
  ASSERT_EQ(g.execution_order.size(), g.nodes.size());
  for (const auto& [id, node] : g.nodes) {
    auto at = std::find(g.execution_order.begin(), g.execution_order.end(), id);
    ASSERT_NE(at, g.execution_order.end()) << id;
    for (const auto& pred : node.inputs) {
      auto p = std::find(g.execution_order.begin(), g.execution_order.end(), pred);
      // A predecessor missing from the order yields end(), which is not before `at`, so that fails
      // here too.
      EXPECT_LT(p, at) << pred << " before " << id;
    }
  }
}

TEST(ExecutionGraph, RejectsBadConnectionsAndCycles) {
  struct Case {
    const char* name;
    Ids nodes;
    std::vector<std::pair<std::string, std::string>> edges;
    // Compared as a whole, so both the wording and the id that gets named are fixed by these
    // cases.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no nodes, one connection",
       {},
       {{"a", "b"}},
       "Manifest error: Connection references unknown source node: a"},
      {"unknown source",
       {"a", "b"},
       {{"a", "b"}, {"x", "b"}},
       "Manifest error: Connection references unknown source node: x"},
      {"unknown target",
       {"a", "b"},
       {{"a", "y"}},
       "Manifest error: Connection references unknown target node: y"},
      {"both unknown reports the source",
       {"a"},
       {{"x", "y"}},
       "Manifest error: Connection references unknown source node: x"},
      {"first failing connection wins",
       {"a"},
       {{"a", "y"}, {"x", "a"}},
       "Manifest error: Connection references unknown target node: y"},
      {"self loop",
       {"a"},
       {{"a", "a"}},
       "Manifest error: Pipeline contains a cycle - cannot execute"},
      {"two-node cycle",
       {"a", "b"},
       {{"a", "b"}, {"b", "a"}},
       "Manifest error: Pipeline contains a cycle - cannot execute"},
      {"cycle behind a source",
       {"s", "a", "b", "c"},
       {{"s", "a"}, {"a", "b"}, {"b", "c"}, {"c", "a"}},
       "Manifest error: Pipeline contains a cycle - cannot execute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = build_execution_graph(make(c.nodes, c.edges));
    // Must stop the test, because error() below may be read only when there is no value.
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().kind(), types::ErrorKind::kManifest);
    EXPECT_EQ(g.error().message(), c.error);
  }
}

TEST(ExecutionGraph, DiamondListsAdjacencyInConnectionOrder) {
  auto g =
      build_execution_graph(make({"A", "B", "C"}, {{"A", "B"}, {"B", "C"}, {"A", "C"}})).value();
  // A to B to C forces this order, so a literal comparison is sound.
  EXPECT_EQ(g.execution_order, (Ids{"A", "B", "C"}));
  EXPECT_EQ(g.sources, Ids{"A"});
  EXPECT_EQ(g.sinks, Ids{"C"});
  EXPECT_EQ(g.find("B")->inputs, Ids{"A"});
  // B to C is listed before A to C, hence B first, although A runs earlier.
  EXPECT_EQ(g.find("C")->inputs, (Ids{"B", "A"}));
  EXPECT_EQ(g.find("A")->outputs, (Ids{"B", "C"}));
  EXPECT_EQ(g.find("A")->node_type, "T_A");
  EXPECT_EQ(g.find("Z"), nullptr);
}

TEST(ExecutionGraph, RepeatedConnectionsIsolatedNodesAndEmpty) {
  auto rep = build_execution_graph(make({"A", "B"}, {{"A", "B"}, {"A", "B"}})).value();
  // A repeated connection is kept as a second entry on both ends, yet B still appears once in the
  // order below.
  EXPECT_EQ(rep.find("B")->inputs, (Ids{"A", "A"}));
  EXPECT_EQ(rep.find("A")->outputs, (Ids{"B", "B"}));
  EXPECT_EQ(rep.execution_order, (Ids{"A", "B"}));

  auto iso = build_execution_graph(make({"A", "B", "Z"}, {{"A", "B"}})).value();
  // Z has no connections, so it counts as a source and as a sink.
  EXPECT_EQ(iso.sources, (Ids{"A", "Z"}));
  EXPECT_EQ(iso.sinks, (Ids{"B", "Z"}));
  // Z may stand anywhere in the order, so only the ordering rule is checked.
  expect_topological(iso);

  // A manifest without nodes is valid as long as no connection names one.
  auto empty = build_execution_graph(make({}, {})).value();
  EXPECT_TRUE(empty.nodes.empty());
  EXPECT_TRUE(empty.execution_order.empty());
  EXPECT_TRUE(empty.sources.empty());
  EXPECT_TRUE(empty.sinks.empty());
}

TEST(ExecutionGraph, CopiesNodeFieldsAndLaterDuplicateReplacesEarlier) {
  auto m = make({"A", "B"}, {{"A", "B"}});
  m.nodes[0].params = nlohmann::json{{"k", 1}};
  m.nodes[0].host = "h1";
  m.nodes[0].is_streaming = true;
  manifest::NodeManifest dup;
  dup.id = "B";
  dup.node_type = "Second";
  // Added after the connection was made. Connections refer to ids, so A to B attaches to the
  // replacing node, and the graph has two nodes from three entries.
  m.nodes.push_back(dup);
  auto g = build_execution_graph(m).value();
  EXPECT_EQ(g.nodes.size(), 2u);
  EXPECT_EQ(g.find("A")->params, (nlohmann::json{{"k", 1}}));
  EXPECT_EQ(g.find("A")->host, "h1");
  EXPECT_TRUE(g.find("A")->is_streaming);
  EXPECT_EQ(g.find("B")->node_type, "Second");
  EXPECT_EQ(g.find("B")->inputs, Ids{"A"});
  EXPECT_EQ(g.execution_order, (Ids{"A", "B"}));
}

TEST(ExecutionGraph, LargerGraphsComeOutTopological) {
  // Fan-out and fan-in over several sources, with nodes declared out of order.
  auto g = build_execution_graph(
               make({"sink", "mix", "s2", "fx1", "s1", "fx2", "tap"}, {{"s1", "fx1"},
                                                                       {"s2", "fx2"},
                                                                       {"fx1", "mix"},
                                                                       {"fx2", "mix"},
                                                                       {"s1", "mix"},
                                                                       {"mix", "sink"},
                                                                       {"fx1", "tap"}}))
               .value();
  expect_topological(g);
  // Sources follow declaration order, not connection order: s2 is declared before s1, though s1
  // has the first connection.
  EXPECT_EQ(g.sources, (Ids{"s2", "s1"}));
  EXPECT_EQ(g.sinks, (Ids{"sink", "tap"}));
}

}  // namespace
}  // namespace larkspindle::session
