#pragma once

// One descriptor per node config record, serving both sides of the record: reading it from a
// node's params (through the shared record reader, so the texts are the reader's) and describing
// it as a JSON Schema (draft-07) for the node's schema. Keeping both in one declaration means the
// schema can never name a key the reader does not accept, nor miss a default.
//
//   struct AudioChunkerConfig { std::uint32_t chunk_size = 512; };
//   inline const ConfigRecord<AudioChunkerConfig>& config_describe(AudioChunkerConfig*) {
//     static const auto record = ConfigRecord<AudioChunkerConfig>("AudioChunkerConfig")
//         .description("Settings of the audio chunker")
//         .field("chunk_size", &AudioChunkerConfig::chunk_size, "Samples per chunk")
//         .alias("chunkSize");
//     return record;
//   }
//   auto config = config_describe((AudioChunkerConfig*)nullptr).read(params);   // JsonResult
//   nlohmann::json schema = generate_config_schema<AudioChunkerConfig>();
//
// Member types the schema knows: bool, the integer types, float, double, std::string,
// nlohmann::json (any value), std::optional<M>, std::vector<M>, and enumerations with a
// ConfigEnum descriptor (found by argument-dependent lookup of config_enum_describe(E*)), which
// are written once under "definitions" and referenced as "#/definitions/{Name}"; the runtime's
// VideoCodec and PixelFormat, referenced the same way under their own names.
//
// Thread safety: descriptors are immutable after construction and may be shared.

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/json_record.h"
#include "larkspindle/base/json_writer.h"
#include "larkspindle/types/error.h"
#include "larkspindle/types/formats.h"
#include "larkspindle/types/json_form.h"

namespace larkspindle::registry {

using base::JsonPresence;

// The meta-schema a generated document names in "$schema".
inline constexpr std::string_view kDraft07MetaSchema = "http://json-schema.org/draft-07/schema#";

// A string enumeration as a config member, serving both sides like ConfigRecord: reading (its
// JSON names, case-sensitive, with the reader's "unknown variant" text) and its schema
// definition. Give the type both lookups, returning this one descriptor:
//   const ConfigEnum<FlipDirection>& config_enum_describe(FlipDirection*);
//   inline const ConfigEnum<FlipDirection>& json_describe(FlipDirection* p) {
//     return config_enum_describe(p);
//   }
template <class E>
class ConfigEnum {
 public:
  explicit ConfigEnum(std::string name) : name_(name), reader_(std::move(name)) {}
  // The definition's "title" (default: none).
  ConfigEnum& title(std::string text) {
    title_ = std::move(text);
    return *this;
  }
  ConfigEnum& description(std::string text) {
    description_ = std::move(text);
    return *this;
  }
  // A value and its JSON name, with an optional documentation text of its own.
  ConfigEnum& value(std::string json_name, E value, std::string description = {}) {
    reader_.unit(json_name, value);
    values_.push_back({std::move(json_name), value, std::move(description)});
    return *this;
  }

  const std::string& name() const { return name_; }
  // The JSON name of a value (for writing defaults); empty when not declared.
  std::string json_name(E value) const {
    for (const auto& v : values_)
      if (v.value == value) return v.json_name;
    return {};
  }
  // {"type": "string", "enum": [...]} when no value is documented; otherwise "oneOf" with one
  // single-name schema per value carrying its description.
  nlohmann::json definition() const {
    bool documented = false;
    for (const auto& v : values_) documented = documented || !v.description.empty();
    nlohmann::json d = nlohmann::json::object();
    if (documented) {
      nlohmann::json one_of = nlohmann::json::array();
      for (const auto& v : values_) {
        nlohmann::json alt = {{"type", "string"}, {"enum", nlohmann::json::array({v.json_name})}};
        if (!v.description.empty()) alt["description"] = v.description;
        one_of.push_back(std::move(alt));
      }
      d["oneOf"] = std::move(one_of);
    } else {
      nlohmann::json names = nlohmann::json::array();
      for (const auto& v : values_) names.push_back(v.json_name);
      d["type"] = "string";
      d["enum"] = std::move(names);
    }
    if (!title_.empty()) d["title"] = title_;
    if (!description_.empty()) d["description"] = description_;
    return d;
  }

  // The reader's two entry points (base::JsonCodec calls them through json_describe).
  base::JsonResult<void> read(base::JsonTextReader& r, E& out) const {
    return reader_.read(r, out);
  }
  base::JsonResult<void> read(const nlohmann::json& v, E& out) const {
    return reader_.read(v, out);
  }

