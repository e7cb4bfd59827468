/*
 * Writes media capability declarations as JSON and maps the capability enums to and from their
 * names. A declaration passes down through its ports, the record of the port's media kind, each
 * constraint that is set, and finally the single elements, with overloads choosing the form at
 * each level. The name tables are shared by writing and lookup and are indexed by enum value, so
 * their order has to follow the enum declarations.
 */
#include "larkspindle/manifest/media_capabilities.h"

#include <array>

namespace larkspindle::manifest {
namespace {

// The position is the enum value: kI16 is 1 and reads "i16" here. Reordering either side would
// still compile but would change names in both directions.
constexpr std::array<std::string_view, 4> kAudioFormatJson = {"f32", "i16", "i32", "u8"};
constexpr std::array<std::string_view, 4> kAudioFormatVariant = {"F32", "I16", "I32", "U8"};
// Serves as both JSON and variant names, since the pixel formats are spelled the same in each.
constexpr std::array<std::string_view, 8> kPixelFormatNames = {"RGB24",  "RGBA",   "BGR24", "BGRA",
                                                               "YUV420", "YUV422", "NV12",  "NV21"};
constexpr std::array<std::string_view, 6> kTensorJson = {"float32", "float64", "int32",
                                                         "int64",   "uint8",   "bool"};
constexpr std::array<std::string_view, 6> kTensorVariant = {"Float32", "Float64", "Int32",
                                                            "Int64",   "Uint8",   "Bool"};

// The index of the match becomes the enum value, so "BGRA" at index 3 yields kBgra. N must not
// exceed the number of enumerators. An unknown name gives an empty result, not an error.
template <typename E, std::size_t N>
std::optional<E> find_name(const std::array<std::string_view, N>& names, std::string_view s) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == s) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The element_json overloads have to stand before constraint_json: for built-in and std types, a
// template finds only the overloads declared ahead of it.
nlohmann::json element_json(std::uint32_t v) { return v; }
// The 32-bit value widened exactly; JSON numbers are doubles in the value model.
nlohmann::json element_json(float v) { return static_cast<double>(v); }
nlohmann::json element_json(const std::string& v) { return v; }
nlohmann::json element_json(const StringList& v) { return v; }
// A dimension of any size is written as null instead of being skipped, so the rank and the
// positions survive: an empty dimension followed by 3 becomes [null,3].
nlohmann::json element_json(const Shape& v) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& d : v) {
    if (d) {
      a.push_back(*d);
    } else {
      a.push_back(nullptr);
    }
  }
  return a;
}
nlohmann::json element_json(AudioSampleFormat v) { return std::string(json_name(v)); }
nlohmann::json element_json(CapabilityPixelFormat v) { return std::string(json_name(v)); }
nlohmann::json element_json(TensorDataType v) { return std::string(json_name(v)); }

// The form alone tells the variants apart. Where the element is itself a list, nesting depth makes
// the difference: exactly ["a"] is written as ["a"], a set holding that one list as [["a"]].
template <typename T>
nlohmann::json constraint_json(const ConstraintValue<T>& v) {
  if (const T* x = v.as_exact()) return element_json(*x);
  if (const auto* r = v.as_range()) {
    nlohmann::json o = nlohmann::json::object();
    o["min"] = element_json(r->min);
    o["max"] = element_json(r->max);
    return o;
  }
  nlohmann::json a = nlohmann::json::array();
  // as_set() is not null here, because the exact and range cases have already returned.
  for (const auto& e : *v.as_set()) a.push_back(element_json(e));
  return a;
}

// An absent constraint leaves its key out instead of writing null; an empty set is still written,
// as [].
template <typename T>
void put(nlohmann::json& o, const char* key, const std::optional<ConstraintValue<T>>& v) {
  if (v) o[key] = constraint_json(*v);
}

// The order of the put() calls does not affect the output, since nlohmann::json keeps object keys
// sorted by default.
nlohmann::json record_json(const AudioConstraints& c) {
  nlohmann::json o = nlohmann::json::object();
  put(o, "sample_rate", c.sample_rate);
  put(o, "channels", c.channels);
  put(o, "format", c.format);
  return o;
}
nlohmann::json record_json(const VideoConstraints& c) {
  nlohmann::json o = nlohmann::json::object();
  put(o, "width", c.width);
  put(o, "height", c.height);
  put(o, "framerate", c.framerate);
  put(o, "pixel_format", c.pixel_format);
  return o;
}
nlohmann::json record_json(const TensorConstraints& c) {
  nlohmann::json o = nlohmann::json::object();
  put(o, "shape", c.shape);
  put(o, "dtype", c.dtype);
  return o;
}
nlohmann::json record_json(const TextConstraints& c) {
  nlohmann::json o = nlohmann::json::object();
  put(o, "encoding", c.encoding);
  put(o, "format", c.format);
  return o;
}
nlohmann::json record_json(const FileConstraints& c) {
  nlohmann::json o = nlohmann::json::object();
  put(o, "extensions", c.extensions);
  put(o, "mime_types", c.mime_types);
  return o;
}
nlohmann::json record_json(const JsonConstraints& c) {
  nlohmann::json o = nlohmann::json::object();
  // Tests whether a schema was given, not what it holds, so a schema that is JSON null is still
  // written.
  if (c.schema) o["schema"] = *c.schema;
  return o;
}
// Returns an object, not null, so that MediaConstraints::to_json() can add the type to it as for
// the other kinds.
nlohmann::json record_json(const BinaryConstraints&) { return nlohmann::json::object(); }

