/*
 * Answers capability lookups from two in-memory tables: the known type names, and the capabilities
 * declared for some of them. A type can be known and still yield nullopt.
 */
#include "larkspindle/caps/test_capability_source.h"

namespace larkspindle::caps {

TableCapabilitySource::TableCapabilitySource()
    : known_{"FastResampleNode", "FastFormatConverterNode", "VideoScaler", "VideoFormatConverter"} {
}

TableCapabilitySource& TableCapabilitySource::declare(std::string node_type,
                                                      manifest::MediaCapabilities caps) {
  // Inserted as a copy first, because the next line moves node_type away. Declaring a type again
  // replaces its earlier capabilities.
  known_.insert(node_type);
  declared_.insert_or_assign(std::move(node_type), std::move(caps));
  return *this;
}

// Clears both tables, so a forgotten type does not keep answering with old capabilities.
TableCapabilitySource& TableCapabilitySource::forget(const std::string& node_type) {
  known_.erase(node_type);
  declared_.erase(node_type);
  return *this;
}

std::optional<manifest::MediaCapabilities> TableCapabilitySource::media_capabilities(
    std::string_view node_type, const nlohmann::json&) const {
  auto it = declared_.find(node_type);
  if (it == declared_.end()) return std::nullopt;
  return it->second;
}

bool TableCapabilitySource::has_node_type(std::string_view node_type) const {
  return known_.contains(node_type);
}

}  // namespace larkspindle::caps
