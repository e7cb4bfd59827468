#pragma once

// Helpers for the JSON values held inside runtime values (metadata, the Json payload).

#include <nlohmann/json.hpp>
#include <string>

namespace larkspindle::types {

// The structural debug text of a JSON value: Null, Bool(true), Number(1), Number(1.5) (floats in
// the JSON float text: Number(2.0), Number(1e16)),
// String("x"), Array [..], Object {"k": ..}.
std::string json_debug(const nlohmann::json& j);
void append_json_debug(std::string& out, const nlohmann::json& j);

// A 32-bit float stored into a JSON value: widened to a double; a non-finite one is null.
nlohmann::json json_from_f32(float v);

}  // namespace larkspindle::types
