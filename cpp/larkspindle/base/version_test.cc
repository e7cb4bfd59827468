/*
 * Pins the exact version text, so this test must change along with the project version, and checks
 * the platform key's form.
 */
#include "larkspindle/base/version.h"

#include <gtest/gtest.h>

namespace larkspindle::base {
namespace {

TEST(Version, IsTheReleaseText) { EXPECT_EQ(kVersion, "0.4.3"); }

TEST(Version, PlatformKeyNamesThisHost) {
#if defined(__x86_64__) && defined(__linux__)
  EXPECT_EQ(platform_key(), "x86_64-linux");
#else
  EXPECT_NE(platform_key().find('-'), std::string_view::npos);
#endif
}

}  // namespace
}  // namespace larkspindle::base
