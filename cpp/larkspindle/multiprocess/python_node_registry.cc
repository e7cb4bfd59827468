/*
 * Keeps one process-wide map from node type to the spec of its Python class, and turns it into the
 * factories that node registries are filled with. Registering or unregistering a type drops the
 * cached factory list; the next provider fill rebuilds it from the specs and hands out copies of
 * its pointers. A factory passes creation on to a maker, which builds a PythonStreamingNode for
 * the class. Where both locks are needed, mu is taken before factories_mu, and changes to the
 * specs hold mu exclusively.
 */
#include "larkspindle/multiprocess/python_node_registry.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "larkspindle/base/log.h"
#include "larkspindle/multiprocess/python_streaming_node.h"
#include "larkspindle/nodes/python/python_node_catalogue.h"
#include "larkspindle/registry/streaming_node_registry.h"

namespace larkspindle::multiprocess {

namespace {

constexpr const char* kRegistryTarget = "larkspindle_python_nodes::registry";
constexpr const char* kProviderTarget = "larkspindle_python_nodes::provider";

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, PythonNodeSpec, std::less<>> specs;
  // One factory per registered node type, made when a registry is first filled after a change
  // and shared by every registry filled until the next one (each call's executor fills its own).
  std::mutex factories_mu;
  std::optional<std::vector<registry::StreamingNodeFactoryPtr>> factories;  // guarded by both
};

// The caller holds r.mu exclusively. The cache is dropped under that same hold, so no fill can see
// the new specs next to the old factories.
void insert_locked(Registry& r, PythonNodeSpec spec) {
  LK_LOG(debug, kRegistryTarget, "Registering Python node",
         base::field("node_type", spec.node_type), base::field("python_class", spec.python_class),
         base::field("multi_output", spec.multi_output));
  // Copied, not moved: the spec still needs its node_type when it goes into the map.
  std::string key = spec.node_type;
  r.specs.insert_or_assign(std::move(key), std::move(spec));
  std::lock_guard stale(r.factories_mu);
  r.factories.reset();
}

// Created with its defaults on first use, so they come before any registration from Python.
Registry& registry_instance() {
  // Built once, even when threads race for the first use, and not deleted, so it stays usable
  // while other statics are destroyed. The initialiser works on reg directly, because calling
  // registry_instance() from here would re-enter its own initialisation.
  static Registry* r = [] {
    auto* reg = new Registry();
    std::unique_lock lock(reg->mu);
    for (auto& row : nodes::python::builtin_python_node_rows()) {
      PythonNodeSpec s = PythonNodeSpec::named(row.node_type);
      // A null class keeps the node type that named() put there, and a null description leaves the
      // optional empty.
      if (row.python_class != nullptr) s.python_class = row.python_class;
      if (row.description != nullptr) s.description = row.description;
      s.category = row.category;
      s.accepts = std::move(row.accepts);
      s.produces = std::move(row.produces);
      s.multi_output = row.multi_output;
      insert_locked(*reg, std::move(s));
    }
    LK_LOG(info, kRegistryTarget, "Registered default Python nodes",
           base::field("count", reg->specs.size()));
    return reg;
  }();
  return *r;
}

}  // namespace

PythonNodeSpec PythonNodeSpec::named(std::string node_type) {
  PythonNodeSpec s;
  // Copied first, because the next line empties node_type.
  s.python_class = node_type;
  s.node_type = std::move(node_type);
  return s;
}

void register_python_node(PythonNodeSpec spec) {
  auto& r = registry_instance();
  std::unique_lock lock(r.mu);
  insert_locked(r, std::move(spec));
}

bool unregister_python_node(std::string_view node_type) {
  auto& r = registry_instance();
  std::unique_lock lock(r.mu);
  auto it = r.specs.find(node_type);
  if (it == r.specs.end()) return false;
  r.specs.erase(it);
  // A miss has returned above, so the cached factories are dropped after a real removal only.
  std::lock_guard stale(r.factories_mu);
  r.factories.reset();
  return true;
}

std::optional<PythonNodeSpec> find_python_node(std::string_view node_type) {
  auto& r = registry_instance();
  std::shared_lock lock(r.mu);
  auto it = r.specs.find(node_type);
  if (it == r.specs.end()) return std::nullopt;
  // The copy is made before the shared lock is released, so the caller holds nothing that a later
  // change could invalidate.
  return it->second;
}

