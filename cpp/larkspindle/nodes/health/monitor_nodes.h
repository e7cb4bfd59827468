#pragma once

// Three monitors over the media of a session, each emitting JSON health events:
//
//   TimingDriftNode      audio/video timing against arrival: jitter spikes, clock drift and lead
//                        jumps (schema "timing_alert_v1") and a periodic "timing.report"
//                        ("timing_report_v1"). Other kinds pass through unchanged.
//   SpeechPresenceNode   per audio frame: speaking, silent or dead air (and for stereo which side
//                        speaks and whether both overlap); a "speech.presence" event
//                        ("speech_presence_v1") on every change. Non-audio passes through.
//   ConversationFlowNode the presence events folded into a rolling window of talk, overlap and
//                        silence shares: a "conversation.flow" event ("conversation_flow_v1") at
//                        most once per emit interval.
//
// Each returns Json null when it has nothing to say; each keeps its state behind one lock.

#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "larkspindle/base/clock.h"
#include "larkspindle/node/drift_metrics.h"
#include "larkspindle/node/streaming_node.h"
#include "larkspindle/node/sync_streaming_node.h"
#include "larkspindle/registry/config_schema.h"

namespace larkspindle::nodes::health {

inline constexpr std::string_view kTimingDriftType = "TimingDriftNode";
inline constexpr std::string_view kSpeechPresenceType = "SpeechPresenceNode";
inline constexpr std::string_view kConversationFlowType = "ConversationFlowNode";
// Caps of the per-node windows (oldest entries go first, with a warning): arrival times that do
// not advance would otherwise keep every interval, and presence events that stop arriving would
// keep every segment.
inline constexpr std::size_t kMaxIntervalWindow = 10000;
inline constexpr std::size_t kMaxFlowSegments = 10000;

// ---- TimingDriftNode ----------------------------------------------------------------------

struct TimingDriftConfig {
  std::uint32_t jitter_threshold_ms = 50;
  double drift_threshold_ms_per_s = 5.0;
  std::uint32_t emit_interval_ms = 1000;
  std::uint32_t lead_threshold_ms = 100;
};
const registry::ConfigRecord<TimingDriftConfig>& config_describe(TimingDriftConfig*);
inline const registry::ConfigRecord<TimingDriftConfig>& json_describe(TimingDriftConfig* p) {
  return config_describe(p);
}
node::DriftAlertSettings timing_drift_settings(const TimingDriftConfig& config);

class TimingDriftNode final : public node::SyncStreamingNode {
 public:
  TimingDriftNode(std::string node_id, TimingDriftConfig config,
                  base::Clock& clock = base::system_clock());

  std::string_view node_type() const override { return kTimingDriftType; }
  types::Result<types::RuntimeData> process(types::RuntimeData input) const override;
  types::Result<types::RuntimeData> process_multi(node::InputMap inputs) const override;
  // End of stream: when frames arrived since the last "timing.report", a report over them,
  // timed now; otherwise nothing. (Alerts leave with the frame that raised them.)
  types::Result<node::OutputCount> flush(std::optional<std::string_view> session_id,
                                         node::OutputCallback& callback) const override;

 private:
  struct State {
    explicit State(node::DriftMetrics m) : drift(std::move(m)) {}
    node::DriftMetrics drift;
    std::optional<std::uint64_t> last_arrival;
    std::deque<std::pair<std::uint64_t, std::uint64_t>> intervals;  // (arrival, interval) µs
    std::uint64_t last_report_us = 0;
    std::uint8_t seen_alerts = 0;
    bool cap_warned = false;
    bool unreported = false;  // frames observed since the last report
  };
  double jitter_ms(const State& s) const;
  nlohmann::json report(State& s, std::uint64_t now) const;

