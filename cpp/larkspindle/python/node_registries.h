#pragma once
// The process-wide tables Python code fills: inline node classes (INLINE_REGISTRY) with their
// provider "inline-python-nodes" and dotted-path Python node types.
//
// Thread safety: every table has its own lock; no Python code runs under any of them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "larkspindle/multiprocess/python_node_registry.h"
#include "larkspindle/python/boundary.h"
#include "larkspindle/registry/node_provider.h"
#include "larkspindle/registry/node_schema.h"
#include "larkspindle/registry/streaming_node_factory.h"

namespace larkspindle::python {

inline constexpr const char* kInlineLogTarget = "larkspindle_ffi::inline_python_node";

// One registered inline class.
struct InlineNodeSpec {
  std::string node_type;
  std::vector<std::string> accepts;
  std::vector<std::string> produces;
  std::optional<std::string> description;
  std::optional<std::string> category;
  SharedPyRef cls;  // the class (any callable); shared so copies need no interpreter lock
  bool multi_output = false;
};

// INLINE_REGISTRY.
void inline_registry_insert(InlineNodeSpec spec);
bool inline_registry_remove(std::string_view node_type);
std::size_t inline_registry_count();
std::vector<InlineNodeSpec> inline_registry_snapshot();

// Nodes of an inline class, run in this interpreter (the multiprocess layer's PythonNodeFactory
// serves them as it serves the child-process types).
class InlinePythonNodes final : public multiprocess::PythonNodeMaker {
 public:
  // `locals`: the loop of the call whose executor holds this factory; coroutine results of its
  // nodes run there. Without it a node looks the loop up by its session id.
  explicit InlinePythonNodes(InlineNodeSpec spec, std::optional<TaskLocals> locals = std::nullopt)
      : spec_(std::move(spec)), locals_(std::move(locals)) {}
  types::Result<node::StreamingNodePtr> make(std::string node_id, const nlohmann::json& params,
                                             std::optional<std::string> session_id) const override;
  const InlineNodeSpec& spec() const { return spec_; }

 private:
  InlineNodeSpec spec_;
  std::optional<TaskLocals> locals_;
};

// The factory of an inline class, bound to `locals` when given.
std::shared_ptr<multiprocess::PythonNodeFactory> inline_node_factory(
    InlineNodeSpec spec, std::optional<TaskLocals> locals = std::nullopt);

class InlinePythonNodeProvider final : public registry::NodeProvider {
 public:
  void register_factories(registry::StreamingNodeRegistry& registry) const override;
  std::string_view name() const override { return "inline-python-nodes"; }
  std::size_t node_count() const override { return inline_registry_count(); }
  std::int32_t priority() const override { return 600; }
};

// Adds the built-in providers ("core-nodes" and "inline-python-nodes") to the process-wide list,
// once. Called lazily by the first entry that builds a node registry, never at import.
void ensure_node_providers();

// The dotted-path Python node types (run in child processes) live in the multiprocess layer.
using multiprocess::find_python_node;
using multiprocess::PythonNodeSpec;
using multiprocess::register_python_node;
using multiprocess::unregister_python_node;
inline std::vector<PythonNodeSpec> python_node_snapshot() {
  return multiprocess::python_node_entries();
}

// Plugins loaded with load_plugin live in abi/loaded_plugins.h (one list for the process).

}  // namespace larkspindle::python