std::vector<PythonNodeSpec> python_node_entries() {
  auto& r = registry_instance();
  std::shared_lock lock(r.mu);
  std::vector<PythonNodeSpec> out;
  out.reserve(r.specs.size());
  for (const auto& [_, s] : r.specs) out.push_back(s);
  return out;
}

std::size_t python_node_count() {
  auto& r = registry_instance();
  std::shared_lock lock(r.mu);
  return r.specs.size();
}

std::vector<registry::RuntimeDataType> python_data_kinds(const std::vector<std::string>& names) {
  using T = registry::RuntimeDataType;
  // Order and duplicates survive: {"binary", "bytes"} gives kBinary twice.
  std::vector<T> out;
  for (const auto& n : names) {
    if (n == "audio")
      out.push_back(T::kAudio);
    else if (n == "video")
      out.push_back(T::kVideo);
    else if (n == "json")
      out.push_back(T::kJson);
    else if (n == "text")
      out.push_back(T::kText);
    else if (n == "binary" || n == "bytes")
      out.push_back(T::kBinary);
    else if (n == "tensor")
      out.push_back(T::kTensor);
    else if (n == "numpy")
      out.push_back(T::kNumpy);
  }
  return out;
}

types::Result<node::StreamingNodePtr> ChildPythonNodes::make(
    std::string node_id, const nlohmann::json& params,
    std::optional<std::string> session_id) const {
  // An explicit session wins: with_session does not look at "__session_id__" in the params, while
  // create does. Either way the class name becomes the node's own node_type, which can differ from
  // the registered one.
  if (session_id) {
    return PythonStreamingNode::with_session(std::move(node_id), python_class_, params,
                                             std::move(*session_id));
  }
  return PythonStreamingNode::create(std::move(node_id), python_class_, params);
}

std::shared_ptr<PythonNodeFactory> child_python_node_factory(const PythonNodeSpec& spec) {
  // Filled by position, so the values must follow the order of Declaration's fields.
  // lists_empty_kinds stays false.
  PythonNodeFactory::Declaration d{spec.node_type,   spec.accepts,  spec.produces,
                                   spec.description, spec.category, spec.multi_output};
  return std::make_shared<PythonNodeFactory>(
      std::move(d), std::make_shared<const ChildPythonNodes>(spec.python_class));
}

std::optional<registry::NodeSchema> PythonNodeFactory::schema() const {
  const Declaration& d = declaration_;
  auto s = registry::NodeSchema::create(d.node_type);
  if (d.description) s.description(*d.description);
  if (d.category) s.category(*d.category);
  auto a = python_data_kinds(d.accepts);
  // With accepts {"image"} the converted list is empty: it is left out of the schema by default,
  // and set as an empty list when lists_empty_kinds is true.
  if (!a.empty() || d.lists_empty_kinds) s.accepts(std::move(a));
  auto p = python_data_kinds(d.produces);
  if (!p.empty() || d.lists_empty_kinds) s.produces(std::move(p));
  return s;
}

void PythonNodesProvider::register_factories(registry::StreamingNodeRegistry& reg) const {
  auto& r = registry_instance();
  std::vector<registry::StreamingNodeFactoryPtr> factories;
  {
    // Several fills may share mu, so factories_mu lets one of them build the list while the others
    // wait and reuse it. Both locks are released before the target registry is called.
    std::shared_lock lock(r.mu);
    std::lock_guard cached(r.factories_mu);
    if (!r.factories) {
      auto& made = r.factories.emplace();
      made.reserve(r.specs.size());
      for (const auto& [_, spec] : r.specs) {
        made.push_back(child_python_node_factory(spec));
      }
    }
    factories = *r.factories;
  }
  for (auto& factory : factories) {
    LK_LOG(debug, kProviderTarget, "Registered dynamic Python node factory",
           base::field("node_type", factory->node_type()));
    // Moves the local copy of the pointer; the cache keeps its own for the next fill.
    reg.register_factory(std::move(factory));
  }
}

void register_python_nodes_provider() {
  static const registry::NodeProviderPtr provider = std::make_shared<PythonNodesProvider>();
  registry::add_node_provider(provider);
}

}  // namespace larkspindle::multiprocess
