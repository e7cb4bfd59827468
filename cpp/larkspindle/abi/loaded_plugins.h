#pragma once

// The process-wide list of node libraries loaded through `load_plugin` (what the Python
// functions `load_plugin` and `list_loaded_plugins` call), and the registration of loaded
// factories into a node registry. The list only grows; libraries are never unloaded.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "larkspindle/abi/loadable_node.h"
#include "larkspindle/registry/streaming_node_registry.h"

namespace larkspindle::abi {

// Loads the library at `path` once per process (paths are compared lexically, component by
// component) and answers the node type names it exposes, in its order. A failure leaves the
// list unchanged: Execution "load_plugin {path}: {error display}".
// Thread safety: safe from any thread; two concurrent first loads append one entry.
Result<std::vector<std::string>> load_plugin(std::string_view path);

// (path as given, node type names) per loaded library, in load order.
std::vector<std::pair<std::string, std::vector<std::string>>> list_loaded_plugins();

// Every factory of every loaded library, library by library in load order.
std::vector<registry::StreamingNodeFactoryPtr> loaded_plugin_factories();

// Registers the factories into `registry` in order (a later name replaces an earlier one).
void register_factories(registry::StreamingNodeRegistry& registry,
                        const std::vector<registry::StreamingNodeFactoryPtr>& factories);
// The same for every loaded library.
void register_loaded_plugins(registry::StreamingNodeRegistry& registry);

}  // namespace larkspindle::abi
