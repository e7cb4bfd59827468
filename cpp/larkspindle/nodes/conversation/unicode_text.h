#pragma once

// The few Unicode questions the conversation nodes ask of text: where a character starts and
// ends, whether it is White_Space, a letter or a number, and its full lower-case form. Answered
// by ICU so every node classifies characters the same way.
//
// Invalid UTF-8 is never an error here: a byte that starts no valid sequence counts as one
// character of its own (U+FFFD for the class questions), so callers walking text always advance.

#include <cstddef>
#include <string>
#include <string_view>

namespace larkspindle::nodes::conversation {

// One character of `text` starting at byte `i`: its code point and byte length (at least 1).
// REQUIRES: i < text.size().
struct Utf8Char {
  char32_t code = 0;
  std::size_t length = 1;
};
Utf8Char utf8_char_at(std::string_view text, std::size_t i);

// Unicode White_Space.
bool is_unicode_space(char32_t c);
// Alphabetic or a number (general categories Nd, Nl, No).
bool is_unicode_alphanumeric(char32_t c);
// Appends the full lower-case mapping of `c` (possibly several characters) to `out`.
void append_lower(char32_t c, std::string& out);
// Appends `c` as UTF-8.
void append_utf8(char32_t c, std::string& out);

// `text` without leading (and for `trim_space` also trailing) Unicode white space.
std::string_view trim_start_space(std::string_view text);
std::string_view trim_space(std::string_view text);

// Number of characters (Unicode scalar values) in `text`.
std::size_t char_count(std::string_view text);

}  // namespace larkspindle::nodes::conversation
