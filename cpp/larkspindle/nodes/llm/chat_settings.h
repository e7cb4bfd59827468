#pragma once

// What the two chat nodes share around their ChatBackend: the settings both configs carry (same
// keys, types and defaults), the turn settings filled from them for every call, the API key
// resolution and its masked form for logs, and picking the user text out of a Json input.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/llm/api_key.h"
#include "larkspindle/llm/chat_backend.h"
#include "larkspindle/llm/provider_profile.h"
#include "larkspindle/llm/tool_definition.h"
#include "larkspindle/node/node_sink.h"
#include "larkspindle/registry/config_schema.h"

namespace larkspindle::nodes::llm {

using larkspindle::llm::ChatTurnConfig;
using larkspindle::llm::close_failed_turn;
using larkspindle::llm::ProviderKind;
using larkspindle::llm::ToolSpec;

inline constexpr std::string_view kDefaultModel = "gpt-4o-mini";
inline constexpr std::string_view kDefaultOutputChannel = "tts";

// The settings both chat nodes read under the same keys.
struct ChatSettings {
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<std::string> system_prompt;
  std::optional<std::string> output_channel;
  std::optional<std::string> reasoning_channel = std::string("think");
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::size_t history_turns = 10;
  bool streaming = true;
  bool enable_say_tool = false;
  bool enable_show_tool = false;
  std::vector<ToolSpec> tools;
  std::optional<std::vector<std::string>> active_tools;
  std::optional<nlohmann::json> tool_choice;
  ProviderKind provider = ProviderKind::kOpenAI;
};

// Declares the shared members (api_key .. tool_choice, in that order) of a config record C
// derived from ChatSettings, with their camelCase aliases; `describe` adds the chat node's
// property descriptions. `provider` is declared separately (its place in the record differs).
template <class C>
requires std::derived_from<C, ChatSettings>
void add_chat_fields(registry::ConfigRecord<C>& r, bool describe) {
  auto d = [&](const char* text) { return describe ? std::string(text) : std::string(); };
  auto m = []<class M>(M ChatSettings::*p) { return static_cast<M C::*>(p); };
  r.field("api_key", m(&ChatSettings::api_key),
          d("OpenAI API key. Also read from `OPENAI_API_KEY` env var if omitted."))
      .alias("apiKey")
      .field("base_url", m(&ChatSettings::base_url),
             d("Base URL for the API endpoint. Default: `https://api.openai.com/v1`"))
      .alias("baseUrl")
      .field("model", m(&ChatSettings::model),
             d("Model identifier (e.g. `\"gpt-4o\"`, `\"gpt-4o-mini\"`, `\"qwen2.5-7b\"`)."))
      .field("system_prompt", m(&ChatSettings::system_prompt),
             d("System prompt sent as the first message in every request. Omit to use no system "
               "message."))
      .alias("systemPrompt")
      .field("output_channel", m(&ChatSettings::output_channel),
             d("Output channel tag for emitted text tokens. Default: `\"tts\"` (spoken). Use "
               "`\"ui\"` for display-only text."))
      .alias("outputChannel")
      .field("reasoning_channel", m(&ChatSettings::reasoning_channel),
             d("Channel tag for reasoning / thinking tokens emitted by reasoning models (Qwen3, "
               "DeepSeek, etc.) on the SSE field `delta.reasoning_content`. These tokens are "
               "forwarded so the pipeline sees continuous LLM activity (preventing the "
               "coordinator's silence watchdog from firing during long reasoning phases) but "
               "land on a non-`tts` channel so TTS does not speak them.\n\nDefault: "
               "`\"think\"`. Set to `null`/empty to drop reasoning content entirely (which will "
               "re-introduce silence-watchdog timeouts on reasoning models — usually you don't "
               "want that)."))
      .alias("reasoningChannel")
      .field("max_tokens", m(&ChatSettings::max_tokens),
             d("Maximum tokens to generate. Default: `4096`."))
      .alias("maxTokens")
      .field("temperature", m(&ChatSettings::temperature),
             d("Temperature for sampling (0.0–2.0). Default: `1.0`."))
      .field("top_p", m(&ChatSettings::top_p),
             d("Top-p nucleus sampling cutoff (0.0–1.0). Default: `1.0`."))
      .alias("topP")
      .field("history_turns", m(&ChatSettings::history_turns),
             d("Number of conversation turns to retain as context history. Default: `10` (i.e. "
               "last 10 user+assistant pairs). Set to `0` for stateless single-turn mode."))
      .alias("historyTurns")
      .field("streaming", m(&ChatSettings::streaming),
             d("Whether to enable streaming responses. Default: `true`. When `false`, the full "
               "response is buffered then emitted as one chunk."))
      .field("enable_say_tool", m(&ChatSettings::enable_say_tool),
             d("Register the built-in `say` tool. Routes its `text` argument to the "
               "`output_channel` (default `tts`) so it's spoken immediately."))
      .alias("enableSayTool")
      .field("enable_show_tool", m(&ChatSettings::enable_show_tool),
             d("Register the built-in `show` tool. Routes its `content` argument to the `ui` "
               "channel for display-only rendering."))
      .alias("enableShowTool")
      .field("tools", m(&ChatSettings::tools),
             d("Additional user-defined tools registered alongside the built-ins. Tool names "
               "must be unique across the union."))
      .field("active_tools", m(&ChatSettings::active_tools),
             d("Subset of registered tool names exposed to the model. `None` means \"expose "
               "every registered tool\"."))
      .alias("activeTools")
      .field("tool_choice", m(&ChatSettings::tool_choice),
             d("Tool-choice hint sent to the model. Common values: `\"auto\"`, `\"required\"`, "
               "`\"none\"`. JSON-shaped values like "
               "`{\"type\":\"function\",\"function\":{\"name\":\"say\"}}` are also accepted "
               "(the value is forwarded verbatim)."))
      .alias("toolChoice");
}

std::string resolved_model(const ChatSettings& s);
// The channel reply text goes out on: `output_channel`, else "tts".
std::string output_channel(const ChatSettings& s);
std::string resolved_base_url(const ChatSettings& s);

// The turn settings for one call. A key taken from OPENAI_API_KEY that is about to go to a host
// other than the provider's public API is sent, but `warned` (the node's flag) makes the node say
// so once, naming the host in the log.
ChatTurnConfig create_turn_config(const ChatSettings& s, std::string_view node_type,
                                  std::atomic<bool>& warned);

// The masked key of the settings, for the initialisation log line.
std::string masked_key(const ChatSettings& s);

// Json input: "content" when present decides, else "text"; taken only when a non-empty string.
std::optional<std::string> json_user_text(const nlohmann::json& value);

// Reports "loading_node", logs "Initializing {node_type}" with the masked key, reports "ready".
void report_chat_init(const node::NodeContext& context, const ChatSettings& s,
                      std::string_view node_type, std::string_view log_target);

// What a one-shot `process` call answers: the reply text tagged with the output channel, else
// the last output that is not the end marker; Execution "{node_type}: no output generated" when
// there is none.
types::Result<types::RuntimeData> one_shot_result(const std::string& reply,
                                                  std::vector<types::RuntimeData>& collected,
                                                  std::string_view output_channel,
                                                  std::string_view node_type);

}  // namespace larkspindle::nodes::llm
