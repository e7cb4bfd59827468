/*
 * Pins how settings are read from the environment: as raw text, as text that must be UTF-8, and as
 * unsigned numbers. The text tests change one real variable of the test process and unset it at
 * the end, while the number test passes its text in directly and leaves the environment alone.
 */
#include "larkspindle/base/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace larkspindle::base {
namespace {

constexpr const char* kName = "LARKSPINDLE_ENV_TEST_VALUE";

TEST(Env, ReadsSetEmptyUnsetAndNonUtf8Values) {
  struct Case {
    std::optional<std::string> set;  // nullopt: unset
    std::optional<std::string> text;
    std::optional<std::string> utf8;
  };
  // The two readers differ only in the last row: a lone 0xE9 byte starts a UTF-8 sequence that
  // never continues, so the raw reader returns it and the UTF-8 reader reports the variable as
  // unset.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"", "", ""},
      {"info,larkspindle::session=debug", "info,larkspindle::session=debug",
       "info,larkspindle::session=debug"},
      {"/tmp/caf\xc3\xa9", "/tmp/caf\xc3\xa9", "/tmp/caf\xc3\xa9"},
      {"/tmp/caf\xe9", "/tmp/caf\xe9", std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.set) {
      ASSERT_EQ(::setenv(kName, c.set->c_str(), 1), 0);
    } else {
      ASSERT_EQ(::unsetenv(kName), 0);
    }
    EXPECT_EQ(env_text(kName), c.text) << c.set.value_or("<unset>");
    EXPECT_EQ(env_utf8(kName), c.utf8) << c.set.value_or("<unset>");
  }
  ::unsetenv(kName);
}

TEST(Env, UnsignedSettingsTakeAPlusAndDigitsOnly) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::optional<std::string_view> text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  };
  // Both limits are tested on each side: 18446744073709551615 is the largest 64-bit value and one
  // more overflows, while 4294967296 fits in 64 bits but is over the maximum passed with it.
  const Case cases[] = {
      {"1500", kMax, 1500},
      {"+1500", kMax, 1500},
      {"0", kMax, 0},
      {"007", kMax, 7},
      {"18446744073709551615", kMax, kMax},
      {std::nullopt, kMax, std::nullopt},
      {"", kMax, std::nullopt},
      {"+", kMax, std::nullopt},
      {"++1", kMax, std::nullopt},
      {" 1500", kMax, std::nullopt},
      {"1500 ", kMax, std::nullopt},
      {"-5", kMax, std::nullopt},
      {"-0", kMax, std::nullopt},
      {"1e3", kMax, std::nullopt},
      {"45s", kMax, std::nullopt},
      {"18446744073709551616", kMax, std::nullopt},
      {"99999999999999999999", kMax, std::nullopt},
      {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", 4294967295u, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_unsigned_setting(c.text, c.max), c.value) << c.text.value_or("<unset>");
  }
}

TEST(Env, ValueIsCopiedAndNamesAreExact) {
  ASSERT_EQ(::setenv(kName, "first", 1), 0);
  const std::optional<std::string> read = env_text(kName);
  ASSERT_EQ(::setenv(kName, "second", 1), 0);
  EXPECT_EQ(read, "first");
  // A name with an embedded NUL is not the variable named by its prefix.
  EXPECT_EQ(env_text(std::string(kName) + std::string(1, '\0') + "X"), std::nullopt);
  // The view covers only "LARKS" but the whole name follows it in memory, so this fails if the
  // name is handed to getenv without first being cut to the view's length.
  EXPECT_EQ(env_text(std::string_view(kName, 5)), std::nullopt);
  ::unsetenv(kName);
}

}  // namespace
}  // namespace larkspindle::base
