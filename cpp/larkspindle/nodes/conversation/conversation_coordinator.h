#pragma once

// ConversationCoordinatorNode: the turn-phase state machine of a voice conversation, between an
// LLM node and a TTS node.
//
// Per session it tracks the phase (IDLE, USER_SPEAKING, AGENT_THINKING, AGENT_SPEAKING), cuts the
// LLM's "tts" text into sentences (its ordinary outputs), closes a reply on "<|text_end|>" or
// when the LLM stays silent too long, and reports every phase change as a turn_state envelope
// (and side-channel text as display_text) on its own output tap through the session's control
// plane. When the user starts speaking while the agent thinks or speaks (a barge-in), or an aux
// "barge_in" arrives, it publishes "barge" to the "barge_in" aux port of each barge target and
// raises the session's barge signal.
//
// Inputs: Text (tagged: "tts" is the reply, other channels side-channel text), Json VAD events
// {"is_speech_start"|"is_speech_end": true}, and aux messages {"__aux_port__": "barge_in" |
// "reset"}. The router hands "barge_in" envelopes to process_control_message; everything else
// arrives through process_streaming. Streaming mode only.
//
// Thread safety: one lock guards every session's state; it is held only while the input is
// applied, never while tasks are spawned, envelopes are emitted or outputs go to the callback.

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/base/clock.h"
#include "larkspindle/control/control_address.h"
#include "larkspindle/control/session_control.h"
#include "larkspindle/node/async_streaming_node.h"
#include "larkspindle/node/session_state_table.h"
#include "larkspindle/node/streaming_node.h"
#include "larkspindle/node/streaming_only_node.h"
#include "larkspindle/nodes/conversation/sentence_splitter.h"
#include "larkspindle/registry/config_schema.h"

namespace larkspindle::nodes::conversation {

inline constexpr std::string_view kConversationCoordinatorType = "ConversationCoordinatorNode";

struct ConversationCoordinatorConfig {
  std::optional<std::string> split_pattern;      // splitPattern; none: . ! ? ; and line feed
  std::uint64_t min_sentence_length = 2;         // minSentenceLength, bytes
  bool yield_partial_on_end = true;              // yieldPartialOnEnd
  std::uint64_t first_chunk_min_chars = 0;       // firstChunkMinChars; 0: off
  std::uint64_t llm_silence_timeout_ms = 45000;  // llmSilenceTimeoutMs
  std::uint64_t user_speech_debounce_ms = 150;   // userSpeechDebounceMs
  std::vector<std::string> barge_in_targets{"llm", "audio"};  // bargeInTargets
};
const registry::ConfigRecord<ConversationCoordinatorConfig>& config_describe(
    ConversationCoordinatorConfig*);
inline const registry::ConfigRecord<ConversationCoordinatorConfig>& json_describe(
    ConversationCoordinatorConfig* p) {
  return config_describe(p);
}
nlohmann::json conversation_coordinator_config_schema();

enum class TurnPhase : std::uint8_t {
  kIdle = 0,
  kUserSpeaking = 1,
  kAgentThinking = 2,
  kAgentSpeaking = 3
};
// "IDLE", "USER_SPEAKING", "AGENT_THINKING", "AGENT_SPEAKING".
std::string_view wire_name(TurnPhase phase);
// "Idle", "UserSpeaking", "AgentThinking", "AgentSpeaking".
std::string_view log_name(TurnPhase phase);

struct CoordinatorSession {
  std::string buffer;  // reply text not yet emitted as a sentence
  std::uint64_t turn_id = 0;
  std::uint64_t last_llm_activity_ms = 0;  // 0: none (the watchdog is off)
  std::uint64_t last_speech_start_ms = 0;  // 0: none
  bool first_chunk_done = false;
  bool stale_text_end_pending = false;  // a cut-off reply's late "<|text_end|>" is expected
  TurnPhase phase = TurnPhase::kIdle;
};

class ConversationCoordinatorNode final : public node::AsyncStreamingOnlyNode {
 public:
  // REQUIRES: `clock` outlives the node.
  ConversationCoordinatorNode(std::string node_id, const ConversationCoordinatorConfig& config,
                              base::Clock& clock = base::system_clock());