  std::string node_id_;
  TimingDriftConfig config_;
  base::Clock* clock_;
  mutable std::mutex mu_;
  mutable State state_;
};

// ---- SpeechPresenceNode --------------------------------------------------------------------

struct SpeechPresenceConfig {
  std::uint32_t dead_air_threshold_ms = 2000;
  std::uint32_t overlap_threshold_ms = 500;
  float silence_threshold_db = -50.0F;
  std::optional<std::uint32_t> emit_interval_ms;  // null or absent: only on changes
};
const registry::ConfigRecord<SpeechPresenceConfig>& config_describe(SpeechPresenceConfig*);
inline const registry::ConfigRecord<SpeechPresenceConfig>& json_describe(SpeechPresenceConfig* p) {
  return config_describe(p);
}

class SpeechPresenceNode final : public node::SyncStreamingNode {
 public:
  explicit SpeechPresenceNode(SpeechPresenceConfig config) : config_(config) {}

  std::string_view node_type() const override { return kSpeechPresenceType; }
  types::Result<types::RuntimeData> process(types::RuntimeData input) const override;
  types::Result<types::RuntimeData> process_multi(node::InputMap inputs) const override;

 private:
  struct Run {
    bool active = false;
    std::uint64_t length = 0;
  };
  struct State {
    Run left, right;
    std::uint64_t overlap = 0;
    std::optional<std::string> last_state;
    std::uint64_t last_emit_us = 0;
  };

  SpeechPresenceConfig config_;
  mutable std::mutex mu_;
  mutable State state_;
};

// Level of one channel in dBFS (−120 for silence or no samples); `stride` 1 for mono, 2 with
// `offset` 0/1 for the left/right channel of stereo.
float channel_level_db(const float* samples, std::size_t count, std::size_t offset,
                       std::size_t stride);

// ---- ConversationFlowNode -------------------------------------------------------------------

struct ConversationFlowConfig {
  std::uint32_t window_ms = 30000;
  std::uint32_t emit_interval_ms = 5000;
};
const registry::ConfigRecord<ConversationFlowConfig>& config_describe(ConversationFlowConfig*);
inline const registry::ConfigRecord<ConversationFlowConfig>& json_describe(
    ConversationFlowConfig* p) {
  return config_describe(p);
}

class ConversationFlowNode final : public node::SyncStreamingNode {
 public:
  ConversationFlowNode(std::string node_id, ConversationFlowConfig config,
                       base::Clock& clock = base::system_clock())
      : node_id_(std::move(node_id)), config_(config), clock_(&clock) {}

  std::string_view node_type() const override { return kConversationFlowType; }
  types::Result<types::RuntimeData> process(types::RuntimeData input) const override;
  types::Result<types::RuntimeData> process_multi(node::InputMap inputs) const override;
  // End of stream: when a call since the last event found segments but was held back by the
  // emit interval, the event over the window as it stands now; otherwise nothing. The state
  // still open (no later presence event closed it) has no known end and is not counted, as in
  // every event.
  types::Result<node::OutputCount> flush(std::optional<std::string_view> session_id,
                                         node::OutputCallback& callback) const override;

 private:
  struct Segment {
    std::uint64_t start = 0;
    std::uint64_t duration = 0;
    std::uint8_t state = 7;
  };
  struct State {
    std::uint8_t current = 7;
    std::optional<std::uint64_t> last_event_us;
    std::deque<Segment> segments;
    std::uint64_t last_emit_us = 0;
    bool two_channel = false;
    bool cap_warned = false;
    bool held_back = false;  // a call since the last event was due but for the interval
  };
  void prune(State& s, std::uint64_t now) const;
  nlohmann::json flow_event(State& s, std::uint64_t now) const;

  std::string node_id_;
  ConversationFlowConfig config_;
  base::Clock* clock_;
  mutable std::mutex mu_;
  mutable State state_;
};

types::Result<node::StreamingNodePtr> create_timing_drift(std::string node_id,
                                                          const nlohmann::json& params,
                                                          std::optional<std::string> session_id);
types::Result<node::StreamingNodePtr> create_speech_presence(std::string node_id,
                                                             const nlohmann::json& params,
                                                             std::optional<std::string> session_id);
types::Result<node::StreamingNodePtr> create_conversation_flow(
    std::string node_id, const nlohmann::json& params, std::optional<std::string> session_id);

}  // namespace larkspindle::nodes::health
