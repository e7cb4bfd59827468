#pragma once

// Tools a chat model may call: the record that describes one (name, description for the model,
// JSON Schema of its arguments, dispatch contract, barge-in flag), the two built-in tools `say`
// and `show`, and the list a chat node offers the model on each turn.
//
// Tool definitions are part of node configurations: they are read through the shared record
// reader (object form or array form, the reader's error texts) and written into config schemas.
//
// Thread safety: plain values; the descriptors are immutable.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/registry/config_schema.h"

namespace larkspindle::llm {

// How a completed call is consumed.
enum class ToolKind {
  kSideEffect,   // "side_effect": the call itself is the output; nothing goes back to the model
  kReturnValue,  // "return_value": needs a second generation pass, which streaming does not run
};
const registry::ConfigEnum<ToolKind>& config_enum_describe(ToolKind*);
inline const registry::ConfigEnum<ToolKind>& json_describe(ToolKind* p) {
  return config_enum_describe(p);
}

struct ToolSpec {
  std::string name;           // compared byte for byte
  std::string description;    // shown to the model
  nlohmann::json parameters;  // JSON Schema of the arguments, passed to the model verbatim
  ToolKind kind = ToolKind::kSideEffect;
  // false: once the model names this tool in a streamed reply, barge-in no longer cancels the
  // call, so the dispatch reaches its handler.
  bool cancelable = true;

  bool operator==(const ToolSpec&) const = default;
};
const base::JsonRecord<ToolSpec>& json_describe(ToolSpec*);

// {"name", "description", "parameters", "kind", "cancelable"}.
nlohmann::json tool_spec_to_json(const ToolSpec& spec);
// The "ToolSpec" and "ToolKind" definitions of config schemas.
nlohmann::json tool_spec_schema_definition();
nlohmann::json tool_kind_schema_definition();

ToolSpec say_tool_spec();
ToolSpec show_tool_spec();

// The first spec named `name` exactly, or nullptr.
const ToolSpec* find_tool_spec(const std::vector<ToolSpec>& tools, std::string_view name);

// {"type": "function", "function": {"name", "description", "parameters"}}; kind and cancelable
// never reach the model.
nlohmann::json openai_tool_json(const ToolSpec& spec);
nlohmann::json openai_tools_json(const std::vector<ToolSpec>& tools);

// `say` (if enabled), `show` (if enabled), then the user tools in order (a name already listed is
// replaced in place), then, when `active_tools` is given, only the named ones, in list order.
std::vector<ToolSpec> build_tool_list(bool enable_say_tool, bool enable_show_tool,
                                      const std::vector<ToolSpec>& tools,
                                      const std::optional<std::vector<std::string>>& active_tools);

}  // namespace larkspindle::llm

// Lets config records hold tool lists and write them into their schemas.
namespace larkspindle::registry {
template <>
struct ConfigSchemaOf<llm::ToolSpec> {
  static nlohmann::json schema(nlohmann::json& defs) {
    defs["ToolSpec"] = llm::tool_spec_schema_definition();
    defs["ToolKind"] = llm::tool_kind_schema_definition();
    return {{"$ref", "#/definitions/ToolSpec"}};
  }
  static nlohmann::json value(const llm::ToolSpec& m) { return llm::tool_spec_to_json(m); }
};
}  // namespace larkspindle::registry
