#pragma once

// Context tools of the speech-to-speech path: small lookup services a decision model names in a
// {"tool", "args"} decision. ToolExecutorNode calls the named tool and forwards its text as the
// context the S2S coordinator hands the audio model.

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/base/task.h"
#include "larkspindle/llm/tool_definition.h"

namespace larkspindle::nodes::conversation {

// A context tool describes itself to a decision model with the LLM layer's tool record.
using llm::ToolKind;
using llm::ToolSpec;

struct ContextToolError {
  enum class Kind { kInvalidArgs, kExecutionFailed };
  Kind kind = Kind::kInvalidArgs;
  std::string message;
  // "invalid args: {}" or "execution failed: {}".
  std::string to_string() const;
};

// A context text, no context (a miss), or an error.
using ContextToolResult = std::expected<std::optional<std::string>, ContextToolError>;

// Thread safety: a tool is shared between nodes and tasks; `call` may run concurrently.
class ContextTool {
 public:
  virtual ~ContextTool() = default;
  // The registry key and the value a decision's "tool" must carry.
  virtual std::string name() const = 0;
  virtual ToolSpec spec() const = 0;
  virtual base::Task<ContextToolResult> call(nlohmann::json args) const = 0;
};

// Tools by exact name. Thread safety: all operations may run concurrently.
class ContextToolRegistry {
 public:
  // Stores `tool` under its name, replacing (and releasing) a tool stored there before.
  void register_tool(std::shared_ptr<const ContextTool> tool);
  std::shared_ptr<const ContextTool> get(std::string_view name) const;
  // All names, ascending byte order.
  std::vector<std::string> names() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const ContextTool>, std::less<>> tools_;
};

// A new registry holding the built-in tools: the clinical lookup without an explicit notes path.
std::shared_ptr<ContextToolRegistry> default_context_tool_registry();

}  // namespace larkspindle::nodes::conversation
