#pragma once
// JSON writing in the system's text forms: compact (no spaces at all) and pretty (two-space
// indent, "key": value, empty containers as [] and {}), numbers exact, floats in their shortest
// round-trip form that always shows a decimal point or an exponent:
//
//   2.0 → "2.0", 0.1 → "0.1", 1e-7 → "1e-7", 1e16 → "1e16", 123456.0 → "123456.0",
//   1.5e300 → "1.5e300", -0.0 → "-0.0"; NaN and ±infinity → "null".
//
// Objects of nlohmann::json keep their keys in byte order, so they print sorted; records that are
// written in their declared key order are built as nlohmann::ordered_json (insertion order) and
// printed with the same functions. Strings are escaped minimally (", \, \b, \f, \n, \r, \t, other
// control characters as \u00XX); text that is not valid UTF-8 is written with U+FFFD in place of
// the broken bytes, so the output is always valid JSON.
//
// Thread safety: free functions without shared state.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace larkspindle::base {

std::string json_to_string(const nlohmann::json& value);
std::string json_to_string_pretty(const nlohmann::json& value);
std::string json_to_string(const nlohmann::ordered_json& value);
std::string json_to_string_pretty(const nlohmann::ordered_json& value);

// The float texts on their own ("null" when not finite).
std::string json_format_f64(double value);
// A 32-bit float in its own shortest form: 0.1f → "0.1" (not "0.10000000149011612").
std::string json_format_f32(float value);
// The double whose shortest form is the 32-bit float's shortest form, for putting an f32 member
// into a value that prints like the float itself.
double json_f32_as_f64(float value);

// Appends `text` as a quoted, escaped JSON string.
void json_append_quoted(std::string& out, std::string_view text);

}  // namespace larkspindle::base
