/*
 * Decodes and checks UTF-8 through one shared judge: step_at rates the sequence at an index, and
 * the checker, the lossy copier and the code point walk advance by the length it reports, so they
 * agree on where a bad sequence ends. A failed step of length 0 means the input ended
 * mid-sequence. Callers must then stop or consume the rest, since advancing by 0 would loop
 * forever.
 */
#include "larkspindle/base/utf8.h"

#include <fmt/format.h>

namespace larkspindle::base {
namespace {

// Length of the valid sequence starting at `i`, or the error for it.
// Returns {len, ok}; when !ok, len is the error length (0 = input ended mid-sequence).
struct Step {
  size_t len;
  bool ok;
};

Step step_at(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {1, true};
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 could only begin overlong forms, so they end in the error branch, as stray
  // continuation bytes do.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;  // no overlongs
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {0, false};
    const unsigned char cc = b(i + k);
    // Just the second byte has a narrowed range. E0 80 fails at k = 1 with error length 1; E2 82
    // 41 fails at k = 2 with length 2, so the 41 is read again as a character.
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) return {k, false};
  }
  return {need + 1, true};
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
  const Step st = step_at(bytes, i);
  return st.ok ? st.len : 0;
}

CodePoint code_point_at(std::string_view bytes, std::size_t i) {
  const Step st = step_at(bytes, i);
  if (!st.ok) return {U'\uFFFD', st.len == 0 ? bytes.size() - i : st.len};
  const auto b0 = static_cast<unsigned char>(bytes[i]);
  // The shift masks off the length marker. For C3 A9, 0xC3 & (0x7F >> 2) is 3, and (3 << 6) | 0x29
  // gives U+00E9.
  char32_t c = st.len == 1 ? b0 : (b0 & (0x7F >> st.len));
  for (std::size_t k = 1; k < st.len; ++k) {
    c = (c << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
  }
  return {c, st.len};
}

std::size_t code_point_count(std::string_view bytes) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < bytes.size(); ++n) i += code_point_at(bytes, i).length;
  return n;
}

std::string Utf8Error::to_string() const {
  if (error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> utf8_check(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    // Fast path over ASCII runs.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Step st = step_at(bytes, i);
    if (!st.ok) {
      Utf8Error e;
      e.valid_up_to = i;
      if (st.len != 0) e.error_len = st.len;
      return e;
    }
    i += st.len;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const Step st = step_at(bytes, i);
    if (st.ok) {
      out.append(bytes.substr(i, st.len));
      i += st.len;
    } else {
      out.append("\xEF\xBF\xBD");
      // An incomplete tail is replaced as one unit.
      i += st.len == 0 ? bytes.size() - i : st.len;
    }
  }
  return out;
}

}  // namespace larkspindle::base
