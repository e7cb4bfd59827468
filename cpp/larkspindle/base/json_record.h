#pragma once
// Declarative record readers on top of the JSON reader (json_reader.h). Every manifest, node
// config record and plugin file is read through these, so that all of them give the same
// serde-style texts ("missing field `id`", "invalid type: integer `1`, expected a string",
// "unknown variant `Auto`, expected one of `a`, `b`", "duplicate field `x`", "invalid length 1,
// expected struct Connection with 4 elements", ...), with " at line L column C" when read from
// text and without a position when read from an nlohmann::json value already in memory.
//
// Usage:
//
//   struct Connection {
//     std::string from;
//     std::string to;
//     std::optional<std::string> from_port;   // member initializers are the defaults
//     std::optional<std::string> to_port;
//   };
//   // Found by argument-dependent lookup: declare it in Connection's namespace.
//   inline const JsonRecord<Connection>& json_describe(Connection*) {
//     static const auto record = JsonRecord<Connection>("Connection")
//         .field("from", &Connection::from)   // required: not a std::optional
//         .field("to", &Connection::to)
//         // kDefault: may be absent, and may be left off the end of the array form. Without the
//         // presence argument a std::optional member is kOptional: absent key → none, but its
//         // array position must be present (serde's Option without #[serde(default)]).
//         .field("from_port", &Connection::from_port, JsonPresence::kDefault)
//         .field("to_port", &Connection::to_port, JsonPresence::kDefault);
//     return record;
//   }
//   JsonResult<Connection> c = read_json_text<Connection>(text);     // positions, doc order
//   JsonResult<Connection> d = read_json_value<Connection>(value);   // no positions, byte order
//
// Supported member types out of the box: bool, every integer type of <cstdint> (range-checked:
// "invalid value: integer `-1`, expected u32"), float/double, std::string, nlohmann::json (any
// value), std::optional<T> (null → none), std::vector<T> ("a sequence"), std::map<std::string, T>
// ("a map"), and every type with a json_describe() descriptor: JsonRecord (records), JsonEnum
// (externally tagged enums: "name" or {"name": payload}), JsonTaggedEnum (internally tagged, e.g.
// {"type": "BatchHint", ...}), JsonUntagged (first alternative that reads), or any object with the
// two read() members of JsonCodec (custom readers). A field can also take its own reader
// (JsonFieldReader), for example one built with json_field_reader_from_value().
//
// Semantics, as serde's derived readers have them (the system's texts depend on these):
//   * A record is read from an object (keys by name) or from an array (values by position, in
//     declaration order; trailing fields with a default may be left off). Any other JSON type is
//     "invalid type: {found}, expected struct {Name}".
//   * Object keys are taken in document order from text and in byte order from a value; a key
//     naming no field is skipped (or refused with deny_unknown_fields()); a field given twice
//     (also through an alias) is "duplicate field `{primary name}`" the moment it is seen again.
//   * After the last key, absent fields are checked in declaration order: kRequired fails with
//     "missing field `x`", kDefault and kOptional keep the member's default.
//   * In array form kRequired and kOptional positions must be present ("invalid length {pos},
//     expected struct X with N elements"); surplus elements are "trailing characters" from text
//     and "invalid length {len}, expected fewer elements in array" from a value.
//   * The first error ends the read; the target is left untouched (reads go into a fresh record).
//
// Thread safety: descriptors are immutable after construction and may be shared between threads.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "larkspindle/base/json_reader.h"

namespace larkspindle::base {

// ---- the codec hook -------------------------------------------------------------------------------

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
concept JsonDescribed = requires(T* p) { json_describe(p); };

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

// Container steps shared by vectors, maps and records: the opening bracket is peeked (and the type
// refused with `expected`), then `body` runs between enter()/leave(), then the closing step runs;
// a position-less error from the body gets the position after it.
JsonResult<void> read_text_seq(JsonTextReader& r, std::string_view expected,
                               const std::function<JsonResult<void>(JsonTextReader&)>& body);
JsonResult<void> read_text_map(JsonTextReader& r, std::string_view expected,
                               const std::function<JsonResult<void>(JsonTextReader&)>& body);

template <class T>
constexpr const char* integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_unsigned_v<T>) return sizeof(T) == 8 ? "u64" : "u32";
  else return sizeof(T) == 8 ? "i64" : "i32";
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace json_detail

