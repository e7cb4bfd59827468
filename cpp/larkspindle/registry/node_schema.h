#pragma once

// A node type's self-description for documentation and tooling: name, description, category,
// the data kinds it takes and emits, and the JSON Schema (draft-07) of its parameters. Nothing on
// the execution path reads it; a factory builds a fresh one on every `schema` call.
//
//   NodeSchema::create("AudioChunkerNode")
//       .description("Splits incoming audio into fixed-size chunks")
//       .category("audio")
//       .accepts({RuntimeDataType::kAudio})
//       .produces({RuntimeDataType::kAudio})
//       .config_schema<AudioChunkerConfig>();
//
// Thread safety: a plain value.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "larkspindle/registry/config_schema.h"

namespace larkspindle::registry {

// The data kinds a schema names, one byte each. The numbers are fixed (they are not the order of
// RuntimeData's variants).
enum class RuntimeDataType : std::uint8_t {
  kAudio = 0,
  kVideo = 1,
  kImage = 2,
  kJson = 3,
  kText = 4,
  kBinary = 5,
  kTensor = 6,
  kNumpy = 7,
  kControlMessage = 8,
};

// "Audio", "Video", ..., "ControlMessage".
std::string_view runtime_data_type_name(RuntimeDataType type);

// Four one-byte values a few built-in schemas carry. No operation reads them and their meaning is
// not fixed; they are kept so a schema states everything its node type declares. Each is named for
// the built-in types that carry a value there.
struct SchemaHints {
  std::uint8_t converts = 0;     // 1 on FastFormatConverterNode
  std::uint8_t unassigned = 0;   // no built-in type sets it
  std::uint8_t speculative = 0;  // 1 on SpeculativeVADGate
  std::uint8_t effects = 0;      // 1 on the file writers and VideoFrameDiffNode, 3 on the chat LLMs

  friend bool operator==(const SchemaHints&, const SchemaHints&) = default;
};

class NodeSchema {
 public:
  // The initial record: the name, nothing else, flags false, true, false.
  static NodeSchema create(std::string node_type) { return NodeSchema(std::move(node_type)); }

  // ---- builder steps: each replaces the previous value ------------------------------------
  NodeSchema& description(std::string text) & {
    description_ = std::move(text);
    return *this;
  }
  NodeSchema&& description(std::string text) && { return std::move(description(std::move(text))); }
  NodeSchema& category(std::string text) & {
    category_ = std::move(text);
    return *this;
  }
  NodeSchema&& category(std::string text) && { return std::move(category(std::move(text))); }
  NodeSchema& accepts(std::vector<RuntimeDataType> kinds) & {
    accepts_ = std::move(kinds);
    return *this;
  }
  NodeSchema&& accepts(std::vector<RuntimeDataType> kinds) && {
    return std::move(accepts(std::move(kinds)));
  }
  NodeSchema& produces(std::vector<RuntimeDataType> kinds) & {
    produces_ = std::move(kinds);
    return *this;
  }
  NodeSchema&& produces(std::vector<RuntimeDataType> kinds) && {
    return std::move(produces(std::move(kinds)));
  }
  // Generates the draft-07 schema of a config record from its descriptor (config_schema.h).
  template <class T>
  requires ConfigDescribed<T> NodeSchema& config_schema() & {
    config_schema_ = generate_config_schema<T>();
    return *this;
  }
  template <class T>
  requires ConfigDescribed<T> NodeSchema && config_schema() && {
    return std::move(config_schema<T>());
  }
  // Stores a schema document as given.
  NodeSchema& config_schema_value(nlohmann::json value) & {
    config_schema_ = std::move(value);
    return *this;
  }
  NodeSchema&& config_schema_value(nlohmann::json value) && {
    return std::move(config_schema_value(std::move(value)));
  }
  NodeSchema& hints(SchemaHints values) & {
    hints_ = values;
    return *this;
  }
  NodeSchema&& hints(SchemaHints values) && { return std::move(hints(values)); }

  // ---- the record --------------------------------------------------------------------------
  const std::string& node_type() const { return node_type_; }
  const std::optional<std::string>& description() const { return description_; }
  const std::optional<std::string>& category() const { return category_; }
  const std::vector<RuntimeDataType>& accepts() const { return accepts_; }
  const std::vector<RuntimeDataType>& produces() const { return produces_; }
  const std::optional<nlohmann::json>& config_schema() const { return config_schema_; }
  // The parameter record's defaults as JSON; no built-in factory sets them.
  const std::optional<nlohmann::json>& config_defaults() const { return config_defaults_; }
  const std::optional<SchemaHints>& hints() const { return hints_; }
  // Three flags no operation reads; every built-in schema keeps false, true, false.
  const std::array<bool, 3>& flags() const { return flags_; }

  friend bool operator==(const NodeSchema&, const NodeSchema&) = default;

 private:
  explicit NodeSchema(std::string node_type) : node_type_(std::move(node_type)) {}

  std::string node_type_;
  std::optional<std::string> description_;
  std::optional<std::string> category_;
  std::vector<RuntimeDataType> accepts_;
  std::vector<RuntimeDataType> produces_;
  std::optional<nlohmann::json> config_schema_;
  std::optional<nlohmann::json> config_defaults_;
  std::optional<SchemaHints> hints_;
  std::array<bool, 3> flags_{false, true, false};
};

}  // namespace larkspindle::registry
