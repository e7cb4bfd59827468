#pragma once

// Text helpers every layer shares: Unicode white space, trims, splits and ASCII case. The
// characters of UTF-8 text are read with `code_point_at` from base/utf8.h (included here).
//
// Invalid UTF-8 is never an error here: bytes that are not UTF-8 read as U+FFFD, which is not
// white space, so trims and splits keep them as they are. Every view returned points into the
// argument. Thread safety: pure functions.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/base/utf8.h"

namespace larkspindle::base {

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c);

// `text` without leading, trailing, or leading and trailing Unicode white space.
std::string_view trim_start_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);
std::string_view trim_white_space(std::string_view text);

// The pieces of `text` between runs of Unicode white space; none is empty.
std::vector<std::string_view> split_white_space(std::string_view text);

// The longest start of `text` of at most `max_bytes` bytes that ends between two characters (as
// `code_point_at` reads them: a run of bytes that are not UTF-8 counts as one character), so a
// text cut for an excerpt never ends in part of a character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// The ASCII white space characters (what `std::isspace` means in the "C" locale).
inline constexpr std::string_view kAsciiWhiteSpace = " \t\n\v\f\r";

// `text` without leading and trailing bytes from `chars`.
std::string_view trim_ascii(std::string_view text, std::string_view chars = kAsciiWhiteSpace);

// 'A'..'Z' lowered; every other byte, UTF-8 included, unchanged.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view text);

// Whether `a` and `b` are equal when 'A'..'Z' are lowered.
bool ascii_iequals(std::string_view a, std::string_view b);

// A decimal number: one optional leading '+', then the digits 0-9 only (no white space, no '-'),
// at most `max`. The error is the fixed text peers print for the first fault: "cannot parse
// integer from empty string", "invalid digit found in string" (a lone '+' or any other
// character, wherever it stands), else "number too large to fit in target type".
std::expected<std::uint64_t, std::string_view> parse_unsigned(
    std::string_view text, std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

}  // namespace larkspindle::base
