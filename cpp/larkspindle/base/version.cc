/*
 * Fixes the version text and platform key at compile time; a missing version or an unlisted
 * processor or system stops the build.
 */
#include "larkspindle/base/version.h"

#ifndef LK_VERSION
#error "LK_VERSION (the CMake project version) must be defined for this file"
#endif

namespace larkspindle::base {

const std::string_view kVersion = LK_VERSION;

std::string_view platform_key() {
#if defined(__x86_64__)
#define LK_ARCH "x86_64"
#elif defined(__aarch64__)
#define LK_ARCH "aarch64"
#else
#error "unsupported architecture"
#endif
#if defined(__linux__)
#define LK_OS "linux"
#elif defined(__APPLE__)
#define LK_OS "macos"
#else
#error "unsupported operating system"
#endif
  // Adjacent literals join into one static string, so the returned view stays valid.
  return LK_ARCH "-" LK_OS;
}

}  // namespace larkspindle::base
