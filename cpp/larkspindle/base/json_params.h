#pragma once

// Lenient single-key reads from a node's parameter object.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace larkspindle::base {

// ---- key lookup on parameter objects ------------------------------------------------------------
// For factories that read single keys leniently ("a value of an unexpected JSON type counts as
// absent") rather than a whole record.

// The member `key` of `params` when params is an object and has it, else nullptr.
const nlohmann::json* json_key(const nlohmann::json& params, std::string_view key);
// `first` when present (even if its value is unusable), else `second`.
const nlohmann::json* json_key_either(const nlohmann::json& params, std::string_view first,
                                      std::string_view second);
// A non-negative integer; negative numbers, fractions and other types count as absent.
std::optional<std::uint64_t> json_as_u64(const nlohmann::json* value);
// The same, keeping the low 32 bits of a larger integer.
std::optional<std::uint32_t> json_as_u32_low_bits(const nlohmann::json* value);
std::optional<std::string> json_as_string(const nlohmann::json* value);
std::optional<bool> json_as_bool(const nlohmann::json* value);
// Whether `params` is an object whose member `key` is the JSON value true: a flag of an event
// or a record. The string "true", 1 or any other value does not count.
bool json_is_true(const nlohmann::json& params, std::string_view key);
// Any number, as a double.
std::optional<double> json_as_f64(const nlohmann::json* value);

}  // namespace larkspindle::base
