#include "larkspindle/base/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "larkspindle/base/escape.h"
#include "larkspindle/base/utf8.h"

namespace larkspindle::base {

namespace {

// Shortest round-trip digits of a finite, non-zero magnitude: value = digits × 10^k.
template <class F>
void shortest_digits(F value, std::string& digits, int& k) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = sci.find('e');
  digits.clear();
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  k = exp - static_cast<int>(digits.size()) + 1;
}

// The layout of the shortest digits: plain decimals for moderate magnitudes (always with a
// fraction part, "2.0"), otherwise d.ddde±x without a plus sign or padding ("1e-7", "1.5e300").
// `max_int_digits` is 16 for doubles and 13 for floats, `min_kk` -5 and -6 respectively.
template <class F>
std::string format_float(F value, int max_int_digits, int min_kk) {
  if (!std::isfinite(value)) return "null";
  std::string out;
  if (std::signbit(value)) {
    out += '-';
    value = -value;
  }
  if (value == 0) return out + "0.0";
  std::string digits;
  int k = 0;
  shortest_digits(value, digits, k);
  const int length = static_cast<int>(digits.size());
  const int kk = length + k;
  if (k >= 0 && kk <= max_int_digits) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_int_digits) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > min_kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

constexpr char kHex[] = "0123456789abcdef";

void newline(std::string& out, std::size_t level) {
  out += '\n';
  out.append(level * 2, ' ');
}

// A value that is no array and no object, at nesting `level`.
template <class Json>
void write_scalar(std::string& out, const Json& v, bool pretty, std::size_t level) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      out += json_format_f64(v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      json_append_quoted(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary: {
      // Bytes are written as the list of their values.
      const auto& bin = v.get_binary();
      out += '[';
      for (std::size_t i = 0; i < bin.size(); ++i) {
        if (i) out += ',';
        if (pretty) newline(out, level + 1);
        out += std::to_string(bin[i]);
      }
      if (pretty && !bin.empty()) newline(out, level);
      out += ']';
      return;
    }
    default:
      out += "null";
      return;
  }
}

// Walks the value with a stack of open containers on the heap rather than by recursion: values
// that came from outside (a model's tool arguments, a peer's message) may nest deeper than the
// thread's stack would allow.
template <class Json>
void write_value(std::string& out, const Json& root, bool pretty) {
  struct Open {
    const Json* value;
    typename Json::const_iterator next;
  };
  std::vector<Open> stack;
  auto begin = [&](const Json& v) {
    if (v.is_array() || v.is_object()) {
      out += v.is_array() ? '[' : '{';
      stack.push_back({&v, v.cbegin()});
    } else {
      write_scalar(out, v, pretty, stack.size());
    }
  };
  begin(root);
  while (!stack.empty()) {
    const std::size_t level = stack.size() - 1;
    Open& top = stack.back();
    const Json& container = *top.value;
    if (top.next == container.cend()) {
      if (pretty && !container.empty()) newline(out, level);
      out += container.is_array() ? ']' : '}';
      stack.pop_back();
      continue;
    }
    if (top.next != container.cbegin()) out += ',';
    if (pretty) newline(out, level + 1);
    auto item = top.next++;
    if (container.is_object()) {
      json_append_quoted(out, item.key());
      out += pretty ? ": " : ":";
    }
    begin(*item);  // may grow the stack: `top` is not used after this
  }
}

}  // namespace

std::string json_format_f64(double value) { return format_float(value, 16, -5); }
std::string json_format_f32(float value) { return format_float(value, 13, -6); }

double json_f32_as_f64(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  double out = 0;
  std::from_chars(buf, res.ptr, out);
  return out;
}

void json_append_quoted(std::string& out, std::string_view text) {
  append_quoted(out, text, EscapeForm::kJson);
}

std::string json_to_string(const nlohmann::json& value) {
  std::string out;
  write_value(out, value, false);
  return out;
}
std::string json_to_string_pretty(const nlohmann::json& value) {
  std::string out;
  write_value(out, value, true);
  return out;
}
std::string json_to_string(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value, false);
  return out;
}
std::string json_to_string_pretty(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value, true);
  return out;
}

}  // namespace larkspindle::base
