/*
 * Checks the Alphabetic property first, which already covers letter numbers such as U+216B, then
 * admits the remaining numbers by category.
 */
#include "larkspindle/base/unicode.h"

#include <unicode/uchar.h>

namespace larkspindle::base {

bool is_alphanumeric(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace larkspindle::base