  std::string_view node_type() const override { return kConversationCoordinatorType; }
  node::Task<types::Result<node::OutputCount>> process_streaming(
      types::RuntimeData input, std::optional<std::string> session_id,
      node::OutputCallback callback) const override;
  // Aux "barge_in" envelopes (the router's barge-in path): applied like the data path's, the
  // answer is true. Anything else is not handled (false).
  node::Task<types::Result<bool>> process_control_message(
      types::RuntimeData message, std::optional<std::string> session_id) const override;
  // End of input: the reply text still waiting for a sentence boundary goes out as one sentence
  // (when yield_partial_on_end, as at the end of a reply); the turn state is left as it is.
  node::Task<types::Result<node::OutputCount>> flush(std::optional<std::string> session_id,
                                                     node::OutputCallback callback) const override;

  // A copy of a session's state (tests and diagnostics); none before its first input.
  std::optional<CoordinatorSession> session_state(std::string_view session_id) const;

  // What one input did, before anything leaves the node.
  struct Effects {
    std::vector<types::RuntimeData> outputs;
    std::vector<nlohmann::json> envelopes;
    bool fan_out = false;
  };
  // Applies one input to the session's state under the lock; `run_watchdog` first ends a reply
  // whose LLM has been silent too long.
  Effects apply(const types::RuntimeData& input, std::string_view session_key,
                bool run_watchdog = true) const;

 private:
  void emit_effects(Effects& effects, std::string_view session_key) const;
  void fan_out(std::string_view session_key) const;

  void open_turn(CoordinatorSession& s, std::uint64_t now) const;
  void speech_start(CoordinatorSession& s, std::uint64_t now, Effects& fx) const;
  void speech_end(CoordinatorSession& s, std::uint64_t now, Effects& fx) const;
  void aux_barge_in(CoordinatorSession& s, std::uint64_t now, Effects& fx) const;
  void aux_reset(CoordinatorSession& s, std::uint64_t now, Effects& fx) const;
  void text(CoordinatorSession& s, std::string_view tagged, std::uint64_t now,
            std::string_view session_key, Effects& fx) const;
  void end_reply(CoordinatorSession& s, std::uint64_t now, bool from_marker,
                 std::optional<std::string_view> reason, Effects& fx) const;
  void split_buffer(CoordinatorSession& s, std::string_view session_key, Effects& fx) const;

  std::string node_id_;
  BoundarySet boundaries_;
  std::vector<std::string> barge_in_targets_;
  std::size_t min_sentence_length_;
  std::uint64_t first_chunk_min_chars_;
  std::uint64_t llm_silence_timeout_ms_;
  std::uint64_t user_speech_debounce_ms_;
  bool yield_partial_on_end_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  mutable node::SessionStateTable<CoordinatorSession> sessions_;
};

// The speculative first chunk: the first soft boundary (tab, line feed, space, ',', ':', ';',
// '—') at or after character `threshold` (counted from 1) ends the chunk; the chunk is the text
// up to and including it without leading white space, `rest` what follows. None when there is
// no such boundary or the chunk would be empty.
struct SoftSplit {
  std::string chunk;
  std::string rest;
};
std::optional<SoftSplit> soft_boundary_split(std::string_view text, std::uint64_t threshold);

// The barge tasks, spawned by the fan-out and not awaited.
node::Task<void> barge_publish_task(std::shared_ptr<control::SessionControl> control,
                                    control::ControlAddress address, std::string target);
node::Task<void> notify_router_barge_task(std::shared_ptr<control::SessionControl> control);

// The factory's create: the record, or the defaults (with a warning) when params do not read.
types::Result<node::StreamingNodePtr> create_conversation_coordinator(
    std::string node_id, const nlohmann::json& params, std::optional<std::string> session_id);

}  // namespace larkspindle::nodes::conversation
