#pragma once

// ToolExecutorNode: takes a decision {"tool": name, "args": value} (Json, or Text holding that
// JSON object), calls the named context tool in a task of its own and emits {"context": text}
// or {"context": null}. Every outcome other than a text (no tool chosen, a tool this node may not
// use, an unknown tool, a tool error or a tool that threw, an input that is no decision) gives
// the null context: the node reports no error for any input.
//
// Thread safety: the node holds only immutable data; calls may overlap.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/node/async_streaming_node.h"
#include "larkspindle/node/streaming_node.h"
#include "larkspindle/nodes/conversation/context_tool.h"
#include "larkspindle/registry/config_schema.h"

namespace larkspindle::nodes::conversation {

inline constexpr std::string_view kToolExecutorType = "ToolExecutorNode";

struct ToolExecutorConfig {
  std::vector<std::string> tools;  // names this node may call; empty: every registered tool
};
const registry::ConfigRecord<ToolExecutorConfig>& config_describe(ToolExecutorConfig*);
inline const registry::ConfigRecord<ToolExecutorConfig>& json_describe(ToolExecutorConfig* p) {
  return config_describe(p);
}
nlohmann::json tool_executor_config_schema();

class ToolExecutorNode final : public node::AsyncStreamingNode {
 public:
  // An empty `allowed` list allows every tool of the registry.
  ToolExecutorNode(std::vector<std::string> allowed,
                   std::shared_ptr<const ContextToolRegistry> registry);

  std::string_view node_type() const override { return kToolExecutorType; }
  // Logs the tools this node exposes.
  node::Task<types::Result<void>> initialize(const node::NodeContext& context) const override;
  node::Task<types::Result<types::RuntimeData>> process(types::RuntimeData input) const override;

  // The names this node may call: its allowed list, or every registered name.
  std::vector<std::string> exposed_tools() const;

 private:
  std::optional<std::vector<std::string>> allowed_;  // none: all
  std::shared_ptr<const ContextToolRegistry> registry_;
};

// {"context": text} or {"context": null}.
types::RuntimeData context_value(std::optional<std::string> text);

// The factory's create with the factory's registry. Execution "ToolExecutorNode params: {}" when
// params (other than null) do not read.
types::Result<node::StreamingNodePtr> create_tool_executor(
    std::string node_id, const nlohmann::json& params,
    std::shared_ptr<const ContextToolRegistry> registry);
// The same with a registry of its own (default_context_tool_registry).
types::Result<node::StreamingNodePtr> create_tool_executor_default(
    std::string node_id, const nlohmann::json& params, std::optional<std::string> session_id);

}  // namespace larkspindle::nodes::conversation
