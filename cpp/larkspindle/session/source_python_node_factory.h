#pragma once

// The factory registered for each node type a source-Python plugin declares in its [python]
// table. Its nodes run the plugin's Python code in a runner process of their own, started with
// the interpreter of an environment provisioned for the plugin.
//
// Running Python processes and provisioning environments belong to higher layers, so the node
// itself is made by a maker those layers install once per process
// (multiprocess::install_source_python_nodes, done with the Python node providers). Registration
// works without it, so a manifest listing such a plugin validates either way; without a maker,
// creating a node fails with an error that names the node type and the plugin folder.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/registry/streaming_node_factory.h"

namespace larkspindle::session {

// What one source-Python node type is made from. Immutable, shared by the factory.
struct SourcePythonNodeSpec {
  std::string node_type;
  std::string entry_module;
  std::string dir;  // the plugin's source folder as resolved
  std::vector<std::string> requires_;
  std::string source_sha256;  // the resolver's identity of the plugin's sources
};

// Makes one node of a spec: (spec, node id, params, session id) → node or error.
using SourcePythonNodeMaker = std::function<registry::Result<node::StreamingNodePtr>(
    const std::shared_ptr<const SourcePythonNodeSpec>& spec, std::string node_id,
    const nlohmann::json& params, std::optional<std::string> session_id)>;

// Installs the maker every SourcePythonNodeFactory uses (replacing an earlier one). Thread-safe.
void set_source_python_node_maker(SourcePythonNodeMaker maker);

// Thread safety: immutable; every operation may run concurrently.
class SourcePythonNodeFactory final : public registry::StreamingNodeFactory {
 public:
  explicit SourcePythonNodeFactory(std::shared_ptr<const SourcePythonNodeSpec> spec)
      : spec_(std::move(spec)) {}

  // The installed maker's node. Without one: Execution "source-python plugin '{type}'
  // provisioning failed: ..." naming the plugin folder.
  registry::Result<node::StreamingNodePtr> create(
      std::string node_id, const nlohmann::json& params,
      std::optional<std::string> session_id) const override;
  std::string_view node_type() const override { return spec_->node_type; }

  const SourcePythonNodeSpec& spec() const { return *spec_; }

 private:
  std::shared_ptr<const SourcePythonNodeSpec> spec_;
};

}  // namespace larkspindle::session
