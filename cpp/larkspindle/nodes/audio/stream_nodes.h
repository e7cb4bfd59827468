#pragma once

// Per-session streaming audio nodes: the chunker (re-cuts audio into fixed-size values) and the
// speculative VAD gate (forwards audio at once while keeping a lookback ring per session). Both
// work only through process_streaming; the router uses it for them because their factories
// declare multi-output streaming.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "larkspindle/base/clock.h"
#include "larkspindle/node/latency_metrics.h"
#include "larkspindle/node/session_state_table.h"
#include "larkspindle/node/streaming_node.h"
#include "larkspindle/node/streaming_only_node.h"
#include "larkspindle/node/sync_streaming_node.h"
#include "larkspindle/nodes/audio/chunking.h"
#include "larkspindle/registry/config_schema.h"
#include "larkspindle/registry/node_schema.h"

namespace larkspindle::nodes::audio {

inline constexpr std::string_view kAudioChunkerType = "AudioChunkerNode";
inline constexpr std::string_view kSpeculativeVadGateType = "SpeculativeVADGate";
inline constexpr std::string_view kAudioChunkerTarget = "larkspindle_core::nodes::audio_chunker";

// ---- chunker ----

struct AudioChunkerConfig {
  uint64_t chunk_size = 512;  // samples per emitted value (all channels counted)
};
const registry::ConfigRecord<AudioChunkerConfig>& config_describe(AudioChunkerConfig*);
inline const registry::ConfigRecord<AudioChunkerConfig>& json_describe(AudioChunkerConfig* p) {
  return config_describe(p);
}
// Generated schema plus the bounds of chunk_size (1 to 65536).
nlohmann::json audio_chunker_config_schema();

// Cuts chunks of `chunk_size` stored values rounded down to whole frames of the stream's channel
// count (at least one frame), so no chunk starts inside a frame. A change of rate or channel
// count first hands over what waits, as a short chunk of the old layout.
// Thread safety: one lock over all session buffers, never held while outputs are delivered.
class AudioChunkerNode final : public node::SyncStreamingOnlyNode {
 public:
  // A chunk size of 0 could never be filled (cutting would never end) and is refused
  // (ConfigError).
  static types::Result<AudioChunkerNode> create(AudioChunkerConfig config);

  std::string_view node_type() const override { return kAudioChunkerType; }
  types::Result<node::OutputCount> process_streaming(types::RuntimeData input,
                                                     std::optional<std::string_view> session_id,
                                                     node::OutputCallback& callback) const override;
  // The session's final partial chunk, if any samples wait.
  types::Result<node::OutputCount> flush(std::optional<std::string_view> session_id,
                                         node::OutputCallback& callback) const override;

  uint64_t chunk_size() const { return chunk_size_; }
  // Samples of the session waiting for a chunk to fill (0 for an unknown session).
  size_t pending(std::string_view session_key) const;

 private:
  struct SessionBuffer {
    SampleChunker chunker;
    uint32_t sample_rate = 16000;
    uint32_t channels = 1;
  };
  using Sessions = node::SharedSessionStates<SessionBuffer>;
  explicit AudioChunkerNode(uint64_t chunk_size)
      : SyncStreamingOnlyNode(node::requires_streaming_mode(kAudioChunkerType)),
        chunk_size_(chunk_size),
        sessions_(std::make_shared<Sessions>()) {}

