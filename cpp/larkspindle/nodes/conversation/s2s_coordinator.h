#pragma once

// S2SCoordinatorNode: joins each user utterance's audio with the tool decision made for it and
// feeds a downstream audio LLM. Per session, audio and decisions ({"context": text | null}, as
// Json or as Text holding that JSON) queue first in, first out; each pair goes out as optional
// typed-RPC envelopes followed by the audio:
//
//   [barge_in]  when the previous utterance went out less than barge_in_window_ms ago
//   set_context [context], reset_history []   when the decision carries a context
//   the audio value as received
//
// An audio that waits decision_timeout_ms for its decision goes out without context: when an
// input of the session is handled, and between inputs on the node's deadline tick (the node
// object asks for a wall tick of kDeadlineTickHz while the time-out is not 0, so an utterance
// whose decision never comes leaves at its deadline, not when the user speaks again). Streaming
// mode only.
//
// Thread safety: one lock guards every session's queues. It is never held while outputs go to
// the callback, so a slow consumer of one session does not block the others.

#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/base/clock.h"
#include "larkspindle/node/async_streaming_node.h"
#include "larkspindle/node/session_state_table.h"
#include "larkspindle/node/streaming_node.h"
#include "larkspindle/node/streaming_only_node.h"
#include "larkspindle/registry/config_schema.h"

namespace larkspindle::nodes::conversation {

inline constexpr std::string_view kS2SCoordinatorType = "S2SCoordinatorNode";
// Queued audio beyond this goes out at once without context (oldest first), and decisions beyond
// it are dropped oldest first, each with a warning: a tool path that stops answering, or one that
// answers without audio, must not grow the queues without bound.
inline constexpr std::size_t kMaxPendingPerSession = 64;
// How often a session's queued audio is checked against its deadline between inputs.
inline constexpr std::uint32_t kDeadlineTickHz = 50;

struct S2SCoordinatorConfig {
  std::uint64_t decision_timeout_ms = 600;  // decisionTimeoutMs; 0: wait forever
  std::uint64_t barge_in_window_ms = 0;     // bargeInWindowMs; 0: never
};
const registry::ConfigRecord<S2SCoordinatorConfig>& config_describe(S2SCoordinatorConfig*);
inline const registry::ConfigRecord<S2SCoordinatorConfig>& json_describe(S2SCoordinatorConfig* p) {
  return config_describe(p);
}
nlohmann::json s2s_coordinator_config_schema();

// A typed-RPC envelope: Text holding the compact JSON
// {"__aux_port__": method, "payload": {"args": args, "kwargs": {}}}.
types::RuntimeData rpc_envelope(std::string_view method, nlohmann::json args);

class S2SCoordinatorNode final : public node::AsyncStreamingOnlyNode {
 public:
  // REQUIRES: `clock` outlives the node.
  explicit S2SCoordinatorNode(const S2SCoordinatorConfig& config,
                              base::Clock& clock = base::system_clock());

  std::string_view node_type() const override { return kS2SCoordinatorType; }
  node::Task<types::Result<node::OutputCount>> process_streaming(
      types::RuntimeData input, std::optional<std::string> session_id,
      node::OutputCallback callback) const override;
  // Sends the session's audio whose decision is overdue, without context.
  node::Task<types::Result<void>> tick(node::Tick tick, std::optional<std::string> session_id,
                                       node::OutputCallback callback) const override;

  const S2SCoordinatorConfig& config() const { return config_; }
  // End of input: audio still waiting for its decision goes out without context, as after the
  // decision time-out, in order; decisions without audio are released.
  node::Task<types::Result<node::OutputCount>> flush(std::optional<std::string> session_id,
                                                     node::OutputCallback callback) const override;

  struct PendingAudio {
    types::RuntimeData audio;
    base::MonoTime enqueued{};
    std::uint64_t utterance_id = 0;
  };
  struct Session {
    std::deque<PendingAudio> pending_audio;
    std::deque<std::optional<std::string>> pending_decisions;
    std::optional<base::MonoTime> last_emit_at;
  };

  // Queue lengths of a session (tests and diagnostics).
  std::pair<std::size_t, std::size_t> pending(std::string_view session_id) const;

 private:
  // One utterance ready to go out: its audio and, for a paired decision, the decision's context
  // (outer none: no decision, timed out or pushed out by the cap).
  struct Ready {
    PendingAudio audio;
    std::optional<std::optional<std::string>> decision;
  };
  types::Result<std::size_t> emit_utterance(std::string_view session, Ready& ready,
                                            node::OutputCallback& callback) const;
  // Moves the audio at the front of `s` that waited out its time-out (or that is over the cap)
  // to `ready`. REQUIRES: mu_ held.
  void take_overdue(Session& s, std::string_view key, base::MonoTime now,
                    std::vector<Ready>& ready) const;
  // Emits `ready` in order; on an error the ones after the failed one go back to the front of
  // the session's queues.
  types::Result<std::size_t> emit_all(std::string_view key, std::vector<Ready>& ready,
                                      node::OutputCallback& callback) const;

  S2SCoordinatorConfig config_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  mutable std::uint64_t next_utterance_id_ = 0;
  mutable node::SessionStateTable<Session> sessions_;
};

// The factory's create: Execution "S2SCoordinatorNode params: {}" when params do not read.
types::Result<node::StreamingNodePtr> create_s2s_coordinator(std::string node_id,
                                                             const nlohmann::json& params,
                                                             std::optional<std::string> session_id);

}  // namespace larkspindle::nodes::conversation
