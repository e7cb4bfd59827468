#pragma once

// Unicode character classes beyond white space (base/text.h), answered by ICU so every layer
// classifies characters alike. Thread safety: pure functions.

namespace larkspindle::base {

// A letter or digit in the Unicode sense: Alphabetic, or a number (general categories Nd, Nl,
// No). "é", "Ⅻ" and the Arabic-Indic digits are; "-", "_" and white space are not.
bool is_alphanumeric(char32_t c);

}  // namespace larkspindle::base
