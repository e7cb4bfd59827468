#pragma once

// AudioChannelSplitterNode: routes audio by speaker. Diarization segments arrive as JSON; audio
// is then cut into one mono stream per speaker ("streams" mode) or one multi-channel value with
// speaker N on channel N ("channels" mode). Until segments are known, audio passes unchanged.

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "larkspindle/node/session_state_table.h"
#include "larkspindle/node/streaming_node.h"
#include "larkspindle/node/streaming_only_node.h"
#include "larkspindle/node/sync_streaming_node.h"
#include "larkspindle/nodes/audio/chunking.h"
#include "larkspindle/registry/config_schema.h"

namespace larkspindle::nodes::audio {

inline constexpr std::string_view kAudioChannelSplitterType = "AudioChannelSplitterNode";
inline constexpr std::string_view kAudioChannelSplitterTarget =
    "larkspindle_core::nodes::audio_channel_splitter";

enum class OutputMode : uint8_t { kStreams, kChannels };
const registry::ConfigEnum<OutputMode>& config_enum_describe(OutputMode*);
inline const registry::ConfigEnum<OutputMode>& json_describe(OutputMode* p) {
  return config_enum_describe(p);
}

struct AudioChannelSplitterConfig {
  OutputMode output_mode = OutputMode::kStreams;
  uint32_t max_speakers = 8;                 // speakers (channels) at most
  std::string stream_id_prefix = "speaker";  // streams mode: "{prefix}_{k}"
  uint32_t sample_rate = 16000;              // expected input rate (a mismatch is only warned)
};
const registry::ConfigRecord<AudioChannelSplitterConfig>& config_describe(
    AudioChannelSplitterConfig*);
inline const registry::ConfigRecord<AudioChannelSplitterConfig>& json_describe(
    AudioChannelSplitterConfig* p) {
  return config_describe(p);
}
nlohmann::json audio_channel_splitter_config_schema();

// A segment as an object {"start", "end", "speaker"} or an array [start, end, speaker].
std::optional<DiarizationSegment> read_segment(const nlohmann::json& v);

// Thread safety: one lock over all session states.
class AudioChannelSplitterNode final : public node::SyncStreamingOnlyNode {
 public:
  explicit AudioChannelSplitterNode(AudioChannelSplitterConfig config)
      : SyncStreamingOnlyNode(node::requires_streaming_mode(kAudioChannelSplitterType)),
        config_(std::move(config)),
        sessions_(std::make_shared<Sessions>()) {}

  std::string_view node_type() const override { return kAudioChannelSplitterType; }
  types::Result<node::OutputCount> process_streaming(types::RuntimeData input,
                                                     std::optional<std::string_view> session_id,
                                                     node::OutputCallback& callback) const override;
  const AudioChannelSplitterConfig& config() const { return config_; }

 private:
  struct SessionState {
    std::vector<DiarizationSegment> segments;
    uint64_t speakers = 0;
    double time_offset = 0.0;
  };
  using Sessions = node::SharedSessionStates<SessionState>;
  AudioChannelSplitterConfig config_;
  std::shared_ptr<Sessions> sessions_;
};

// Unreadable params give the defaults. Never fails.
types::Result<node::StreamingNodePtr> create_audio_channel_splitter(
    std::string node_id, const nlohmann::json& params, std::optional<std::string> session_id);

}  // namespace larkspindle::nodes::audio
