/*
 * Turns a decision object into one tool call and packs the outcome into a JSON object with a
 * "context" key. The process coroutine reads the envelope, checks the name against the node's own
 * list and then the shared registry, and runs the tool in a spawned task whose join captures a
 * throw. Failures are logged and answered with null context, so downstream nodes see one shape of
 * output. The create functions read params into the config and wrap the node. The node's members
 * are set in the constructor and not written later.
 */
#include "larkspindle/nodes/conversation/tool_executor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/node/shared_node_adapter.h"

namespace larkspindle::nodes::conversation {
namespace {

using types::Error;
using types::RuntimeData;

constexpr std::string_view kTarget = "s2s::tool_executor";

// Runs one tool call in a task of its own, so a tool that throws only ends that task.
base::Task<ContextToolResult> run_tool(std::shared_ptr<const ContextTool> tool,
                                       nlohmann::json args) {
  // The coroutine takes the tool by value, so its frame holds a reference to the tool until the
  // call has finished.
  co_return co_await tool->call(std::move(args));
}

}  // namespace

// The pointer argument is never read; its type alone selects this overload. The record is built on
// the first call and shared afterwards.
const registry::ConfigRecord<ToolExecutorConfig>& config_describe(ToolExecutorConfig*) {
  static const auto record =
      registry::ConfigRecord<ToolExecutorConfig>("ToolExecutorConfig")
          .description(
              "Per-instance configuration for [`ToolExecutorNode`].\n\n`tools` selects which "
              "tools out of the registry this node instance exposes. An empty list (the default) "
              "means \"all registered tools\". Per-instance restriction is useful for pipelines "
              "where different executors should expose different surfaces (PII-safe vs full).")
          .field("tools", &ToolExecutorConfig::tools,
                 "Names of tools (matching `ContextTool::name`) to expose. If empty, all tools in "
                 "the registry are reachable.");
  return record;
}

nlohmann::json tool_executor_config_schema() {
  return registry::generate_config_schema<ToolExecutorConfig>();
}

RuntimeData context_value(std::optional<std::string> text) {
  nlohmann::json v = nlohmann::json::object();
  if (text) {
    v["context"] = std::move(*text);
  } else {
    // The key is written even without a text, so a consumer can read "context" without testing for
    // its presence.
    v["context"] = nullptr;
  }
  return RuntimeData::json(std::move(v));
}

ToolExecutorNode::ToolExecutorNode(std::vector<std::string> allowed,
                                   std::shared_ptr<const ContextToolRegistry> registry)
    : registry_(std::move(registry)) {
  // An empty list must leave allowed_ unset. Stored as an empty vector, it would make the search
  // in process refuse every name.
  if (!allowed.empty()) allowed_ = std::move(allowed);
}

// The allowed list is returned as configured, without checking it against the registry, so it can
// name tools that process will later report as unknown.
std::vector<std::string> ToolExecutorNode::exposed_tools() const {
  return allowed_ ? *allowed_ : registry_->names();
}

node::Task<types::Result<void>> ToolExecutorNode::initialize(const node::NodeContext&) const {
  LK_LOG(info, kTarget, "ToolExecutorNode ready",
         base::field("tools", fmt::format("{}", exposed_tools())));
  co_return types::ok();
}

node::Task<types::Result<RuntimeData>> ToolExecutorNode::process(RuntimeData input) const {
  nlohmann::json decision;
  bool is_object = false;
  if (auto* json = input.get_if<RuntimeData::Json>()) {
    is_object = json->value.is_object();
    if (is_object) decision = std::move(json->value);
  } else if (const auto* text = input.get_if<RuntimeData::Text>()) {
    // Text that does not parse, or that parses to something like [1,2], leaves is_object false and
    // ends in the same null context as an unsupported input type.
    auto parsed = base::parse_json(text->text);
    if (parsed && parsed->is_object()) {
      decision = std::move(*parsed);
      is_object = true;
    }
  }
  if (!is_object) {
    LK_LOG(trace, kTarget, "{}", "input not a {tool, args} envelope; emitting null context");
    co_return context_value(std::nullopt);
  }
  const auto* tool_member = base::json_key(decision, "tool");
  // The order of these tests matters: get_ref throws when the value is not a string, so the null
  // and type checks must come first.
  if (tool_member == nullptr || !tool_member->is_string() ||
      tool_member->get_ref<const std::string&>().empty()) {
    LK_LOG(debug, kTarget, "decision explicitly chose no tool");
    co_return context_value(std::nullopt);
  }
  const std::string name = tool_member->get<std::string>();
  const auto* args_member = base::json_key(decision, "args");
  // A missing "args" becomes {}, while an explicit null reaches the tool as null.
  nlohmann::json args = args_member != nullptr ? *args_member : nlohmann::json::object();
  // This test comes before the registry lookup, so a name outside the list gets the same answer
  // and log line whether or not it is registered.
  if (allowed_ && std::find(allowed_->begin(), allowed_->end(), name) == allowed_->end()) {
    LK_LOG(warn, kTarget, "tool not in this node's allowed list; emitting null context",
           base::field("tool", name));
    co_return context_value(std::nullopt);
  }
  std::shared_ptr<const ContextTool> tool = registry_->get(name);
  if (tool == nullptr) {
    LK_LOG(warn, kTarget, "unknown tool name; emitting null context", base::field("tool", name));
    co_return context_value(std::nullopt);
  }
  // Two layers of failure come back: joined tells whether the task itself ended normally, and the
  // value inside it is the tool's own result.
  auto joined = co_await base::spawn(run_tool(std::move(tool), std::move(args))).join();
  if (!joined) {
    LK_LOG(error, kTarget, "tool panicked; emitting null context", base::field("tool", name),
           base::field("error", joined.error().is_cancelled() ? std::string("task cancelled")
                                                              : joined.error().message));
    co_return context_value(std::nullopt);
  }
  ContextToolResult& result = *joined;
  if (!result) {
    LK_LOG(warn, kTarget, "tool returned error; emitting null context", base::field("tool", name),
           base::field("error", result.error().to_string()));
    co_return context_value(std::nullopt);
  }
  // The tool succeeded but had nothing to say, which is logged as info rather than as a warning.
  if (!result->has_value()) {
    LK_LOG(info, kTarget, "tool returned no context (miss)", base::field("tool", name));
    co_return context_value(std::nullopt);
  }
  LK_LOG(debug, kTarget, "tool returned context", base::field("tool", name),
         base::field("ctx_chars", (*result)->size()));
  // The text is moved out here, so its size has to be logged before this step. That size counts
  // bytes, not characters.
  co_return context_value(std::move(*result));
}

types::Result<node::StreamingNodePtr> create_tool_executor(
    std::string node_id, const nlohmann::json& params,
    std::shared_ptr<const ContextToolRegistry> registry) {
  ToolExecutorConfig config;
  if (!params.is_null()) {
    // Null params skip this read and keep the default config, which allows every tool. Params that
    // fail to read produce an error value and no node.
    auto read = registry::config_record<ToolExecutorConfig>().read(params);
    if (!read) {
      return std::unexpected(
          Error::execution(fmt::format("ToolExecutorNode params: {}", read.error().to_string())));
    }
    config = std::move(*read);
  }
  return node::make_shared_node<ToolExecutorNode>(std::move(config.tools), std::move(registry));
}

types::Result<node::StreamingNodePtr> create_tool_executor_default(
    std::string node_id, const nlohmann::json& params, std::optional<std::string> session_id) {
  return create_tool_executor(std::move(node_id), params, default_context_tool_registry());
}

}  // namespace larkspindle::nodes::conversation
