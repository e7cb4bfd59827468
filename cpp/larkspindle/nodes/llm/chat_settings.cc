/*
 * Resolves a chat node's optional settings into the concrete values a call uses, and handles the
 * text at both ends of that call. create_turn_config() gathers the resolved values for each turn,
 * while report_chat_init() shows the same model and endpoint at start-up with the key masked.
 * json_user_text() picks the prompt from JSON input, and one_shot_result() reduces a turn's
 * outputs to a single answer.
 */
#include "larkspindle/nodes/llm/chat_settings.h"

#include <fmt/format.h>

#include "larkspindle/base/log.h"
#include "larkspindle/types/tagged_text.h"

namespace larkspindle::nodes::llm {
namespace {

constexpr std::string_view kSupportTarget = "larkspindle_core::llm::chat_backend";

}  // namespace

// Only an absent model gets the default; a model set to an empty string is passed on as it is.
std::string resolved_model(const ChatSettings& s) {
  return s.model.value_or(std::string(kDefaultModel));
}

std::string output_channel(const ChatSettings& s) {
  return s.output_channel.value_or(std::string(kDefaultOutputChannel));
}

// An explicit URL wins; otherwise the default depends on the provider.
std::string resolved_base_url(const ChatSettings& s) {
  if (s.base_url) return *s.base_url;
  return std::string(larkspindle::llm::profile_for(s.provider).default_base_url());
}

// Resolves the key the same way as create_turn_config(), so the log shows the masked form of the
// key a turn would use. The view points into `key`, which must outlive the masking call.
std::string masked_key(const ChatSettings& s) {
  auto key = larkspindle::llm::resolve_api_key(s.api_key, s.provider);
  return larkspindle::llm::mask_api_key(key ? std::optional<std::string_view>(key->value)
                                            : std::nullopt);
}

ChatTurnConfig create_turn_config(const ChatSettings& s, std::string_view node_type,
                                  std::atomic<bool>& warned) {
  ChatTurnConfig c;
  c.base_url = resolved_base_url(s);
  c.model = resolved_model(s);
  c.output_channel = output_channel(s);
  c.tools = larkspindle::llm::build_tool_list(s.enable_say_tool, s.enable_show_tool, s.tools,
                                              s.active_tools);
  if (auto key = larkspindle::llm::resolve_api_key(s.api_key, s.provider)) {
    // The exchange stands last so that the flag is set only when the other two conditions hold.
    // Being atomic, it lets just one of several concurrent turns log the warning. c.base_url must
    // be filled in by now.
    if (key->from_environment && !larkspindle::llm::is_default_host(c.base_url, s.provider) &&
        !warned.exchange(true)) {
      LK_LOG(warn, kSupportTarget,
             "[llm] OPENAI_API_KEY from the environment is being sent to a host other than the "
             "provider's public API; set api_key in the node's params to silence this",
             base::field("node", node_type), base::field("base_url", c.base_url));
    }
    // Moved only after from_environment has been checked. With no key found, c.api_key keeps its
    // initial value.
    c.api_key = std::move(key->value);
  }
  c.system_prompt = s.system_prompt;
  // An empty channel name is treated like null: the field is left as constructed.
  if (s.reasoning_channel && !s.reasoning_channel->empty())
    c.reasoning_channel = s.reasoning_channel;
  c.max_tokens = s.max_tokens;
  c.temperature = s.temperature;
  c.top_p = s.top_p;
  c.tool_choice = s.tool_choice;
  c.history_turns = s.history_turns;
  c.streaming = s.streaming;
  return c;
}

std::optional<std::string> json_user_text(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  // The choice rests on the key's presence alone: {"content": "", "text": "hi"} gives nothing,
  // while {"text": "hi"} gives "hi".
  auto it = value.find("content");
  if (it == value.end()) it = value.find("text");
  if (it == value.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::nullopt;
  return it->get<std::string>();
}

// "ready" means the settings were resolved and reported; no request is made to the endpoint here.
void report_chat_init(const node::NodeContext& context, const ChatSettings& s,
                      std::string_view node_type, std::string_view log_target) {
  const std::string model = resolved_model(s);
  const std::string base_url = resolved_base_url(s);
  context.report_loading("loading_node",
                         fmt::format("{}: model={}, endpoint={}", node_type, model, base_url));
  LK_LOG(info, log_target, "Initializing {}", node_type, base::field("node", node_type),
         base::field("model", model), base::field("base_url", base_url),
         base::field("api_key", masked_key(s)), base::field("streaming", s.streaming),
         base::field("history_turns", s.history_turns));
  context.report_loading("ready", fmt::format("{} ready (model={})", node_type, model));
}

types::Result<types::RuntimeData> one_shot_result(const std::string& reply,
                                                  std::vector<types::RuntimeData>& collected,
                                                  std::string_view output_channel,
                                                  std::string_view node_type) {
  // The caller of a one-shot call wants the reply itself; the end marker only means something
  // to a stream reader.
  if (!reply.empty())
    return types::RuntimeData::text(types::encode_tagged_text(reply, output_channel));
  // Encoded with the output channel because the comparison below is against whole tagged texts,
  // not the bare marker.
  const std::string marker =
      types::encode_tagged_text(larkspindle::llm::kTextEndMarker, output_channel);
  // Searches from the newest output back, so [text, metadata, marker] answers with the metadata.
  // The chosen element is moved out, leaving `collected` with a moved-from entry.
  for (auto it = collected.rbegin(); it != collected.rend(); ++it) {
    const auto* t = it->get_if<types::RuntimeData::Text>();
    if (t == nullptr || t->text != marker) return std::move(*it);
  }
  return std::unexpected(
      types::Error::execution(fmt::format("{}: no output generated", node_type)));
}

}  // namespace larkspindle::nodes::llm
