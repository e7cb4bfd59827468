#include "larkspindle/registry/schema_inventory.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace larkspindle::registry {
namespace {

struct Entry {
  std::string node_type;
  SchemaBuilder schema;
  DefaultParamsBuilder default_params;
};

struct Inventory {
  std::mutex mu;
  std::vector<Entry> entries;
};

// Built on first use, so registrations from other translation units' static initialisers find
// it whatever the initialisation order; never destroyed, as registrations live until exit.
Inventory& inventory() {
  static Inventory* inv = new Inventory();
  return *inv;
}

RegisteredSchema build(const Entry& e) {
  // The builders run outside the lock: they may be slow, and must not deadlock should one of
  // them read the inventory itself.
  nlohmann::json params = e.default_params ? e.default_params() : nlohmann::json::object();
  return RegisteredSchema{e.schema(), std::move(params)};
}

}  // namespace

void register_node_schema(std::string node_type, SchemaBuilder schema,
                          DefaultParamsBuilder default_params) {
  if (node_type.empty() || !schema) return;
  Inventory& inv = inventory();
  std::lock_guard lock(inv.mu);
  auto it = std::find_if(inv.entries.begin(), inv.entries.end(),
                         [&](const Entry& e) { return e.node_type == node_type; });
  Entry entry{std::move(node_type), std::move(schema), std::move(default_params)};
  if (it != inv.entries.end()) {
    *it = std::move(entry);
  } else {
    inv.entries.push_back(std::move(entry));
  }
}

std::vector<RegisteredSchema> registered_schemas() {
  std::vector<Entry> entries;
  {
    Inventory& inv = inventory();
    std::lock_guard lock(inv.mu);
    entries = inv.entries;
  }
  std::vector<RegisteredSchema> out;
  out.reserve(entries.size());
  for (const Entry& e : entries) out.push_back(build(e));
  return out;
}

std::optional<RegisteredSchema> registered_schema(std::string_view node_type) {
  std::optional<Entry> found;
  {
    Inventory& inv = inventory();
    std::lock_guard lock(inv.mu);
    for (const Entry& e : inv.entries)
      if (e.node_type == node_type) found = e;
  }
  if (!found) return std::nullopt;
  return build(*found);
}

}  // namespace larkspindle::registry
