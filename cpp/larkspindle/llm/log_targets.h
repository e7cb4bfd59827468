/*
 * Names log targets as inline compile-time strings, giving one shared definition to all the files
 * that include them.
 */
#pragma once

#include <string_view>

namespace larkspindle::llm {

inline constexpr std::string_view kChatBackendTarget = "larkspindle_core::llm::chat_backend";
inline constexpr std::string_view kAnthropicTarget = "larkspindle_core::llm::anthropic_profile";
inline constexpr std::string_view kToolDispatchTarget = "larkspindle_modality::llm::tool_dispatch";

}  // namespace larkspindle::llm
