/*
 * Formats tool errors and keeps the mutex-guarded map through which tools are stored and found by
 * name.
 */
#include "larkspindle/nodes/conversation/context_tool.h"

#include "larkspindle/nodes/conversation/clinical_lookup.h"

namespace larkspindle::nodes::conversation {

std::string ContextToolError::to_string() const {
  return (kind == Kind::kInvalidArgs ? "invalid args: " : "execution failed: ") + message;
}

void ContextToolRegistry::register_tool(std::shared_ptr<const ContextTool> tool) {
  // The name is taken before `tool` is moved from, and outside the lock, so a tool's `name()`
  // never runs under `mu_`.
  std::string name = tool->name();
  std::lock_guard lock(mu_);
  tools_.insert_or_assign(std::move(name), std::move(tool));
}

// The returned pointer shares ownership, so a tool replaced meanwhile stays alive for its caller.
std::shared_ptr<const ContextTool> ContextToolRegistry::get(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

std::vector<std::string> ContextToolRegistry::names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) out.push_back(name);
  return out;
}

std::shared_ptr<ContextToolRegistry> default_context_tool_registry() {
  auto registry = std::make_shared<ContextToolRegistry>();
  registry->register_tool(std::make_shared<ClinicalLookupTool>());
  return registry;
}

}  // namespace larkspindle::nodes::conversation
