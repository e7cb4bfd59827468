#pragma once

#include <string_view>

namespace larkspindle::base {

// The runtime's version text, the same everywhere it is shown.
inline constexpr std::string_view kVersion = "0.4.3";

// The platform key of this build, "<arch>-<os>", e.g. "x86_64-linux".
std::string_view platform_key();

}  // namespace larkspindle::base
