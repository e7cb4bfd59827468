#pragma once

// The codec hook of the record readers (json_record.h) and the codecs of the plain member types:
// bool, the <cstdint> integers (range-checked), float/double, std::string, nlohmann::json,
// std::optional, std::vector and std::map<std::string, T>; plus the whole-document entry points.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "larkspindle/base/json_reader.h"

namespace larkspindle::base {

// ---- the codec hook -----------------------------------------------------------------------------

// JsonCodec<T>::read(JsonTextReader&, T&) reads one value from text at the cursor;
// JsonCodec<T>::read(const nlohmann::json&, T&) reads it from a value. Specialize it, or give the
// type a json_describe(T*) found by argument-dependent lookup.
template <class T, class Enable = void>
struct JsonCodec;

template <class T>
concept JsonReadable = requires(JsonTextReader& r, const nlohmann::json& v, T& out) {
  { JsonCodec<T>::read(r, out) } -> std::same_as<JsonResult<void>>;
  { JsonCodec<T>::read(v, out) } -> std::same_as<JsonResult<void>>;
};

template <class T>
concept JsonDescribed = requires(T* p) {
  json_describe(p);
};

// Reads a whole document of type T (only whitespace may follow).
template <JsonReadable T>
JsonResult<T> read_json_text(std::string_view text);
// Reads T from a value in memory (as serde_json::from_value does: no positions).
template <JsonReadable T>
JsonResult<T> read_json_value(const nlohmann::json& value);

namespace json_detail {

JsonResult<void> read_bool(JsonTextReader& r, bool& out);
JsonResult<void> read_bool(const nlohmann::json& v, bool& out);
JsonResult<void> read_string(JsonTextReader& r, std::string& out);
JsonResult<void> read_string(const nlohmann::json& v, std::string& out);
JsonResult<JsonNumber> read_number(JsonTextReader& r, std::string_view expected);
JsonResult<JsonNumber> read_number(const nlohmann::json& v, std::string_view expected);
// Range check of an integer: "invalid value: integer `-1`, expected u32" or, for a fraction,
// "invalid type: floating point `1.5`, expected u32".
JsonResult<void> number_to_integer(const JsonNumber& n, std::string_view expected, bool is_signed,
                                   std::int64_t min, std::uint64_t max, std::int64_t& out_signed,
                                   std::uint64_t& out_unsigned);
double number_to_double(const JsonNumber& n);
// Reads `null` (the payload of a unit variant written as a map): else "invalid type: ...,
// expected unit".
JsonResult<void> read_unit(JsonTextReader& r);
JsonResult<void> read_unit(const nlohmann::json& v);

// Container steps shared by vectors, maps and records: the opening bracket is peeked (and the type
// refused with `expected`), then `body` runs between enter()/leave(), then the closing step runs;
// a position-less error from the body gets the position after it.
JsonResult<void> read_text_seq(JsonTextReader& r, std::string_view expected,
                               const std::function<JsonResult<void>(JsonTextReader&)>& body);
JsonResult<void> read_text_map(JsonTextReader& r, std::string_view expected,
                               const std::function<JsonResult<void>(JsonTextReader&)>& body);

template <class T>
constexpr const char* integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else if constexpr (std::is_unsigned_v<T>)
    return sizeof(T) == 8 ? "u64" : "u32";
  else
    return sizeof(T) == 8 ? "i64" : "i32";
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace json_detail

// ---- built-in codecs ----------------------------------------------------------------------------

template <>
struct JsonCodec<bool> {
  static JsonResult<void> read(JsonTextReader& r, bool& out) {
    return json_detail::read_bool(r, out);
  }
  static JsonResult<void> read(const nlohmann::json& v, bool& out) {
    return json_detail::read_bool(v, out);
  }
};

template <class T>
struct JsonCodec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                     !std::is_same_v<T, char>>> {
  template <class Src>
  static JsonResult<void> read(Src& src, T& out) {
    constexpr const char* kName = json_detail::integer_name<T>();
    auto n = json_detail::read_number(src, kName);
    if (!n) return std::unexpected(std::move(n.error()));
    std::int64_t s = 0;
    std::uint64_t u = 0;
    auto ok = json_detail::number_to_integer(
        *n, kName, std::is_signed_v<T>, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
        static_cast<std::uint64_t>(std::numeric_limits<T>::max()), s, u);
    if (!ok) return fix(src, std::move(ok.error()));
    out = std::is_signed_v<T> ? static_cast<T>(s) : static_cast<T>(u);
    return {};
  }