// ---- built-in codecs ------------------------------------------------------------------------------

template <>
struct JsonCodec<bool> {
  static JsonResult<void> read(JsonTextReader& r, bool& out) { return json_detail::read_bool(r, out); }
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
        *n, kName, std::is_signed_v<T>,
        static_cast<std::int64_t>(std::numeric_limits<T>::min()),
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
    auto ok = json_detail::read_text_seq(r, "a sequence", [&](JsonTextReader& rr) -> JsonResult<void> {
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

// ---- records ----------------------------------------------------------------------------------

enum class JsonPresence {
  kRequired,  // absent key: "missing field `x`"; array form: must be present
  kDefault,   // absent key or left off at the end of the array form: the member's default
  kOptional,  // absent key: the member's default (std::nullopt); array form: must be present
};

// A reader of one member, from text and from a value. Errors without a position get the position
// of the enclosing container.
template <class M>
struct JsonFieldReader {
  std::function<JsonResult<void>(JsonTextReader&, M&)> text;
  std::function<JsonResult<void>(const nlohmann::json&, M&)> value;
};

// A field reader that takes the field's JSON value whole (syntax errors keep their positions) and
// converts it with `convert`, e.g. to accept a number or a string for one member.
template <class M>
JsonFieldReader<M> json_field_reader_from_value(
    std::function<JsonResult<M>(const nlohmann::json&)> convert) {
  auto shared = std::make_shared<std::function<JsonResult<M>(const nlohmann::json&)>>(
      std::move(convert));
  JsonFieldReader<M> reader;
  reader.value = [shared](const nlohmann::json& v, M& out) -> JsonResult<void> {
    auto got = (*shared)(v);
    if (!got) return std::unexpected(std::move(got.error()));
    out = std::move(*got);
    return {};
  };
  reader.text = [shared](JsonTextReader& r, M& out) -> JsonResult<void> {
    auto v = r.parse_value();
    if (!v) return std::unexpected(std::move(v.error()));
    auto got = (*shared)(*v);
    if (!got) return std::unexpected(std::move(got.error()));
    out = std::move(*got);
    return {};
  };
  return reader;
}

template <class T>
class JsonRecord {
 public:
  // `name` gives the expectation "struct {name}" used by type and length errors.
  explicit JsonRecord(std::string name) : expecting_("struct " + std::move(name)) {}

  // A field stored in `member`. Without a presence: std::optional members are kOptional, all
  // others kRequired.
  template <class M>
    requires JsonReadable<M>
  JsonRecord& field(std::string key, M T::*member) {
    return field(std::move(key), member,
                 json_detail::IsOptional<M>::value ? JsonPresence::kOptional
                                                    : JsonPresence::kRequired);
  }
  template <class M>
    requires JsonReadable<M>
  JsonRecord& field(std::string key, M T::*member, JsonPresence presence) {
    JsonFieldReader<M> reader;
    reader.text = [](JsonTextReader& r, M& out) { return JsonCodec<M>::read(r, out); };
    reader.value = [](const nlohmann::json& v, M& out) { return JsonCodec<M>::read(v, out); };
    return field(std::move(key), member, presence, std::move(reader));
  }
  // A field with its own reader.
  template <class M>
  JsonRecord& field(std::string key, M T::*member, JsonPresence presence,
                    JsonFieldReader<M> reader) {
    Field f;
    f.key = std::move(key);
    f.presence = presence;
    f.text = [member, read = std::move(reader.text)](JsonTextReader& r, T& out) {
      return read(r, out.*member);
    };
    f.value = [member, read = std::move(reader.value)](const nlohmann::json& v, T& out) {
      return read(v, out.*member);
    };
    fields_.push_back(std::move(f));
    return *this;
  }
  // Another key for the field declared last (e.g. its camelCase form). Both keys in one object
  // are "duplicate field `{primary}`".
  JsonRecord& alias(std::string key) {
    fields_.back().aliases.push_back(std::move(key));
    return *this;
  }
  // Keys naming no field fail with "unknown field `x`, expected ...".
  JsonRecord& deny_unknown_fields() {
    deny_unknown_ = true;
    return *this;
  }
  // Refuses the array form (arrays then fail with "invalid type: sequence, expected struct X").
  JsonRecord& no_array_form() {
    array_form_ = false;
    return *this;
  }
  // Replaces "struct {name}", e.g. "struct variant ControlMessageType::BatchHint".
  JsonRecord& expecting(std::string text) {
    expecting_ = std::move(text);
    return *this;
  }
  // The record fields start from (default: T{}); its members are the defaults.
  JsonRecord& defaults(T prototype) {
    prototype_ = std::make_shared<const T>(std::move(prototype));
    return *this;
  }

  const std::string& expecting_text() const { return expecting_; }
  std::size_t field_count() const { return fields_.size(); }

  JsonResult<void> read(JsonTextReader& r, T& out) const;
  JsonResult<void> read(const nlohmann::json& v, T& out) const;

 private:
  struct Field {
    std::string key;
    std::vector<std::string> aliases;
    JsonPresence presence = JsonPresence::kRequired;
    std::function<JsonResult<void>(JsonTextReader&, T&)> text;
    std::function<JsonResult<void>(const nlohmann::json&, T&)> value;
  };

  T fresh() const { return prototype_ ? T(*prototype_) : T{}; }
  // Index of the field `key` names, or -1.
  int find(std::string_view key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key == key) return static_cast<int>(i);
      for (const auto& a : fields_[i].aliases)
        if (a == key) return static_cast<int>(i);
    }
    return -1;
  }
  std::string length_expectation() const {
    return expecting_ + " with " + std::to_string(fields_.size()) +
           (fields_.size() == 1 ? " element" : " elements");
  }
  JsonError unknown_field(std::string_view key) const {
    std::vector<std::string> names;
    for (const auto& f : fields_) {
      std::vector<std::string> all{f.key};
      all.insert(all.end(), f.aliases.begin(), f.aliases.end());
      if (all.size() > 1) std::sort(all.begin(), all.end());
      names.insert(names.end(), all.begin(), all.end());
    }
    return json_unknown_field(key, names);
  }
  JsonResult<void> check_absent(const std::vector<bool>& seen) const {
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (!seen[i] && fields_[i].presence == JsonPresence::kRequired)
        return std::unexpected(json_missing_field(fields_[i].key));
    return {};
  }

  std::string expecting_;
  std::vector<Field> fields_;
  bool deny_unknown_ = false;
  bool array_form_ = true;
  std::shared_ptr<const T> prototype_;
};

template <class T>
JsonResult<void> JsonRecord<T>::read(JsonTextReader& r, T& out) const {
  T rec = fresh();
  auto peek = r.peek_ws();
  JsonResult<void> ok;
  if (peek == '{') {
    ok = json_detail::read_text_map(r, expecting_, [&](JsonTextReader& rr) -> JsonResult<void> {
      std::vector<bool> seen(fields_.size(), false);
      bool first = true;
      std::string key;
      while (true) {
        auto more = rr.map_next_key(first, key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        int idx = find(key);
        if (idx < 0) {
          if (deny_unknown_) return std::unexpected(unknown_field(key));
          auto colon = rr.parse_colon();
          if (!colon) return colon;
          auto skipped = rr.skip_value();
          if (!skipped) return skipped;
          continue;
        }
        if (seen[idx]) return std::unexpected(json_duplicate_field(fields_[idx].key));
        seen[idx] = true;
        auto colon = rr.parse_colon();
        if (!colon) return colon;
        auto got = fields_[idx].text(rr, rec);
        if (!got) return got;
      }
      return check_absent(seen);
    });
  } else if (peek == '[' && array_form_) {
    ok = json_detail::read_text_seq(r, expecting_, [&](JsonTextReader& rr) -> JsonResult<void> {
      bool first = true;
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        auto more = rr.seq_next(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) {
          if (fields_[i].presence == JsonPresence::kDefault) continue;
          return std::unexpected(json_invalid_length(i, length_expectation()));
        }
        auto got = fields_[i].text(rr, rec);
        if (!got) return got;
      }
      return {};
    });
  } else if (!peek) {
    ok = std::unexpected(r.peek_error(JsonErrorCode::kEofWhileParsingValue));
  } else {
    ok = std::unexpected(r.peek_invalid_type(expecting_));
  }
  if (!ok) return ok;
  out = std::move(rec);
  return {};
}

template <class T>
JsonResult<void> JsonRecord<T>::read(const nlohmann::json& v, T& out) const {
  T rec = fresh();
  if (v.is_object()) {
    std::vector<bool> seen(fields_.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {
      int idx = find(it.key());
      if (idx < 0) {
        if (deny_unknown_) return std::unexpected(unknown_field(it.key()));
        continue;
      }
      if (seen[idx]) return std::unexpected(json_duplicate_field(fields_[idx].key));
      seen[idx] = true;
      auto got = fields_[idx].value(it.value(), rec);
      if (!got) return got;
    }
    auto absent = check_absent(seen);
    if (!absent) return absent;
  } else if (v.is_array() && array_form_) {
    std::size_t i = 0;
    for (; i < fields_.size(); ++i) {
      if (i >= v.size()) {
        if (fields_[i].presence == JsonPresence::kDefault) continue;
        return std::unexpected(json_invalid_length(i, length_expectation()));
      }
      auto got = fields_[i].value(v[i], rec);
      if (!got) return got;
    }
    if (v.size() > fields_.size())
      return std::unexpected(json_invalid_length(v.size(), "fewer elements in array"));
  } else {
    return std::unexpected(json_invalid_type(json_unexpected(v), expecting_));
  }
  out = std::move(rec);
  return {};
}

// ---- externally tagged enums ---------------------------------------------------------------------

// "name" for a unit variant, {"name": payload} for a variant with data ({"name": null} is also a
// unit variant). Other JSON types: from text "expected value", from a value "invalid type: ...,
// expected string or map". Names are case-sensitive; an unknown one is "unknown variant `x`,
// expected one of ..." listing every variant in declaration order.
template <class T>
class JsonEnum {
 public:
  explicit JsonEnum(std::string name) : name_(std::move(name)) {}

  JsonEnum& unit(std::string name, T value) {
    Variant v;
    v.name = std::move(name);
    v.unit = std::make_shared<const T>(std::move(value));
    variants_.push_back(std::move(v));
    return *this;
  }
  // A variant holding one value of type P, turned into T by `make`.
  template <JsonReadable P>
  JsonEnum& newtype(std::string name, std::function<T(P&&)> make) {
    Variant v;
    v.name = std::move(name);
    v.text = [make](JsonTextReader& r, T& out) -> JsonResult<void> {
      P payload{};
      auto ok = JsonCodec<P>::read(r, payload);
      if (!ok) return ok;
      out = make(std::move(payload));
      return {};
    };
    v.value = [make](const nlohmann::json& j, T& out) -> JsonResult<void> {
      P payload{};
      auto ok = JsonCodec<P>::read(j, payload);
      if (!ok) return ok;
      out = make(std::move(payload));
      return {};
    };
    variants_.push_back(std::move(v));
    return *this;
  }

  // The name of a unit variant's value (for writing), or nullopt.
  std::optional<std::string_view> name_of(const T& value) const
    requires std::equality_comparable<T>
  {
    for (const auto& v : variants_)
      if (v.unit && *v.unit == value) return std::string_view(v.name);
    return std::nullopt;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& v : variants_) out.push_back(v.name);
    return out;
  }

  JsonResult<void> read(JsonTextReader& r, T& out) const;
  JsonResult<void> read(const nlohmann::json& v, T& out) const;

 private:
  struct Variant {
    std::string name;
    std::shared_ptr<const T> unit;  // set for unit variants
    std::function<JsonResult<void>(JsonTextReader&, T&)> text;
    std::function<JsonResult<void>(const nlohmann::json&, T&)> value;
  };
  JsonResult<const Variant*> find(std::string_view name) const {
    for (const auto& v : variants_)
      if (v.name == name) return &v;
    return std::unexpected(json_unknown_variant(name, names()));
  }
  // Reads the variant name from text: a string, else "invalid type: ..., expected variant
  // identifier"; an unknown name is positioned right after the string.
  JsonResult<const Variant*> read_name(JsonTextReader& r) const {
    std::string name;
    auto p = r.peek_ws();
    if (!p) return std::unexpected(r.peek_error(JsonErrorCode::kEofWhileParsingValue));
    if (*p != '"') return std::unexpected(r.peek_invalid_type("variant identifier"));
    r.eat();
    auto s = r.parse_string_body(name);
    if (!s) return std::unexpected(std::move(s.error()));
    auto v = find(name);
    if (!v) return std::unexpected(r.fix_position(std::move(v.error())));
    return v;
  }

  std::string name_;
  std::vector<Variant> variants_;
};

namespace json_detail {
// Reads `null` (the payload of a unit variant written as a map): else "invalid type: ...,
// expected unit".
JsonResult<void> read_unit(JsonTextReader& r);
JsonResult<void> read_unit(const nlohmann::json& v);
}  // namespace json_detail

template <class T>
JsonResult<void> JsonEnum<T>::read(JsonTextReader& r, T& out) const {
  auto p = r.peek_ws();
  if (!p) return std::unexpected(r.peek_error(JsonErrorCode::kEofWhileParsingValue));
  if (*p == '"') {
    auto v = read_name(r);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!(*v)->unit) return std::unexpected(json_invalid_type("unit variant", "newtype variant"));
    out = *(*v)->unit;
    return {};
  }
  if (*p != '{') return std::unexpected(r.peek_error(JsonErrorCode::kExpectedSomeValue));
  auto depth = r.enter();
  if (!depth) return depth;
  r.eat();
  T value{};
  auto body = [&]() -> JsonResult<void> {
    auto v = read_name(r);
    if (!v) return std::unexpected(std::move(v.error()));
    auto colon = r.parse_colon();
    if (!colon) return colon;
    if ((*v)->unit) {
      auto unit = json_detail::read_unit(r);
      if (!unit) return unit;
      value = *(*v)->unit;
      return {};
    }
    return (*v)->text(r, value);
  };
  auto ok = body();
  r.leave();
  if (!ok) return ok;
  auto close = r.peek_ws();
  if (!close) return std::unexpected(r.error(JsonErrorCode::kEofWhileParsingObject));
  if (*close != '}') return std::unexpected(r.error(JsonErrorCode::kExpectedSomeValue));
  r.eat();
  out = std::move(value);
  return {};
}

