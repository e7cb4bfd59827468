/*
 * Reads single members of a JSON object and narrows them to a C++ type, with a missing key and a
 * value of the wrong type both ending up as nullopt. The lookups return a pointer into params, or
 * nullptr, and the json_as_* conversions accept that nullptr, so the two can be chained as in
 * json_is_true.
 */
#include "larkspindle/base/json_params.h"

namespace larkspindle::base {

const nlohmann::json* json_key(const nlohmann::json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

const nlohmann::json* json_key_either(const nlohmann::json& params, std::string_view first,
                                      std::string_view second) {
  if (const auto* v = json_key(params, first)) return v;
  return json_key(params, second);
}

std::optional<std::uint64_t> json_as_u64(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // A non-negative number can still be stored as signed, for instance when built from an int. This
  // test also accepts unsigned values, so they are handled first.
  if (value->is_number_integer()) {
    auto i = value->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> json_as_u32_low_bits(const nlohmann::json* value) {
  auto v = json_as_u64(value);
  if (!v) return std::nullopt;
  // 4294967301 is 2^32 + 5 and becomes 5.
  return static_cast<std::uint32_t>(*v & 0xFFFFFFFFu);
}

std::optional<std::string> json_as_string(const nlohmann::json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> json_as_bool(const nlohmann::json* value) {
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

bool json_is_true(const nlohmann::json& params, std::string_view key) {
  return json_as_bool(json_key(params, key)).value_or(false);
}

std::optional<double> json_as_f64(const nlohmann::json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

}  // namespace larkspindle::base
