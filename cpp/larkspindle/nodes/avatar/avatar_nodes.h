#pragma once

// The live avatar road: latest-value slots and the three nodes around them.
//
//   Audio2FaceNode      reactive: per audio frame a mouth-opening weight from its loudness,
//                       published into its "weights" slot and emitted as a "weights" envelope
//   IdleAnimationNode   wall-paced source: a breathing phase and a periodic blink per tick,
//                       published into its "idle_pose" slot and emitted as an "idle_pose" envelope
//   AvatarNode          wall-paced: per tick reads both snapshots and emits one Video frame whose
//                       single payload byte says what drove it (0xAA weights, 0xBB idle, 0x00 none)
//
// The router wires a producer's slot to a consumer's snapshot input at session start; the
// consumer reads the newest snapshot on its own schedule and nothing queues up.

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "larkspindle/node/snapshot.h"
#include "larkspindle/node/streaming_node.h"

namespace larkspindle::nodes::avatar {

inline constexpr std::string_view kAudio2FaceType = "Audio2FaceNode";
inline constexpr std::string_view kIdleAnimationType = "IdleAnimationNode";
inline constexpr std::string_view kAvatarType = "AvatarNode";

// Wall-clock microseconds since the Unix epoch; 0 when the clock reads before it.
std::uint64_t wall_clock_us();

// One published value; immutable once published.
template <class T>
struct Snapshot {
  T value;
  std::uint64_t pts_us = 0;           // presentation time the producer gave
  std::uint64_t published_at_us = 0;  // wall clock at publication
  std::uint64_t seq = 0;              // publication number in the slot, 0 first
};

// A producer's latest-value slot. Publishing swaps in a new snapshot; readers take the newest
// whole snapshot (never a torn one) and may keep it however many follow.
// Thread safety: one producer publishes while any number of readers read.
template <class T>
class LatestValueSlot {
 public:
  LatestValueSlot()
      : cell_(std::make_shared<node::LatestValueCell<Snapshot<T>>>()),
        counter_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

  void publish(T value, std::uint64_t pts_us) const {
    const std::uint64_t published_at = wall_clock_us();
    const std::uint64_t seq = counter_->fetch_add(1);
    cell_->publish(Snapshot<T>{std::move(value), pts_us, published_at, seq});
  }
  // The newest snapshot, or nullptr before the first publication.
  std::shared_ptr<const Snapshot<T>> latest() const { return cell_->load_typed(); }
  // The type-erased handle consumers read through (they find a Snapshot<T>).
  std::shared_ptr<const node::SnapshotSource> producer() const { return cell_; }

 private:
  std::shared_ptr<node::LatestValueCell<Snapshot<T>>> cell_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

struct BlendshapeWeights {
  std::vector<std::pair<std::string, float>> named;  // Audio2FaceNode leaves it empty
  float mouth_open = 0.0f;                           // 0..1
};

struct IdlePose {
  std::uint64_t frame_idx = 0;  // the tick's index
  std::uint64_t t_us = 0;       // the tick's time
  float phase = 0.0f;           // breathing phase, radians in [0, 2π)
  float blink = 0.0f;           // 1 while the eyes are closed
};

// ---- Audio2FaceNode ---------------------------------------------------------------------------

inline constexpr float kDefaultMouthOpenScale = 6.0f;

// Thread safety: stateless apart from the slot.
class Audio2FaceNode final : public node::StreamingNode {
 public:
  Audio2FaceNode(std::string node_id, float mouth_open_scale)
      : node_id_(std::move(node_id)), mouth_open_scale_(mouth_open_scale) {}

  std::string_view node_type() const override { return kAudio2FaceType; }
  std::string_view node_id() const override { return node_id_; }
  // The "weights" envelope {"kind", "mouth_open", "pts_us"} of the input (any value: non-audio
  // gives mouth_open 0 and a wall-clock pts_us), after publishing the weights.
  node::Task<types::Result<types::RuntimeData>> process(types::RuntimeData input) const override;
  // Execution "Audio2FaceNode does not consume multi-input".
  node::Task<types::Result<types::RuntimeData>> process_multi(node::InputMap inputs) const override;
  node::Task<types::Result<node::OutputCount>> process_streaming(
      types::RuntimeData input, const node::NodeSink& sink,
      node::OutputCallback callback) const override;
  node::SnapshotProducers snapshot_producers() const override;

  // The mouth opening of one value: scale × RMS of all samples, clamped to 0..1.
  float mouth_open(const types::RuntimeData& input) const;
  float mouth_open_scale() const { return mouth_open_scale_; }
  const LatestValueSlot<BlendshapeWeights>& weights() const { return weights_; }

 private:
  types::RuntimeData handle(const types::RuntimeData& input) const;

