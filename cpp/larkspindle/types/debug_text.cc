/*
 * Builds the quoted, optional and floating-point pieces of debug text. The append functions extend
 * the caller's string, so larger texts grow in one buffer.
 */
#include "larkspindle/types/debug_text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "larkspindle/base/escape.h"
#include "larkspindle/types/utf8.h"

namespace larkspindle::types {

void append_debug_quoted(std::string& out, std::string_view text) {
  base::append_quoted(out, text, base::EscapeForm::kDebug);
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

std::string float_display(double value, bool force_point) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form, then laid out without an exponent.
  char buf[64];
  // The shortest form of a double fits easily in 64 bytes, so the result's error code isn't
  // checked.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e_pos)) {
    if (ch != '.') digits.push_back(ch);
  }
  // The copy gives atoi the terminator it needs; it accepts the sign, as in "+20" or "-07".
  const int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  // The decimal point stands after digit number exp + 1.
  const int point = exp + 1;
  const int n = static_cast<int>(digits.size());
  // 1e-7 has digits "1" and point -6: six zeros go between "0." and the 1.
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    // 1e20 has point 21 and one digit, so 20 zeros follow; 0 itself prints as "0".
    out.append(digits);
  } else if (point >= n) {
    out.append(digits);
    out.append(static_cast<size_t>(point - n), '0');
    // Just this branch needs force_point, as the other two already write a point.
    if (force_point) out.append(".0");
  } else {
    // 1.5 has digits "15" and point 1, so the text splits after the first digit.
    out.append(digits.substr(0, static_cast<size_t>(point)));
    out.push_back('.');
    out.append(digits.substr(static_cast<size_t>(point)));
  }
  return out;
}

void append_debug_opt_text(std::string& out, const std::optional<std::string>& v) {
  if (!v) {
    out.append("None");
    return;
  }
  out.append("Some(");
  append_debug_quoted(out, *v);
  out.push_back(')');
}

void append_debug_opt_u64(std::string& out, const std::optional<uint64_t>& v) {
  if (!v) {
    out.append("None");
    return;
  }
  out.append(fmt::format("Some({})", *v));
}

}  // namespace larkspindle::types