 private:
  struct Value {
    std::string json_name;
    E value;
    std::string description;
  };
  std::string name_;
  std::string title_;
  std::string description_;
  std::vector<Value> values_;
  base::JsonEnum<E> reader_;
};

template <class E>
concept ConfigEnumDescribed = std::is_enum_v<E> && requires(E* p) {
  { config_enum_describe(p) } -> std::convertible_to<const ConfigEnum<E>&>;
};

// ---- member schemas ---------------------------------------------------------------------------

// ConfigSchemaOf<M>::schema(definitions) gives the member type's schema (adding definitions it
// needs); ConfigSchemaOf<M>::value(m) gives a value as JSON, for "default".
template <class M, class Enable = void>
struct ConfigSchemaOf;

template <class M>
concept ConfigSchemaType = requires(nlohmann::json& defs, const M& m) {
  { ConfigSchemaOf<M>::schema(defs) } -> std::same_as<nlohmann::json>;
  { ConfigSchemaOf<M>::value(m) } -> std::same_as<nlohmann::json>;
};

template <>
struct ConfigSchemaOf<bool> {
  static nlohmann::json schema(nlohmann::json&) { return {{"type", "boolean"}}; }
  static nlohmann::json value(const bool& m) { return m; }
};

template <class M>
struct ConfigSchemaOf<M, std::enable_if_t<std::is_integral_v<M> && !std::is_same_v<M, bool> &&
                                          !std::is_same_v<M, char>>> {
  static nlohmann::json schema(nlohmann::json&) {
    nlohmann::json s = {{"type", "integer"}, {"format", base::json_detail::integer_name<M>()}};
    // The reader refuses negative numbers for unsigned members; say so.
    if constexpr (std::is_unsigned_v<M>) s["minimum"] = 0;
    return s;
  }
  static nlohmann::json value(const M& m) { return m; }
};

template <class M>
struct ConfigSchemaOf<M, std::enable_if_t<std::is_floating_point_v<M>>> {
  static nlohmann::json schema(nlohmann::json&) {
    return {{"type", "number"}, {"format", sizeof(M) == 4 ? "float" : "double"}};
  }
  // A 32-bit default is written as the float itself reads (0.1, not 0.10000000149011612).
  static nlohmann::json value(const M& m) {
    if constexpr (sizeof(M) == 4)
      return base::json_f32_as_f64(m);
    else
      return m;
  }
};

template <>
struct ConfigSchemaOf<std::string> {
  static nlohmann::json schema(nlohmann::json&) { return {{"type", "string"}}; }
  static nlohmann::json value(const std::string& m) { return m; }
};

template <>
struct ConfigSchemaOf<nlohmann::json> {
  static nlohmann::json schema(nlohmann::json&) { return nlohmann::json::object(); }
  static nlohmann::json value(const nlohmann::json& m) { return m; }
};

template <class M>
requires ConfigSchemaType<M>
struct ConfigSchemaOf<std::optional<M>> {
  static nlohmann::json schema(nlohmann::json& defs) {
    nlohmann::json inner = ConfigSchemaOf<M>::schema(defs);
    auto type = inner.find("type");
    if (type != inner.end() && type->is_string()) {
      *type = nlohmann::json::array({*type, "null"});
      return inner;
    }
    return {{"anyOf", nlohmann::json::array({std::move(inner), {{"type", "null"}}})}};
  }
  static nlohmann::json value(const std::optional<M>& m) {
    return m ? ConfigSchemaOf<M>::value(*m) : nlohmann::json(nullptr);
  }
};

template <class M>
requires ConfigSchemaType<M>
struct ConfigSchemaOf<std::vector<M>> {
  static nlohmann::json schema(nlohmann::json& defs) {
    return {{"type", "array"}, {"items", ConfigSchemaOf<M>::schema(defs)}};
  }
  static nlohmann::json value(const std::vector<M>& m) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : m) out.push_back(ConfigSchemaOf<M>::value(e));
    return out;
  }
};

template <class E>
requires ConfigEnumDescribed<E>
struct ConfigSchemaOf<E> {
  static nlohmann::json schema(nlohmann::json& defs) {
    const ConfigEnum<E>& d = config_enum_describe(static_cast<E*>(nullptr));
    defs[d.name()] = d.definition();
    return {{"$ref", "#/definitions/" + d.name()}};
  }
  static nlohmann::json value(const E& m) {
    return config_enum_describe(static_cast<E*>(nullptr)).json_name(m);
  }
};

// The runtime's codec and pixel-format enumerations keep the schema the types layer publishes
// for them (one documented alternative per name), written once under "definitions".
namespace detail {
inline nlohmann::json published_enum_ref(nlohmann::json& defs, std::string_view name,
                                         nlohmann::json schema) {
  defs[std::string(name)] = std::move(schema);
  return {{"$ref", "#/definitions/" + std::string(name)}};
}
}  // namespace detail