  std::string node_id_;
  float mouth_open_scale_;
  LatestValueSlot<BlendshapeWeights> weights_;
};

// ---- IdleAnimationNode ------------------------------------------------------------------------

struct IdleAnimationSettings {
  std::uint32_t rate_hz = 30;
  float breathe_period_sec = 4.0f;
  std::uint64_t blink_period_frames = 120;
  std::uint64_t blink_duration_frames = 3;
};
// Keys one by one; a value that is not accepted keeps its default.
IdleAnimationSettings read_idle_animation_settings(const nlohmann::json& params);

// Thread safety: the counter is atomic and the slot lock-free for readers.
class IdleAnimationNode final : public node::StreamingNode {
 public:
  IdleAnimationNode(std::string node_id, IdleAnimationSettings settings)
      : node_id_(std::move(node_id)), settings_(settings) {}

  std::string_view node_type() const override { return kIdleAnimationType; }
  std::string_view node_id() const override { return node_id_; }
  // Both fail: Execution "IdleAnimationNode is SourceWall-paced; it does not consume reactive
  // inputs".
  node::Task<types::Result<types::RuntimeData>> process(types::RuntimeData input) const override;
  node::Task<types::Result<types::RuntimeData>> process_multi(node::InputMap inputs) const override;
  // Computes, publishes and emits the next pose; answers the callback's result.
  node::Task<types::Result<void>> tick(node::Tick tick, const node::NodeSink& sink,
                                       node::OutputCallback callback) const override;
  node::PacingMode pacing_mode() const override {
    return node::PacingMode::source_wall(settings_.rate_hz);
  }
  node::SnapshotProducers snapshot_producers() const override;

  // The pose of the node's k-th tick (phase and blink follow k; index and time the tick).
  IdlePose pose_for(std::uint64_t k, const node::Tick& tick) const;
  const IdleAnimationSettings& settings() const { return settings_; }
  const LatestValueSlot<IdlePose>& idle_pose() const { return idle_pose_; }

 private:
  std::string node_id_;
  IdleAnimationSettings settings_;
  LatestValueSlot<IdlePose> idle_pose_;
  mutable std::atomic<std::uint64_t> counter_{0};
};

// ---- AvatarNode -------------------------------------------------------------------------------

struct AvatarSettings {
  std::uint32_t rate_hz = 30;
  std::uint64_t weights_fresh_us = 100000;
  std::uint32_t width = 512;
  std::uint32_t height = 512;
};
AvatarSettings read_avatar_settings(const nlohmann::json& params);

inline constexpr std::uint8_t kAvatarWeightsByte = 0xAA;
inline constexpr std::uint8_t kAvatarIdleByte = 0xBB;
inline constexpr std::uint8_t kAvatarNoneByte = 0x00;

// Thread safety: the frame counter is atomic; snapshots are read lock-free.
class AvatarNode final : public node::StreamingNode {
 public:
  AvatarNode(std::string node_id, AvatarSettings settings)
      : node_id_(std::move(node_id)), settings_(settings) {}

  std::string_view node_type() const override { return kAvatarType; }
  std::string_view node_id() const override { return node_id_; }
  // Both fail: Execution "AvatarNode is tick-driven; does not consume reactive inputs".
  node::Task<types::Result<types::RuntimeData>> process(types::RuntimeData input) const override;
  node::Task<types::Result<types::RuntimeData>> process_multi(node::InputMap inputs) const override;
  node::Task<types::Result<void>> tick(node::Tick tick, const node::NodeSink& sink,
                                       node::OutputCallback callback) const override;
  node::PacingMode pacing_mode() const override {
    return node::PacingMode::source_wall(settings_.rate_hz);
  }

  // The frame of one tick at `now_us` from the two snapshots (either may be null).
  types::RuntimeData::Video frame_for(std::uint64_t now_us,
                                      const std::shared_ptr<const Snapshot<BlendshapeWeights>>& w,
                                      const std::shared_ptr<const Snapshot<IdlePose>>& idle) const;
  const AvatarSettings& settings() const { return settings_; }

 private:
  std::string node_id_;
  AvatarSettings settings_;
  mutable std::atomic<std::uint64_t> counter_{0};
};

// The factories' create. Never fail; the session id is ignored.
types::Result<node::StreamingNodePtr> create_audio2face(std::string node_id,
                                                        const nlohmann::json& params,
                                                        std::optional<std::string> session_id);
types::Result<node::StreamingNodePtr> create_idle_animation(std::string node_id,
                                                            const nlohmann::json& params,
                                                            std::optional<std::string> session_id);
types::Result<node::StreamingNodePtr> create_avatar(std::string node_id,
                                                    const nlohmann::json& params,
                                                    std::optional<std::string> session_id);

}  // namespace larkspindle::nodes::avatar
