#pragma once

// What the node contract needs of the capability layer. The capability layer sits above the
// node contract, so the contract defines the small enumeration it returns and carries
// `MediaCapabilities` as an opaque, immutable, shared value: it stores, hands on and releases
// capability declarations but never looks inside one. Sharing an immutable declaration is
// indistinguishable from copying it, and it spares a deep copy per hand-over.

#include <cstdint>
#include <memory>
#include <string_view>

namespace larkspindle::manifest {
struct MediaCapabilities;  // defined by the manifest layer
}  // namespace larkspindle::manifest

namespace larkspindle::node {

using MediaCapabilitiesPtr = std::shared_ptr<const manifest::MediaCapabilities>;

// How a node's capabilities are settled. The numbers are fixed.
enum class CapabilityBehavior : std::uint8_t {
  kStatic = 0,
  kConfigured = 1,
  kPassthrough = 2,
  kAdaptive = 3,
  kRuntimeDiscovered = 4,
};

constexpr std::string_view to_string(CapabilityBehavior behavior) {
  switch (behavior) {
    case CapabilityBehavior::kStatic:
      return "Static";
    case CapabilityBehavior::kConfigured:
      return "Configured";
    case CapabilityBehavior::kPassthrough:
      return "Passthrough";
    case CapabilityBehavior::kAdaptive:
      return "Adaptive";
    case CapabilityBehavior::kRuntimeDiscovered:
      return "RuntimeDiscovered";
  }
  return "Unknown";
}

}  // namespace larkspindle::node
