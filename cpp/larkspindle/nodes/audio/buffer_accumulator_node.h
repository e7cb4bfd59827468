#pragma once

// AudioBufferAccumulatorNode: turns short audio chunks plus voice-activity events into whole
// utterances. Outside speech it keeps the last half second in a pending list; a speech start
// opens an utterance seeded with it (and tells upstream to cancel speculation); a speech end
// emits the utterance when it is long enough and not silent. Utterances are capped at a maximum
// duration, and one that follows the previous closely is stitched back onto it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "larkspindle/base/clock.h"
#include "larkspindle/node/streaming_node.h"
#include "larkspindle/node/streaming_only_node.h"
#include "larkspindle/node/sync_streaming_node.h"

namespace larkspindle::nodes::audio {

inline constexpr std::string_view kAudioBufferAccumulatorType = "AudioBufferAccumulatorNode";
inline constexpr std::string_view kAudioBufferAccumulatorTarget =
    "larkspindle_core::nodes::audio_buffer_accumulator";

inline constexpr uint32_t kEarlyContinuationWindowMs = 3000;
inline constexpr uint32_t kPendingChunkMaxAgeMs = 500;
inline constexpr size_t kMaxPendingChunks = 20;
inline constexpr float kSilencePeakThreshold = 0.02f;

struct AudioBufferAccumulatorParams {
  uint32_t min_utterance_duration_ms = 250;
  uint32_t max_utterance_duration_ms = 30000;
};
// "minUtteranceDurationMs" (else "min_utterance_duration_ms"), the same for the maximum; a value
// counts only as a non-negative JSON integer (low 32 bits).
AudioBufferAccumulatorParams read_audio_buffer_accumulator_params(const nlohmann::json& params);

// (samples / rate) x 1000 in single precision, truncated (saturating). A rate of 0 gives 0: such
// a buffer has no time line.
uint32_t buffer_duration_ms(size_t samples, uint32_t sample_rate);
// The same for `samples` interleaved values of `channels` channels (0 counts as 1): the
// duration of samples / channels frames.
uint32_t buffer_duration_ms(size_t samples, uint32_t sample_rate, uint32_t channels);

// Durations (the minimum, the cap) count frames, so a stereo utterance is cut at the same length
// as a mono one. Audio frames whose rate or channel count is beyond buffered_layout_problem's
// bounds are refused (Execution "AudioBufferAccumulatorNode: {why}"), so no cap rests on a rate
// that makes it unbounded.
// Thread safety: one lock over all session states, never held while the output is delivered.
class AudioBufferAccumulatorNode final : public node::SyncStreamingOnlyNode {
 public:
  // REQUIRES: `clock` outlives the node.
  explicit AudioBufferAccumulatorNode(AudioBufferAccumulatorParams params,
                                      base::Clock& clock = base::system_clock());

  std::string_view node_type() const override { return kAudioBufferAccumulatorType; }
  types::Result<node::OutputCount> process_streaming(types::RuntimeData input,
                                                     std::optional<std::string_view> session_id,
                                                     node::OutputCallback& callback) const override;
  // The utterance in progress, as a speech end would emit it (too short or silent: nothing).
  // Audio waiting before any speech started is not an utterance and is released.
  types::Result<node::OutputCount> flush(std::optional<std::string_view> session_id,
                                         node::OutputCallback& callback) const override;

  const AudioBufferAccumulatorParams& params() const { return params_; }

 private:
  struct UtteranceState {
    std::vector<float> buffer;
    std::vector<float> previous;
    std::optional<base::MonoTime> last_emit;
    uint64_t chunk_count = 0;
    uint32_t sample_rate = 24000;
    uint32_t channels = 1;
    bool in_speech = false;
  };
  struct PendingChunk {
    std::vector<float> samples;
    uint32_t sample_rate;
    uint32_t channels;
    base::MonoTime arrived;
  };
  struct Tables {
    std::mutex mu;
    std::unordered_map<std::string, UtteranceState> utterances;
    std::unordered_map<std::string, std::vector<PendingChunk>> pending;
  };

  std::optional<types::RuntimeData> take_utterance(const std::string& key, UtteranceState& s) const;
  size_t drop_stale(std::vector<PendingChunk>& list) const;
  // The steps of process_streaming, each under the tables' lock; they return what to deliver.
  std::optional<types::RuntimeData> on_audio(Tables& t, const std::string& key,
                                             const types::RuntimeData::Audio& audio) const;
  std::optional<types::RuntimeData> on_speech_start(Tables& t, const std::string& key) const;
  std::optional<types::RuntimeData> on_speech_end(Tables& t, const std::string& key) const;
  void on_cancel_speculation(Tables& t, const std::string& key) const;

  AudioBufferAccumulatorParams params_;
  base::Clock* clock_;
  std::shared_ptr<Tables> tables_;
};

types::Result<node::StreamingNodePtr> create_audio_buffer_accumulator(
    std::string node_id, const nlohmann::json& params, std::optional<std::string> session_id);

}  // namespace larkspindle::nodes::audio
