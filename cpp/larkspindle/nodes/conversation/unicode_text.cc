#include "larkspindle/nodes/conversation/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace larkspindle::nodes::conversation {

Utf8Char utf8_char_at(std::string_view text, std::size_t i) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  int32_t pos = static_cast<int32_t>(i);
  const int32_t end = static_cast<int32_t>(text.size());
  UChar32 c = 0;
  U8_NEXT(bytes, pos, end, c);  // NOLINT(bugprone-inc-dec-in-conditions): ICU's own macro
  if (c < 0) return {U'\uFFFD', static_cast<std::size_t>(pos) - i};
  return {static_cast<char32_t>(c), static_cast<std::size_t>(pos) - i};
}

bool is_unicode_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool is_unicode_alphanumeric(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

void append_utf8(char32_t c, std::string& out) {
  char buf[4];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), len, 4, static_cast<UChar32>(c), error);
  if (error) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(buf, static_cast<std::size_t>(len));
}

void append_lower(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    return;
  }
  // The root locale and a lone character: no language rules, no context (a final sigma stays σ).
  icu::UnicodeString s(static_cast<UChar32>(c));
  s.toLower(icu::Locale::getRoot());
  s.toUTF8String(out);
}

std::string_view trim_start_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Char ch = utf8_char_at(text, i);
    if (!is_unicode_space(ch.code)) break;
    i += ch.length;
  }
  return text.substr(i);
}

std::string_view trim_space(std::string_view text) {
  text = trim_start_space(text);
  // Walk forward remembering where the last non-space character ended: UTF-8 is not
  // self-describing backwards for invalid bytes.
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char ch = utf8_char_at(text, i);
    i += ch.length;
    if (!is_unicode_space(ch.code)) end = i;
  }
  return text.substr(0, end);
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += utf8_char_at(text, i).length;
  return n;
}

}  // namespace larkspindle::nodes::conversation
