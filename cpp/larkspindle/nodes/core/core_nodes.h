#pragma once

// The built-in node table and the "core-nodes" provider: the one place that knows every node
// family and wires their factories into each registry being built.
//
// Each family lists its own types as rows (nodes/<family>/<family>_node_types.h, a
// registry::NodeTypeRow each); this table only gathers the families' rows, family by family in
// the order of kFamilies (core_nodes.cc) and each family's rows in its own order. A new node type
// is one row in its family's file, with nothing to number.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "larkspindle/registry/node_provider.h"
#include "larkspindle/registry/node_type_row.h"

namespace larkspindle::nodes::core {

inline constexpr std::string_view kCoreNodesProviderName = "core-nodes";
inline constexpr std::int32_t kCoreNodesPriority = 1000;

// Every family's rows, in registration order. Built on first use; immutable, lives for the
// process. Two rows of one name are a programming error that stops the process with a message
// naming the type.
const std::vector<registry::NodeTypeRow>& core_node_types();

// "core-nodes", priority 1000: registers a fresh factory per row, in table order.
class CoreNodesProvider final : public registry::NodeProvider {
 public:
  void register_factories(registry::StreamingNodeRegistry& registry) const override;
  std::string_view name() const override { return kCoreNodesProviderName; }
  std::size_t node_count() const override { return core_node_types().size(); }
  std::int32_t priority() const override { return kCoreNodesPriority; }
};

// Puts the provider on the process-wide list. It is also put there when this library's object
// is loaded; a program that links the library without referring to it (a static library drops
// unreferenced objects) calls this before building its first registry. Idempotent.
void register_core_nodes_provider();

}  // namespace larkspindle::nodes::core
