#pragma once

// Small pieces of the structural debug text that values and errors print for diagnosis:
// quoted text, lists, optionals. Every debug text of this folder is built from these, so the
// layout stays one and the same everywhere.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace larkspindle::types {

// Appends `text` in double quotes; the double quote, the backslash and control characters are
// escaped with a backslash (\n, \r, \t, \0, otherwise \u{1b}). Bytes that are not UTF-8 are
// written as \x{NN} so that the text stays readable and unambiguous.
void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);

// A double as a plain decimal without exponent, shortest digits that read back to the same
// value ("1.5", "100000000000000000000", "0.0000001"); "NaN", "inf", "-inf" for the others.
// `force_point` appends ".0" to a finite integral value ("2.0").
std::string float_display(double value, bool force_point);

// "[1, 2, 3]" or "[]".
template <typename T>
void append_debug_numbers(std::string& out, std::span<const T> items) {
  out.push_back('[');
  bool first = true;
  for (const T& v : items) {
    if (!first) out.append(", ");
    first = false;
    if constexpr (std::is_signed_v<T>) {
      out.append(std::to_string(static_cast<int64_t>(v)));
    } else {
      out.append(std::to_string(static_cast<uint64_t>(v)));
    }
  }
  out.push_back(']');
}

// "None" or "Some(<quoted>)".
void append_debug_opt_text(std::string& out, const std::optional<std::string>& v);
// "None" or "Some(<decimal>)".
void append_debug_opt_u64(std::string& out, const std::optional<uint64_t>& v);

}  // namespace larkspindle::types
