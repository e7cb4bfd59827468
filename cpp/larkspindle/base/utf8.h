#pragma once

// Strict UTF-8 checks shared by every reader and writer of text: no overlongs, no surrogates,
// nothing above U+10FFFF.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace larkspindle::base {

// Where and why a byte sequence stops being UTF-8.
struct Utf8Error {
  size_t valid_up_to = 0;           // bytes before the first fault, all valid
  std::optional<size_t> error_len;  // length of the bad sequence; none when the input
                                    // simply ends inside a sequence

  // "invalid utf-8 sequence of 1 bytes from index 3" or
  // "incomplete utf-8 byte sequence from index 3": the wording peers print for this fault.
  std::string to_string() const;
};

// The first fault in `bytes`, or none when it is valid UTF-8.
std::optional<Utf8Error> utf8_check(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) { return !utf8_check(bytes).has_value(); }

// Length in bytes of the valid character starting at bytes[i] (1 for ASCII), or 0 when the
// bytes there are not valid UTF-8. REQUIRES: i < bytes.size().
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);

// `bytes` with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// One character of UTF-8 text: its code point and its length in bytes (at least 1).
struct CodePoint {
  char32_t code = 0;
  std::size_t length = 1;
};

// The character starting at bytes[i]. Bytes that are not UTF-8 read as U+FFFD spanning the
// longest prefix of a valid sequence there (one byte when none), the unit `utf8_lossy` replaces;
// so a walk over any bytes always advances. REQUIRES: i < bytes.size().
CodePoint code_point_at(std::string_view bytes, std::size_t i);

// Number of characters in `bytes`, counted as `code_point_at` walks them.
std::size_t code_point_count(std::string_view bytes);

}  // namespace larkspindle::base
