#pragma once

// Two envelope nodes of the motion road:
//
//   MotionPlayerNode     on every input, replays the "skeletal_pose" lines of a JSON-lines file
//                        (read once, on the first input) as Json envelopes, optionally paced at
//                        `fps` and optionally looping for ever
//   RenderReadyGateNode  buffers the gated envelope kinds until the first envelope of the open
//                        kind arrives, then drains them in presentation order (optionally paced
//                        by their presentation times) and lets later ones straight through
//
// Both read time and sleep through an injectable clock (default: the real one).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/base/clock.h"
#include "larkspindle/base/json_record.h"
#include "larkspindle/node/async_streaming_node.h"
#include "larkspindle/node/streaming_node.h"
#include "larkspindle/node/streaming_only_node.h"

namespace larkspindle::nodes::avatar {

inline constexpr std::string_view kMotionPlayerType = "MotionPlayerNode";
inline constexpr std::string_view kRenderReadyGateType = "RenderReadyGateNode";
inline constexpr std::string_view kMotionPlayerLogTarget = "motion_player";
inline constexpr std::string_view kRenderReadyGateLogTarget = "render_ready_gate";

struct MotionPlayerConfig {
  std::string jsonl_path;     // jsonlPath, required
  std::uint32_t fps = 30;     // 0 paces like 1
  bool loop_forever = false;  // loopForever
  bool pace_realtime = true;  // paceRealtime
};
const base::JsonRecord<MotionPlayerConfig>& json_describe(MotionPlayerConfig*);

// Thread safety: the pose list is loaded and copied under one mutex; playback runs on the copy
// without it, so an endless playback does not block other callers.
class MotionPlayerNode final : public node::AsyncStreamingOnlyNode {
 public:
  explicit MotionPlayerNode(MotionPlayerConfig config, base::Clock& clock = base::system_clock())
      : AsyncStreamingOnlyNode(
            "MotionPlayerNode requires streaming mode — use process_streaming()"),
        config_(std::move(config)),
        clock_(clock) {}

  std::string_view node_type() const override { return kMotionPlayerType; }
  // process and process_multi: Execution "MotionPlayerNode requires streaming mode — use
  // process_streaming()".
  // Loads the file if needed and plays every pose; answers the number emitted. Execution
  // "MotionPlayerNode: read {}: {}" when the file cannot be read (tried again next call).
  node::Task<types::Result<node::OutputCount>> process_streaming(
      types::RuntimeData input, std::optional<std::string> session_id,
      node::OutputCallback callback) const override;

  const MotionPlayerConfig& config() const { return config_; }

 private:
  types::Result<std::vector<nlohmann::json>> load() const;

  MotionPlayerConfig config_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  mutable std::vector<nlohmann::json> poses_;
  mutable bool loaded_ = false;
};

struct RenderReadyGateConfig {
  std::vector<std::string> gated_kinds = {"blendshapes", "skeletal_pose"};  // gatedKinds
  std::string open_kind = "render_ready";                                   // openKind
  bool pace_realtime = true;                                                // paceRealtime
  std::uint64_t buffer_capacity = 4096;  // bufferCapacity; 0 buffers nothing
};
const base::JsonRecord<RenderReadyGateConfig>& json_describe(RenderReadyGateConfig*);

// A paced envelope is held at most this far ahead of the wall clock: one whose presentation time
// lies further ahead (a bad or foreign timestamp) goes out at once instead of stalling the
// stream until then.
inline constexpr std::uint64_t kMaxPaceAheadMs = 5000;

// Thread safety: the open flag is one atomic swap (exactly one caller drains); the buffer and
// the pacing anchor have their own mutexes, never held across a sleep or a callback.
class RenderReadyGateNode final : public node::AsyncStreamingOnlyNode {
 public:
  explicit RenderReadyGateNode(RenderReadyGateConfig config,
                               base::Clock& clock = base::system_clock())
      : AsyncStreamingOnlyNode(
            "RenderReadyGateNode requires streaming mode — use process_streaming()"),
        config_(std::move(config)),
        clock_(clock) {}

  std::string_view node_type() const override { return kRenderReadyGateType; }
  // process and process_multi: Execution "RenderReadyGateNode requires streaming mode — use
  // process_streaming()".
  // Applies the gate to one value; answers the number of values handed to the callback.
  node::Task<types::Result<node::OutputCount>> process_streaming(
      types::RuntimeData input, std::optional<std::string> session_id,
      node::OutputCallback callback) const override;

  const RenderReadyGateConfig& config() const { return config_; }
  bool is_open() const { return open_.load(); }
  std::size_t buffered() const;

 private:
  bool is_gated(std::string_view kind) const;
  // Waits until the envelope is due relative to the first paced one.
  node::Task<void> pace(const types::RuntimeData& envelope) const;

  RenderReadyGateConfig config_;
  base::Clock& clock_;
  mutable std::mutex buffer_mu_;
  mutable std::vector<types::RuntimeData> buffer_;
  mutable std::atomic<bool> open_{false};
  mutable std::mutex anchor_mu_;
  mutable std::optional<std::pair<base::MonoTime, std::uint64_t>> anchor_;
};

// The factories' create: InvalidData "MotionPlayerNode '{}' params invalid: {} (need
// jsonl_path)" / "RenderReadyGateNode '{}' params invalid: {}" when the params do not read.
types::Result<node::StreamingNodePtr> create_motion_player(std::string node_id,
                                                           const nlohmann::json& params,
                                                           std::optional<std::string> session_id);
types::Result<node::StreamingNodePtr> create_render_ready_gate(
    std::string node_id, const nlohmann::json& params, std::optional<std::string> session_id);

}  // namespace larkspindle::nodes::avatar
