#pragma once

// Per-session streaming audio nodes: the chunker (re-cuts audio into fixed-size values) and the
// speculative VAD gate (forwards audio at once while keeping a lookback ring per session). Both
// work only through process_streaming; the router uses it for them because their factories
// declare multi-output streaming.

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

#include "larkspindle/node/streaming_node.h"
#include "larkspindle/node/sync_streaming_node.h"
#include "larkspindle/nodes/audio/chunking.h"
#include "larkspindle/registry/config_schema.h"

namespace larkspindle::nodes::audio {

inline constexpr std::string_view kAudioChunkerType = "AudioChunkerNode";
inline constexpr std::string_view kSpeculativeVadGateType = "SpeculativeVADGate";
inline constexpr std::string_view kAudioChunkerTarget = "larkspindle_core::nodes::audio_chunker";
// Session key of calls that carry no session id.
inline constexpr std::string_view kDefaultSessionKey = "default";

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

// Thread safety: one lock over all session buffers, never held while outputs are delivered.
class AudioChunkerNode final : public node::SyncStreamingNode {
 public:
  // A chunk size of 0 could never be filled (cutting would never end) and is refused
  // (ConfigError).
  static types::Result<AudioChunkerNode> make(AudioChunkerConfig config);

  std::string_view node_type() const override { return kAudioChunkerType; }
  types::Result<types::RuntimeData> process(types::RuntimeData input) const override;
  types::Result<types::RuntimeData> process_multi(node::InputMap inputs) const override;
  types::Result<node::OutputCount> process_streaming(types::RuntimeData input,
                                                     std::optional<std::string_view> session_id,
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
  struct Sessions {
    mutable std::mutex mu;
    std::unordered_map<std::string, SessionBuffer> by_key;
  };
  explicit AudioChunkerNode(uint64_t chunk_size)
      : chunk_size_(chunk_size), sessions_(std::make_shared<Sessions>()) {}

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

// Thread safety: one lock over all session states, never held while outputs are delivered.
class SpeculativeVADGate final : public node::SyncStreamingNode {
 public:
  explicit SpeculativeVADGate(SpeculativeVADGateConfig config)
      : config_(config), sessions_(std::make_shared<Sessions>()) {}

  std::string_view node_type() const override { return kSpeculativeVadGateType; }
  types::Result<types::RuntimeData> process(types::RuntimeData input) const override;
  types::Result<node::OutputCount> process_streaming(types::RuntimeData input,
                                                     std::optional<std::string_view> session_id,
                                                     node::OutputCallback& callback) const override;

  const SpeculativeVADGateConfig& config() const { return config_; }
  // lookbackMs x (sampleRate / 1000), the division first, in wrapping 32-bit arithmetic.
  uint32_t ring_capacity() const;

  struct SessionView {
    std::vector<float> ring;  // oldest first
    uint64_t total_samples = 0;
  };
  std::optional<SessionView> session(std::string_view key) const;

 private:
  struct GateSessionState {
    std::deque<float> ring;
    uint64_t total_samples = 0;
    uint64_t segment_counter = 0;
    uint64_t confirmed_count = 0;
    uint64_t false_positive_count = 0;
  };
  struct Sessions {
    mutable std::mutex mu;
    std::unordered_map<std::string, GateSessionState> by_key;
  };

  SpeculativeVADGateConfig config_;
  std::shared_ptr<Sessions> sessions_;
};

// Unreadable params give the defaults. Never fails.
types::Result<node::StreamingNodePtr> create_speculative_vad_gate(
    std::string node_id, const nlohmann::json& params, std::optional<std::string> session_id);

}  // namespace larkspindle::nodes::audio
