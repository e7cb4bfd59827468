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
//
// This header brings in every piece: json_codec.h (the hook, plain types, whole documents),
// json_enum.h, json_tagged_enum.h, json_untagged.h and json_params.h.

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

#include "larkspindle/base/json_codec.h"
#include "larkspindle/base/json_enum.h"
#include "larkspindle/base/json_params.h"
#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/json_tagged_enum.h"
#include "larkspindle/base/json_untagged.h"

namespace larkspindle::base {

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
  auto shared =
      std::make_shared<std::function<JsonResult<M>(const nlohmann::json&)>>(std::move(convert));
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
  requires JsonReadable<M> JsonRecord& field(std::string key, M T::*member) {
    return field(
        std::move(key), member,
        json_detail::IsOptional<M>::value ? JsonPresence::kOptional : JsonPresence::kRequired);
  }
  template <class M>
  requires JsonReadable<M> JsonRecord& field(std::string key, M T::*member, JsonPresence presence) {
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

}  // namespace larkspindle::base