nlohmann::json port_map_json(const std::map<std::string, MediaConstraints>& m) {
  nlohmann::json o = nlohmann::json::object();
  for (const auto& [port, c] : m) o[port] = c.to_json();
  return o;
}

// The pointer refers into the map and is valid only while that entry exists. The key is converted
// because this map's find() takes a std::string.
const MediaConstraints* find_port(const std::map<std::string, MediaConstraints>& m) {
  auto it = m.find(std::string(kDefaultPort));
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

// The name functions index their tables without a range check, so v must be a declared enumerator.
// The returned views refer to string literals and stay valid for the whole run.
std::string_view json_name(AudioSampleFormat v) { return kAudioFormatJson[static_cast<int>(v)]; }
std::string_view json_name(CapabilityPixelFormat v) {
  return kPixelFormatNames[static_cast<int>(v)];
}
std::string_view json_name(TensorDataType v) { return kTensorJson[static_cast<int>(v)]; }
std::string_view variant_name(AudioSampleFormat v) {
  return kAudioFormatVariant[static_cast<int>(v)];
}
std::string_view variant_name(CapabilityPixelFormat v) {
  return kPixelFormatNames[static_cast<int>(v)];
}
std::string_view variant_name(TensorDataType v) { return kTensorVariant[static_cast<int>(v)]; }

// Searches the JSON table only, so "f32" is found and the variant name "F32" is not.
std::optional<AudioSampleFormat> audio_sample_format_from_name(std::string_view name) {
  return find_name<AudioSampleFormat>(kAudioFormatJson, name);
}
std::optional<CapabilityPixelFormat> capability_pixel_format_from_name(std::string_view name) {
  return find_name<CapabilityPixelFormat>(kPixelFormatNames, name);
}
std::optional<TensorDataType> tensor_data_type_from_name(std::string_view name) {
  return find_name<TensorDataType>(kTensorJson, name);
}

// Relies on kMediaKindTags listing the kinds in the order of the variant's alternatives; a new
// kind must take the same position in both.
std::string_view MediaConstraints::tag() const { return kMediaKindTags[value.index()]; }

nlohmann::json MediaConstraints::to_json() const {
  // The visitor picks the record_json overload for the kind held, and the tag is added beside the
  // record's own keys. An exact sample rate of 48000 gives {"sample_rate":48000,"type":"audio"}.
  nlohmann::json o = std::visit([](const auto& r) { return record_json(r); }, value);
  o["type"] = std::string(tag());
  return o;
}

// The outputs stay empty, so default_output() returns null and the JSON has no "outputs" key.
MediaCapabilities MediaCapabilities::with_input(MediaConstraints input) {
  MediaCapabilities c;
  c.inputs.emplace(std::string(kDefaultPort), std::move(input));
  return c;
}

MediaCapabilities MediaCapabilities::with_input_output(MediaConstraints input,
                                                       MediaConstraints output) {
  MediaCapabilities c;
  c.inputs.emplace(std::string(kDefaultPort), std::move(input));
  c.outputs.emplace(std::string(kDefaultPort), std::move(output));
  return c;
}

// Also null when the node has only ports of other names; no other port is taken in its place.
const MediaConstraints* MediaCapabilities::default_input() const { return find_port(inputs); }
const MediaConstraints* MediaCapabilities::default_output() const { return find_port(outputs); }

nlohmann::json MediaCapabilities::to_json() const {
  nlohmann::json o = nlohmann::json::object();
  if (!inputs.empty()) o["inputs"] = port_map_json(inputs);
  if (!outputs.empty()) o["outputs"] = port_map_json(outputs);
  return o;
}

// These overloads are the way in from other files, as constraint_json is local to this one. A new
// element type needs an element_json overload, an entry here and a declaration in the header.
nlohmann::json to_json(const ConstraintValue<std::uint32_t>& v) { return constraint_json(v); }
nlohmann::json to_json(const ConstraintValue<float>& v) { return constraint_json(v); }
nlohmann::json to_json(const ConstraintValue<std::string>& v) { return constraint_json(v); }
nlohmann::json to_json(const ConstraintValue<StringList>& v) { return constraint_json(v); }
nlohmann::json to_json(const ConstraintValue<Shape>& v) { return constraint_json(v); }
nlohmann::json to_json(const ConstraintValue<AudioSampleFormat>& v) { return constraint_json(v); }
nlohmann::json to_json(const ConstraintValue<CapabilityPixelFormat>& v) {
  return constraint_json(v);
}
nlohmann::json to_json(const ConstraintValue<TensorDataType>& v) { return constraint_json(v); }

}  // namespace larkspindle::manifest
