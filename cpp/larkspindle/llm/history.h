#pragma once

// Chat history messages in the chat-completions shape ({"role": ..., ...}) and the window of a
// session's stored history sent with each request. Plain JSON builders; no state.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspindle::llm {

// {"role": "assistant", "content": text} (an empty text is kept).
nlohmann::json assistant_text_message(std::string_view text);
// {"role": "assistant", "content": text or null when absent/empty, "tool_calls": tool_calls}.
nlohmann::json assistant_tool_calls_message(std::optional<std::string_view> text,
                                            nlohmann::json tool_calls);
// {"role": "tool", "tool_call_id": id, "name": name, "content": content}.
nlohmann::json tool_result_message(std::string_view id, std::string_view name,
                                   std::string_view content);

// Index of the first stored message to send so that the last `turns` user turns go out whole:
// the position of the `turns`-th most recent message whose "role" is exactly "user" (the oldest
// user message when there are fewer). `turns` 0, no messages or no user message: the size.
std::size_t history_window_start(const std::vector<nlohmann::json>& messages, std::size_t turns);

}  // namespace larkspindle::llm
