#pragma once

#include <string_view>

namespace larkspindle::base {

// The runtime's version text, the same everywhere it is shown. It is the VERSION of the
// top-level CMake project(), the one place the version is written.
extern const std::string_view kVersion;

// The platform key of this build, "<arch>-<os>", e.g. "x86_64-linux".
std::string_view platform_key();

}  // namespace larkspindle::base
