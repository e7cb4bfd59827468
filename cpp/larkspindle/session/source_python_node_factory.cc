#include "larkspindle/session/source_python_node_factory.h"

#include <fmt/format.h>

namespace larkspindle::session {

registry::Result<node::StreamingNodePtr> SourcePythonNodeFactory::create(
    std::string node_id, const nlohmann::json& params,
    std::optional<std::string> session_id) const {
  // The text keeps the shape of a provisioning failure, which is where a runner-backed build
  // would fail for an environment it cannot prepare, so callers matching on it need no new case.
  return std::unexpected(registry::Error::execution(fmt::format(
      "source-python plugin '{}' provisioning failed: source-python plugin nodes need Python "
      "node processes, which this build does not run yet (node '{}', plugin dir {})",
      spec_->node_type, node_id, spec_->dir)));
}

}  // namespace larkspindle::session