template <class T>
JsonResult<void> JsonEnum<T>::read(const nlohmann::json& j, T& out) const {
  if (j.is_string()) {
    auto v = find(j.template get_ref<const std::string&>());
    if (!v) return std::unexpected(std::move(v.error()));
    if (!(*v)->unit) return std::unexpected(json_invalid_type("unit variant", "newtype variant"));
    out = *(*v)->unit;
    return {};
  }
  if (!j.is_object()) return std::unexpected(json_invalid_type(json_unexpected(j), "string or map"));
  if (j.size() != 1) return std::unexpected(json_invalid_value("map", "map with a single key"));
  const auto entry = j.begin();
  const std::string& key = entry.key();
  const nlohmann::json& payload = entry.value();
  auto v = find(key);
  if (!v) return std::unexpected(std::move(v.error()));
  if ((*v)->unit) {
    auto unit = json_detail::read_unit(payload);
    if (!unit) return unit;
    out = *(*v)->unit;
    return {};
  }
  T value{};
  auto ok = (*v)->value(payload, value);
  if (!ok) return ok;
  out = std::move(value);
  return {};
}

// ---- internally tagged enums ---------------------------------------------------------------------

// {"type": "BatchHint", "suggested_batch_size": 8}: the tag may stand anywhere in the object; its
// value is a variant name or the variant's index as an unsigned integer. The other members are the
// variant's payload record (read with its own descriptor; give it an expectation such as "struct
// variant ControlMessageType::BatchHint"). The array form is [tag, fields...]. A missing tag is
// "missing field `type`"; any other JSON type "invalid type: ..., expected internally tagged enum
// {Name}". From text the object is taken whole first (syntax errors keep their positions; other
// errors are positioned after the enclosing container, as serde's buffered reads are). Note that
// members given twice inside the buffered object are not detected from text: the last one counts.
template <class T>
class JsonTaggedEnum {
 public:
  JsonTaggedEnum(std::string name, std::string tag) : name_(std::move(name)), tag_(std::move(tag)) {}