  uint64_t chunk_size_;
  std::shared_ptr<Sessions> sessions_;
};

// Reads the config (an unreadable one gives the defaults) and refuses chunk_size 0.
types::Result<node::StreamingNodePtr> create_audio_chunker(std::string node_id,
                                                           const nlohmann::json& params,
                                                           std::optional<std::string> session_id);

// ---- speculative VAD gate ----

struct SpeculativeVADGateConfig {
  uint32_t lookback_ms = 150;    // audio kept for cancellation
  uint32_t lookahead_ms = 50;    // wait before confirming speculation
  uint32_t sample_rate = 16000;  // for the ring's size
  float vad_threshold = 0.5f;    // speech confidence threshold
  uint32_t min_speech_ms = 250;
  uint32_t min_silence_ms = 100;
  uint32_t pad_ms = 30;
};
const registry::ConfigRecord<SpeculativeVADGateConfig>& config_describe(SpeculativeVADGateConfig*);
inline const registry::ConfigRecord<SpeculativeVADGateConfig>& json_describe(
    SpeculativeVADGateConfig* p) {
  return config_describe(p);
}
nlohmann::json speculative_vad_gate_config_schema();
// The config as a JSON object under its manifest keys (the default parameters of the gate's
// load-time schema registration).
nlohmann::json speculative_vad_gate_config_to_json(const SpeculativeVADGateConfig& config);
// The gate's node schema, the same one its factory describes.
registry::NodeSchema speculative_vad_gate_node_schema();

inline constexpr std::string_view kSpeculativeVadGateMetricsName = "speculative_vad_gate";
inline constexpr std::string_view kVadFalsePositiveReason = "vad_false_positive";

// The outcome of voice-activity detection for the speech segment a session is in.
struct SpeculationDecision {
  uint64_t duration_samples = 0;  // length of the segment, in samples of the session
  float confidence = 0.0f;
  bool segment_ended = false;
  bool confirmed = false;  // false with segment_ended: the speech was a false positive
};

// Thread safety: one lock over all session states, never held while outputs are delivered.
class SpeculativeVADGate final : public node::SyncStreamingOnlyNode {
 public:
  // `clock` (wall time of cancellation messages) must outlive the gate.
  explicit SpeculativeVADGate(SpeculativeVADGateConfig config,
                              base::Clock& clock = base::system_clock());

  std::string_view node_type() const override { return kSpeculativeVadGateType; }
  types::Result<node::OutputCount> process_streaming(types::RuntimeData input,
                                                     std::optional<std::string_view> session_id,
                                                     node::OutputCallback& callback) const override;

  const SpeculativeVADGateConfig& config() const { return config_; }
  // lookbackMs x (sampleRate / 1000), the division first, in wrapping 32-bit arithmetic.
  uint32_t ring_capacity() const;

  struct SessionView {
    std::vector<float> ring;  // oldest first
    uint64_t total_samples = 0;
    uint64_t segment_counter = 0;
    uint64_t confirmed_count = 0;
    uint64_t false_positive_count = 0;
  };
  std::optional<SessionView> session(std::string_view key) const;

  // The decision step. Nothing in the streaming path carries decisions yet (no input of the gate
  // holds one), so process_streaming never calls it; it is here for the decision source that
  // will. For the session `key` (created when unknown):
  // - segment not ended: nothing;
  // - ended and confirmed: the confirmed count grows, the ring is emptied, the gauge is set;
  // - ended and not confirmed: answers one CancelSpeculation message over the last
  //   max(duration, 1) samples of the session (segment id "{key}_{n}", metadata reason
  //   "vad_false_positive", "vad_confidence", "duration_samples"); the false-positive count
  //   grows and the gauge is set; the ring is kept.
  std::vector<types::RuntimeData> emit_cancel_speculation(
      std::string_view key, const SpeculationDecision& decision) const;

  // The gate's latency record, named "speculative_vad_gate" (null only if it could not be made).
  const std::shared_ptr<node::LatencyMetrics>& metrics() const { return metrics_; }
  // Acceptance rate of speculations in hundredths of a percent: confirmed / (confirmed + false
  // positives) x 10000 over the last session a decision was applied to; 0 until the first one.
  uint64_t acceptance_gauge() const { return acceptance_gauge_->load(std::memory_order_relaxed); }

 private:
  struct GateSessionState {
    std::deque<float> ring;
    uint64_t total_samples = 0;
    uint64_t segment_counter = 0;
    uint64_t confirmed_count = 0;
    uint64_t false_positive_count = 0;
  };
  using Sessions = node::SharedSessionStates<GateSessionState>;

  SpeculativeVADGateConfig config_;
  std::shared_ptr<Sessions> sessions_;
  std::shared_ptr<node::LatencyMetrics> metrics_;
  // Kept beside the latency record, which holds no gauges; written only by the decision step.
  std::shared_ptr<std::atomic<uint64_t>> acceptance_gauge_;
  base::Clock* clock_;
};

// Unreadable params give the defaults. Never fails.
types::Result<node::StreamingNodePtr> create_speculative_vad_gate(
    std::string node_id, const nlohmann::json& params, std::optional<std::string> session_id);

}  // namespace larkspindle::nodes::audio
