#pragma once

// The factory registered for each node type a source-Python plugin declares in its [python]
// table. Its nodes run Python code in a runner process of their own, with an environment
// provisioned for the plugin; this build does not start Python node processes yet, so creating a
// node fails with an error that names the node type and the plugin folder. Registration itself
// works, so a manifest that lists such a plugin validates and the failure comes at session start,
// from the node that needs it.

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

// Thread safety: immutable; every operation may run concurrently.
class SourcePythonNodeFactory final : public registry::StreamingNodeFactory {
 public:
  explicit SourcePythonNodeFactory(std::shared_ptr<const SourcePythonNodeSpec> spec)
      : spec_(std::move(spec)) {}

  // Always fails: Execution "source-python plugin '{type}' provisioning failed: ..." saying that
  // source-Python plugin nodes need Python node processes, with the plugin folder.
  registry::Result<node::StreamingNodePtr> create(
      std::string node_id, const nlohmann::json& params,
      std::optional<std::string> session_id) const override;
  std::string_view node_type() const override { return spec_->node_type; }

  const SourcePythonNodeSpec& spec() const { return *spec_; }

 private:
  std::shared_ptr<const SourcePythonNodeSpec> spec_;
};

}  // namespace larkspindle::session