  // A variant without data.
  JsonTaggedEnum& unit(std::string name, T value) {
    auto shared = std::make_shared<const T>(std::move(value));
    variants_.push_back({std::move(name), [shared](const nlohmann::json&, T& out) -> JsonResult<void> {
                           out = *shared;
                           return {};
                         }});
    return *this;
  }
  // A variant whose other members form a payload of type P (usually a JsonRecord type).
  template <JsonReadable P>
  JsonTaggedEnum& variant(std::string name, std::function<T(P&&)> make) {
    variants_.push_back(
        {std::move(name), [make](const nlohmann::json& rest, T& out) -> JsonResult<void> {
           P payload{};
           auto ok = JsonCodec<P>::read(rest, payload);
           if (!ok) return ok;
           out = make(std::move(payload));
           return {};
         }});
    return *this;
  }

  JsonResult<void> read(JsonTextReader& r, T& out) const {
    auto v = r.parse_value();
    if (!v) return std::unexpected(std::move(v.error()));
    return read(*v, out);
  }
  JsonResult<void> read(const nlohmann::json& j, T& out) const {
    const nlohmann::json* tag = nullptr;
    nlohmann::json rest;
    if (j.is_object()) {
      auto it = j.find(tag_);
      if (it == j.end()) return std::unexpected(json_missing_field(tag_));
      tag = &*it;
      rest = j;
      rest.erase(tag_);
    } else if (j.is_array()) {
      if (j.empty()) return std::unexpected(json_missing_field(tag_));
      tag = &j[0];
      rest = nlohmann::json::array();
      for (std::size_t i = 1; i < j.size(); ++i) rest.push_back(j[i]);
    } else {
      return std::unexpected(
          json_invalid_type(json_unexpected(j), "internally tagged enum " + name_));
    }
    const Variant* chosen = nullptr;
    if (tag->is_string()) {
      const auto& s = tag->template get_ref<const std::string&>();
      for (const auto& v : variants_)
        if (v.name == s) chosen = &v;
      if (!chosen) {
        std::vector<std::string> names;
        for (const auto& v : variants_) names.push_back(v.name);
        return std::unexpected(json_unknown_variant(s, names));
      }
    } else if (tag->is_number_unsigned() ||
               (tag->is_number_integer() && tag->template get<std::int64_t>() >= 0)) {
      auto index = tag->template get<std::uint64_t>();
      if (index >= variants_.size())
        return std::unexpected(json_invalid_value(
            json_unexpected(*tag),
            "variant index 0 <= i < " + std::to_string(variants_.size())));
      chosen = &variants_[index];
    } else {
      return std::unexpected(json_invalid_type(json_unexpected(*tag), "variant identifier"));
    }
    T value{};
    auto ok = chosen->read(rest, value);
    if (!ok) return ok;
    out = std::move(value);
    return {};
  }

