/*
 * Builds a graph from a manifest in three passes: nodes are stored by id, connections are entered
 * in the lists at both ends, and nodes are then released in order as their predecessors finish.
 * The passes depend on that order, and the first error ends the build without a graph.
 */
#include "larkspindle/session/execution_graph.h"

#include <fmt/format.h>

#include <cstddef>
#include <deque>
#include <utility>

namespace larkspindle::session {

using types::Error;

types::Result<ExecutionGraph> build_execution_graph(const manifest::Manifest& manifest) {
  ExecutionGraph graph;
  // Distinct ids in order of first appearance: every walk below follows it, so the graph does
  // not depend on hash-map iteration order.
  std::vector<std::string> order;
  order.reserve(manifest.nodes.size());
  graph.nodes.reserve(manifest.nodes.size());
  for (const auto& n : manifest.nodes) {
    GraphNode node{n.id, n.node_type, n.params, n.capabilities, n.host, n.is_streaming, {}, {}};
    auto [it, inserted] = graph.nodes.try_emplace(n.id, std::move(node));
    if (inserted) {
      order.push_back(n.id);
    } else {
      // try_emplace leaves `node` unmoved when the id exists, so it can still be used here. The id
      // keeps its first place in `order`.
      it->second = std::move(node);
    }
  }

  for (const auto& c : manifest.connections) {
    auto from = graph.nodes.find(c.from);
    if (from == graph.nodes.end()) {
      return std::unexpected(
          Error::manifest(fmt::format("Connection references unknown source node: {}", c.from)));
    }
    auto to = graph.nodes.find(c.to);
    if (to == graph.nodes.end()) {
      return std::unexpected(
          Error::manifest(fmt::format("Connection references unknown target node: {}", c.to)));
    }
    from->second.outputs.push_back(c.to);
    to->second.inputs.push_back(c.from);
  }

  // Keys and queue entries are views of strings in `order` and the graph, neither of which changes
  // from here on.
  std::unordered_map<std::string_view, std::size_t> in_degree;
  in_degree.reserve(order.size());
  for (const auto& id : order) {
    const GraphNode& node = graph.nodes.at(id);
    if (node.inputs.empty()) graph.sources.push_back(id);
    if (node.outputs.empty()) graph.sinks.push_back(id);
    // A repeated connection counts once per entry, exactly as it is released below.
    in_degree[id] = node.inputs.size();
  }

  std::deque<std::string_view> ready;
  for (const auto& id : order) {
    if (in_degree[id] == 0) ready.push_back(id);
  }
  graph.execution_order.reserve(order.size());
  while (!ready.empty()) {
    std::string_view id = ready.front();
    ready.pop_front();
    graph.execution_order.emplace_back(id);
    for (const auto& next : graph.nodes.find(id)->second.outputs) {
      // Two connections from a to b give b a degree of 2, and a's two output entries bring it to
      // zero once.
      if (--in_degree[next] == 0) ready.push_back(next);
    }
  }
  // Nodes on a cycle, and those behind one, never reach zero and are missing from the order.
  if (graph.execution_order.size() < graph.nodes.size()) {
    return std::unexpected(Error::manifest("Pipeline contains a cycle - cannot execute"));
  }
  return graph;
}

}  // namespace larkspindle::session
