#pragma once

// The Unicode question the conversation nodes ask of text beyond base/text.h and
// base/unicode.h: a character's full lower-case form, answered by ICU. Characters, white space,
// trims and letter-or-digit come from base.

#include <cstddef>
#include <string>
#include <string_view>

namespace larkspindle::nodes::conversation {

// Appends the full lower-case mapping of `c` (possibly several characters) to `out`.
void append_lower(char32_t c, std::string& out);
// Appends `c` as UTF-8.
void append_utf8(char32_t c, std::string& out);

}  // namespace larkspindle::nodes::conversation
