#pragma once

#include <string_view>

namespace larkspindle::registry {

// The registry's log target keeps the module path operators already filter on.
inline constexpr std::string_view kRegistryLogTarget =
    "larkspindle_core::nodes::streaming_registry";

}  // namespace larkspindle::registry
