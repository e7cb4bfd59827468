#pragma once

// The two forms of the FastResampleNode node type. The fixed form converts between two rates
// known at creation; the auto form learns what is missing from the frames themselves.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "larkspindle/node/streaming_node.h"
#include "larkspindle/node/sync_streaming_node.h"
#include "larkspindle/nodes/audio/fast_resample.h"

namespace larkspindle::nodes::audio {

inline constexpr std::string_view kFastResampleType = "FastResampleNode";

// Thread safety: frames are converted one at a time under the engine's lock, in the order the
// operations take it.
class ResampleStreamingNode final : public node::SyncStreamingNode {
 public:
  // Fails as FastResampler::create does ("Failed to create resampler: {}").
  static types::Result<ResampleStreamingNode> create(uint32_t source_rate, uint32_t target_rate,
                                                     ResampleQuality quality, size_t channels,
                                                     std::optional<std::string> stream_id);

  std::string_view node_type() const override { return kFastResampleType; }
  // Non-audio values pass unchanged. An audio frame goes to the engine whole (the engine keeps
  // what does not complete a chunk), so frames are never cut into zero-padded pieces; a frame
  // whose channel count differs from the engine's is refused ("Resampling failed: ...").
  types::Result<types::RuntimeData> process(types::RuntimeData input) const override;
  // The filter's tail: one audio value (at the target rate, the last frame's stream id) that
  // brings the stream's output to its converted length; nothing when no frame came.
  types::Result<node::OutputCount> flush(std::optional<std::string_view> session_id,
                                         node::OutputCallback& callback) const override;

 private:
  struct State {
    std::mutex mu;
    FastResampler engine;
    std::optional<std::string> stream_id;
    std::optional<std::string> last_stream_id;  // of the last frame converted
  };
  explicit ResampleStreamingNode(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// The auto-rate form: source rate, target rate and channel count are taken from the
// configuration when given, else from each frame. Equal resolved rates pass the frame through;
// otherwise the engine is built (and rebuilt whenever the resolved source rate, target rate or
// channel count changes, so a stream that changes layout is never converted with the wrong
// ratio or channel split).
class AutoResampleStreamingNode final : public node::StreamingNode {
 public:
  struct Settings {
    std::optional<uint32_t> source_rate;
    std::optional<uint32_t> target_rate;
    std::optional<size_t> channels;
    ResampleQuality quality = ResampleQuality::kMedium;
    std::optional<std::string> stream_id;
  };

  AutoResampleStreamingNode(std::string node_id, Settings settings);

  std::string_view node_type() const override { return kFastResampleType; }
  std::string_view node_id() const override { return state_->node_id; }
  node::Task<types::Result<types::RuntimeData>> process(types::RuntimeData input) const override;
  node::Task<types::Result<types::RuntimeData>> process_multi(node::InputMap inputs) const override;
  // As process; when the frame ends the previous layout's stream, that stream's filter tail goes
  // out first, at its own rate.
  node::Task<types::Result<node::OutputCount>> process_streaming(
      types::RuntimeData input, const node::NodeSink& sink,
      node::OutputCallback callback) const override;
  // The current engine's filter tail (see ResampleStreamingNode::flush).
  node::Task<types::Result<node::OutputCount>> flush(const node::NodeSink& sink,
                                                     node::OutputCallback callback) const override;
  node::CapabilityBehavior capability_behavior() const override {
    return node::CapabilityBehavior::kAdaptive;
  }
  // Logs what upstream resolved; the frames still decide the rates.
  types::Result<void> apply_resolved_capabilities(
      const manifest::MediaCapabilities& upstream) const override;

  // One frame. The previous layout's tail, when the frame ends that stream, goes to `tail` (as
  // an audio value), or is dropped when `tail` is null (the single-output calls).
  types::Result<types::RuntimeData> process_now(
      types::RuntimeData input, std::optional<types::RuntimeData>* tail = nullptr) const;

 private:
  struct State {
    std::string node_id;
    Settings settings;
    std::mutex mu;
    AutoRateResampler engine;
    std::optional<std::string> last_stream_id;  // of the last frame converted
  };
  std::shared_ptr<State> state_;
};

}  // namespace larkspindle::nodes::audio
