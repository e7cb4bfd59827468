#pragma once

// The chat-completion client of a chat node. One backend per node; it holds the provider
// profile and the history of every session the node served. One `run_turn` is one chat turn:
// build the messages (system prompt, a window of the session's history, the new user message),
// record the user message, send one request, turn the reply into channel-tagged Text values on
// the output sink as it streams, dispatch the completed tool calls, record the reply, and close
// it with the end marker "<|text_end|>".
//
// Barge-in: given the sink of the node's call, a turn holds off barge-in through it
// (NodeSink::protect_from_barge_in) as soon as the model names a tool whose spec is not
// cancelable, so the router lets that call finish; otherwise the router may abandon the turn at
// any wait, which drops the HTTP stream at once (nothing of the
// reply is recorded then, and no end marker follows).
//
// Limits: the whole request, streamed body included, must finish within `timeout` (120 s), and
// a stream must not fall silent for longer than `idle_timeout`; a reply (text plus tool
// arguments, each tool call counted at a fixed cost besides) larger than `max_reply_bytes`, or a
// stream line longer than `max_line_bytes`, fails the turn instead of growing memory. A 200 whose
// body is no event stream (another Content-Type, or not a single event) fails the turn as well;
// one of another Content-Type as soon as the start its error shows is in (2 KiB, see
// provider_text.h), however large or slow the rest. An unstreamed 200 whose body is no JSON
// object fails with that body's start too.
//
// A stream that ends before the provider's end of stream ("[DONE]" or a choice's finish reason
// for chat completions, "message_stop" for the Messages API) is a cut reply and fails the turn,
// whether the body's framing ended cleanly or not.
//
// The provider's own error report fails the turn with its type and message, whether it comes
// inside a stream or as the body of a single response with status 200. A reply with neither
// text nor tool calls (a content filter's) is no failure: it records nothing and emits only the
// end marker.
//
// Failures: a turn that fails still ends its output with the end marker (unless the marker
// itself was what failed), so that a reader waiting for it stops waiting; inside a node call
// the call's failure record goes out just ahead of that marker (close_failed_turn), and the
// error is the turn's result. Nothing of a failed reply is recorded. Redirects are never
// followed, so the credential only goes to `base_url`.
//
// History: a session keeps only what a later turn can still send: each turn starts by dropping
// the messages before its window.
//
// Thread safety: turns of one backend may run at once (different sessions); the history lock is
// held only while the map is read or written, never across a network wait.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/base/clock.h"
#include "larkspindle/base/http.h"
#include "larkspindle/base/task.h"
#include "larkspindle/llm/provider_profile.h"
#include "larkspindle/llm/tool_definition.h"
#include "larkspindle/llm/tool_dispatch.h"
#include "larkspindle/node/node_sink.h"
#include "larkspindle/node/session_state_table.h"
#include "larkspindle/types/error.h"
#include "larkspindle/types/runtime_data.h"

namespace larkspindle::llm {

// Ends every completed reply, tagged with the output channel.
inline constexpr std::string_view kTextEndMarker = "<|text_end|>";

struct ChatTurnConfig {
  std::string base_url;
  std::string model;
  std::string output_channel = "tts";
  std::vector<ToolSpec> tools;
  std::optional<std::string> api_key;
  std::optional<std::string> system_prompt;      // present (even empty): first message
  std::optional<std::string> reasoning_channel;  // absent or empty: reasoning dropped
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<nlohmann::json> tool_choice;
  std::size_t history_turns = 10;
  bool streaming = true;
};

struct ChatBackendOptions {
  base::Duration timeout = std::chrono::seconds(120);      // whole request, body included
  base::Duration idle_timeout = std::chrono::seconds(60);  // between two pieces of a stream
  std::size_t max_reply_bytes = std::size_t{8} << 20;      // reply text + tool arguments
  std::size_t max_line_bytes = std::size_t{1} << 20;       // one unfinished stream line
};

// The end marker of a turn on `output_channel`.
types::RuntimeData turn_end_marker(std::string_view output_channel);

// Closes a turn (or an input refused before its turn began) that failed before its end marker
// went out: the failure record of the node call first, when there is one (`node_sink` given;
// see session/node_failure.h), then the end marker tagged with `output_channel`. Errors of the
// sink are ignored: the failure itself is what the caller returns.
void close_failed_turn(const node::NodeSink* node_sink, const types::Error& error,
                       std::string_view output_channel, OutputSink& sink);

class ChatBackend {
 public:
  explicit ChatBackend(const ProviderProfile& profile, ChatBackendOptions options = {})
      : profile_(profile), options_(options) {}

  const ProviderProfile& profile() const { return profile_; }
  const ChatBackendOptions& options() const { return options_; }

  // Runs one turn. Returns the number of reply pieces emitted on the output channel (the end
  // marker not counted), an Execution error, or the sink's first error; either way the output
  // ends with the end marker, an empty reply's too (0 pieces). `reply_text`, when given, receives
  // the reply's content text (no tags, reasoning, tool output or end marker), also when the turn
  // fails part-way. `node_sink` is the sink of the node call the turn runs in, through which a
  // non-cancelable tool call holds off barge-in and whose node a failure record names
  // (close_failed_turn); nullptr outside a node call. REQUIRES: `node_sink`, `sink` and
  // `reply_text` outlive the task.
  base::Task<types::Result<std::size_t>> run_turn(std::string session_id, ChatTurnConfig config,
                                                  nlohmann::json user_message,
                                                  const node::NodeSink* node_sink, OutputSink& sink,
                                                  std::string* reply_text = nullptr) const;

  // System prompt (if any), the window of the session's history, the user message.
  std::vector<nlohmann::json> build_messages(std::string_view session_id,
                                             const ChatTurnConfig& config,
                                             const nlohmann::json& user_message) const;
  void append_message(std::string_view session_id, nlohmann::json message) const;
  // Appends in order; an empty list creates no entry.
  void append_messages(std::string_view session_id, std::vector<nlohmann::json> messages) const;
  // Forgets the session's messages before the window of its last `turns` user turns: no later
  // turn can send them (audio and images included, they would only hold memory).
  void drop_unsendable(std::string_view session_id, std::size_t turns) const;
  // A copy of the session's stored messages (empty for an unknown session).
  std::vector<nlohmann::json> history(std::string_view session_id) const;

 private:
  base::Task<types::Result<std::size_t>> run_turn_once(std::string session_id,
                                                       ChatTurnConfig config,
                                                       nlohmann::json user_message,
                                                       const node::NodeSink* node_sink,
                                                       OutputSink& sink, std::string* reply_text,
                                                       bool& marker_sent) const;
  base::Task<types::Result<std::size_t>> stream_turn(base::HttpStream& response,
                                                     const std::string& session_id,
                                                     const ChatTurnConfig& config,
                                                     const node::NodeSink* node_sink,
                                                     OutputSink& sink, std::string& reply_text,
                                                     bool& marker_sent) const;

  const ProviderProfile& profile_;
  const ChatBackendOptions options_;
  // Every session's messages: a history is never dropped whole, only trimmed to its window.
  mutable node::SharedSessionStates<std::vector<nlohmann::json>> history_;
};

}  // namespace larkspindle::llm
