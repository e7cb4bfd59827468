#pragma once

// Reading manifests and their records from JSON text (errors end in " at line L column C") and
// from JSON values already in memory (no positions; keys taken in byte order), with the
// system's serde-style texts, and writing a manifest as canonical compact text.
//
// The descriptors below make every record readable through base::read_json_text /
// base::read_json_value as well.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "larkspindle/base/json_record.h"
#include "larkspindle/manifest/manifest.h"
#include "larkspindle/types/error.h"

namespace larkspindle::manifest {

// The manifest text read into a Manifest, or Error::Manifest "Failed to parse manifest: {}"
// around the reader's text with its position. Nothing is validated here.
types::Result<Manifest> parse_manifest(std::string_view text);

// Readers with the reader's own error (no wrapping).
base::JsonResult<Manifest> read_manifest_text(std::string_view text);
base::JsonResult<Manifest> read_manifest_value(const nlohmann::json& value);
base::JsonResult<DockerNodeConfig> read_docker_config_value(const nlohmann::json& value);
base::JsonResult<MediaCapabilities> read_media_capabilities_value(const nlohmann::json& value);
base::JsonResult<MediaCapabilities> read_media_capabilities_text(std::string_view text);

// `to_value()` as compact JSON text: keys in byte order, floats in the system's shortest form.
// This is the text the warm pool hashes.
std::string manifest_to_text(const Manifest& manifest);

// ---- descriptors (found by argument-dependent lookup) ------------------------------------

class MediaConstraintsReader;
template <class T>
class UnitEnumReader;

const base::JsonRecord<Manifest>& json_describe(Manifest*);
const base::JsonRecord<ManifestMetadata>& json_describe(ManifestMetadata*);
const base::JsonRecord<Connection>& json_describe(Connection*);
const base::JsonRecord<NodeManifest>& json_describe(NodeManifest*);
const base::JsonRecord<DockerNodeConfig>& json_describe(DockerNodeConfig*);
const base::JsonRecord<VolumeMount>& json_describe(VolumeMount*);
const base::JsonRecord<SecurityConfig>& json_describe(SecurityConfig*);
const base::JsonRecord<CapabilityRequirements>& json_describe(CapabilityRequirements*);
const base::JsonRecord<GpuRequirement>& json_describe(GpuRequirement*);
const base::JsonRecord<CpuRequirement>& json_describe(CpuRequirement*);
const base::JsonRecord<ExecutionMetadata>& json_describe(ExecutionMetadata*);
const base::JsonRecord<ManifestPythonEnv>& json_describe(ManifestPythonEnv*);
const base::JsonRecord<NodePythonEnv>& json_describe(NodePythonEnv*);
const base::JsonUntagged<PluginSpec>& json_describe(PluginSpec*);
const base::JsonRecord<PluginSpecExplicit>& json_describe(PluginSpecExplicit*);
const base::JsonRecord<MediaCapabilities>& json_describe(MediaCapabilities*);
const MediaConstraintsReader& json_describe(MediaConstraints*);
const UnitEnumReader<EnvScope>& json_describe(EnvScope*);
const UnitEnumReader<RuntimeHint>& json_describe(RuntimeHint*);
const UnitEnumReader<AudioSampleFormat>& json_describe(AudioSampleFormat*);
const UnitEnumReader<CapabilityPixelFormat>& json_describe(CapabilityPixelFormat*);
const UnitEnumReader<TensorDataType>& json_describe(TensorDataType*);

// The internally tagged reader of MediaConstraints: {"type": "audio", ...} with the tag
// anywhere among the keys, or [tag, fields...]. Unlike a buffered read it still refuses a key
// given twice in text.
class MediaConstraintsReader {
 public:
  base::JsonResult<void> read(base::JsonTextReader& r, MediaConstraints& out) const;
  base::JsonResult<void> read(const nlohmann::json& v, MediaConstraints& out) const;
};

// A unit-only enum: "name" or {"name": null}. Text goes through the shared enum reader; the
// in-memory form is read here, because the shared reader's map path keeps a reference into a
// temporary of the JSON library.
template <class T>
class UnitEnumReader {
 public:
  UnitEnumReader(std::string name, std::vector<std::pair<std::string, T>> variants)
      : text_(std::move(name)), variants_(std::move(variants)) {
    for (const auto& [n, v] : variants_) text_.unit(n, v);
  }

  base::JsonResult<void> read(base::JsonTextReader& r, T& out) const { return text_.read(r, out); }
  base::JsonResult<void> read(const nlohmann::json& j, T& out) const {
    if (j.is_string()) return lookup(j.get_ref<const std::string&>(), out);
    if (!j.is_object()) {
      return std::unexpected(base::json_invalid_type(base::json_unexpected(j), "string or map"));
    }
    if (j.size() != 1) {
      return std::unexpected(base::json_invalid_value("map", "map with a single key"));
    }
    auto it = j.begin();
    T value{};
    auto found = lookup(it.key(), value);
    if (!found) return found;
    auto unit = base::json_detail::read_unit(it.value());
    if (!unit) return unit;
    out = value;
    return {};
  }

 private:
  base::JsonResult<void> lookup(const std::string& name, T& out) const {
    std::vector<std::string> names;
    for (const auto& [n, v] : variants_) {
      if (n == name) {
        out = v;
        return {};
      }
      names.push_back(n);
    }
    return std::unexpected(base::json_unknown_variant(name, names));
  }

  base::JsonEnum<T> text_;
  std::vector<std::pair<std::string, T>> variants_;
};

}  // namespace larkspindle::manifest
