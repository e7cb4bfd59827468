/*
 * Builds the list of tools a chat node offers the model and converts tool specs to and from JSON.
 * build_tool_list starts from the built-in specs, merges the configured ones by name and filters
 * the result; openai_tools_json then shapes such a list for a chat request, and find_tool_spec
 * finds the spec again when the model calls a name. Reading goes through the two static
 * descriptors, while tool_spec_to_json and the schema functions spell out the same members by
 * hand, so a new ToolSpec member has to be entered in each of these places.
 */
#include "larkspindle/llm/tool_definition.h"

namespace larkspindle::llm {
namespace {

using nlohmann::json;

// The argument name in this text has to agree with the property that say_tool_spec puts into the
// schema and with a key that extract_say_text reads; otherwise the model is told to send an
// argument that nobody looks up.
constexpr std::string_view kSayDescription =
    "Speak a sentence aloud to the user. The REQUIRED `text` parameter is the exact words to "
    "speak — if you omit it or leave it empty, nothing is synthesised and the user hears "
    "silence. Put the actual words inside the tool call; never write them after it.\n\n"
    "Correct: say(text=\"Hi Orlimen, here's your script.\")\n"
    "Wrong:   say()  followed by text outside the call.\n\n"
    "Use `say` for anything the user should HEAR: greetings, conversational answers, short "
    "summaries, confirmations. Use plain prose only — no markdown, no code, no lists.";

constexpr std::string_view kSayTextDescription =
    "The words to speak aloud. MUST be a non-empty string of plain prose. Example: \"Sure "
    "thing, here's the Python script.\"";

// `content` is both the property declared by show_tool_spec and the first key tried when a `show`
// call is dispatched, so rename it in all three places together.
constexpr std::string_view kShowDescription =
    "Display written content to the user as markdown. The REQUIRED `content` parameter is the "
    "markdown text itself — if you omit it or leave it empty, nothing is rendered. Put all "
    "written content inside the tool call; never write it after the call.\n\n"
    "Correct: show(content=\"```python\\ndef hi(): ...\\n```\")\n"
    "Wrong:   show()  followed by markdown outside the call.\n\n"
    "Use `show` for anything the user should READ rather than hear: code blocks "
    "(triple-backtick fences with a language tag), tables, lists, file paths, long "
    "explanations, command output.";

constexpr std::string_view kShowContentDescription =
    "The markdown text to render. MUST be a non-empty string. Example: "
    "\"```python\\nprint('hi')\\n```\"";

// Meant for people who write configurations: it goes into the ToolSpec config schema, not into the
// tool entries sent to the model.
constexpr std::string_view kCancelableDescription =
    "Whether barge-in (user starting to speak again) is allowed to cancel the in-flight LLM "
    "call once the model has committed to invoking THIS tool.\n\n`true` (default) preserves the "
    "historical behaviour: any `barge_in` envelope on the LLM node's aux port drops the dispatch "
    "future and kills the HTTP stream mid-tool-call. Right for `say` / `show`-style tools whose "
    "effect IS the spoken response — barging while the assistant speaks is the desired UX.\n\n"
    "`false` instructs the chat backend to take a `ProtectGuard` off the per-call cancel gate "
    "as soon as a streamed `delta.tool_calls` chunk names this tool. Subsequent `barge_in` "
    "envelopes are suppressed for the rest of the call, so the tool dispatch always reaches its "
    "downstream handler. Use for tools that commit work the user cannot redo by repeating "
    "themselves — physical motion, side effects on the world, expensive generations — where "
    "mid-stream cancellation loses the result.\n\nShutdown paths force-cancel anyway.";

// Schema of an object with one required, non-empty string. For "text" it gives {"type": "object",
// "properties": {"text": {"type": "string", "description": ..., "minLength": 1}}, "required":
// ["text"]}. The schema only informs the model; dispatch checks for empty text itself.
json one_string_schema(std::string_view property, std::string_view description) {
  return {{"type", "object"},
          {"properties",
           {{std::string(property),
             {{"type", "string"}, {"description", description}, {"minLength", 1}}}}},
          {"required", json::array({property})}};
}

}  // namespace

// The pointer argument is never read, it just selects the overload, which is why callers pass
// nullptr. The descriptor is built on the first call and shared afterwards.
const registry::ConfigEnum<ToolKind>& config_enum_describe(ToolKind*) {
  static const auto e =
      registry::ConfigEnum<ToolKind>("ToolKind")
          .description(
              "Dispatch contract for a tool call.\n\nMirrors the Python "
              "`Literal[\"side_effect\", \"return_value\"]` field.")
          .value("side_effect", ToolKind::kSideEffect,
                 "Tool is consumed inline by the LLM node — the call IS the output. No result is "
                 "fed back to the model.")
          .value("return_value", ToolKind::kReturnValue,
                 "Tool's return value should be fed back to the model on a second generation "
                 "pass. The streaming server-sent-events pipeline does not run that pass yet, so "
                 "such calls are skipped there.");
  return e;
}

// `kind` and `cancelable` may be left out and then keep the struct's initial values, side_effect
// and true. The three fields without the flag are the ones tool_spec_schema_definition lists as
// required; change both together.
const base::JsonRecord<ToolSpec>& json_describe(ToolSpec*) {
  static const auto record =
      base::JsonRecord<ToolSpec>("ToolSpec")
          .field("name", &ToolSpec::name)
          .field("description", &ToolSpec::description)
          .field("parameters", &ToolSpec::parameters)
          .field("kind", &ToolSpec::kind, base::JsonPresence::kDefault)
          .field("cancelable", &ToolSpec::cancelable, base::JsonPresence::kDefault);
  return record;
}

// Takes the kind's name from the enum descriptor, so the text written here is the same one the
// reader accepts.
json tool_spec_to_json(const ToolSpec& spec) {
  return {{"name", spec.name},
          {"description", spec.description},
          {"parameters", spec.parameters},
          {"kind", config_enum_describe(nullptr).json_name(spec.kind)},
          {"cancelable", spec.cancelable}};
}

json tool_kind_schema_definition() { return config_enum_describe(nullptr).definition(); }

// The "$ref" to ToolKind resolves only if tool_kind_schema_definition() is stored under that name
// in the same definitions; ConfigSchemaOf<ToolSpec>::schema adds the two together.
json tool_spec_schema_definition() {
  // The "default" values repeat the initialisers of ToolSpec and must follow them. The empty
  // object for "parameters" is a JSON Schema that accepts any value, so the content of a tool's
  // own schema is not constrained here.
  return {{"description",
           "Schema + dispatch hint for a tool the LLM may call.\n\n`parameters` is a JSON-Schema "
           "object that gets passed verbatim to the model inside the chat-completions `tools` "
           "array."},
          {"type", "object"},
          {"required", json::array({"name", "description", "parameters"})},
          {"properties",
           {{"name", {{"type", "string"}}},
            {"description", {{"type", "string"}}},
            {"parameters", json::object()},
            {"kind",
             {{"allOf", json::array({{{"$ref", "#/definitions/ToolKind"}}})},
              {"default", "side_effect"}}},
            {"cancelable",
             {{"type", "boolean"}, {"default", true}, {"description", kCancelableDescription}}}}}};
}

// Being a side-effect tool lets the call pass the kind check in dispatch_tool_call and reach the
// handler for this name.
ToolSpec say_tool_spec() {
  return ToolSpec{"say", std::string(kSayDescription),
                  one_string_schema("text", kSayTextDescription), ToolKind::kSideEffect, true};
}

ToolSpec show_tool_spec() {
  return ToolSpec{"show", std::string(kShowDescription),
                  one_string_schema("content", kShowContentDescription), ToolKind::kSideEffect,
                  true};
}

// The result points into `tools`, so it is valid only while that vector is neither changed nor
// destroyed. Case counts: "Say" does not find "say".
const ToolSpec* find_tool_spec(const std::vector<ToolSpec>& tools, std::string_view name) {
  for (const auto& t : tools)
    if (t.name == name) return &t;
  return nullptr;
}

json openai_tool_json(const ToolSpec& spec) {
  return {
      {"type", "function"},
      {"function",
       {{"name", spec.name}, {"description", spec.description}, {"parameters", spec.parameters}}}};
}

json openai_tools_json(const std::vector<ToolSpec>& tools) {
  // Starting from an array makes an empty tool list come out as [] instead of null.
  json out = json::array();
  for (const auto& t : tools) out.push_back(openai_tool_json(t));
  return out;
}

// Example: with both built-ins enabled, tools {show, wave} and active_tools {"wave", "show"}, the
// list grows to say, show, wave, with the configured show in the built-in's place, and is then cut
// to show, wave. The order of active_tools has no influence.
std::vector<ToolSpec> build_tool_list(bool enable_say_tool, bool enable_show_tool,
                                      const std::vector<ToolSpec>& tools,
                                      const std::optional<std::vector<std::string>>& active_tools) {
  std::vector<ToolSpec> out;
  if (enable_say_tool) out.push_back(say_tool_spec());
  if (enable_show_tool) out.push_back(show_tool_spec());
  for (const auto& t : tools) {
    // Searches what has been collected so far, not just the built-ins, so a name repeated within
    // `tools` keeps its first position and its last definition: a1, b, a2 becomes a2, b.
    auto it =
        std::find_if(out.begin(), out.end(), [&](const ToolSpec& s) { return s.name == t.name; });
    if (it != out.end()) {
      *it = t;
    } else {
      out.push_back(t);
    }
  }
  // Runs after the merge, so it also removes enabled built-ins that are not named. A list that is
  // given but empty removes everything, while no list keeps everything; a name that matches no
  // tool has no effect.
  if (active_tools) {
    std::erase_if(out, [&](const ToolSpec& s) {
      return std::find(active_tools->begin(), active_tools->end(), s.name) == active_tools->end();
    });
  }
  return out;
}

}  // namespace larkspindle::llm
