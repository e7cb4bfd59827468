#pragma once

// HealthEmitterNode: watches a media session and emits small JSON health events.
//  - Audio and Video frames feed a drift tracker (DriftMetrics); a newly raised tracker alert
//    gives a "drift", "freeze", "av_skew" or "cadence" event.
//  - JSON events of the audio monitoring nodes and the session health node keep a set of named
//    upstream alerts (CLIPPING, SILENCE, DEAD_CHANNEL, SESSION_UNHEALTHY, ...) and a score per
//    upstream schema.
//  - Either path emits a "health" event with the current score and alert names when the score
//    moved by score_change_threshold or the alerts changed.
// Other inputs are ignored.
//
// Thread safety: one lock guards the state; events leave after it is released.

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/base/clock.h"
#include "larkspindle/node/async_streaming_node.h"
#include "larkspindle/node/drift_metrics.h"
#include "larkspindle/node/streaming_node.h"
#include "larkspindle/registry/config_schema.h"

namespace larkspindle::nodes::health {

inline constexpr std::string_view kHealthEmitterType = "HealthEmitterNode";
// Distinct upstream "_schema" names whose score is kept; beyond it new schemas are not tracked.
inline constexpr std::size_t kMaxSourceScores = 256;

struct HealthEmitterConfig {
  std::int64_t lead_threshold_ms = 50;
  std::uint64_t freeze_threshold_ms = 500;
  std::int64_t av_skew_threshold_ms = 80;
  double cadence_cv_threshold = 0.3;
  double health_threshold = 0.7;
  double score_change_threshold = 0.05;
};
const registry::ConfigRecord<HealthEmitterConfig>& config_describe(HealthEmitterConfig*);
inline const registry::ConfigRecord<HealthEmitterConfig>& json_describe(HealthEmitterConfig* p) {
  return config_describe(p);
}

// The drift tracker settings the node derives from its config (milliseconds to microseconds;
// a negative threshold counts as 0).
node::DriftAlertSettings health_emitter_drift_settings(const HealthEmitterConfig& config);

class HealthEmitterNode final : public node::AsyncStreamingNode {
 public:
  // REQUIRES: `clock` outlives the node.
  HealthEmitterNode(std::string node_id, HealthEmitterConfig config,
                    base::Clock& clock = base::system_clock());

  std::string_view node_type() const override { return kHealthEmitterType; }
  // Json null for no event, the event for one, an array for several.
  node::Task<types::Result<types::RuntimeData>> process(types::RuntimeData input) const override;
  node::Task<types::Result<types::RuntimeData>> process_multi(node::InputMap inputs) const override;
  // Each event as an output of its own.
  node::Task<types::Result<node::OutputCount>> process_streaming(
      types::RuntimeData input, std::optional<std::string> session_id,
      node::OutputCallback callback) const override;

  // The events one input produces (the input step).
  std::vector<nlohmann::json> step(const types::RuntimeData& input) const;

  const HealthEmitterConfig& config() const { return config_; }

 private:
  struct State {
    explicit State(node::DriftMetrics m) : drift(std::move(m)) {}
    node::DriftMetrics drift;
    std::optional<double> last_score;
    std::set<std::string> active_alerts;
    std::set<std::string> last_alerts;
    std::map<std::string, double> source_scores;
    std::uint64_t input_count = 0;
    std::uint8_t last_mask = 0;
  };
  nlohmann::json health_event(State& s, double score, std::uint8_t bits, std::uint64_t now) const;
  void media_step(State& s, const types::RuntimeData& input, std::uint64_t now,
                  std::vector<nlohmann::json>& events) const;
  void json_step(State& s, const nlohmann::json& value, std::uint64_t now,
                 std::vector<nlohmann::json>& events) const;

  std::string node_id_;
  HealthEmitterConfig config_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  mutable State state_;
};

types::Result<node::StreamingNodePtr> create_health_emitter(std::string node_id,
                                                            const nlohmann::json& params,
                                                            std::optional<std::string> session_id);

}  // namespace larkspindle::nodes::health
