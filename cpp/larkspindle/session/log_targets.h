#pragma once

// Log targets of the session layer. They keep the module paths operators already filter on
// (LARKSPINDLE_LOG="larkspindle_core::executor=debug"), so they are spelled once, here.

#include <string_view>

namespace larkspindle::session {

inline constexpr std::string_view kSchedulerTarget =
    "larkspindle_core::executor::streaming_scheduler";
inline constexpr std::string_view kRetryTarget = "larkspindle_core::executor::retry";
// The warm session pool keeps the target it had when it sat with the transport pieces.
inline constexpr std::string_view kWarmPoolTarget =
    "larkspindle_core::transport::warm_session_pool";

}  // namespace larkspindle::session
