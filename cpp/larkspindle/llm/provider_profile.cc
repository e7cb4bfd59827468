/*
 * Turns a chat-completions-shaped request into the URL, headers and JSON body of one of two chat
 * APIs, and turns their replies, streamed or whole, back into StreamDelta values and text.
 * profile_for picks a stateless profile object from a table indexed by ProviderKind, and
 * config_enum_describe publishes the setting's names from the same table. The profiles read
 * incoming JSON through shared helpers that answer with nothing for a wrong shape, so odd payloads
 * fall through without an exception. Both stream parsers look for an error report first, with the
 * same check that serves single responses.
 */
#include "larkspindle/llm/provider_profile.h"

#include <cmath>
#include <iterator>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/json_writer.h"
#include "larkspindle/base/log.h"
#include "larkspindle/llm/log_targets.h"

namespace larkspindle::llm {
namespace {

using nlohmann::json;

// The member `key` of an object, or nullptr.
const json* member(const json& v, std::string_view key) {
  // Testing the type here lets callers chain lookups through null, arrays or strings without
  // checking each level. The pointer returned aims into `v`, so it holds only while `v` lives
  // unchanged.
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The member as a copied string, or nullopt when it is missing or not a string. With `allow_empty`
// false, "" counts as missing too.
std::optional<std::string> string_member(const json& v, std::string_view key, bool allow_empty) {
  const json* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  const auto& s = m->get_ref<const std::string&>();
  if (!allow_empty && s.empty()) return std::nullopt;
  return s;
}

// The `index` member, or 0 when it is missing or unusable: -1, 2.0 and "2" all give 0. The signed
// branch takes non-negative values set from signed integers in code; the parser stores those it
// reads as unsigned.
std::uint64_t index_member(const json& v) {
  const json* m = member(v, "index");
  if (m == nullptr) return 0;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  if (m->is_number_integer() && m->get<std::int64_t>() >= 0) return m->get<std::uint64_t>();
  return 0;
}

// Sampling values are sent as the 32-bit value widened (0.7f is 0.699999988079071); NaN and
// infinities are left out, as JSON cannot carry them.
void put_sampling(json& body, const ChatRequest& r) {
  // The test is on presence, not on value, so a temperature of 0 is sent while an unset one leaves
  // its key out of the body.
  if (r.temperature && std::isfinite(*r.temperature))
    body["temperature"] = static_cast<double>(*r.temperature);
  if (r.top_p && std::isfinite(*r.top_p)) body["top_p"] = static_cast<double>(*r.top_p);
}

// The deltas of one chat-completions "delta" object: reasoning, content, tool-call fragments.
void read_delta(const json& delta, std::vector<StreamDelta>& out) {
  if (auto r = string_member(delta, "reasoning_content", false))
    out.push_back(StreamDelta::reasoning(std::move(*r)));
  if (auto c = string_member(delta, "content", false))
    out.push_back(StreamDelta::content(std::move(*c)));
  const json* calls = member(delta, "tool_calls");
  if (calls == nullptr || !calls->is_array()) return;
  // One chunk may carry fragments of several calls, so each element gets its own delta and its own
  // index.
  for (const json& call : *calls) {
    StreamDelta d;
    d.type = StreamDelta::Type::kToolCall;
    d.index = index_member(call);
    // An empty id or name is left unset, so it cannot pass for a real value. Empty arguments are
    // kept, as the opening fragment of a call commonly carries "".
    d.id = string_member(call, "id", false);
    if (const json* fn = member(call, "function")) {
      d.name = string_member(*fn, "name", false);
      d.arguments = string_member(*fn, "arguments", true);
    }
    out.push_back(std::move(d));
  }
}

// A provider's error object ({"message": ..., "type": ..., "code": ...}) as an error delta: the
// type is "type", else "code" (string or number); the message is "message", else the object's
// JSON text. A bare string is the message alone.
StreamDelta error_delta(const json& error) {
  if (error.is_string()) return StreamDelta::error({}, error.get<std::string>());
  std::string type = string_member(error, "type", false).value_or("");
  if (type.empty()) {
    // For example {"message": "slow down", "code": 429} gives the type "429" and the message "slow
    // down". Without its message, the same object's JSON text becomes the message.
    if (const json* code = member(error, "code"); code != nullptr) {
      if (code->is_string())
        type = code->get<std::string>();
      else if (code->is_number())
        type = base::json_to_string(*code);
    }
  }
  std::string message = string_member(error, "message", false).value_or("");
  if (message.empty()) message = base::json_to_string(error);
  return StreamDelta::error(std::move(type), std::move(message));
}

// Sends the messages as they come and reads the first choice of a reply, streamed or single;
// further choices are ignored.
class OpenAIProfile final : public ProviderProfile {
 public:
  std::string_view name() const override { return "openai"; }
  std::string_view default_base_url() const override { return kOpenAIBaseUrl; }
  // The path brings its own slash, so the base is expected without a trailing one.
  std::string chat_url(std::string_view base_url) const override {
    return std::string(base_url) + "/chat/completions";
  }
  void apply_auth(base::HttpRequest& request,
                  std::optional<std::string_view> api_key) const override {
    if (api_key && !api_key->empty())
      request.headers.emplace_back("Authorization", "Bearer " + std::string(*api_key));
  }
  json build_body(const ChatRequest& r) const override {
    json body = {{"model", r.model}, {"messages", r.messages}, {"stream", r.stream}};
    if (r.max_tokens) body["max_tokens"] = *r.max_tokens;
    put_sampling(body, r);
    // tool_choice goes out only together with tools, because the API refuses a choice when no
    // tools are given.
    if (!r.tools.empty()) {
      body["tools"] = openai_tools_json(r.tools);
      if (r.tool_choice) body["tool_choice"] = *r.tool_choice;
    }
    return body;
  }
  std::vector<StreamDelta> parse_stream_chunk(const json& payload) const override {
    std::vector<StreamDelta> out;
    // An error report stands alone: whatever else the payload holds is not read.
    if (auto error = single_response_error(payload)) {
      out.push_back(std::move(*error));
      return out;
    }
    const json* choices = member(payload, "choices");
    // Usage reports arrive with an empty choices array, so this is a normal case. The check also
    // guards the [0] below, which must not be applied to an empty array.
    if (choices == nullptr || !choices->is_array() || choices->empty()) return out;
    const json& choice = (*choices)[0];
    if (const json* delta = member(choice, "delta")) read_delta(*delta, out);
    // The closing chunk: what it carries is applied first, then the reply counts as complete.
    if (string_member(choice, "finish_reason", false)) out.push_back(StreamDelta::finished());
    return out;
  }
  std::string_view stream_end() const override { return "\"[DONE]\" or a finish_reason"; }
  // OpenAI-compatible servers (vLLM and others) report a failure as {"error": {...}}, inside a
  // stream as one of its payloads and in a single response as its whole body.
  std::optional<StreamDelta> single_response_error(const json& body) const override {
    const json* error = member(body, "error");
    // "error": null counts as no error, so a reply that merely has the field is still read as a
    // reply.
    if (error == nullptr || !(error->is_object() || error->is_string())) return std::nullopt;
    return error_delta(*error);
  }
  std::string single_response_text(const json& body) const override {
    const json* choices = member(body, "choices");
    if (choices == nullptr || !choices->is_array() || choices->empty()) return {};
    const json* message = member((*choices)[0], "message");
    if (message == nullptr) return {};
    // A reply made of tool calls alone usually has null content, which gives empty text here.
    return string_member(*message, "content", true).value_or("");
  }
  std::vector<StreamDelta> single_response_tool_calls(const json& body) const override {
    std::vector<StreamDelta> out;
    const json* choices = member(body, "choices");
    if (choices == nullptr || !choices->is_array() || choices->empty()) return out;
    const json* message = member((*choices)[0], "message");
    const json* calls = message ? member(*message, "tool_calls") : nullptr;
    if (calls == nullptr || !calls->is_array()) return out;
    for (const json& call : *calls) {
      StreamDelta d;
      d.type = StreamDelta::Type::kToolCall;
      // Numbered by position in the array, 0 then 1 and so on, without consulting any index in the
      // element. This holds because every element adds one delta, even one without a function.
      d.index = out.size();
      d.id = string_member(call, "id", false);
      if (const json* fn = member(call, "function")) {
        d.name = string_member(*fn, "name", false);
        d.arguments = string_member(*fn, "arguments", true);
      }
      out.push_back(std::move(d));
    }
    return out;
  }
};

// Translates between the chat-completions shape and the Messages API, where system text is a
// top-level field, tool results are blocks inside user messages, and tool arguments are JSON
// values instead of strings of JSON.
class AnthropicProfile final : public ProviderProfile {
 public:
  std::string_view name() const override { return "anthropic"; }
  std::string_view default_base_url() const override { return kAnthropicBaseUrl; }
  std::string chat_url(std::string_view base_url) const override {
    return std::string(base_url) + "/messages";
  }
  void apply_auth(base::HttpRequest& request,
                  std::optional<std::string_view> api_key) const override {
    // The API requires this header on its requests, so it is added even when there is no key.
    request.headers.emplace_back("anthropic-version", "2023-06-01");
    if (api_key && !api_key->empty()) request.headers.emplace_back("x-api-key", *api_key);
  }
  // Walks the messages once, collecting tool results in `pending` so that they can travel in a
  // user message. For example an assistant message with calls a and b, tool results a and b, then
  // a user "go" become two messages: the assistant's, and one user message holding result a,
  // result b and the text.
  json build_body(const ChatRequest& r) const override {
    std::optional<std::string> system;
    bool system_seen = false;
    json messages = json::array();
    json pending = json::array();
    for (const json& m : r.messages) {
      auto role = string_member(m, "role", true);
      if (!role) continue;
      if (*role == "system") {
        // The first system message is the one used. The flag is set even when its content is not a
        // string, so a later one does not take its place.
        if (!system_seen) {
          system_seen = true;
          system = string_member(m, "content", true);
        }
      } else if (*role == "tool") {
        pending.push_back({{"type", "tool_result"},
                           {"tool_use_id", string_member(m, "tool_call_id", true).value_or("")},
                           {"content", string_member(m, "content", true).value_or("")}});
      } else if (*role == "user") {
        json user = anthropic_user_message(m);
        // Waiting tool results are put ahead of the user's own blocks, because the API wants
        // tool_result blocks first in the content that answers a tool call.
        if (!pending.empty()) {
          json blocks = std::move(pending);
          // The move took the array away, so `pending` gets a fresh one for results further down
          // the list.
          pending = json::array();
          for (auto& b : user["content"]) blocks.push_back(std::move(b));
          user["content"] = std::move(blocks);
        }
        messages.push_back(std::move(user));
      } else if (*role == "assistant") {
        json blocks = json::array();
        // Empty text gives no block, since the API rejects empty text blocks. Text comes before
        // the calls.
        if (auto text = string_member(m, "content", false))
          blocks.push_back(anthropic_text_part(*text));
        const json* calls = member(m, "tool_calls");
        if (calls != nullptr && calls->is_array()) {
          for (const json& call : *calls) {
            const json* fn = member(call, "function");
            // Stays {} when the arguments are missing or do not parse: {"a":1} is sent as that
            // object, while the cut-off {"a": is sent as {}.
            json input = json::object();
            if (fn != nullptr) {
              if (auto args = string_member(*fn, "arguments", true)) {
                // The shared reader bounds the nesting, so a model's arguments can never
                // exhaust the stack here or in the writers that copy them later.
                if (auto parsed = base::parse_json(*args)) input = std::move(*parsed);
              }
            }
            blocks.push_back({{"type", "tool_use"},
                              {"id", string_member(call, "id", true).value_or("")},
                              {"name", fn ? string_member(*fn, "name", true).value_or("") : ""},
                              {"input", std::move(input)}});
          }
        }
        messages.push_back({{"role", "assistant"}, {"content", std::move(blocks)}});
      }
    }
    // Results with no user message after them, the usual state in the middle of a tool loop,
    // become a user message of their own.
    if (!pending.empty()) messages.push_back({{"role", "user"}, {"content", std::move(pending)}});
    // The Messages API requires max_tokens, so an unset limit is sent as 4096 here, whereas the
    // OpenAI body leaves the key out.
    json body = {{"model", r.model},
                 {"messages", std::move(messages)},
                 {"stream", r.stream},
                 {"max_tokens", r.max_tokens.value_or(4096)}};
    if (system) body["system"] = *system;
    put_sampling(body, r);
    if (!r.tools.empty()) {
      body["tools"] = anthropic_tools_json(r.tools);
      if (r.tool_choice) body["tool_choice"] = *r.tool_choice;
    }
    return body;
  }
  // Maps an event to deltas by its type. Types not matched below, such as "ping" or
  // "message_start", give an empty list, which is no error.
  std::vector<StreamDelta> parse_stream_chunk(const json& event) const override {
    std::vector<StreamDelta> out;
    if (auto error = single_response_error(event)) {
      out.push_back(std::move(*error));
      return out;
    }
    auto type = string_member(event, "type", true);
    if (!type) return out;
    if (*type == "message_stop") {
      out.push_back(StreamDelta::done());
    } else if (*type == "content_block_start") {
      const json* block = member(event, "content_block");
      // A missing type is nullopt, which compares unequal to the literal. Blocks of other types
      // add nothing at their start; a text block's words come in its deltas.
      if (block != nullptr && string_member(*block, "type", true) == "tool_use") {
        StreamDelta d;
        d.type = StreamDelta::Type::kToolCall;
        // This index is the block's position in the whole message, so with text at 0 the first
        // call has index 1. The argument fragments carry the same number, which is what ties them
        // to this id and name.
        d.index = index_member(event);
        d.id = string_member(*block, "id", true);
        d.name = string_member(*block, "name", true);
        out.push_back(std::move(d));
      }
    } else if (*type == "content_block_delta") {
      const json* delta = member(event, "delta");
      if (delta == nullptr) return out;
      auto dtype = string_member(*delta, "type", true);
      if (dtype == "text_delta") {
        if (auto text = string_member(*delta, "text", false))
          out.push_back(StreamDelta::content(std::move(*text)));
      } else if (dtype == "input_json_delta") {
        StreamDelta d;
        d.type = StreamDelta::Type::kToolCall;
        d.index = index_member(event);
        // A piece of JSON text that need not parse by itself, such as {"ci followed by
        // ty":"Rome"}. It is passed on raw, and must be joined in order before parsing.
        d.arguments = string_member(*delta, "partial_json", true);
        out.push_back(std::move(d));
      }
    }
    return out;
  }
  std::string_view stream_end() const override { return "message_stop"; }
  // The Messages API reports a failure as {"type": "error", "error": {"type":
  // "overloaded_error", ...}}: inside a stream as its "event: error", in a single response as
  // the whole body. Gateways that serve this API answer with the bare {"error": {...}} of
  // OpenAI-compatible servers too: a body without a type of its own (so neither a reply nor an
  // event) that carries an error counts as well. Any other type is a reply or an event, whatever
  // else it carries.
  std::optional<StreamDelta> single_response_error(const json& body) const override {
    const json* type = member(body, "type");
    const json* error = member(body, "error");
    if (type == nullptr) {
      if (error == nullptr || !(error->is_object() || error->is_string())) return std::nullopt;
      return error_delta(*error);
    }
    if (!type->is_string() || type->get_ref<const std::string&>() != "error") return std::nullopt;
    // The type already says failure, so `error` may have any shape: the number 5 gives an empty
    // type and the message "5". With no `error` at all, the whole body becomes the message.
    return error != nullptr ? error_delta(*error)
                            : StreamDelta::error({}, base::json_to_string(body));
  }
  // A Messages API reply carries its text in "content" blocks of type "text"; they are joined.
  std::string single_response_text(const json& body) const override {
    std::string text;
    const json* content = member(body, "content");
    if (content == nullptr || !content->is_array()) return text;
    for (const json& block : *content) {
      if (string_member(block, "type", true) != "text") continue;
      // Blocks are joined in order with no separator, so any spacing must come from the text
      // itself.
      if (auto t = string_member(block, "text", true)) text += *t;
    }
    return text;
  }
  // Its "tool_use" blocks; the input object is handed on as JSON text.
  std::vector<StreamDelta> single_response_tool_calls(const json& body) const override {
    std::vector<StreamDelta> out;
    const json* content = member(body, "content");
    if (content == nullptr || !content->is_array()) return out;
    for (const json& block : *content) {
      if (string_member(block, "type", true) != "tool_use") continue;
      StreamDelta d;
      d.type = StreamDelta::Type::kToolCall;
      // Counts tool_use blocks alone: text followed by two calls gives 0 and 1, whereas the stream
      // would number the same calls 1 and 2.
      d.index = out.size();
      d.id = string_member(block, "id", true);
      d.name = string_member(block, "name", true);
      const json* input = member(block, "input");
      // A call without input still gets arguments that parse as an empty object.
      d.arguments = input ? base::json_to_string(*input) : std::string("{}");
      out.push_back(std::move(d));
    }
    return out;
  }
};

// Constant-initialised, so a profile is whole before any other static code can ask for it.
constinit const OpenAIProfile kOpenAIProfile;
constinit const AnthropicProfile kAnthropicProfile;

// The profile pointer does not own its target; it points to one of the static objects above, which
// live as long as the program.
struct ProviderRow {
  ProviderKind kind;
  std::string_view json_name;  // the `provider` setting's spelling
  const ProviderProfile* profile;
};

// The provider table: one row per provider, in ProviderKind order. The `provider` setting's
// names and the profile a chat backend speaks are both read from it.
//
// To add a provider: its enumerator in provider_profile.h (before kCount), its profile class
// above, and its row here. The build fails while a provider has no row.
constexpr ProviderRow kProviders[] = {
    {ProviderKind::kOpenAI, "open_a_i", &kOpenAIProfile},
    {ProviderKind::kAnthropic, "anthropic", &kAnthropicProfile},
};

// profile_for uses a kind directly as an array index, so row i must hold the kind with value i.
// Swapped rows fail at i = 0, where the kind would be 1, and a new enumerator without a row fails
// the size test.
constexpr bool rows_in_provider_order() {
  if (std::size(kProviders) != static_cast<std::size_t>(ProviderKind::kCount)) return false;
  for (std::size_t i = 0; i < std::size(kProviders); ++i) {
    if (static_cast<std::size_t>(kProviders[i].kind) != i) return false;
  }
  return true;
}
static_assert(rows_in_provider_order(), "one provider table row per ProviderKind, in order");

}  // namespace

// The pointer parameter is unnamed and unread: its type alone selects this overload.
const registry::ConfigEnum<ProviderKind>& config_enum_describe(ProviderKind*) {
  // Built on the first call, under the language's thread-safe static initialisation, and then
  // shared, so the returned reference stays valid for callers.
  static const auto e = [] {
    registry::ConfigEnum<ProviderKind> described("ProviderKind");
    described.description(
        "Vendor selection for chat-completion-shaped LLM nodes.\n\nPicks the "
        "[`ProviderProfile`] the [`ChatBackend`] uses. Default is [`ProviderKind::OpenAI`] "
        "(cloud OpenAI, Azure, vLLM, modern llama.cpp, Ollama). [`ProviderKind::Anthropic`] "
        "targets the Messages API. Gemini exists as a stub but isn't selectable yet.");
    for (const ProviderRow& row : kProviders) described.value(std::string(row.json_name), row.kind);
    return described;
  }();
  return e;
}

// A value outside the table gets the first row, so kCount, which is 2, yields the OpenAI profile.
// A negative value turns into a huge index in the cast and lands there too.
const ProviderProfile& profile_for(ProviderKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < std::size(kProviders) ? *kProviders[i].profile : *kProviders[0].profile;
}

json anthropic_tools_json(const std::vector<ToolSpec>& tools) {
  // Starting from an array makes an empty tool list give [] instead of null.
  json out = json::array();
  for (const auto& t : tools)
    out.push_back(
        {{"name", t.name}, {"description", t.description}, {"input_schema", t.parameters}});
  return out;
}

json anthropic_text_part(std::string_view text) { return {{"type", "text"}, {"text", text}}; }

// One chat-completions content part as a Messages API block, or nullopt for a part that is to be
// left out. The user-message translation skips such parts and keeps the rest.
std::optional<json> anthropic_content_part(const json& part) {
  auto type = string_member(part, "type", true);
  if (!type) return std::nullopt;
  if (*type == "text") {
    if (auto text = string_member(part, "text", true)) return anthropic_text_part(*text);
    return std::nullopt;
  }
  if (*type == "image_url") {
    const json* image = member(part, "image_url");
    auto url = image ? string_member(*image, "url", true) : std::nullopt;
    if (!url) return std::nullopt;
    // `u` views the string held by `url`, which must outlive it; the JSON built below copies the
    // pieces.
    std::string_view u = *url;
    if (!u.starts_with("data:"))
      return json{{"type", "image"}, {"source", {{"type", "url"}, {"url", u}}}};
    u.remove_prefix(5);
    const auto sep = u.find(";base64,");
    // A data URL without the base64 marker has no matching source form here, so the part is
    // dropped.
    if (sep == std::string_view::npos) return std::nullopt;
    // For data:image/png;base64,iVBO the prefix is already gone and `sep` is 9, so the media type
    // is "image/png". The marker is 8 bytes long, so the data starts at 17 and is "iVBO".
    return json{
        {"type", "image"},
        {"source",
         {{"type", "base64"}, {"media_type", u.substr(0, sep)}, {"data", u.substr(sep + 8)}}}};
  }
  // Audio is dropped with a warning, unlike other unknown types, which are dropped silently.
  if (*type == "input_audio") {
    LK_LOG(warn, kAnthropicTarget,
           "[anthropic] input_audio content parts are not supported by the Messages API; "
           "dropping");
  }
  return std::nullopt;
}

// The content of the result is an array whatever comes in: a string becomes one text block, and
// missing or odd content gives []. build_body relies on this when it puts tool results in front.
json anthropic_user_message(const json& message) {
  json blocks = json::array();
  const json* content = member(message, "content");
  if (content != nullptr && content->is_string()) {
    blocks.push_back(anthropic_text_part(content->get_ref<const std::string&>()));
  } else if (content != nullptr && content->is_array()) {
    for (const json& part : *content)
      if (auto block = anthropic_content_part(part)) blocks.push_back(std::move(*block));
  }
  return {{"role", "user"}, {"content", std::move(blocks)}};
}

}  // namespace larkspindle::llm
