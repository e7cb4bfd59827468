/*
 * Renders a JSON value as structural debug text and turns floats into JSON values. json_debug
 * starts an empty string and append_json_debug walks the value depth first, passing that same
 * string down, so the text comes out in reading order.
 */
#include "larkspindle/types/json_value.h"

#include <fmt/format.h>

#include <cmath>

#include "larkspindle/base/json_writer.h"
#include "larkspindle/types/debug_text.h"

namespace larkspindle::types {

void append_json_debug(std::string& out, const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    // A discarded value, which nlohmann::json yields for a failed parse with exceptions off, has
    // no text of its own and shares Null.
    case nlohmann::json::value_t::discarded:
      out.append("Null");
      return;
    case nlohmann::json::value_t::boolean:
      out.append(j.get<bool>() ? "Bool(true)" : "Bool(false)");
      return;
    case nlohmann::json::value_t::number_unsigned:
      out.append(fmt::format("Number({})", j.get<uint64_t>()));
      return;
    case nlohmann::json::value_t::number_integer:
      out.append(fmt::format("Number({})", j.get<int64_t>()));
      return;
    case nlohmann::json::value_t::number_float:
      out.append(fmt::format("Number({})", base::json_format_f64(j.get<double>())));
      return;
    case nlohmann::json::value_t::string:
      out.append("String(");
      append_debug_quoted(out, j.get_ref<const std::string&>());
      out.push_back(')');
      return;
    case nlohmann::json::value_t::array: {
      out.append("Array [");
      bool first = true;
      for (const auto& item : j) {
        if (!first) out.append(", ");
        first = false;
        append_json_debug(out, item);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      out.append("Object {");
      bool first = true;
      // Iterators are needed because a range-for over an object yields values without keys. Keys
      // print in sorted order, since nlohmann::json keeps objects in a std::map.
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out.append(", ");
        first = false;
        append_debug_quoted(out, it.key());
        out.append(": ");
        append_json_debug(out, it.value());
      }
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::binary: {
      const auto& b = j.get_binary();
      append_debug_numbers(out, std::span<const uint8_t>(b.data(), b.size()));
      return;
    }
  }
}

std::string json_debug(const nlohmann::json& j) {
  std::string out;
  append_json_debug(out, j);
  return out;
}

nlohmann::json json_from_f32(float v) {
  // nullptr converts to a JSON null. A finite value keeps its exact binary value, so 0.1f is
  // stored as 0.10000000149011612.
  if (!std::isfinite(v)) return nullptr;
  return static_cast<double>(v);
}

}  // namespace larkspindle::types
