#include "larkspindle/base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace larkspindle::base {
namespace {

using Words = std::vector<std::string_view>;

// NBSP, EN QUAD, LINE SEPARATOR, IDEOGRAPHIC SPACE and NEL (U+0085) are White_Space; ZERO WIDTH
// SPACE (U+200B) and BOM (U+FEFF) are not.
constexpr std::string_view kNbsp = "\xC2\xA0";
constexpr std::string_view kIdeographic = "\xE3\x80\x80";

TEST(Text, TrimsAndSplitsAtUnicodeWhiteSpace) {
  struct Case {
    std::string name;
    std::string text;
    std::string_view start, end, both;
    Words words;
  };
  const std::string nbsp(kNbsp), ideo(kIdeographic);
  const Case cases[] = {
      {"empty", "", "", "", "", {}},
      {"only white", " \t\r\n\v\f" + nbsp + ideo, "", "", "", {}},
      {"ascii", "  a b\t", "a b\t", "  a b", "a b", {"a", "b"}},
      {"unicode around and between",
       nbsp + "x" + ideo + "y\xE2\x80\xA8",
       "x\xE3\x80\x80y\xE2\x80\xA8",
       "\xC2\xA0x\xE3\x80\x80y",
       "x\xE3\x80\x80y",
       {"x", "y"}},
      {"NEL and en quad",
       "\xC2\x85"
       "a\xE2\x80\x80",
       "a\xE2\x80\x80",
       "\xC2\x85"
       "a",
       "a",
       {"a"}},
      {"zero width space and BOM are text",
       "\xE2\x80\x8B"
       "a\xEF\xBB\xBF",
       "\xE2\x80\x8B"
       "a\xEF\xBB\xBF",
       "\xE2\x80\x8B"
       "a\xEF\xBB\xBF",
       "\xE2\x80\x8B"
       "a\xEF\xBB\xBF",
       {"\xE2\x80\x8B"
        "a\xEF\xBB\xBF"}},
      // Invalid bytes are kept, never taken for space: a lone lead, a truncated sequence, an
      // overlong encoding of ' ' (C0 A0) and of NBSP (E0 82 A0).
      {"invalid bytes kept",
       " \xFF \xE2\x80 \xC0\xA0 \xE0\x82\xA0 ",
       "\xFF \xE2\x80 \xC0\xA0 \xE0\x82\xA0 ",
       " \xFF \xE2\x80 \xC0\xA0 \xE0\x82\xA0",
       "\xFF \xE2\x80 \xC0\xA0 \xE0\x82\xA0",
       {"\xFF", "\xE2\x80", "\xC0\xA0", "\xE0\x82\xA0"}},
      {"truncated space at the end",
       "a\xE3\x80",
       "a\xE3\x80",
       "a\xE3\x80",
       "a\xE3\x80",
       {"a\xE3\x80"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_start_white_space(c.text), c.start) << c.name;
    EXPECT_EQ(trim_end_white_space(c.text), c.end) << c.name;
    EXPECT_EQ(trim_white_space(c.text), c.both) << c.name;
    EXPECT_EQ(split_white_space(c.text), c.words) << c.name;
  }
}

TEST(Text, WhiteSpaceIsExactlyTheUnicodeSet) {
  std::vector<char32_t> white;
  for (char32_t c = 0; c <= 0x10FFFF; ++c)
    if (is_white_space(c)) white.push_back(c);
  const std::vector<char32_t> expected = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                          0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                          0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                          0x2029, 0x202F, 0x205F, 0x3000};
  EXPECT_EQ(white, expected);
}

TEST(Text, DecodesCodePointsAndStepsOverInvalidBytes) {
  struct Case {
    std::string_view text;
    char32_t code;
    std::size_t length;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xC3\xA9", U'\u00E9', 2},
      {"\xE2\x82\xAC", U'\u20AC', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
      // Not UTF-8: U+FFFD over the longest prefix of a valid sequence (at least one byte).
      {"\xFF"
       "a",
       U'\uFFFD', 1},
      {"\x80", U'\uFFFD', 1},
      {"\xC0\xA0", U'\uFFFD', 1},          // overlong lead
      {"\xE0\x82\xA0", U'\uFFFD', 1},      // overlong: the second byte is out of range
      {"\xED\xA0\x80", U'\uFFFD', 1},      // surrogate
      {"\xF4\x90\x80\x80", U'\uFFFD', 1},  // above U+10FFFF
      {"\xE2\x82"
       "a",
       U'\uFFFD', 2},
      {"\xF0\x9F\x98", U'\uFFFD', 3},  // input ends inside the sequence
  };
  for (const Case& c : cases) {
    const CodePoint cp = code_point_at(c.text, 0);
    EXPECT_EQ(cp.code, c.code) << testing::PrintToString(c.text);
    EXPECT_EQ(cp.length, c.length) << testing::PrintToString(c.text);
  }
  EXPECT_EQ(code_point_at("ab\xC3\xA9", 2).code, U'\u00E9');
  EXPECT_EQ(code_point_count(""), 0u);
  EXPECT_EQ(code_point_count("a\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80"), 4u);
  EXPECT_EQ(code_point_count("\xFF\xE2\x82"
                             "a"),
            3u);
}

TEST(Text, Utf8PrefixEndsBetweenCharacters) {
  struct Case {
    std::string_view text;
    std::size_t max;
    std::string_view prefix;
  };
  const Case cases[] = {
      {"", 4, ""},
      {"abc", 3, "abc"},
      {"abc", 0, ""},
      {"abcdef", 4, "abcd"},
      // A character the limit would cut is left out whole: 2, 3 and 4 bytes.
      {"a\xC3\xA9", 2, "a"},
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"ab\xE2\x82\xAC", 4, "ab"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 7, "\xF0\x9F\x98\x80"},
      // Bytes that are not UTF-8 are a unit of their own: a lone byte fits, a truncated
      // sequence is taken or left whole.
      {"\xFF\xFFz", 2, "\xFF\xFF"},
      {"a\xE2\x82z", 2, "a"},
      {"a\xE2\x82z", 3, "a\xE2\x82"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_prefix(c.text, c.max), c.prefix)
        << testing::PrintToString(c.text) << " max " << c.max;
  }
  // Long text: the cut lands on the boundary at or before the limit, never after it.
  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text += "\xC3\xA9";
  for (std::size_t max : {1, 2, 999, 1000, 1001}) {
    const std::string_view p = utf8_prefix(long_text, max);
    EXPECT_EQ(p.size(), max - max % 2) << max;
    EXPECT_TRUE(is_valid_utf8(p)) << max;
  }
}

TEST(Text, AsciiTrimAndCase) {
  EXPECT_EQ(trim_ascii(" \t\n\v\f\rx y\r\n"), "x y");
  EXPECT_EQ(trim_ascii(" \t "), "");
  EXPECT_EQ(trim_ascii("\xC2\xA0x"), "\xC2\xA0x");  // only ASCII white space
  EXPECT_EQ(trim_ascii("\vx\v", " \t\r\n"), "\vx\v");
  EXPECT_EQ(trim_ascii("  x", " "), "x");

  EXPECT_EQ(ascii_lower("Content-TYPE: \xC3\x89t\xC3\xA9 Z@[`{"),
            "content-type: \xC3\x89t\xC3\xA9 z@[`{");
  EXPECT_EQ(ascii_lower('Q'), 'q');
  EXPECT_EQ(ascii_lower('\xC3'), '\xC3');
  EXPECT_TRUE(ascii_iequals("Transfer-Encoding", "transfer-encoding"));
  EXPECT_FALSE(ascii_iequals("abc", "abcd"));
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));  // no case folding beyond ASCII
  EXPECT_FALSE(ascii_iequals("[", "{"));
}

