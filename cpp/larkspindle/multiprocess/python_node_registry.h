#pragma once

// Node types implemented by a Python class that runs in a child process: the process-wide
// registry of their specs (the built-in types of nodes/python/python_node_catalogue.h, plus
// those Python code registers with `register_python_node_type`), the factory that builds a
// PythonStreamingNode for each, and the node provider "python-nodes" (priority 500) that hands
// them to every node registry built.
//
// The registry is created with its default entries on first use, so a later registration of a
// default name replaces the default (and is never overwritten by it). The provider reads the
// registry when a node registry is built; later changes reach registries built afterwards.
//
// Thread safety: all functions may run on any thread; the registry has its own lock and the
// registration log is written under it. Factories are immutable.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/registry/node_provider.h"
#include "larkspindle/registry/node_schema.h"
#include "larkspindle/registry/streaming_node_factory.h"

namespace larkspindle::multiprocess {

struct PythonNodeSpec {
  std::string node_type;
  std::string python_class;  // what the runner imports; defaults to node_type
  std::vector<std::string> accepts;
  std::vector<std::string> produces;
  std::optional<std::string> description;
  std::optional<std::string> category;
  bool multi_output = false;

  static PythonNodeSpec named(std::string node_type);
};

void register_python_node(PythonNodeSpec spec);
bool unregister_python_node(std::string_view node_type);
std::optional<PythonNodeSpec> find_python_node(std::string_view node_type);
std::vector<PythonNodeSpec> python_node_entries();
std::size_t python_node_count();

// The schema kinds of data-kind names: "audio", "video", "json", "text", "binary"/"bytes",
// "tensor", "numpy"; other names are dropped.
std::vector<registry::RuntimeDataType> python_data_kinds(const std::vector<std::string>& names);

// How the nodes of a Python node type are made, one implementation per way they run: in a child
// process (ChildPythonNodes, below) or inline in the host's interpreter (the extension module's
// InlinePythonNodes). A new way to run Python nodes is one more implementation of this.
class PythonNodeMaker {
 public:
  virtual ~PythonNodeMaker() = default;
  virtual types::Result<node::StreamingNodePtr> make(
      std::string node_id, const nlohmann::json& params,
      std::optional<std::string> session_id) const = 0;
};

// The one factory of Python node types, whichever way their nodes run: what the type declares
// (its schema) and the maker of its nodes.
class PythonNodeFactory final : public registry::StreamingNodeFactory {
 public:
  struct Declaration {
    std::string node_type;
    std::vector<std::string> accepts;  // data-kind names (python_data_kinds)
    std::vector<std::string> produces;
    std::optional<std::string> description;
    std::optional<std::string> category;
    bool multi_output = false;
    // The schema lists the kinds even when none is known (an inline class's declaration);
    // otherwise an empty list is left out.
    bool lists_empty_kinds = false;
  };
  PythonNodeFactory(Declaration declaration, std::shared_ptr<const PythonNodeMaker> maker)
      : declaration_(std::move(declaration)), maker_(std::move(maker)) {}
  types::Result<node::StreamingNodePtr> create(
      std::string node_id, const nlohmann::json& params,
      std::optional<std::string> session_id) const override {
    return maker_->make(std::move(node_id), params, std::move(session_id));
  }
  std::string_view node_type() const override { return declaration_.node_type; }
  bool is_python_node() const override { return true; }
  bool is_multi_output_streaming() const override { return declaration_.multi_output; }
  std::optional<registry::NodeSchema> schema() const override;
  const Declaration& declaration() const { return declaration_; }
  const PythonNodeMaker& maker() const { return *maker_; }

 private:
  Declaration declaration_;
  std::shared_ptr<const PythonNodeMaker> maker_;
};

// Nodes run in a child process: a PythonStreamingNode whose runner imports `python_class`.
class ChildPythonNodes final : public PythonNodeMaker {
 public:
  explicit ChildPythonNodes(std::string python_class) : python_class_(std::move(python_class)) {}
  types::Result<node::StreamingNodePtr> make(std::string node_id, const nlohmann::json& params,
                                             std::optional<std::string> session_id) const override;
  const std::string& python_class() const { return python_class_; }

 private:
  std::string python_class_;
};

// The factory of a type registered here (its nodes run in child processes).
std::shared_ptr<PythonNodeFactory> child_python_node_factory(const PythonNodeSpec& spec);

class PythonNodesProvider final : public registry::NodeProvider {
 public:
  void register_factories(registry::StreamingNodeRegistry& registry) const override;
  std::string_view name() const override { return "python-nodes"; }
  std::size_t node_count() const override { return python_node_count(); }
  std::int32_t priority() const override { return 500; }
};

// Adds "python-nodes" to the process-wide provider list (idempotent).
void register_python_nodes_provider();

}  // namespace larkspindle::multiprocess
