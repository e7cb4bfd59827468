#pragma once

// The Unicode questions the conversation nodes ask of text beyond base/text.h: whether a
// character is a letter or a number, and its full lower-case form. Answered by ICU so every node
// classifies characters the same way. Characters, white space and trims come from base/text.h.

#include <cstddef>
#include <string>
#include <string_view>

namespace larkspindle::nodes::conversation {

// Alphabetic or a number (general categories Nd, Nl, No).
bool is_unicode_alphanumeric(char32_t c);
// Appends the full lower-case mapping of `c` (possibly several characters) to `out`.
void append_lower(char32_t c, std::string& out);
// Appends `c` as UTF-8.
void append_utf8(char32_t c, std::string& out);

}  // namespace larkspindle::nodes::conversation
