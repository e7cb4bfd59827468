#pragma once

// Externally tagged enums read with the record readers' texts (see json_record.h).

#include <memory>
#include <string>
#include <vector>

#include "larkspindle/base/json_codec.h"

namespace larkspindle::base {

// ---- externally tagged enums --------------------------------------------------------------------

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
    v.value = [make = std::move(make)](const nlohmann::json& j, T& out) -> JsonResult<void> {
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
  std::optional<std::string_view> name_of(
      const T& value) const requires std::equality_comparable<T> {
    for (const auto& v : variants_)
      if (v.unit && *v.unit == value) return std::string_view(v.name);
    return std::nullopt;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    out.reserve(variants_.size());
    for (const auto& v : variants_) out.push_back(v.name);
    return out;
  }

  JsonResult<void> read(JsonTextReader& r, T& out) const;
  JsonResult<void> read(const nlohmann::json& j, T& out) const;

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
  if (!j.is_object())
    return std::unexpected(json_invalid_type(json_unexpected(j), "string or map"));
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

}  // namespace larkspindle::base
