#pragma once

// AudioEvidenceNode: keeps a rolling buffer of recent audio and, when a health event signals
// trouble, cuts an evidence clip around it (pre-roll from the buffer, post-roll from the audio
// that follows) and emits a JSON evidence record once the clip is complete.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/node/streaming_node.h"
#include "larkspindle/node/sync_streaming_node.h"
#include "larkspindle/registry/config_schema.h"

namespace larkspindle::nodes::audio {

inline constexpr std::string_view kAudioEvidenceType = "AudioEvidenceNode";

// Durations count frames (samples per channel), so a stereo stream keeps as many seconds as a
// mono one. Frames with a rate or channel count beyond buffered_layout_problem's bounds are
// refused.
struct AudioEvidenceConfig {
  uint32_t buffer_duration_s = 10;  // rolling buffer: sample rate x this many frames at most
  uint32_t pre_alert_s = 3;         // pre-roll taken from the buffer
  uint32_t post_alert_s = 2;        // post-roll collected after the trigger
  uint32_t max_clips = 10;          // bound of the clip history, and of clips waiting at once
  bool emit_audio_data = false;     // put the clip's samples (base64 f32le) into the record
};
const registry::ConfigRecord<AudioEvidenceConfig>& config_describe(AudioEvidenceConfig*);

// Waiting clips are bounded too: while no audio arrives, every trigger would otherwise hold its
// own copy of the pre-roll for ever. Beyond this many (at least max_clips, never fewer than 1),
// the oldest waiting clip is dropped.
inline constexpr size_t kMinPendingClipBound = 1;

// Thread safety: one lock over the whole state, held for a whole call.
class AudioEvidenceNode final : public node::SyncStreamingNode {
 public:
  AudioEvidenceNode(std::string node_id, AudioEvidenceConfig config);

  std::string_view node_type() const override { return kAudioEvidenceType; }
  // JSON null (no clip completed), one evidence record, or an array of records.
  types::Result<types::RuntimeData> process(types::RuntimeData input) const override;
  // Audio entries first, then the rest; an empty map gives JSON null.
  types::Result<types::RuntimeData> process_multi(node::InputMap inputs) const override;
  // Audio and health events meet here: the node takes several inputs.
  bool is_multi_input() const override { return true; }
  // Clips still collecting their post-roll are completed with what they hold and emitted (one
  // record, or an array of records).
  types::Result<node::OutputCount> flush(std::optional<std::string_view> session_id,
                                         node::OutputCallback& callback) const override;

  size_t pending_clips() const;
  size_t retained_clips() const;

 private:
  struct BufferedChunk {
    std::vector<float> samples;
    uint64_t timestamp_us;
    uint32_t sample_rate;
    uint32_t channels;
  };
  struct Clip {
    std::string id;
    std::string trigger;
    std::vector<float> samples;
    uint64_t timestamp_us = 0;
    uint64_t remaining = 0;
    uint32_t sample_rate = 0;
    uint32_t channels = 0;
  };
  struct State {
    std::mutex mu;
    std::deque<BufferedChunk> buffer;
    std::vector<Clip> pending;
    std::deque<Clip> retained;
    uint64_t buffered_samples = 0;
    uint32_t last_sample_rate = 16000;
    uint32_t last_channels = 1;
  };

  types::Result<void> on_audio(State& s, const types::RuntimeData::Audio& audio) const;
  void on_event(State& s, const nlohmann::json& event) const;
  nlohmann::json emit(State& s) const;

  std::string node_id_;
  AudioEvidenceConfig config_;
  std::shared_ptr<State> state_;
};

types::Result<node::StreamingNodePtr> create_audio_evidence(std::string node_id,
                                                            const nlohmann::json& params,
                                                            std::optional<std::string> session_id);

}  // namespace larkspindle::nodes::audio
