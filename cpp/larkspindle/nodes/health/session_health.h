#pragma once

// SessionHealthNode: folds a session's health signals (audio monitoring events, the health
// emitter's alerts and scores, speech-presence dead air) into active issues, each with the time it
// was first and last seen, and at most once per emit interval outputs a "session.health" event
// (schema "session_health_v1") with a score, a state ("ok", "degraded", "unhealthy") and the
// contributing issues. Issues lapse when not seen for the retention time.
//
// Thread safety: one lock guards the state for the whole of each call.

#include <array>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "larkspindle/base/clock.h"
#include "larkspindle/node/streaming_node.h"
#include "larkspindle/node/sync_streaming_node.h"
#include "larkspindle/registry/config_schema.h"

namespace larkspindle::nodes::health {

inline constexpr std::string_view kSessionHealthType = "SessionHealthNode";

struct SessionHealthConfig {
  std::uint32_t emit_interval_ms = 1000;
  double degraded_threshold = 0.8;
  double unhealthy_threshold = 0.5;
  std::uint32_t dead_air_issue_ms = 3000;
  std::uint32_t issue_retention_ms = 5000;
};
const registry::ConfigRecord<SessionHealthConfig>& config_describe(SessionHealthConfig*);
inline const registry::ConfigRecord<SessionHealthConfig>& json_describe(SessionHealthConfig* p) {
  return config_describe(p);
}

enum class HealthIssueKind : std::uint8_t {
  kSilence = 0,
  kDeadAir,
  kClipping,
  kLowVolume,
  kImbalance,
  kDeadChannel,
  kDrift,
  kFreeze,
  kCadenceUnstable
};
inline constexpr std::size_t kHealthIssueKinds = 9;
// "silence", "dead_air", ..., "cadence_unstable".
std::string_view issue_name(HealthIssueKind kind);
double issue_weight(HealthIssueKind kind);
bool issue_forces_unhealthy(HealthIssueKind kind);

class SessionHealthNode final : public node::SyncStreamingNode {
 public:
  // REQUIRES: `clock` outlives the node.
  SessionHealthNode(SessionHealthConfig config, base::Clock& clock = base::system_clock())
      : config_(config), clock_(&clock) {}

  std::string_view node_type() const override { return kSessionHealthType; }
  // A "session.health" event, or Json null when none is due.
  types::Result<types::RuntimeData> process(types::RuntimeData input) const override;
  // Reads every JSON value of the map, then runs the rest of the step once.
  types::Result<types::RuntimeData> process_multi(node::InputMap inputs) const override;
  // Fed by several producers at once (alerts, monitors, drift).
  bool is_multi_input() const override { return true; }
  // End of stream: when a call since the last event was held back by the emit interval, the
  // event those calls would have led to, built now (issues lapsed as in a call); otherwise
  // nothing.
  types::Result<node::OutputCount> flush(std::optional<std::string_view> session_id,
                                         node::OutputCallback& callback) const override;

 private:
  struct Issue {
    std::uint64_t first_seen_us = 0;
    std::uint64_t last_seen_us = 0;
  };
  struct State {
    std::optional<double> upstream_score;
    std::array<std::optional<Issue>, kHealthIssueKinds> issues;
    std::uint64_t last_emit_us = 0;
    // A call since the last event answered null because the interval had not passed.
    bool held_back = false;
  };
  void read(State& s, const nlohmann::json& v, std::uint64_t now) const;
  void lapse(State& s, std::uint64_t now) const;
  types::RuntimeData finish(State& s, std::uint64_t now) const;
  nlohmann::json event(State& s, std::uint64_t now) const;

  SessionHealthConfig config_;
  base::Clock* clock_;
  mutable std::mutex mu_;
  mutable State state_;
};

types::Result<node::StreamingNodePtr> create_session_health(std::string node_id,
                                                            const nlohmann::json& params,
                                                            std::optional<std::string> session_id);

}  // namespace larkspindle::nodes::health