 private:
  // From text a range error is positioned right after the number.
  static JsonResult<void> fix(JsonTextReader& r, JsonError e) {
    return std::unexpected(r.fix_position(std::move(e)));
  }
  static JsonResult<void> fix(const nlohmann::json&, JsonError e) {
    return std::unexpected(std::move(e));
  }
};

// f64 takes any number; f32 takes any number narrowed (as serde does: 1e300 becomes inf).
template <class T>
struct JsonCodec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  template <class Src>
  static JsonResult<void> read(Src& src, T& out) {
    auto n = json_detail::read_number(src, sizeof(T) == 4 ? "f32" : "f64");
    if (!n) return std::unexpected(std::move(n.error()));
    out = static_cast<T>(json_detail::number_to_double(*n));
    return {};
  }
};

template <>
struct JsonCodec<std::string> {
  static JsonResult<void> read(JsonTextReader& r, std::string& out) {
    return json_detail::read_string(r, out);
  }
  static JsonResult<void> read(const nlohmann::json& v, std::string& out) {
    return json_detail::read_string(v, out);
  }
};

// Any JSON value, kept as read (numbers keep their integer or float form).
template <>
struct JsonCodec<nlohmann::json> {
  static JsonResult<void> read(JsonTextReader& r, nlohmann::json& out);
  static JsonResult<void> read(const nlohmann::json& v, nlohmann::json& out) {
    out = v;
    return {};
  }
};

template <JsonReadable T>
struct JsonCodec<std::optional<T>> {
  static JsonResult<void> read(JsonTextReader& r, std::optional<T>& out) {
    if (r.peek_ws() == 'n') {
      r.eat();
      auto ok = r.parse_ident("ull");
      if (!ok) return ok;
      out.reset();
      return {};
    }
    T value{};
    auto ok = JsonCodec<T>::read(r, value);
    if (!ok) return ok;
    out = std::move(value);
    return {};
  }
  static JsonResult<void> read(const nlohmann::json& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T value{};
    auto ok = JsonCodec<T>::read(v, value);
    if (!ok) return ok;
    out = std::move(value);
    return {};
  }
};

template <JsonReadable T>
struct JsonCodec<std::vector<T>> {
  static JsonResult<void> read(JsonTextReader& r, std::vector<T>& out) {
    std::vector<T> items;
    auto ok =
        json_detail::read_text_seq(r, "a sequence", [&](JsonTextReader& rr) -> JsonResult<void> {
          bool first = true;
          while (true) {
            auto more = rr.seq_next(first);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) return {};
            T item{};
            auto got = JsonCodec<T>::read(rr, item);
            if (!got) return got;
            items.push_back(std::move(item));
          }
        });
    if (!ok) return ok;
    out = std::move(items);
    return {};
  }
  static JsonResult<void> read(const nlohmann::json& v, std::vector<T>& out) {
    if (!v.is_array()) return std::unexpected(json_invalid_type(json_unexpected(v), "a sequence"));
    std::vector<T> items;
    items.reserve(v.size());
    for (const auto& e : v) {
      T item{};
      auto got = JsonCodec<T>::read(e, item);
      if (!got) return got;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  }
};

// A map keyed by strings; a key given twice keeps its last value.
template <JsonReadable T>
struct JsonCodec<std::map<std::string, T>> {
  static JsonResult<void> read(JsonTextReader& r, std::map<std::string, T>& out) {
    std::map<std::string, T> items;
    auto ok = json_detail::read_text_map(r, "a map", [&](JsonTextReader& rr) -> JsonResult<void> {
      bool first = true;
      std::string key;
      while (true) {
        auto more = rr.map_next_key(first, key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        auto colon = rr.parse_colon();
        if (!colon) return colon;
        T item{};
        auto got = JsonCodec<T>::read(rr, item);
        if (!got) return got;
        items.insert_or_assign(std::move(key), std::move(item));
      }
    });
    if (!ok) return ok;
    out = std::move(items);
    return {};
  }
  static JsonResult<void> read(const nlohmann::json& v, std::map<std::string, T>& out) {
    if (!v.is_object()) return std::unexpected(json_invalid_type(json_unexpected(v), "a map"));
    std::map<std::string, T> items;
    for (auto it = v.begin(); it != v.end(); ++it) {
      T item{};
      auto got = JsonCodec<T>::read(it.value(), item);
      if (!got) return got;
      items.emplace(it.key(), std::move(item));
    }
    out = std::move(items);
    return {};
  }
};

// Types with a descriptor (JsonRecord, JsonEnum, ... or a custom object with the two reads).
template <class T>
requires JsonDescribed<T>
struct JsonCodec<T> {
  static JsonResult<void> read(JsonTextReader& r, T& out) {
    return json_describe(static_cast<T*>(nullptr)).read(r, out);
  }
  static JsonResult<void> read(const nlohmann::json& v, T& out) {
    return json_describe(static_cast<T*>(nullptr)).read(v, out);
  }
};

// ---- whole documents ----------------------------------------------------------------------------

template <JsonReadable T>
JsonResult<T> read_json_text(std::string_view text) {
  JsonTextReader r(text);
  T out{};
  auto ok = JsonCodec<T>::read(r, out);
  if (!ok) return std::unexpected(std::move(ok.error()));
  auto end = r.end();
  if (!end) return std::unexpected(std::move(end.error()));
  return out;
}

template <JsonReadable T>
JsonResult<T> read_json_value(const nlohmann::json& value) {
  T out{};
  auto ok = JsonCodec<T>::read(value, out);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace larkspindle::base
