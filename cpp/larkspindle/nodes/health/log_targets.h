#pragma once

// The log target of the health and monitoring nodes. They report through their JSON events only;
// the one log line they write is the warning of a params record that falls back to its defaults,
// and of per-node state that reaches its cap.

#include <string_view>

namespace larkspindle::nodes::health {

inline constexpr std::string_view kHealthLogTarget = "larkspindle_core::nodes::health";

}  // namespace larkspindle::nodes::health
