#pragma once

// The map from node type name to factory. Every executor builds its own from the providers and
// each session works on a copy, so a plugin loaded for one executor stays invisible to others.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "larkspindle/caps/capability_source.h"
#include "larkspindle/registry/node_provider.h"
#include "larkspindle/registry/streaming_node_factory.h"

namespace larkspindle::registry {

// Thread safety: none of its own. The owner serialises access (the executor keeps it behind a
// read-write lock); the factories reached through it may be called concurrently.
// Copying gives a new map holding the same shared factories.
class StreamingNodeRegistry : public caps::CapabilitySource {
 public:
  StreamingNodeRegistry() = default;

  // A registry filled by every provider of the process-wide list (node_provider.h).
  static StreamingNodeRegistry from_providers();
  // The same over a given list, in its enumeration order: sorted by priority, highest first
  // (stable, so equal priorities keep list order), each provider registering in turn. A name
  // registered twice keeps the later factory, i.e. the lower-priority provider's.
  static StreamingNodeRegistry from_providers(const std::vector<NodeProviderPtr>& providers);

  // Keys the factory by its node_type, replacing (and releasing) any factory of that name.
  // REQUIRES: factory is not null.
  void register_factory(StreamingNodeFactoryPtr factory);
  // register_factory for each, in list order.
  void register_all(const std::vector<StreamingNodeFactoryPtr>& factories);

  // The factory's create for a registered type, its result unchanged; otherwise Execution
  // "No streaming node factory registered for type '{}'. Available types: [...]".
  Result<node::StreamingNodePtr> create_node(std::string_view node_type, std::string node_id,
                                             const nlohmann::json& params,
                                             std::optional<std::string> session_id) const;

  // Exact, case-sensitive name lookups.
  bool has_factory(std::string_view node_type) const;
  StreamingNodeFactoryPtr get_factory(std::string_view node_type) const;

  // Every registered name once, in byte order.
  std::vector<std::string> list_types() const;

  // The factory's media_capabilities for these params; none for an unknown type.
  std::optional<manifest::MediaCapabilities> media_capabilities(
      std::string_view node_type, const nlohmann::json& params) const override;

  // caps::CapabilitySource: negotiation inserts converters only of types that exist here.
  bool has_node_type(std::string_view node_type) const override { return has_factory(node_type); }

  std::size_t size() const { return factories_.size(); }

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, StreamingNodeFactoryPtr, NameHash, std::equal_to<>> factories_;
};

// The list display of names used in the unknown-type text: ["A", "B"], each name quoted with
// `"` and `\` escaped and control characters written as escapes; [] when empty.
std::string debug_name_list(const std::vector<std::string>& names);

}  // namespace larkspindle::registry