TEST(Text, ParsesUnsignedDecimalsWithThePeersErrorTexts) {
  constexpr std::string_view kEmpty = "cannot parse integer from empty string";
  constexpr std::string_view kDigit = "invalid digit found in string";
  constexpr std::string_view kLarge = "number too large to fit in target type";
  struct Case {
    std::string_view text;
    std::uint64_t max;
    std::uint64_t value;  // when error is empty
    std::string_view error;
  };
  const Case cases[] = {
      {"5060", 65535, 5060, ""},
      {"+5060", 65535, 5060, ""},
      {"65535", 65535, 65535, ""},
      {"0", 255, 0, ""},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX, ""},
      {"", 65535, 0, kEmpty},
      {"+", 65535, 0, kDigit},
      {"-1", 65535, 0, kDigit},
      {" 1", 65535, 0, kDigit},
      {"1 ", 65535, 0, kDigit},
      {"12a", 65535, 0, kDigit},
      {"65536", 65535, 0, kLarge},
      {"256", 255, 0, kLarge},
      {"18446744073709551616", UINT64_MAX, 0, kLarge},
      // A bad character after the overflow is still the fault reported.
      {"99999999x", 65535, 0, kDigit},
  };
  for (const Case& c : cases) {
    const auto got = parse_unsigned(c.text, c.max);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, c.value) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace larkspindle::base
