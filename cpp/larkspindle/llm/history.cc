/*
 * Turns texts, tool calls and tool results into history messages, and scans a stored history
 * backwards to find where the last few user turns begin.
 */
#include "larkspindle/llm/history.h"

namespace larkspindle::llm {

using nlohmann::json;

json assistant_text_message(std::string_view text) {
  return {{"role", "assistant"}, {"content", text}};
}

json assistant_tool_calls_message(std::optional<std::string_view> text, json tool_calls) {
  json content = (text && !text->empty()) ? json(*text) : json(nullptr);
  return {{"role", "assistant"},
          {"content", std::move(content)},
          {"tool_calls", std::move(tool_calls)}};
}

json tool_result_message(std::string_view id, std::string_view name, std::string_view content) {
  return {{"role", "tool"}, {"tool_call_id", id}, {"name", name}, {"content", content}};
}

std::size_t history_window_start(const std::vector<json>& messages, std::size_t turns) {
  const std::size_t n = messages.size();
  if (turns == 0 || n == 0) return n;
  std::size_t found = n;
  std::size_t count = 0;
  // Compares i before decrementing it, so the body never sees a wrapped unsigned index. With user,
  // assistant, user, assistant and turns 5, found moves to 2, then 0, and 0 is returned.
  for (std::size_t i = n; i-- > 0;) {
    const json& m = messages[i];
    if (!m.is_object()) continue;
    auto role = m.find("role");
    if (role == m.end() || !role->is_string() || role->get_ref<const std::string&>() != "user")
      continue;
    found = i;
    if (++count == turns) break;
  }
  return found;
}

}  // namespace larkspindle::llm
