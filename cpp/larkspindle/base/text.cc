/*
 * Text helpers that trim, split, cut, compare and parse without regard to locale. The white-space
 * functions and utf8_prefix step forward one code point at a time with code_point_at, and rely on
 * its length being at least 1 to make progress. Trimming, splitting and cutting return views into
 * the caller's text, which must outlive them.
 */
#include "larkspindle/base/text.h"

#include <algorithm>

namespace larkspindle::base {

bool is_white_space(char32_t c) {
  // The range 0x2000 to 0x200A stops short of the zero-width space 0x200B, which therefore counts
  // as an ordinary character.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_start_white_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const CodePoint cp = code_point_at(text, i);
    if (!is_white_space(cp.code)) break;
    i += cp.length;
  }
  return text.substr(i);
}

std::string_view trim_end_white_space(std::string_view text) {
  // Walk forward remembering where the last other character ended: invalid bytes make UTF-8
  // ambiguous when read backwards.
  std::size_t end = 0;
  // For "a b " end becomes 1, then 3, and the last space leaves it there. Text of white space
  // alone keeps end at 0 and gives an empty view.
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = code_point_at(text, i);
    i += cp.length;
    if (!is_white_space(cp.code)) end = i;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_end_white_space(trim_start_white_space(text));
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  // Start of the current word, or npos between words. In " ab c" it is 1 until the space at 3
  // emits "ab", then 4; the final word is emitted after the loop. Runs of white space yield no
  // empty pieces.
  std::size_t begin = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = code_point_at(text, i);
    if (is_white_space(cp.code)) {
      if (begin != std::string_view::npos) out.push_back(text.substr(begin, i - begin));
      begin = std::string_view::npos;
    } else if (begin == std::string_view::npos) {
      begin = i;
    }
    i += cp.length;
  }
  if (begin != std::string_view::npos) out.push_back(text.substr(begin));
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Forward from the start: read backwards from the cut, invalid bytes make UTF-8 ambiguous.
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t next = end + code_point_at(text, end).length;
    // A character that would cross the limit is left out whole: "aé" takes three bytes, so a limit
    // of 2 gives "a".
    if (next > max_bytes) break;
    end = next;
  }
  return text.substr(0, end);
}

std::string_view trim_ascii(std::string_view text, std::string_view chars) {
  const std::size_t b = text.find_first_not_of(chars);
  if (b == std::string_view::npos) return text.substr(text.size());
  // Some character outside `chars` exists here, so the second search cannot fail. Trimming spaces
  // from "  ab " finds 2 and 3, a length of 2.
  return text.substr(b, text.find_last_not_of(chars) - b + 1);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Accepts decimal digits after at most one '+'. The errors are string literals, so the returned
// views stay valid.
std::expected<std::uint64_t, std::string_view> parse_unsigned(std::string_view text,
                                                              std::uint64_t max) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected("invalid digit found in string");
  }
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    if (overflow) continue;  // a bad digit further on is still the fault to report
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d > max without computing it, as that could wrap. With max 255 and v 25,
    // digit 5 passes (250 / 10 is 25) and digit 6 overflows (249 / 10 is 24). It needs a max of at
    // least 9, so that max - d cannot wrap.
    if (v > (max - d) / 10) {
      overflow = true;
    } else {
      v = v * 10 + d;
    }
  }
  if (overflow) return std::unexpected("number too large to fit in target type");
  return v;
}

}  // namespace larkspindle::base
