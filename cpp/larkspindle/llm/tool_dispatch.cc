/*
 * Takes one completed tool call through a fixed series of checks (name present, tool offered, kind
 * supported), parses its arguments, and lets the handler chosen by name send the result to the
 * sink. A call that fails a check, or whose handler finds no usable text, is dropped with success,
 * so the turn goes on with its next call; the errors returned come from the sink. Warnings are
 * admitted through the counter shared by the turn's calls, which must therefore be the same object
 * for all of them.
 */
#include "larkspindle/llm/tool_dispatch.h"

#include <fmt/format.h>

#include <initializer_list>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/json_writer.h"
#include "larkspindle/base/log.h"
#include "larkspindle/llm/log_targets.h"
#include "larkspindle/llm/provider_text.h"
#include "larkspindle/types/tagged_text.h"

namespace larkspindle::llm {
namespace {

using nlohmann::json;
using types::RuntimeData;

// Tries the keys in the order given and passes over members that are absent, empty or not strings:
// for `say`, {"text": "", "content": "Hi"} yields "Hi". Text made only of blanks counts as
// non-empty.
std::optional<std::string> extract(const json& args, std::initializer_list<std::string_view> keys) {
  if (args.is_object()) {
    for (auto key : keys) {
      auto it = args.find(key);
      if (it != args.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        return it->get<std::string>();
    }
  }
  // Accepts a model that streamed a bare JSON string in place of an object.
  if (args.is_string() && !args.get_ref<const std::string&>().empty())
    return args.get<std::string>();
  return std::nullopt;
}

RuntimeData tagged(std::string_view text, std::string_view channel) {
  return RuntimeData::text(types::encode_tagged_text(text, channel));
}

}  // namespace

std::optional<std::string> extract_say_text(const json& args) {
  return extract(args, {"text", "content", "message", "body", "spoken"});
}

types::Result<void> dispatch_tool_call(const std::vector<ToolSpec>& tools,
                                       const CompletedToolCall& call,
                                       std::string_view output_channel, OutputSink& sink,
                                       ToolCallWarnings& warnings) {
  if (call.name.empty()) {
    if (warnings.admit())
      LK_LOG(warn, kToolDispatchTarget, "[llm] tool call with no name received; dropping");
    return {};
  }
  // The lookup comes before the handlers are considered, so a `say` call is dropped when the node
  // did not offer `say`, although a handler for it exists.
  const ToolSpec* spec = find_tool_spec(tools, call.name);
  if (spec == nullptr) {
    if (warnings.admit())
      LK_LOG(warn, kToolDispatchTarget, "[llm] model called unregistered tool; dropping",
             base::field("tool", provider_log_text(call.name)));
    return {};
  }
  // The kind comes from the offered spec, so a configured spec that redefines a built-in name as
  // return_value is skipped here too.
  if (spec->kind == ToolKind::kReturnValue) {
    if (warnings.admit())
      LK_LOG(warn, kToolDispatchTarget,
             "[llm] return_value tools require a second generation pass (not yet implemented in "
             "the streaming path); skipping",
             base::field("tool", provider_log_text(call.name)));
    return {};
  }
  json args;
  if (auto parsed = base::parse_json(call.arguments)) {
    args = std::move(*parsed);
  } else {
    if (warnings.admit())
      LK_LOG(warn, kToolDispatchTarget,
             "[llm] tool call arguments did not parse as JSON; treating as empty",
             base::field("tool", provider_log_text(call.name)),
             base::field("error", parsed.error().to_string()),
             base::field("raw", provider_log_text(call.arguments)));
    // Carrying on with an empty object brings the call to its handler, which finds no text and
    // drops it. Such a call to a built-in handler counts two warnings against the turn's limit.
    args = json::object();
  }

  if (call.name == "say") {
    auto text = extract_say_text(args);
    if (!text) {
      if (warnings.admit())
        LK_LOG(warn, kToolDispatchTarget,
               "[llm] `say` tool call had no recognisable text arg; nothing to synthesise",
               base::field("args", provider_log_text(base::json_to_string(args))));
      return {};
    }
    // Ends the text with a line feed without doubling one: "Hi" becomes "Hi\n", and "Hi\n" stays
    // as it is.
    if (!text->ends_with('\n')) text->push_back('\n');
    // The node's own channel is served first; if the sink fails here, the "tts" copy is not sent.
    if (auto ok = sink(tagged(*text, output_channel)); !ok) return ok;
    // Without this check a node whose output channel is already "tts" would send the sentence
    // twice.
    if (output_channel == "tts") return {};
    return sink(tagged(*text, "tts"));
  }
  if (call.name == "show") {
    auto content = extract(args, {"content", "markdown", "text", "body"});
    if (!content) {
      if (warnings.admit())
        LK_LOG(warn, kToolDispatchTarget, "[llm] `show` tool call had no recognisable content arg",
               base::field("args", provider_log_text(base::json_to_string(args))));
      return {};
    }
    // Goes to "ui" whatever the output channel is, and unlike `say` without an added line feed.
    return sink(tagged(*content, "ui"));
  }
  if (call.name == "perform_motion") {
    auto prompt = extract(args, {"prompt", "description", "action"});
    if (!prompt) {
      if (warnings.admit())
        LK_LOG(warn, kToolDispatchTarget,
               "[llm] `perform_motion` tool call had no recognisable prompt arg",
               base::field("args", provider_log_text(base::json_to_string(args))));
      return {};
    }
    // Sent as a Json value rather than tagged text, so it carries no channel; receivers recognise
    // it by "kind".
    return sink(RuntimeData::json({{"kind", "motion_intent"}, {"prompt", *prompt}}));
  }
  // An offered side-effect tool without a handler is not an unusable call, so it is logged at
  // debug level and does not use up the turn's warnings.
  LK_LOG(debug, kToolDispatchTarget,
         "[llm] side_effect tool dispatched; no built-in handler — dropping",
         base::field("tool", provider_log_text(call.name)),
         base::field("args", provider_log_text(base::json_to_string(args))));
  return {};
}

}  // namespace larkspindle::llm
