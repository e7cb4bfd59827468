/*
 * Turns an input into a user message and runs it as a chat turn on the backend, which sends the
 * outputs through a callback. The two streaming entry points differ only in where the session id
 * and sink come from, and meet in stream; process runs the turn itself and gathers the outputs
 * into one value. Both routes decide through user_text whether there is an error, nothing to do,
 * or a message to send. The turns share the backend and the env_key_warned_ flag, while the turn
 * settings are built afresh from config_ for every turn.
 */
#include "larkspindle/nodes/llm/openai_chat_node.h"

#include <fmt/format.h>

#include "larkspindle/base/log.h"
#include "larkspindle/base/text.h"
#include "larkspindle/node/session_state_table.h"
#include "larkspindle/node/shared_node_adapter.h"

namespace larkspindle::nodes::llm {
namespace {

using types::Error;
using types::RuntimeData;

// Builds the wire form of one message: "hi" becomes {"role": "user", "content": "hi"}.
nlohmann::json user_message(std::string text) {
  nlohmann::json m = nlohmann::json::object();
  m["role"] = "user";
  m["content"] = std::move(text);
  return m;
}

}  // namespace

// The pointer argument only selects the overload by type and is not read. The record is built on
// the first call, and later calls return the same object.
const registry::ConfigRecord<OpenAIChatConfig>& config_describe(OpenAIChatConfig*) {
  static const auto record = [] {
    registry::ConfigRecord<OpenAIChatConfig> r("OpenAIChatConfig");
    r.description(
        "Configuration for the OpenAI-compatible chat node.\n\nEvery field accepts both its "
        "snake_case and its camelCase key, so manifests may use either convention.");
    add_chat_fields(r, true);
    // The member belongs to the base ChatSettings, so its pointer is cast to one of
    // OpenAIChatConfig to match the type of this record.
    r.field("provider", static_cast<ProviderKind OpenAIChatConfig::*>(&ChatSettings::provider),
            "LLM vendor profile. Default `OpenAI`. Set to `anthropic` to use the Messages API. "
            "Note: the public node name remains `OpenAIChatNode` for back-compat, but the "
            "profile genuinely drives the wire format — pick what matches your `base_url`.");
    return r;
  }();
  return record;
}

nlohmann::json openai_chat_config_schema() {
  return registry::generate_config_schema<OpenAIChatConfig>();
}

// The profile is looked up from config_, not from the parameter, which has been moved from by
// then. This relies on config_ being declared before backend_ in the class.
OpenAIChatNode::OpenAIChatNode(OpenAIChatConfig config,
                               larkspindle::llm::ChatBackendOptions options)
    : config_(std::move(config)),
      backend_(std::make_shared<larkspindle::llm::ChatBackend>(
          larkspindle::llm::profile_for(config_.provider), options)) {}

// Rounds up, so the reported limit is not shorter than the backend's own: 1500 microseconds would
// give 2 ms.
std::optional<std::chrono::milliseconds> OpenAIChatNode::own_call_limit() const {
  return std::chrono::ceil<std::chrono::milliseconds>(backend_->options().timeout);
}

// Applies the same tests as user_text, and the two must change together. Blank Text or Json
// without user text yields no marker, while an input of another kind falls through and gets one,
// as stream closes it as a failed turn.
std::vector<RuntimeData> OpenAIChatNode::refused_call_outputs(const RuntimeData& input,
                                                              const node::NodeSink&) const {
  if (const auto* t = input.get_if<RuntimeData::Text>()) {
    if (base::trim_white_space(t->text).empty()) return {};
  } else if (const auto* j = input.get_if<RuntimeData::Json>()) {
    if (!json_user_text(j->value)) return {};
  }
  std::vector<RuntimeData> closing;
  closing.push_back(larkspindle::llm::turn_end_marker(output_channel(config_)));
  return closing;
}

node::Task<node::Result<void>> OpenAIChatNode::initialize(const node::NodeContext& context) const {
  report_chat_init(context, config_, kOpenAIChatType, kOpenAIChatTarget);
  co_return node::Result<void>{};
}

// Has three outcomes: an error for an unsupported kind, an empty optional for nothing to say, or
// the text. Trimming serves only the blank test, so " hi " is sent with its spaces.
node::Result<std::optional<std::string>> OpenAIChatNode::user_text(const RuntimeData& input) const {
  if (const auto* t = input.get_if<RuntimeData::Text>()) {
    if (base::trim_white_space(t->text).empty()) return std::optional<std::string>();
    return std::optional<std::string>(t->text);
  }
  if (const auto* j = input.get_if<RuntimeData::Json>()) {
    auto text = json_user_text(j->value);
    if (!text)
      LK_LOG(debug, kOpenAIChatTarget, "Dropping JSON input with no `content`/`text` field");
    return text;
  }
  return std::unexpected(Error::execution(
      fmt::format("OpenAIChatNode expects Text or Json input, got: {}", input.data_type())));
}

// The sink is held as a plain pointer, so it must outlive the task; null means there is none.
node::Task<node::Result<node::OutputCount>> OpenAIChatNode::stream(
    RuntimeData input, std::string session, const node::NodeSink* node_sink,
    node::OutputCallback callback) const {
  auto text = user_text(input);
  if (!text) {
    // A refused input is a turn that failed before it began: it closes like one, so a reader
    // waiting for the turn's end marker stops waiting, with the error ahead of the marker.
    close_failed_turn(node_sink, text.error(), output_channel(config_), callback);
    co_return std::unexpected(std::move(text.error()));
  }
  // Nothing to say is a success with zero outputs, and neither the callback nor the backend is
  // called.
  if (!*text) co_return node::OutputCount{0};
  auto backend = backend_;  // the turn keeps the backend alive even if the node goes first
  co_return co_await backend->run_turn(
      std::move(session), create_turn_config(config_, kOpenAIChatType, env_key_warned_),
      user_message(std::move(**text)), node_sink, callback);
}

node::Task<node::Result<node::OutputCount>> OpenAIChatNode::process_streaming(
    RuntimeData input, std::optional<std::string> session_id, node::OutputCallback callback) const {
  co_return co_await stream(std::move(input),
                            node::session_key(node::borrowed_session_id(session_id.value_or(""))),
                            nullptr, std::move(callback));
}

node::Task<node::Result<node::OutputCount>> OpenAIChatNode::process_streaming_with_sink(
    RuntimeData input, const node::NodeSink& sink, node::OutputCallback callback) const {
  co_return co_await stream(std::move(input),
                            node::session_key(node::borrowed_session_id(sink.session_id())), &sink,
                            std::move(callback));
}

// Without a caller's callback, a refused input simply returns its error, and a blank one gives an
// empty Text without a turn.
node::Task<node::Result<RuntimeData>> OpenAIChatNode::process(RuntimeData input) const {
  auto text = LK_CO_TRY(user_text(input));
  if (!text) co_return RuntimeData::text("");
  std::vector<RuntimeData> collected;
  // Captures a local by reference, which holds because the turn is awaited before this coroutine
  // ends.
  node::OutputCallback sink = [&collected](RuntimeData v) -> node::Result<void> {
    collected.push_back(std::move(v));
    return {};
  };
  // Kept in a variable because its output channel is needed again after the turn.
  const auto turn = create_turn_config(config_, kOpenAIChatType, env_key_warned_);
  std::string reply;
  auto backend = backend_;
  auto pieces = co_await backend->run_turn("default", turn, user_message(std::move(*text)), nullptr,
                                           sink, &reply);
  if (!pieces) co_return std::unexpected(std::move(pieces.error()));
  co_return one_shot_result(reply, collected, turn.output_channel, kOpenAIChatType);
}

// Here node_id serves only the reading of the params, and the session id is ignored.
node::Result<node::StreamingNodePtr> create_openai_chat(std::string node_id,
                                                        const nlohmann::json& params,
                                                        std::optional<std::string>) {
  auto config =
      LK_TRY(registry::read_config_or_error<OpenAIChatConfig>(params, kOpenAIChatType, node_id));
  return node::make_shared_node<OpenAIChatNode>(std::move(config));
}

}  // namespace larkspindle::nodes::llm
