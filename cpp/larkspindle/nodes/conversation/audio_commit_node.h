#pragma once

// SpeculativeAudioCommitNode: sits behind a voice-activity detector. It keeps a short pre-roll
// of audio while nobody speaks, marks the utterance start on speech start, and after speech end
// waits a configurable amount of further audio (audio time, not wall time) before committing the
// utterance downstream as one Audio value. Speech that resumes within that window merges into the
// utterance; a CancelSpeculation control message discards it; utterances shorter than the minimum
// are dropped and ones reaching the maximum are flushed at once. One state per session.
//
// All counting is in whole frames (one sample per channel): pre-roll, delay and durations are
// frames at the sample rate, and the buffer is only ever trimmed at frame boundaries, so a
// stereo stream keeps its true duration and never has its channels swapped.
//
// Thread safety: one lock guards the session map; it is released before the output callback.

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/node/async_streaming_node.h"
#include "larkspindle/node/session_state_table.h"
#include "larkspindle/node/streaming_node.h"
#include "larkspindle/node/streaming_only_node.h"

namespace larkspindle::nodes::conversation {

inline constexpr std::string_view kSpeculativeAudioCommitType = "SpeculativeAudioCommitNode";

struct SpeculativeAudioCommitSettings {
  std::uint32_t commit_delay_ms = 1500;
  std::uint32_t pre_roll_ms = 200;
  std::uint32_t min_utterance_duration_ms = 250;
  std::uint32_t max_utterance_duration_ms = 30000;
};
// Each setting from its camelCase key, else its snake_case key, when a non-negative integer (low
// 32 bits kept); otherwise the default.
SpeculativeAudioCommitSettings speculative_audio_commit_settings(const nlohmann::json& params);

struct UtteranceState {
  bool speaking = false;
  bool pending_commit = false;
  std::uint64_t commit_point = 0;   // audio clock (frames) at which a pending commit fires
  std::vector<float> buffer;        // interleaved samples as received
  std::size_t utterance_start = 0;  // sample index (always a whole frame) of the utterance start
  std::uint64_t audio_clock = 0;    // frames received in this session (saturating)
  std::uint32_t sample_rate = 16000;
  std::uint32_t channels = 1;
};

class SpeculativeAudioCommitNode final : public node::AsyncStreamingOnlyNode {
 public:
  explicit SpeculativeAudioCommitNode(SpeculativeAudioCommitSettings settings);

  std::string_view node_type() const override { return kSpeculativeAudioCommitType; }
  node::Task<types::Result<node::OutputCount>> process_streaming(
      types::RuntimeData input, std::optional<std::string> session_id,
      node::OutputCallback callback) const override;
  // End of input: an utterance in progress or waiting for its commit is committed now (when it
  // reaches the minimum duration, as a commit would).
  node::Task<types::Result<node::OutputCount>> flush(std::optional<std::string> session_id,
                                                     node::OutputCallback callback) const override;

  const SpeculativeAudioCommitSettings& settings() const { return settings_; }
  std::optional<UtteranceState> session_state(std::string_view session_id) const;

  static constexpr std::string_view kTarget = "larkspindle_core::nodes::speculative_audio_commit";

 private:
  std::optional<types::RuntimeData> on_audio(UtteranceState& s, const types::RuntimeData::Audio& a,
                                             std::string_view key) const;
  void trim_to_pre_roll(UtteranceState& s) const;

  SpeculativeAudioCommitSettings settings_;
  mutable std::mutex mu_;
  mutable node::SessionStateTable<UtteranceState> sessions_;
};

types::Result<node::StreamingNodePtr> create_speculative_audio_commit(
    std::string node_id, const nlohmann::json& params, std::optional<std::string> session_id);

}  // namespace larkspindle::nodes::conversation
