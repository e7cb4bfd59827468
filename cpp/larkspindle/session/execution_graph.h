#pragma once

// The execution graph of a manifest: its nodes with their predecessor and successor lists, a
// topological execution order, and the source and sink nodes. Building it is also the check that
// every connection names declared nodes and that the connections hold no cycle.
//
// Ports play no part: two connections between the same pair of nodes are two entries in both
// lists, whatever their ports. Nodes that are ready at once (sources) are listed in manifest
// order, so one manifest always gives the same order; nodes that become ready later follow in the
// order of the `outputs` list of the node that freed them.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "larkspindle/manifest/manifest.h"
#include "larkspindle/types/error.h"

namespace larkspindle::session {

struct GraphNode {
  std::string id;
  std::string node_type;
  nlohmann::json params;
  std::optional<manifest::CapabilityRequirements> capabilities;
  std::optional<std::string> host;
  bool is_streaming = false;
  // One entry per connection ending here (its `from`), in connection order.
  std::vector<std::string> inputs;
  // One entry per connection starting here (its `to`), in connection order.
  std::vector<std::string> outputs;
};

// Heterogeneous lookup, so a string_view finds a node without building a string.
struct GraphIdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

struct ExecutionGraph {
  std::unordered_map<std::string, GraphNode, GraphIdHash, std::equal_to<>> nodes;
  // Every node once, each after all of its predecessors.
  std::vector<std::string> execution_order;
  // Nodes no connection ends at / starts from (an unconnected node is both).
  std::vector<std::string> sources;
  std::vector<std::string> sinks;

  const GraphNode* find(std::string_view id) const {
    auto it = nodes.find(id);
    return it == nodes.end() ? nullptr : &it->second;
  }
};

// Builds the graph from the manifest's nodes and connections (nothing else is read). Errors are
// of kind Manifest: "Connection references unknown source node: {}", "Connection references
// unknown target node: {}" (the first failing connection; with both ends undeclared its source),
// "Pipeline contains a cycle - cannot execute". A later node with an id already present replaces
// the earlier one (duplicate ids are the manifest validation's concern). Linear in nodes plus
// connections; no side effects.
types::Result<ExecutionGraph> build_execution_graph(const manifest::Manifest& manifest);

}  // namespace larkspindle::session