template <>
struct ConfigSchemaOf<types::VideoCodec> {
  static nlohmann::json schema(nlohmann::json& defs) {
    return detail::published_enum_ref(defs, types::kVideoCodecSchemaName,
                                      types::video_codec_schema());
  }
  static nlohmann::json value(const types::VideoCodec& m) { return types::to_json(m); }
};

template <>
struct ConfigSchemaOf<types::PixelFormat> {
  static nlohmann::json schema(nlohmann::json& defs) {
    return detail::published_enum_ref(defs, types::kPixelFormatSchemaName,
                                      types::pixel_format_schema());
  }
  static nlohmann::json value(const types::PixelFormat& m) { return types::to_json(m); }
};

// ---- records ----------------------------------------------------------------------------------

// Why a read failed, for the warning of the records that fall back to their defaults.
struct ConfigReadFailure {
  base::JsonError error;
  // The key whose value made the read fail (as given in the params), or empty when the params
  // as a whole are unusable (not an object or array) or no single member is to blame.
  std::string member;
};

template <class T>
class ConfigRecord {
 public:
  explicit ConfigRecord(std::string name) : name_(name), reader_(std::move(name)) {}

  // The record's documentation text, the schema's root "description".
  ConfigRecord& description(std::string text) {
    description_ = std::move(text);
    return *this;
  }

  // A member read under `key`. kDefault (the usual case for node configs): an absent key keeps
  // the member's default, which the schema states as "default". kRequired: listed under
  // "required", no default.
  template <class M>
  requires base::JsonReadable<M> && ConfigSchemaType<M> ConfigRecord& field(
      std::string key, M T::*member, std::string description,
      JsonPresence presence = JsonPresence::kDefault) {
    reader_.field(key, member, presence);
    Field f;
    f.key = std::move(key);
    f.description = std::move(description);
    f.presence = presence;
    f.schema = [](nlohmann::json& defs) { return ConfigSchemaOf<M>::schema(defs); };
    f.default_value = [member](const T& prototype) {
      return ConfigSchemaOf<M>::value(prototype.*member);
    };
    f.probe = [](const nlohmann::json& v) {
      M scratch{};
      return base::JsonCodec<M>::read(v, scratch).has_value();
    };
    fields_.push_back(std::move(f));
    return *this;
  }
  // Another key for the member declared last (e.g. its camelCase form); giving both is
  // "duplicate field". The schema names the primary key only.
  ConfigRecord& alias(std::string key) {
    reader_.alias(key);
    fields_.back().aliases.push_back(std::move(key));
    return *this;
  }
  // The record members start from (default: T{}).
  ConfigRecord& defaults(T prototype) {
    reader_.defaults(prototype);
    prototype_ = std::move(prototype);
    return *this;
  }

  const std::string& name() const { return name_; }
  const base::JsonRecord<T>& reader() const { return reader_; }
  // The record's defaults.
  T defaults() const { return prototype_ ? *prototype_ : T{}; }

  // The reader's two entry points, so a record type's json_describe may return this descriptor
  // and the record can be read as a member of others.
  base::JsonResult<void> read(base::JsonTextReader& r, T& out) const {
    return reader_.read(r, out);
  }
  base::JsonResult<void> read(const nlohmann::json& v, T& out) const {
    return reader_.read(v, out);
  }

  // Reads the params (an object, or an array by position); the reader's texts on failure.
  base::JsonResult<T> read(const nlohmann::json& params) const {
    T out{};
    auto ok = reader_.read(params, out);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
  }
  // The same, naming the member to blame on failure.
  std::expected<T, ConfigReadFailure> read_explained(const nlohmann::json& params) const {
    auto got = read(params);
    if (got) return std::move(*got);
    return std::unexpected(ConfigReadFailure{got.error(), blame(params)});
  }

  // The draft-07 document: "$schema", "title" (the record's name), "description", "type"
  // "object", one property per member under its primary key with its type, "description" and
  // "default", "required" for required members, and "definitions" when enumerations occur.
  nlohmann::json json_schema() const {
    nlohmann::json defs = nlohmann::json::object();
    nlohmann::json props = nlohmann::json::object();
    nlohmann::json required = nlohmann::json::array();
    const T prototype = defaults();
    for (const auto& f : fields_) {
      nlohmann::json s = f.schema(defs);
      // A reference cannot carry siblings in draft-07; wrap it so description and default stay.
      if (s.contains("$ref")) s = {{"allOf", nlohmann::json::array({std::move(s)})}};
      if (!f.description.empty()) s["description"] = f.description;
      if (f.presence == JsonPresence::kRequired) {
        required.push_back(f.key);
      } else {
        s["default"] = f.default_value(prototype);
      }
      props[f.key] = std::move(s);
    }
    nlohmann::json doc = {{"$schema", kDraft07MetaSchema}, {"title", name_}, {"type", "object"}};
    if (!description_.empty()) doc["description"] = description_;
    doc["properties"] = std::move(props);
    if (!required.empty()) doc["required"] = std::move(required);
    if (!defs.empty()) doc["definitions"] = std::move(defs);
    return doc;
  }

