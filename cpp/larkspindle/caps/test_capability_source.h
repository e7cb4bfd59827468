#pragma once

// A table-driven stand-in for the node registry in capability tests.

#include <map>
#include <set>
#include <string>

#include "larkspindle/caps/capability_source.h"

namespace larkspindle::caps {

class TableCapabilitySource : public CapabilitySource {
 public:
  // Node types every default converter needs, known but declaring nothing.
  TableCapabilitySource();

  // Declares `caps` for `node_type` (whatever the params).
  TableCapabilitySource& declare(std::string node_type, manifest::MediaCapabilities caps);
  // Makes a type unknown (e.g. to show a converter that cannot be created).
  TableCapabilitySource& forget(const std::string& node_type);

  std::optional<manifest::MediaCapabilities> media_capabilities(
      std::string_view node_type, const nlohmann::json& params) const override;
  bool has_node_type(std::string_view node_type) const override;

 private:
  std::set<std::string, std::less<>> known_;
  std::map<std::string, manifest::MediaCapabilities, std::less<>> declared_;
};

}  // namespace larkspindle::caps
