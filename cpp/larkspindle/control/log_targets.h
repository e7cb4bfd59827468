#pragma once

// Log targets of the control layer. They keep the module paths operators already filter on
// (LARKSPINDLE_LOG="larkspindle_core::transport=debug"), so they are spelled once, here.

#include <string_view>

namespace larkspindle::control {

inline constexpr std::string_view kSessionControlTarget =
    "larkspindle_core::transport::session_control";
inline constexpr std::string_view kSessionRouterTarget =
    "larkspindle_core::transport::session_router";
inline constexpr std::string_view kRecorderTarget = "larkspindle_core::transport::session_recorder";
inline constexpr std::string_view kPacerTarget = "larkspindle_core::transport::pacer";
// The plugin SDK's process-wide control hook.
inline constexpr std::string_view kControlHookTarget = "larkspindle_plugin_sdk::control_hook";

}  // namespace larkspindle::control
