#include "larkspindle/base/unicode.h"

#include <gtest/gtest.h>

namespace larkspindle::base {
namespace {

TEST(Unicode, LettersAndDigits) {
  EXPECT_TRUE(is_alphanumeric(U'\u00E9'));
  EXPECT_TRUE(is_alphanumeric(U'\u0663'));  // an Arabic-Indic digit
  EXPECT_TRUE(is_alphanumeric(U'\u216B'));  // a Roman numeral, a letter number
  EXPECT_FALSE(is_alphanumeric(U'-'));
  EXPECT_FALSE(is_alphanumeric(U'_'));
}

}  // namespace
}  // namespace larkspindle::base
