#pragma once

// A provider contributes a family of factories to every registry being built. Providers sit on
// one process-wide, append-only list; each registry build enumerates it afresh and lets the
// providers register in order of priority, highest first ("core-nodes" 1000,
// "inline-python-nodes" 600, "python-nodes" 500).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace larkspindle::registry {

class StreamingNodeRegistry;

// Thread safety: stateless or immutable; every operation may run concurrently.
// Operations are declared in their fixed order.
class NodeProvider {
 public:
  virtual ~NodeProvider() = default;

  // Adds the provider's factories, one `register_factory` call each, and nothing else.
  // Called once per registry build with exclusive access to that registry.
  virtual void register_factories(StreamingNodeRegistry& registry) const = 0;
  // The provider's name, valid for the life of the process.
  virtual std::string_view name() const = 0;
  // How many node types it adds; informational, never read by the registry.
  virtual std::size_t node_count() const = 0;
  // Its place in the build: higher registers first; must answer the same every time.
  virtual std::int32_t priority() const = 0;
};

using NodeProviderPtr = std::shared_ptr<const NodeProvider>;

// Appends a provider to the process-wide list. Providers are meant to be added while the process
// loads (see NodeProviderRegistration) or by an explicit call before the first registry is built;
// adding the same provider object twice is a no-op, so explicit and load-time registration may
// both run.
void add_node_provider(NodeProviderPtr provider);

// A snapshot of the process-wide list, in the order providers were added.
std::vector<NodeProviderPtr> node_providers();

// Adds a provider when the enclosing translation unit is loaded:
//   static const NodeProviderRegistration kRegistration(std::make_shared<MyProvider>());
// (A static library drops unreferenced objects, so a family also offers an explicit call.)
struct NodeProviderRegistration {
  explicit NodeProviderRegistration(NodeProviderPtr provider) {
    add_node_provider(std::move(provider));
  }
};

}  // namespace larkspindle::registry