 private:
  struct Variant {
    std::string name;
    std::function<JsonResult<void>(const nlohmann::json&, T&)> read;
  };
  std::string name_;
  std::string tag_;
  std::vector<Variant> variants_;
};

// ---- untagged enums --------------------------------------------------------------------------------

// Tries each alternative in order on the whole value; none fits: "data did not match any variant
// of untagged enum {Name}".
template <class T>
class JsonUntagged {
 public:
  explicit JsonUntagged(std::string name) : name_(std::move(name)) {}

  template <JsonReadable P>
  JsonUntagged& alternative(std::function<T(P&&)> make) {
    alternatives_.push_back([make](const nlohmann::json& j, T& out) -> bool {
      P payload{};
      if (!JsonCodec<P>::read(j, payload)) return false;
      out = make(std::move(payload));
      return true;
    });
    return *this;
  }

  JsonResult<void> read(JsonTextReader& r, T& out) const {
    auto v = r.parse_value();
    if (!v) return std::unexpected(std::move(v.error()));
    return read(*v, out);
  }
  JsonResult<void> read(const nlohmann::json& j, T& out) const {
    for (const auto& alt : alternatives_) {
      T value{};
      if (alt(j, value)) {
        out = std::move(value);
        return {};
      }
    }
    return std::unexpected(
        json_custom_error("data did not match any variant of untagged enum " + name_));
  }

 private:
  std::string name_;
  std::vector<std::function<bool(const nlohmann::json&, T&)>> alternatives_;
};

// ---- whole documents ------------------------------------------------------------------------------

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
// Any number, as a double.
std::optional<double> json_as_f64(const nlohmann::json* value);

}  // namespace larkspindle::base
