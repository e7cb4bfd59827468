/*
 * Keeps the process-wide table of inline Python node classes and turns its entries into factories
 * for the streaming registry. Inserting and removing take the table's lock exclusively; counting
 * and copying share it. When the provider is asked for factories, it copies the table, wraps each
 * spec in a PythonNodeFactory and registers that, and the factory's InlinePythonNodes later builds
 * nodes from the spec. ensure_node_providers must have run for the provider to be known.
 */
#include "larkspindle/python/node_registries.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "larkspindle/base/log.h"
#include "larkspindle/multiprocess/source_python_node.h"
#include "larkspindle/nodes/core/core_nodes.h"
#include "larkspindle/python/inline_node.h"
#include "larkspindle/registry/streaming_node_registry.h"

namespace larkspindle::python {

namespace {

// The transparent std::less<> lets find take a string_view without building a std::string.
struct InlineRegistry {
  std::shared_mutex mu;
  std::map<std::string, InlineNodeSpec, std::less<>> specs;
};
InlineRegistry& inline_registry() {
  static auto* r = new InlineRegistry();  // never destroyed: specs hold Python references
  return *r;
}

}  // namespace

void inline_registry_insert(InlineNodeSpec spec) {
  auto& r = inline_registry();
  std::unique_lock lock(r.mu);
  LK_LOG(debug, kInlineLogTarget, "Registering inline Python node class",
         base::field("node_type", spec.node_type));
  // The key is copied in its own statement because spec is moved in the next one. A repeated
  // node_type overwrites the old entry.
  std::string key = spec.node_type;
  r.specs.insert_or_assign(std::move(key), std::move(spec));
}

bool inline_registry_remove(std::string_view node_type) {
  auto& r = inline_registry();
  // Dropping a class can run Python code that calls back into this registry, and the mutex is not
  // recursive.
  InlineNodeSpec removed;  // released after the lock: it may hold the last class reference
  {
    std::unique_lock lock(r.mu);
    auto it = r.specs.find(node_type);
    if (it == r.specs.end()) return false;
    removed = std::move(it->second);
    r.specs.erase(it);
  }
  return true;
}

std::size_t inline_registry_count() {
  auto& r = inline_registry();
  std::shared_lock lock(r.mu);
  return r.specs.size();
}

// Callers get copies in name order and can work on them without the lock; later changes do not
// show in them.
std::vector<InlineNodeSpec> inline_registry_snapshot() {
  auto& r = inline_registry();
  std::shared_lock lock(r.mu);
  std::vector<InlineNodeSpec> out;
  out.reserve(r.specs.size());
  for (const auto& [_, spec] : r.specs) out.push_back(spec);
  return out;
}

types::Result<node::StreamingNodePtr> InlinePythonNodes::make(
    std::string node_id, const nlohmann::json& params,
    std::optional<std::string> session_id) const {
  return make_inline_python_node(spec_, std::move(node_id), params, std::move(session_id), locals_);
}

std::shared_ptr<multiprocess::PythonNodeFactory> inline_node_factory(
    InlineNodeSpec spec, std::optional<TaskLocals> locals) {
  // The declaration copies its fields before the return statement moves spec away.
  multiprocess::PythonNodeFactory::Declaration d{spec.node_type,
                                                 spec.accepts,
                                                 spec.produces,
                                                 spec.description,
                                                 spec.category,
                                                 spec.multi_output,
                                                 /*lists_empty_kinds=*/true};
  return std::make_shared<multiprocess::PythonNodeFactory>(
      std::move(d), std::make_shared<const InlinePythonNodes>(std::move(spec), std::move(locals)));
}

void InlinePythonNodeProvider::register_factories(registry::StreamingNodeRegistry& reg) const {
  // Copy first and register after: the registry is never filled under INLINE_REGISTRY's lock.
  for (auto& spec : inline_registry_snapshot()) {
    // Copied for the log line, since spec is moved out next; only the snapshot is emptied, not the
    // registry.
    std::string type = spec.node_type;
    reg.register_factory(inline_node_factory(std::move(spec)));
    LK_LOG(debug, kInlineLogTarget, "Registered inline Python node factory",
           base::field("node_type", type));
  }
}

void ensure_node_providers() {
  static std::once_flag once;
  // Concurrent callers wait until the first has finished. If a step throws, the flag stays unset
  // and the next call runs all the steps again.
  std::call_once(once, [] {
    nodes::core::register_core_nodes_provider();
    registry::add_node_provider(std::make_shared<InlinePythonNodeProvider>());
    multiprocess::register_python_nodes_provider();
    multiprocess::install_source_python_nodes();
  });
}

}  // namespace larkspindle::python
