#include "larkspindle/registry/node_provider.h"

#include <algorithm>
#include <mutex>

namespace larkspindle::registry {
namespace {

struct ProviderList {
  std::mutex mu;
  std::vector<NodeProviderPtr> providers;
};

// Built on first use, so providers registered by other translation units' static initialisers
// find it whatever the initialisation order.
ProviderList& provider_list() {
  static ProviderList* list = new ProviderList();  // never destroyed: used until process exit
  return *list;
}

}  // namespace

void add_node_provider(NodeProviderPtr provider) {
  if (!provider) return;
  ProviderList& list = provider_list();
  std::lock_guard lock(list.mu);
  if (std::find(list.providers.begin(), list.providers.end(), provider) != list.providers.end())
    return;
  list.providers.push_back(std::move(provider));
}

std::vector<NodeProviderPtr> node_providers() {
  ProviderList& list = provider_list();
  std::lock_guard lock(list.mu);
  return list.providers;
}

}  // namespace larkspindle::registry
