#pragma once

// OpenAIChatNode: each Text or Json input becomes one user message; the node runs one chat turn
// for the input's session on its ChatBackend, which streams the reply out as channel-tagged Text
// (reply pieces on the output channel, reasoning on the reasoning channel, tool output, then the
// end marker "<|text_end|>"). Despite its name it also speaks the Messages API when `provider`
// is "anthropic".
//
// Params that do not read fail the node's creation with a ConfigError naming the member: the
// whole default record would drop the user's base_url and api_key with it and send the
// conversation to the provider's public API. An input of another kind is refused as a failed
// turn (error, then end marker). The node keeps no state of its own: the history lives in the
// backend, keyed by session.

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/llm/chat_backend.h"
#include "larkspindle/node/async_streaming_node.h"
#include "larkspindle/node/streaming_node.h"
#include "larkspindle/nodes/llm/chat_settings.h"

namespace larkspindle::nodes::llm {

inline constexpr std::string_view kOpenAIChatType = "OpenAIChatNode";
inline constexpr std::string_view kOpenAIChatTarget = "larkspindle_core::nodes::openai_chat";

struct OpenAIChatConfig : ChatSettings {};
const registry::ConfigRecord<OpenAIChatConfig>& config_describe(OpenAIChatConfig*);

class OpenAIChatNode final : public node::AsyncStreamingNode {
 public:
  explicit OpenAIChatNode(OpenAIChatConfig config,
                          larkspindle::llm::ChatBackendOptions options = {});

  std::string_view node_type() const override { return kOpenAIChatType; }
  node::Task<node::Result<void>> initialize(const node::NodeContext& context) const override;
  // Runs the turn for session "default" and returns the reply text (tagged with the output
  // channel), not the end marker.
  node::Task<node::Result<node::RuntimeData>> process(node::RuntimeData input) const override;
  node::Task<node::Result<node::OutputCount>> process_streaming(
      node::RuntimeData input, std::optional<std::string> session_id,
      node::OutputCallback callback) const override;
  // As process_streaming; a non-cancelable tool call holds off barge-in through `sink`.
  node::Task<node::Result<node::OutputCount>> process_streaming_with_sink(
      node::RuntimeData input, const node::NodeSink& sink,
      node::OutputCallback callback) const override;

  // The chat client's total limit: a turn ends on its own (with its error and the end marker)
  // when the stream runs too long or falls silent.
  std::optional<std::chrono::milliseconds> own_call_limit() const override;

  // An input the session refused (the node's circuit breaker is open) is a turn that failed
  // before it began: it closes with the end marker, behind the refusal's error, unless it holds
  // no user text (no turn would have run, and none ends). A turn the session abandons at its
  // time-out closes the same way (the session asks before the call).
  std::vector<node::RuntimeData> refused_call_outputs(const node::RuntimeData& input,
                                                      const node::NodeSink& sink) const override;

  const OpenAIChatConfig& config() const { return config_; }
  const larkspindle::llm::ChatBackend& backend() const { return *backend_; }

 private:
  // The user text of an input, none for a blank Text or a Json without usable text, or the
  // Execution error for other kinds.
  node::Result<std::optional<std::string>> user_text(const node::RuntimeData& input) const;
  node::Task<node::Result<node::OutputCount>> stream(node::RuntimeData input, std::string session,
                                                     const node::NodeSink* node_sink,
                                                     node::OutputCallback callback) const;

  OpenAIChatConfig config_;
  std::shared_ptr<larkspindle::llm::ChatBackend> backend_;
  mutable std::atomic<bool> env_key_warned_{false};
};

node::Result<node::StreamingNodePtr> create_openai_chat(std::string node_id,
                                                        const nlohmann::json& params,
                                                        std::optional<std::string> session_id);
nlohmann::json openai_chat_config_schema();

}  // namespace larkspindle::nodes::llm
