/*
 * Builds and queries the table that turns a node type name into the factory that creates such
 * nodes. Building goes from a provider list through a priority sort to each provider's own
 * registration calls, which land in one hash map. Lookups then read that map without changing it,
 * and an unknown name becomes an execution error, a null pointer or an empty optional depending on
 * the call. Registration order matters, because a later factory takes over the name.
 */
#include "larkspindle/registry/streaming_node_registry.h"

#include <fmt/format.h>

#include <algorithm>

#include "larkspindle/base/log.h"
#include "larkspindle/registry/log_targets.h"
#include "larkspindle/types/debug_text.h"

namespace larkspindle::registry {

std::string debug_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    types::append_debug_quoted(out, names[i]);
  }
  out += ']';
  return out;
}

StreamingNodeRegistry StreamingNodeRegistry::from_providers() {
  return from_providers(node_providers());
}

StreamingNodeRegistry StreamingNodeRegistry::from_providers(
    const std::vector<NodeProviderPtr>& providers) {
  StreamingNodeRegistry registry;
  std::vector<NodeProviderPtr> sorted = providers;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a->priority() > b->priority(); });
  // The announced node counts serve only to size the map up front. The logged figures come from
  // the map's real growth, so a provider that announces a different number does not distort them.
  std::size_t expected = 0;
  for (const auto& provider : sorted) expected += provider->node_count();
  registry.factories_.reserve(expected);
  std::size_t total = 0;
  std::size_t count = 0;
  for (const auto& provider : sorted) {
    // Measuring growth counts new names only: a provider that registers two names, one of them
    // already present, adds 1.
    const std::size_t before = registry.size();
    provider->register_factories(registry);
    const std::size_t nodes_added = registry.size() - before;
    total += nodes_added;
    ++count;
    LK_LOG(debug, kRegistryLogTarget, "Loaded node provider",
           base::field("provider", provider->name()), base::field("nodes_added", nodes_added));
  }
  if (count > 0) {
    LK_LOG(info, kRegistryLogTarget, "Loaded node providers via inventory",
           base::field("providers", count), base::field("nodes", total));
  }
  return registry;
}

void StreamingNodeRegistry::register_factory(StreamingNodeFactoryPtr factory) {
  // The key is an owned copy made before the factory is moved away, since node_type() returns a
  // view that may point into the factory itself.
  std::string name(factory->node_type());
  factories_.insert_or_assign(std::move(name), std::move(factory));
}

void StreamingNodeRegistry::register_all(const std::vector<StreamingNodeFactoryPtr>& factories) {
  for (const auto& f : factories) register_factory(f);
}

Result<node::StreamingNodePtr> StreamingNodeRegistry::create_node(
    std::string_view node_type, std::string node_id, const nlohmann::json& params,
    std::optional<std::string> session_id) const {
  auto it = factories_.find(node_type);
  if (it == factories_.end()) {
    return std::unexpected(Error::execution(
        fmt::format("No streaming node factory registered for type '{}'. Available types: {}",
                    node_type, debug_name_list(list_types()))));
  }
  return it->second->create(std::move(node_id), params, std::move(session_id));
}

bool StreamingNodeRegistry::has_factory(std::string_view node_type) const {
  return factories_.find(node_type) != factories_.end();
}

StreamingNodeFactoryPtr StreamingNodeRegistry::get_factory(std::string_view node_type) const {
  auto it = factories_.find(node_type);
  return it == factories_.end() ? nullptr : it->second;
}

std::vector<std::string> StreamingNodeRegistry::list_types() const {
  std::vector<std::string> names;
  names.reserve(factories_.size());
  for (const auto& entry : factories_) names.push_back(entry.first);
  // Hash map order is unspecified, so the sort is what keeps the unknown-type message the same
  // from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<manifest::MediaCapabilities> StreamingNodeRegistry::media_capabilities(
    std::string_view node_type, const nlohmann::json& params) const {
  auto it = factories_.find(node_type);
  // An empty result also comes from a known factory that declares nothing; has_factory tells the
  // two cases apart.
  if (it == factories_.end()) return std::nullopt;
  return it->second->media_capabilities(params);
}

}  // namespace larkspindle::registry
