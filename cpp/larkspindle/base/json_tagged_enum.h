#pragma once

// Internally tagged enums read with the record readers' texts (see json_record.h).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "larkspindle/base/json_codec.h"

namespace larkspindle::base {

// ---- internally tagged enums --------------------------------------------------------------------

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
  JsonTaggedEnum(std::string name, std::string tag)
      : name_(std::move(name)), tag_(std::move(tag)) {}

  // A variant without data.
  JsonTaggedEnum& unit(std::string name, T value) {
    auto shared = std::make_shared<const T>(std::move(value));
    variants_.push_back(
        {std::move(name), [shared](const nlohmann::json&, T& out) -> JsonResult<void> {
           out = *shared;
           return {};
         }});
    return *this;
  }
  // A variant whose other members form a payload of type P (usually a JsonRecord type).
  template <JsonReadable P>
  JsonTaggedEnum& variant(std::string name, std::function<T(P&&)> make) {
    variants_.push_back(
        {std::move(name),
         [make = std::move(make)](const nlohmann::json& rest, T& out) -> JsonResult<void> {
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
        names.reserve(variants_.size());
        for (const auto& v : variants_) names.push_back(v.name);
        return std::unexpected(json_unknown_variant(s, names));
      }
    } else if (tag->is_number_unsigned() ||
               (tag->is_number_integer() && tag->template get<std::int64_t>() >= 0)) {
      auto index = tag->template get<std::uint64_t>();
      if (index >= variants_.size())
        return std::unexpected(json_invalid_value(
            json_unexpected(*tag), "variant index 0 <= i < " + std::to_string(variants_.size())));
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

}  // namespace larkspindle::base
