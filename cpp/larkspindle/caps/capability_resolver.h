#pragma once

// Run-time capability discovery for one session: nodes that learn their real capabilities
// after initialisation report them here; the resolver stores them, queues one pending update
// for each downstream node that adapts to its upstream, and re-validates the edges around the
// reporting node.
//
// Plain data without locking: only the router's start-up task touches it.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/caps/capability_source.h"
#include "larkspindle/caps/constraint_match.h"
#include "larkspindle/manifest/manifest.h"
#include "larkspindle/manifest/media_capabilities.h"
#include "larkspindle/types/error.h"

namespace larkspindle::caps {

using manifest::CapabilityBehavior;

struct NodeCapabilityState {
  MediaCapabilities capabilities;
  bool provisional = true;  // true while only declared; false once the node reported
};

struct PendingCapabilityUpdate {
  std::string node_id;             // the node to reconfigure
  std::string from_node;           // the upstream node whose report caused it
  MediaCapabilities capabilities;  // a copy of that report
};

class CapabilityResolver {
 public:
  CapabilityResolver() = default;

  // A resolver holding the manifest's connections as edges and every node's declared
  // capabilities (the source's answer, else the node entry's own declaration, else none) as
  // provisional state, so a report from any node of the manifest can take effect.
  static CapabilityResolver from_manifest(const manifest::Manifest& manifest,
                                          const CapabilitySource& source);

  // Lists `to` downstream of `from` and `from` upstream of `to`; a pair added twice is
  // listed twice.
  void add_edge(std::string_view from, std::string_view to);
  void set_behavior(std::string_view node_id, CapabilityBehavior behavior);
  // Records the node's declared capabilities as provisional, unless it already reported.
  void set_declared_capabilities(std::string_view node_id, MediaCapabilities capabilities);

  // Stores a node's reported capabilities, queues updates downstream (Passthrough and
  // Adaptive nodes) and re-validates the node's edges. Fails with an Execution error for a
  // node without state, or when re-validation found new mismatches (the new state and the
  // queued updates stay in place).
  types::Result<void> apply_discovered_capabilities(std::string_view node_id,
                                                    const MediaCapabilities& capabilities);

  // Appends the edge's mismatches when both ends have a state.
  void validate_edge(std::string_view from, std::string_view to);

  // Ids with a queued update, in id order.
  std::vector<std::string> pending_update_ids() const;
  std::optional<PendingCapabilityUpdate> take_pending_update(std::string_view node_id);

  const std::vector<CapabilityMismatch>& mismatches() const { return mismatches_; }
  const NodeCapabilityState* node_state(std::string_view node_id) const;
  CapabilityBehavior behavior(std::string_view node_id) const;

 private:
  std::vector<CapabilityMismatch> mismatches_;
  std::map<std::string, NodeCapabilityState, std::less<>> node_states_;
  std::map<std::string, std::vector<std::string>, std::less<>> downstream_;
  std::map<std::string, std::vector<std::string>, std::less<>> upstream_;
  std::map<std::string, CapabilityBehavior, std::less<>> behaviors_;
  std::map<std::string, PendingCapabilityUpdate, std::less<>> pending_updates_;
};

}  // namespace larkspindle::caps