 private:
  struct Field {
    std::string key;
    std::vector<std::string> aliases;
    std::string description;
    JsonPresence presence = JsonPresence::kDefault;
    std::function<nlohmann::json(nlohmann::json&)> schema;
    std::function<nlohmann::json(const T&)> default_value;
    std::function<bool(const nlohmann::json&)> probe;
  };

  // The key to blame for a failed read, found by replaying the reader's checks member by member
  // in the reader's own order: a member given twice, then the first value that does not read,
  // then the first required member that is missing.
  std::string blame(const nlohmann::json& params) const {
    if (params.is_array()) {
      for (std::size_t i = 0; i < fields_.size() && i < params.size(); ++i)
        if (!fields_[i].probe(params[i])) return fields_[i].key;
      return {};
    }
    if (!params.is_object()) return {};
    for (auto it = params.begin(); it != params.end(); ++it) {
      const Field* f = find(it.key());
      if (f == nullptr) continue;
      std::size_t given = 0;
      for (const auto& k : keys_of(*f)) given += params.contains(k) ? 1 : 0;
      if (given > 1) return it.key();
      if (!f->probe(it.value())) return it.key();
    }
    for (const auto& f : fields_) {
      if (f.presence != JsonPresence::kRequired) continue;
      bool present = false;
      for (const auto& k : keys_of(f)) present = present || params.contains(k);
      if (!present) return f.key;
    }
    return {};
  }
  const Field* find(std::string_view key) const {
    for (const auto& f : fields_) {
      if (f.key == key) return &f;
      for (const auto& a : f.aliases)
        if (a == key) return &f;
    }
    return nullptr;
  }
  static std::vector<std::string> keys_of(const Field& f) {
    std::vector<std::string> keys{f.key};
    keys.insert(keys.end(), f.aliases.begin(), f.aliases.end());
    return keys;
  }

  std::string name_;
  std::string description_;
  base::JsonRecord<T> reader_;
  std::vector<Field> fields_;
  std::optional<T> prototype_;
};

template <class T>
concept ConfigDescribed = requires(T* p) {
  { config_describe(p) } -> std::convertible_to<const ConfigRecord<T>&>;
};

template <class T>
requires ConfigDescribed<T>
const ConfigRecord<T>& config_record() { return config_describe(static_cast<T*>(nullptr)); }

// The draft-07 schema of a described config record.
template <class T>
requires ConfigDescribed<T> nlohmann::json generate_config_schema() {
  return config_record<T>().json_schema();
}

// What went wrong reading a node's params, naming the node and the member: "{node_type}
// '{node_id}': params member `{member}` unusable ({error})", or "... params unusable ({error})"
// when no single member is to blame.
std::string config_failure_text(std::string_view node_type, std::string_view node_id,
                                const ConfigReadFailure& failure);

// For the factories whose whole record silently takes its defaults when any member is unusable:
// reads the params, and on failure keeps that behaviour (callers rely on it) but logs a warning
// naming the node and the member, so a typo in a manifest does not go unnoticed.
void warn_config_defaults(std::string_view node_type, std::string_view node_id,
                          const ConfigReadFailure& failure);

// The record from params that were given; absent params (null, the manifest's default) simply
// mean the defaults.
template <class T>
requires ConfigDescribed<T> std::expected<T, ConfigReadFailure> read_given_config(
    const nlohmann::json& params) {
  if (params.is_null()) return config_record<T>().defaults();
  return config_record<T>().read_explained(params);
}

// Only params that were given and fail to read are warned about.
template <class T>
requires ConfigDescribed<T> T read_config_or_defaults(const nlohmann::json& params,
                                                      std::string_view node_type,
                                                      std::string_view node_id) {
  auto got = read_given_config<T>(params);
  if (got) return std::move(*got);
  warn_config_defaults(node_type, node_id, got.error());
  return config_record<T>().defaults();
}

// For the factories that refuse params that do not read, because falling back to the defaults
// would drop settings the user gave (where a node sends its data, with which credential): the
// record, or ConfigError with config_failure_text.
template <class T>
requires ConfigDescribed<T> types::Result<T> read_config_or_error(const nlohmann::json& params,
                                                                  std::string_view node_type,
                                                                  std::string_view node_id) {
  auto got = read_given_config<T>(params);
  if (got) return std::move(*got);
  return std::unexpected(
      types::Error::config(config_failure_text(node_type, node_id, got.error())));
}

}  // namespace larkspindle::registry
