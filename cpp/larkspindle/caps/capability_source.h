#pragma once

// What negotiation and discovery need to know about node types. The node registry (a higher
// layer) implements this; tests use a small table.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "larkspindle/manifest/media_capabilities.h"

namespace larkspindle::caps {

class CapabilitySource {
 public:
  virtual ~CapabilitySource() = default;

  // The capabilities a node type declares for these params, or none when the type is
  // unknown or declares nothing.
  virtual std::optional<manifest::MediaCapabilities> media_capabilities(
      std::string_view node_type, const nlohmann::json& params) const = 0;

  // Whether a node of this type can be created. Negotiation inserts only converters whose
  // type answers true here, so a rewritten manifest never names a type that does not exist.
  virtual bool has_node_type(std::string_view node_type) const = 0;
};

}  // namespace larkspindle::caps
