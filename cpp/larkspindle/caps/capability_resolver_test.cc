/*
 * Drives the resolver through small hand-built graphs in which a single sample rate stands for a
 * node's capabilities. Nodes are declared, edges and behaviours are added, a report is applied,
 * and the tests then look at the queued updates, the stored state, the mismatches and the log
 * lines. Equal rates at both ends of an edge agree and different ones clash, while a node with
 * empty capabilities sets no limit, which lets the queuing tests run without validation errors.
 */
#include "larkspindle/caps/capability_resolver.h"

#include <gtest/gtest.h>

#include "larkspindle/base/log.h"
#include "larkspindle/caps/test_capability_source.h"

namespace larkspindle::caps {
namespace {

using manifest::AudioConstraints;
using U32 = manifest::ConstraintValue<std::uint32_t>;

MediaConstraints rate(std::uint32_t hz) {
  AudioConstraints a;
  a.sample_rate = U32::exact(hz);
  return a;
}

// The rate is declared under the default port because that is the port validate_edge compares.
MediaCapabilities produces(std::uint32_t hz) {
  MediaCapabilities m;
  m.outputs.emplace("default", rate(hz));
  return m;
}

// src -> a, src -> b, with every node declared (provisional).
CapabilityResolver two_downstream() {
  CapabilityResolver r;
  // A report from a node without state fails, so src must be declared. Declaring a and b as well
  // means their edges do go through validation, against empty capabilities.
  for (const char* id : {"src", "a", "b"}) r.set_declared_capabilities(id, MediaCapabilities{});
  r.add_edge("src", "a");
  r.add_edge("src", "b");
  return r;
}

TEST(CapabilityResolver, QueuesUpdatesOnlyForAdaptingNodes) {
  auto r = two_downstream();
  r.set_behavior("b", CapabilityBehavior::kStatic);
  // The capture must exist before the report is applied, since the lines checked below are written
  // during that call.
  base::LogCapture logs;
  ASSERT_TRUE(r.apply_discovered_capabilities("src", produces(48000)).has_value());
  EXPECT_EQ(r.pending_update_ids(), std::vector<std::string>{"a"});
  EXPECT_TRUE(logs.contains(base::LogLevel::kTrace,
                            "[spec025] Skipping 'b' (behavior: Static) - does not propagate"));
  // The list follows the order of the add_edge calls and includes the Static node; behaviour is
  // weighed afterwards, which is why the next line counts 1 update and not 2.
  EXPECT_TRUE(logs.contains(base::LogLevel::kDebug,
                            "[spec025] Node 'src' has 2 downstream node(s): [\"a\", \"b\"]"));
  EXPECT_TRUE(logs.contains(base::LogLevel::kInfo,
                            "[spec025] Created 1 pending update(s) for downstream nodes of 'src'"));
  EXPECT_FALSE(r.node_state("src")->provisional);
  EXPECT_TRUE(r.node_state("a")->provisional);

  auto u = r.take_pending_update("a");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->node_id, "a");
  EXPECT_EQ(u->from_node, "src");
  EXPECT_EQ(u->capabilities, produces(48000));
  // Taking an update removes it, so the second take finds nothing, just like a take for an id that
  // was never queued.
  EXPECT_FALSE(r.take_pending_update("a").has_value());
  EXPECT_FALSE(r.take_pending_update("nobody").has_value());
}

TEST(CapabilityResolver, BehaviourTable) {
  const std::pair<CapabilityBehavior, bool> cases[] = {
      {CapabilityBehavior::kStatic, false},
      {CapabilityBehavior::kConfigured, false},
      {CapabilityBehavior::kPassthrough, true},
      {CapabilityBehavior::kAdaptive, true},
      {CapabilityBehavior::kRuntimeDiscovered, false},
  };
  for (const auto& [behavior, propagates] : cases) {
    // A fresh resolver for each case keeps updates queued under an earlier behaviour out of the
    // count. The expected size is 1 for "b", plus 1 when "a" propagates.
    auto r = two_downstream();
    r.set_behavior("a", behavior);
    ASSERT_TRUE(r.apply_discovered_capabilities("src", produces(1)).has_value());
    // "b" has no recorded behaviour and counts as Passthrough.
    EXPECT_EQ(r.pending_update_ids().size(), propagates ? 2u : 1u)
        << manifest::behavior_name(behavior);
  }
}

// Updates are keyed by the receiving node, so sink has one slot for both its upstreams. The 16000
// report from y overwrites the 8000 one from x, and the order of the two calls decides which is
// left.
TEST(CapabilityResolver, LaterReportReplacesTheQueuedUpdate) {
  CapabilityResolver r;
  for (const char* id : {"x", "y", "sink"}) r.set_declared_capabilities(id, MediaCapabilities{});
  r.add_edge("x", "sink");
  r.add_edge("y", "sink");
  ASSERT_TRUE(r.apply_discovered_capabilities("x", produces(8000)).has_value());
  ASSERT_TRUE(r.apply_discovered_capabilities("y", produces(16000)).has_value());
  ASSERT_EQ(r.pending_update_ids(), std::vector<std::string>{"sink"});
  auto u = r.take_pending_update("sink");
  EXPECT_EQ(u->from_node, "y");
  EXPECT_EQ(u->capabilities, produces(16000));
}

TEST(CapabilityResolver, UnknownNodeChangesNothing) {
  auto r = two_downstream();
  base::LogCapture logs;
  auto err = r.apply_discovered_capabilities("ghost", produces(1));
  ASSERT_FALSE(err.has_value());
  // message() carries the "Execution error: " prefix; the text() compared in the mismatch test
  // does not.
  EXPECT_EQ(err.error().message(), "Execution error: Cannot revalidate unknown node: ghost");
  EXPECT_TRUE(
      logs.contains(base::LogLevel::kError, "[spec025] Cannot revalidate unknown node: ghost"));
  EXPECT_TRUE(r.pending_update_ids().empty());
  // The failed lookup must not leave an entry behind, or a second report from "ghost" would be
  // accepted.
  EXPECT_EQ(r.node_state("ghost"), nullptr);
}

TEST(CapabilityResolver, RevalidationFailureKeepsStateAndUpdates) {
  CapabilityResolver r;
  r.set_declared_capabilities("mic", produces(48000));
  r.set_declared_capabilities("vad", MediaCapabilities::with_input(rate(48000)));
  r.add_edge("mic", "vad");
  r.add_edge("mic", "vad");  // two connections between the same pair
  // The upstream report now disagrees with what vad accepts: the edge is checked twice.
  auto err = r.apply_discovered_capabilities("mic", produces(16000));
  ASSERT_FALSE(err.has_value());
  // Each of the two listed edges adds one mismatch, 16000 against 48000, and both are joined with
  // "; " in the error.
  ASSERT_EQ(r.mismatches().size(), 2u);
  EXPECT_EQ(err.error().text(), "Capability mismatch after 'mic' discovered actual capabilities: " +
                                    r.mismatches()[0].to_string() + "; " +
                                    r.mismatches()[1].to_string());
  // Two connections still give one queued update, because both write to the same key.
  EXPECT_EQ(r.pending_update_ids(), std::vector<std::string>{"vad"});
  EXPECT_EQ(r.node_state("mic")->capabilities, produces(16000));

  // A report that breaks an incoming edge names the reporter; the upstream is the source.
  auto err2 = r.apply_discovered_capabilities("vad", MediaCapabilities::with_input(rate(8000)));
  // The stored rate of mic is now 16000, so vad's 8000 clashes through the upstream list. The two
  // earlier mismatches are still held, which is why the next checks read back() for the newest
  // entry.
  ASSERT_FALSE(err2.has_value());
  EXPECT_EQ(r.mismatches().back().source_node, "mic");
  EXPECT_EQ(r.mismatches().back().target_node, "vad");
  EXPECT_NE(err2.error().text().find("after 'vad' discovered"), std::string::npos);
}

// Covers the three ways a node gets its first state: mic from the source's table, vad from its own
// manifest entry because the table lacks its type, and free from neither, which leaves it empty.
TEST(CapabilityResolver, SeededFromTheManifestSoReportsTakeEffect) {
  manifest::Manifest m;
  m.version = "v1";
  for (auto [id, type] : {std::pair{"mic", "Mic"}, {"vad", "Vad"}, {"free", "Unknown"}}) {
    manifest::NodeManifest n;
    n.id = id;
    n.node_type = type;
    m.nodes.push_back(n);
  }
  // Index 1 is vad, following the order of the list above.
  m.nodes[1].media_capabilities = MediaCapabilities::with_input(rate(16000));
  m.connections = {{"mic", "vad", {}, {}}, {"vad", "free", {}, {}}};
  TableCapabilitySource source;
  source.declare("Mic", produces(16000));
  auto r = CapabilityResolver::from_manifest(m, source);
  ASSERT_NE(r.node_state("mic"), nullptr);
  EXPECT_TRUE(r.node_state("mic")->provisional);
  EXPECT_EQ(r.node_state("mic")->capabilities, produces(16000));
  EXPECT_EQ(r.node_state("vad")->capabilities, MediaCapabilities::with_input(rate(16000)));
  EXPECT_EQ(r.node_state("free")->capabilities, MediaCapabilities{});

  // A node that declared nothing can still report.
  EXPECT_TRUE(r.apply_discovered_capabilities("free", produces(1)).has_value());
  // The rate matches what vad accepts, so validation passes. The earlier report from free queued
  // nothing, as no edge leaves it, so vad is the sole pending id.
  EXPECT_TRUE(r.apply_discovered_capabilities("mic", produces(16000)).has_value());
  EXPECT_EQ(r.pending_update_ids(), std::vector<std::string>{"vad"});
  // A later declaration does not undo a report.
  r.set_declared_capabilities("mic", MediaCapabilities{});
  EXPECT_FALSE(r.node_state("mic")->provisional);
  EXPECT_EQ(r.node_state("mic")->capabilities, produces(16000));
}

// Node b has no state, so validate_edge returns early and the change from 1 to 2 causes no
// mismatch. Queuing does not look at state, so the report still leaves an update waiting for b.
TEST(CapabilityResolver, EdgesWithoutStateAreNotValidated) {
  CapabilityResolver r;
  r.set_declared_capabilities("a", produces(1));
  r.add_edge("a", "b");
  r.validate_edge("a", "b");
  EXPECT_TRUE(r.apply_discovered_capabilities("a", produces(2)).has_value());
  EXPECT_TRUE(r.mismatches().empty());
}

}  // namespace
}  // namespace larkspindle::caps
