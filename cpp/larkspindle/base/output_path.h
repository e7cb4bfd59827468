#pragma once

// Paths that a manifest names reach the operating system as C strings, which end at the first
// NUL: "out.wav\0.txt" would quietly write "out.wav". Every node that writes a file refuses
// such a path when it is created instead.

#include <string_view>

namespace larkspindle::base {

inline bool path_has_nul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

}  // namespace larkspindle::base
