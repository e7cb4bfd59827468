#pragma once

// What differs between the chat APIs the chat backend speaks: the chat URL, the credential
// headers, the request body and the reading of one streamed event (and of a single response).
// The backend always works in the chat-completions message shape; the OpenAI-compatible profile
// sends it unchanged, the Anthropic profile translates it for the Messages API.
//
// Profiles carry no data: one shared object per kind (`profile_for`). Their operations never
// fail; payloads of unknown shapes give no deltas.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/base/http.h"
#include "larkspindle/llm/tool_definition.h"
#include "larkspindle/registry/config_schema.h"

namespace larkspindle::llm {

inline constexpr std::string_view kOpenAIBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kAnthropicBaseUrl = "https://api.anthropic.com/v1";

// The nodes' `provider` setting: "open_a_i" or "anthropic" (no other spelling). Each kind has
// its row in the provider table of provider_profile.cc (its JSON name and its profile); the
// build fails while one has none.
enum class ProviderKind {
  kOpenAI = 0,
  kAnthropic = 1,
  kCount,  // not a provider: the number of providers above; stays last
};
const registry::ConfigEnum<ProviderKind>& config_enum_describe(ProviderKind*);
inline const registry::ConfigEnum<ProviderKind>& json_describe(ProviderKind* p) {
  return config_enum_describe(p);
}

// One unit of a streamed reply. `kDone` ends the reply where it stands (nothing after it is
// read); `kFinished` says the reply is complete (a chat-completions choice's finish reason) while
// the stream may still carry usage reports and its "[DONE]", so reading goes on to the end. A
// stream that ends before either one is a cut reply. `kError` is the provider's own report of a
// failure inside the stream: it fails the turn whatever follows it.
struct StreamDelta {
  enum class Type { kContent, kReasoning, kToolCall, kDone, kFinished, kError };
  Type type = Type::kContent;
  std::string text;        // kContent, kReasoning; kError: the provider's message
  std::string error_type;  // kError: the provider's error type or code, empty when it gives none
  // kToolCall: a fragment of the call at `index`, merged by the backend.
  std::uint64_t index = 0;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> arguments;

  static StreamDelta content(std::string t) { return of(Type::kContent, std::move(t)); }
  static StreamDelta reasoning(std::string t) { return of(Type::kReasoning, std::move(t)); }
  static StreamDelta done() { return of(Type::kDone, {}); }
  static StreamDelta finished() { return of(Type::kFinished, {}); }
  static StreamDelta error(std::string type, std::string message) {
    StreamDelta d = of(Type::kError, std::move(message));
    d.error_type = std::move(type);
    return d;
  }
  static StreamDelta of(Type type, std::string t) {
    StreamDelta d;
    d.type = type;
    d.text = std::move(t);
    return d;
  }
  bool operator==(const StreamDelta&) const = default;
};

// One request as the backend hands it to a profile.
struct ChatRequest {
  std::vector<nlohmann::json> messages;  // chat-completions shape
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::string model;
  std::vector<ToolSpec> tools;
  std::optional<nlohmann::json> tool_choice;
  bool stream = true;
};

class ProviderProfile {
 public:
  virtual ~ProviderProfile() = default;
  // "openai" or "anthropic", for logs.
  virtual std::string_view name() const = 0;
  // The public API base URL used when a node names none.
  virtual std::string_view default_base_url() const = 0;
  virtual std::string chat_url(std::string_view base_url) const = 0;
  // Adds the credential headers (none for an absent or empty key).
  virtual void apply_auth(base::HttpRequest& request,
                          std::optional<std::string_view> api_key) const = 0;
  virtual nlohmann::json build_body(const ChatRequest& request) const = 0;
  virtual std::vector<StreamDelta> parse_stream_chunk(const nlohmann::json& payload) const = 0;
  // What ends this API's streams, for the error of a stream cut before it.
  virtual std::string_view stream_end() const = 0;
  // The reply text of a single (non-streamed) response in this API's own shape; empty when it
  // carries none.
  virtual std::string single_response_text(const nlohmann::json& body) const = 0;
  // The tool calls of a single response, as whole ToolCall deltas numbered by their position.
  virtual std::vector<StreamDelta> single_response_tool_calls(const nlohmann::json& body) const = 0;
  // The provider's report of a failure carried by a single response's body instead of a reply
  // (a 200 holding this API's error object, in the shape its streams report one, or a body that
  // is not a reply and carries an "error" object, as gateways answer): a kError delta with the
  // provider's type and message. None for anything else.
  virtual std::optional<StreamDelta> single_response_error(const nlohmann::json& body) const = 0;
};

const ProviderProfile& profile_for(ProviderKind kind);

// The Anthropic profile's translations, exposed for tests.
nlohmann::json anthropic_tools_json(const std::vector<ToolSpec>& tools);
nlohmann::json anthropic_user_message(const nlohmann::json& message);
std::optional<nlohmann::json> anthropic_content_part(const nlohmann::json& part);
nlohmann::json anthropic_text_part(std::string_view text);

}  // namespace larkspindle::llm
