#pragma once

// The four audio health monitors: level, clipping, silence and channel balance. Each answers an
// audio frame with one JSON health event (the frame is consumed) and passes every other value
// through unchanged.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "larkspindle/node/streaming_node.h"
#include "larkspindle/node/sync_streaming_node.h"
#include "larkspindle/nodes/audio/levels.h"
#include "larkspindle/registry/config_schema.h"

namespace larkspindle::nodes::audio {

inline constexpr std::string_view kAudioLevelType = "AudioLevelNode";
inline constexpr std::string_view kClippingDetectorType = "ClippingDetectorNode";
inline constexpr std::string_view kSilenceDetectorType = "SilenceDetectorNode";
inline constexpr std::string_view kChannelBalanceType = "ChannelBalanceNode";

inline constexpr std::string_view kAudioLevelTarget = "larkspindle_core::nodes::audio_level";
inline constexpr std::string_view kClippingDetectorTarget =
    "larkspindle_core::nodes::clipping_detector";
inline constexpr std::string_view kSilenceDetectorTarget =
    "larkspindle_core::nodes::silence_detector";
inline constexpr std::string_view kChannelBalanceTarget =
    "larkspindle_core::nodes::channel_balance";

// The monitors' config records. Settings are all or nothing: a params object must give every
// field (exact keys, any JSON number); anything less gives all the defaults.
const registry::ConfigRecord<AudioLevelConfig>& config_describe(AudioLevelConfig*);
const registry::ConfigRecord<ClippingConfig>& config_describe(ClippingConfig*);
const registry::ConfigRecord<SilenceConfig>& config_describe(SilenceConfig*);
const registry::ConfigRecord<ChannelBalanceConfig>& config_describe(ChannelBalanceConfig*);

template <class Config>
Config read_monitor_config(const nlohmann::json& params) {
  if (!params.is_object() || params.empty()) return Config{};
  auto read = config_describe(static_cast<Config*>(nullptr)).read(params);
  return read ? *read : Config{};
}

// Shared by the four monitors: process_multi answers "No input data" for an empty map, else
// measures the first input.
class MonitorNode : public node::SyncStreamingNode {
 public:
  types::Result<types::RuntimeData> process_multi(node::InputMap inputs) const override;
};

// Thread safety: immutable.
class AudioLevelNode final : public MonitorNode {
 public:
  AudioLevelNode(std::string node_id, AudioLevelConfig config)
      : node_id_(std::move(node_id)), config_(config) {}
  std::string_view node_type() const override { return kAudioLevelType; }
  types::Result<types::RuntimeData> process(types::RuntimeData input) const override;
  const AudioLevelConfig& config() const { return config_; }

 private:
  std::string node_id_;
  AudioLevelConfig config_;
};

// Thread safety: immutable.
class ClippingDetectorNode final : public MonitorNode {
 public:
  ClippingDetectorNode(std::string node_id, ClippingConfig config)
      : node_id_(std::move(node_id)), config_(config) {}
  std::string_view node_type() const override { return kClippingDetectorType; }
  types::Result<types::RuntimeData> process(types::RuntimeData input) const override;
  const ClippingConfig& config() const { return config_; }

 private:
  std::string node_id_;
  ClippingConfig config_;
};

// Thread safety: the detector's state sits behind its own lock.
class SilenceDetectorNode final : public MonitorNode {
 public:
  SilenceDetectorNode(std::string node_id, SilenceConfig config)
      : node_id_(std::move(node_id)), detector_(std::make_shared<SilenceDetector>(config)) {}
  std::string_view node_type() const override { return kSilenceDetectorType; }
  // Frames without a timestamp are placed on the dropout window by their monotonic arrival
  // time, so that old drops still age out of the window.
  types::Result<types::RuntimeData> process(types::RuntimeData input) const override;
  const SilenceConfig& config() const { return detector_->config(); }

 private:
  std::string node_id_;
  std::shared_ptr<SilenceDetector> detector_;
};

// Thread safety: immutable.
class ChannelBalanceNode final : public MonitorNode {
 public:
  ChannelBalanceNode(std::string node_id, ChannelBalanceConfig config)
      : node_id_(std::move(node_id)), config_(config) {}
  std::string_view node_type() const override { return kChannelBalanceType; }
  types::Result<types::RuntimeData> process(types::RuntimeData input) const override;
  const ChannelBalanceConfig& config() const { return config_; }

 private:
  std::string node_id_;
  ChannelBalanceConfig config_;
};

// The factories' create: never fail; the session id is not used.
types::Result<node::StreamingNodePtr> create_audio_level(std::string node_id,
                                                         const nlohmann::json& params,
                                                         std::optional<std::string> session_id);
types::Result<node::StreamingNodePtr> create_clipping_detector(
    std::string node_id, const nlohmann::json& params, std::optional<std::string> session_id);
types::Result<node::StreamingNodePtr> create_silence_detector(
    std::string node_id, const nlohmann::json& params, std::optional<std::string> session_id);
types::Result<node::StreamingNodePtr> create_channel_balance(std::string node_id,
                                                             const nlohmann::json& params,
                                                             std::optional<std::string> session_id);

}  // namespace larkspindle::nodes::audio
