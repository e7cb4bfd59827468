#include "larkspindle/nodes/core/core_nodes.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "larkspindle/nodes/audio/audio_node_types.h"
#include "larkspindle/nodes/avatar/avatar_node_types.h"
#include "larkspindle/nodes/conversation/conversation_node_types.h"
#include "larkspindle/nodes/data/data_node_types.h"
#include "larkspindle/nodes/health/health_node_types.h"
#include "larkspindle/nodes/llm/llm_node_types.h"
#include "larkspindle/nodes/video/video_node_types.h"
#include "larkspindle/registry/streaming_node_registry.h"

namespace larkspindle::nodes::core {
namespace {

// The families whose rows the table holds.
constexpr std::array kFamilies = {
    &audio::audio_node_types, &avatar::avatar_node_types, &conversation::conversation_node_types,
    &data::data_node_types,   &health::health_node_types, &llm::llm_node_types,
    &video::video_node_types,
};

// A table that disagrees with its families is a build mistake, not a runtime condition.
[[noreturn]] void table_fatal(std::string_view what, std::string_view node_type) {
  std::fprintf(stderr, "larkspindle: built-in node table: %.*s '%.*s'\n",
               static_cast<int>(what.size()), what.data(), static_cast<int>(node_type.size()),
               node_type.data());
  std::abort();
}

// Every family's rows: the families in kFamilies order, each family's rows as it lists them.
std::vector<registry::NodeTypeRow> assemble() {
  std::vector<registry::NodeTypeRow> table;
  std::set<std::string_view> names;
  for (auto family_rows : kFamilies) {
    for (auto& row : family_rows()) {
      if (!names.insert(row.node_type).second) table_fatal("two rows for", row.node_type);
      table.push_back(std::move(row));
    }
  }
  return table;
}

}  // namespace

const std::vector<registry::NodeTypeRow>& core_node_types() {
  static const std::vector<registry::NodeTypeRow> kTable = assemble();
  return kTable;
}

void CoreNodesProvider::register_factories(registry::StreamingNodeRegistry& registry) const {
  for (const registry::NodeTypeRow& row : core_node_types()) {
    registry.register_factory(registry::make_row_factory(row));
  }
}

namespace {

const registry::NodeProviderPtr& core_nodes_provider() {
  static const registry::NodeProviderPtr kProvider = std::make_shared<CoreNodesProvider>();
  return kProvider;
}

// Load-time registration, for programs in which this object is linked.
const registry::NodeProviderRegistration kRegistration(core_nodes_provider());

}  // namespace

void register_core_nodes_provider() { registry::add_node_provider(core_nodes_provider()); }

}  // namespace larkspindle::nodes::core
