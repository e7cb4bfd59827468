/*
 * Compares the three escape forms side by side, one input per row with the quoted result expected
 * in each, so a change to their shared loop shows up in every form it affects. A second test
 * covers unquoted log text, where quotes stay bare but line breaks and control bytes must still be
 * escaped.
 */
#include "larkspindle/base/escape.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace larkspindle::base {
namespace {

std::string quoted(std::string_view text, EscapeForm form) {
  std::string out;
  append_quoted(out, text, form);
  return out;
}

std::string escaped(std::string_view text, EscapeForm form) {
  std::string out;
  append_escaped(out, text, form);
  return out;
}

TEST(Escape, EachFormWritesControlsItsOwnWay) {
  struct Case {
    std::string name;
    // An owning string, because the NUL row needs a real zero byte, at which a view made from a
    // plain literal would end.
    std::string text;
    std::string_view debug, json, log;  // quoted forms
  };
  // In the C1 row, C2 A0 is U+00A0, just past the controls, so even the debug form copies it. In
  // the last row E2 82 lacks its third byte, so with FF there are three bad bytes and JSON gets
  // three replacement characters.
  const Case cases[] = {
      {"plain and UTF-8", "caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\"",
       "\"caf\xC3\xA9 \xE2\x82\xAC\"", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
      {"line breaks and tab", "\n\r\t", "\"\\n\\r\\t\"", "\"\\n\\r\\t\"", "\"\\n\\r\\t\""},
      {"NUL", std::string(1, '\0'), "\"\\0\"", "\"\\u0000\"", "\"\\x00\""},
      {"backspace, form feed, escape", "\b\f\x1B", "\"\\u{8}\\u{c}\\u{1b}\"", "\"\\b\\f\\u001b\"",
       "\"\\x08\\x0c\\x1b\""},
      {"DEL", "\x7F", "\"\\u{7f}\"", "\"\x7F\"", "\"\\x7f\""},
      // C1 controls (U+0085 NEL, U+009B CSI) are escaped only in the debug form.
      {"C1 controls", "\xC2\x85\xC2\x9B\xC2\xA0", "\"\\u{85}\\u{9b}\xC2\xA0\"",
       "\"\xC2\x85\xC2\x9B\xC2\xA0\"", "\"\xC2\x85\xC2\x9B\xC2\xA0\""},
      {"bytes that are not UTF-8", "a\xFF\xE2\x82", "\"a\\x{ff}\\x{e2}\\x{82}\"",
       "\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", "\"a\xFF\xE2\x82\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoted(c.text, EscapeForm::kDebug), c.debug) << c.name;
    EXPECT_EQ(quoted(c.text, EscapeForm::kJson), c.json) << c.name;
    EXPECT_EQ(quoted(c.text, EscapeForm::kLog), c.log) << c.name;
  }
}

TEST(Escape, UnquotedTextKeepsQuotesAndBackslashes) {
  // A log message is unquoted: it keeps '"' and '\' but can never break the line.
  EXPECT_EQ(escaped("say \"hi\"\\\nforged INFO line", EscapeForm::kLog),
            "say \"hi\"\\\\nforged INFO line");
  // Escaping the ESC byte is enough: without it a terminal shows "[2J" as plain text.
  EXPECT_EQ(escaped("\x1B[2J", EscapeForm::kLog), "\\x1b[2J");
}

}  // namespace
}  // namespace larkspindle::base
