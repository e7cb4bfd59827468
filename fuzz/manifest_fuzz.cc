// Fuzz target for manifest reading, validation, writing and capability negotiation.
//
// Invariants checked on every input, besides "no crash, no hang, no leak, no UB":
//   * a reading error from text always carries a position;
//   * a manifest that reads is written as a value that reads back to the same manifest, and
//     its compact text is valid JSON;
//   * a manifest that validates still validates after negotiation inserted converters (the
//     generated ids never clash), and the rewrite only ever adds nodes.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/log.h"
#include "larkspindle/caps/capability_resolver.h"
#include "larkspindle/caps/negotiation.h"
#include "larkspindle/manifest/manifest_json.h"

namespace {

using namespace larkspindle;

void check(bool ok) {
  if (!ok) std::abort();
}

// Knows every node type and declares nothing: the manifests' own declarations decide.
class EveryType : public caps::CapabilitySource {
 public:
  std::optional<manifest::MediaCapabilities> media_capabilities(
      std::string_view, const nlohmann::json&) const override {
    return std::nullopt;
  }
  bool has_node_type(std::string_view) const override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    base::set_log_stderr(false);
    return true;
  }();
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto m = manifest::read_manifest_text(text);
  if (!m) {
    check(m.error().has_position());
    return 0;
  }
  const nlohmann::json value = m->to_value();
  auto again = manifest::read_manifest_value(value);
  check(again.has_value());
  check(*again == *m);
  check(base::parse_json(manifest::manifest_to_text(*m)).has_value());

  const bool valid = m->validate().has_value();
  const bool strict_valid = m->validate_strict().has_value();
  check(!strict_valid || valid);

  auto shared = std::make_shared<const manifest::Manifest>(std::move(*m));
  EveryType source;
  auto result = caps::negotiate_capabilities(shared, source);
  check(result.inserted.empty() || result.mismatches.empty());
  check(result.manifest->nodes.size() == shared->nodes.size() + result.inserted.size());
  if (valid) check(result.manifest->validate().has_value());
  auto twice = caps::negotiate_capabilities(result.manifest, source);
  if (valid) check(twice.manifest->validate().has_value());

  auto resolver = caps::CapabilityResolver::from_manifest(*shared, source);
  for (const auto& node : shared->nodes) {
    if (node.media_capabilities) {
      (void)resolver.apply_discovered_capabilities(node.id, *node.media_capabilities);
    }
  }
  for (const auto& id : resolver.pending_update_ids()) {
    check(resolver.take_pending_update(id).has_value());
  }
  return 0;
}
