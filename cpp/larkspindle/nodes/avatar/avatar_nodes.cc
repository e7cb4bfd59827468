/*
 * Turns audio loudness into a mouth opening, tick counts into a breathing and blinking pose, and
 * the newest of both into a one-byte video frame. The two producers store a value in their
 * latest-value slot first and then hand the same value on as a JSON envelope, so a snapshot reader
 * does not depend on the envelope being delivered. The frame producer pulls both snapshots on its
 * own tick and prefers recent weights over idle. Configuration is read leniently, with unusable
 * values replaced by defaults, so the factories have no error path.
 */
#include "larkspindle/nodes/avatar/avatar_nodes.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "larkspindle/base/json_record.h"

namespace larkspindle::nodes::avatar {
namespace {

using types::Error;
using types::RuntimeData;

// A 32-bit float as a JSON number, widened exactly (0.1f is 0.10000000149011612); a value that
// is not finite is written as null.
nlohmann::json widened(float v) {
  if (!std::isfinite(v)) return nullptr;
  return static_cast<double>(v);
}

// A JSON number that is finite and above 0, as a 32-bit float.
std::optional<float> positive_f32(const nlohmann::json* v) {
  auto d = base::json_as_f64(v);
  if (!d || !std::isfinite(*d) || *d <= 0.0) return std::nullopt;
  const auto f = static_cast<float>(*d);
  // The range is checked again after narrowing, because a finite double can leave the float range
  // at either end: 1e300 becomes infinity and 1e-60 becomes 0.
  if (!std::isfinite(f) || f <= 0.0f) return std::nullopt;
  return f;
}

// A non-negative integer that fits 32 bits.
std::optional<std::uint32_t> u32(const nlohmann::json* v) {
  auto n = base::json_as_u64(v);
  // Refusing large values here keeps the cast from wrapping; 4294967296 would otherwise turn into
  // 0.
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::uint32_t> positive_u32(const nlohmann::json* v) {
  auto n = u32(v);
  // Used for tick rates, where a configured 0 must fall back to the default instead of reaching
  // the pacing mode.
  if (!n || *n == 0) return std::nullopt;
  return n;
}

}  // namespace

std::uint64_t wall_clock_us() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would become a huge value in the unsigned cast below.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

// ---- Audio2FaceNode ---------------------------------------------------------------------------

float Audio2FaceNode::mouth_open(const RuntimeData& input) const {
  const auto* audio = input.get_if<RuntimeData::Audio>();
  if (audio == nullptr) return 0.0f;
  const std::span<const float> samples = audio->samples.as_slice();
  // Without this return the mean would be 0/0, and the resulting NaN would pass both clamps, since
  // comparisons with NaN are false.
  if (samples.empty()) return 0.0f;
  // The squares are summed in double so that long buffers do not lose small samples to float
  // rounding.
  double sum = 0.0;
  for (float s : samples) sum += static_cast<double>(s) * static_cast<double>(s);
  const auto rms = static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
  float m = mouth_open_scale_ * rms;
  // The factory passes only positive scales, but the constructor takes any float, so the lower
  // bound matters for nodes built directly.
  if (m < 0.0f) m = 0.0f;
  if (m > 1.0f) m = 1.0f;
  return m;
}

// Shared by process and process_streaming, so both have the same side effect: one publication per
// input, silent or non-audio input included.
RuntimeData Audio2FaceNode::handle(const RuntimeData& input) const {
  const float m = mouth_open(input);
  const auto* audio = input.get_if<RuntimeData::Audio>();
  // The audio's own timestamp keeps the weights on the media timeline, which AvatarNode later
  // compares with its tick time; the wall clock is only the fallback.
  const std::uint64_t pts_us =
      audio != nullptr && audio->timestamp_us ? *audio->timestamp_us : wall_clock_us();
  // Publishing comes before the envelope is returned, so the slot already holds this value when a
  // callback sees the envelope, and keeps it if the callback fails.
  weights_.publish(BlendshapeWeights{{}, m}, pts_us);
  nlohmann::json envelope = nlohmann::json::object();
  envelope["kind"] = "weights";
  envelope["mouth_open"] = widened(m);
  envelope["pts_us"] = pts_us;
  return RuntimeData::json(std::move(envelope));
}

node::Task<types::Result<RuntimeData>> Audio2FaceNode::process(RuntimeData input) const {
  co_return handle(input);
}

node::Task<types::Result<RuntimeData>> Audio2FaceNode::process_multi(node::InputMap) const {
  co_return std::unexpected(Error::execution("Audio2FaceNode does not consume multi-input"));
}

node::Task<types::Result<node::OutputCount>> Audio2FaceNode::process_streaming(
    RuntimeData input, const node::NodeSink&, node::OutputCallback callback) const {
  auto sent = callback(handle(input));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return 1;
}

node::SnapshotProducers Audio2FaceNode::snapshot_producers() const {
  return {{"weights", weights_.producer()}};
}

// ---- IdleAnimationNode ------------------------------------------------------------------------

IdleAnimationSettings read_idle_animation_settings(const nlohmann::json& params) {
  IdleAnimationSettings s;
  if (auto v = positive_u32(base::json_key(params, "rate_hz"))) s.rate_hz = *v;
  if (auto v = positive_f32(base::json_key(params, "breathe_period_sec")))
    s.breathe_period_sec = *v;
  // Zero is refused because this value is the divisor of the blink modulus.
  if (auto v = base::json_as_u64(base::json_key(params, "blink_period_frames")); v && *v > 0)
    s.blink_period_frames = *v;
  // Zero is accepted here, unlike for the period: no remainder is below 0, so it switches blinking
  // off.
  if (auto v = base::json_as_u64(base::json_key(params, "blink_duration_frames")))
    s.blink_duration_frames = *v;
  return s;
}

IdlePose IdleAnimationNode::pose_for(std::uint64_t k, const node::Tick& tick) const {
  // The period is counted in ticks: 4 s at 30 Hz gives 120.
  float period = settings_.breathe_period_sec * static_cast<float>(settings_.rate_hz);
  // A breath shorter than one tick is raised to one tick. A whole k then has remainder 0, so the
  // phase rests at 0 and there is no division by a tiny period.
  if (period < 1.0f) period = 1.0f;
  // The fraction of the current breath times 2π: k = 30 of 120 gives 0.25, a phase of about
  // 1.5708.
  const float phase = std::fmod(static_cast<float>(k), period) / period * 6.2831855f;
  // The eyes are closed for the first frames of each period: with 120 and 3, k = 0, 1, 2 and then
  // 120, 121, 122. The zero test protects the modulus from settings that did not pass through the
  // reader.
  const bool closed = settings_.blink_period_frames != 0 &&
                      k % settings_.blink_period_frames < settings_.blink_duration_frames;
  return IdlePose{tick.seq, tick.ts_us, phase, closed ? 1.0f : 0.0f};
}

node::Task<types::Result<RuntimeData>> IdleAnimationNode::process(RuntimeData) const {
  co_return std::unexpected(Error::execution(
      "IdleAnimationNode is SourceWall-paced; it does not consume reactive inputs"));
}

node::Task<types::Result<RuntimeData>> IdleAnimationNode::process_multi(node::InputMap) const {
  co_return std::unexpected(Error::execution(
      "IdleAnimationNode is SourceWall-paced; it does not consume reactive inputs"));
}

node::Task<types::Result<void>> IdleAnimationNode::tick(node::Tick tick, const node::NodeSink&,
                                                        node::OutputCallback callback) const {
  // fetch_add returns the old count, so the first tick has k = 0 whatever sequence number the tick
  // carries. The animation therefore starts from its beginning even if tick.seq does not.
  const std::uint64_t k = counter_.fetch_add(1);
  const IdlePose pose = pose_for(k, tick);
  idle_pose_.publish(pose, tick.ts_us);
  nlohmann::json envelope = nlohmann::json::object();
  envelope["blink"] = widened(pose.blink);
  envelope["frame_idx"] = tick.seq;
  envelope["kind"] = "idle_pose";
  envelope["phase"] = widened(pose.phase);
  envelope["pts_us"] = tick.ts_us;
  // A callback failure goes back to the caller, but the pose stays published and the counter stays
  // advanced, so a repeated tick yields the next pose.
  co_return callback(RuntimeData::json(std::move(envelope)));
}

node::SnapshotProducers IdleAnimationNode::snapshot_producers() const {
  return {{"idle_pose", idle_pose_.producer()}};
}

// ---- AvatarNode -------------------------------------------------------------------------------

AvatarSettings read_avatar_settings(const nlohmann::json& params) {
  AvatarSettings s;
  if (auto v = positive_u32(base::json_key(params, "rate_hz"))) s.rate_hz = *v;
  // Zero is valid and narrows the window to weights stamped exactly at the tick time.
  if (auto v = base::json_as_u64(base::json_key(params, "weights_fresh_us")))
    s.weights_fresh_us = *v;
  if (auto v = u32(base::json_key(params, "width"))) s.width = *v;
  if (auto v = u32(base::json_key(params, "height"))) s.height = *v;
  return s;
}

// Picks the driver in order of preference: weights inside the freshness window, then idle, then
// none. It also takes a frame number, so calling it twice with equal arguments gives different
// frames.
RuntimeData::Video AvatarNode::frame_for(
    std::uint64_t now_us, const std::shared_ptr<const Snapshot<BlendshapeWeights>>& w,
    const std::shared_ptr<const Snapshot<IdlePose>>& idle) const {
  const std::uint64_t fresh = settings_.weights_fresh_us;
  // Both bounds saturate instead of wrapping. At now = 50000 with a window of 100000 the lower
  // bound is 0, so weights stamped 0 still count.
  const std::uint64_t low = now_us >= fresh ? now_us - fresh : 0;
  const std::uint64_t high = now_us > std::numeric_limits<std::uint64_t>::max() - fresh
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : now_us + fresh;
  std::uint8_t source = kAvatarNoneByte;
  // Both ends are inclusive, and weights may lie ahead of the tick as well as behind it: at
  // 1000000 with a window of 100000, stamps from 900000 to 1100000 pass.
  if (w && w->pts_us >= low && w->pts_us <= high) {
    source = kAvatarWeightsByte;
  } else if (idle) {
    // Idle has no age limit; one published pose is enough from then on.
    source = kAvatarIdleByte;
  }
  RuntimeData::Video frame;
  frame.pixel_data = {source};
  frame.width = settings_.width;
  frame.height = settings_.height;
  frame.format = types::PixelFormat::kRgb24;
  frame.frame_number = counter_.fetch_add(1);
  frame.timestamp_us = now_us;
  // The node's first frame is a keyframe, and so is a frame that nothing drives.
  frame.is_keyframe = source == kAvatarNoneByte || frame.frame_number == 0;
  return frame;
}

node::Task<types::Result<RuntimeData>> AvatarNode::process(RuntimeData) const {
  co_return std::unexpected(
      Error::execution("AvatarNode is tick-driven; does not consume reactive inputs"));
}

node::Task<types::Result<RuntimeData>> AvatarNode::process_multi(node::InputMap) const {
  co_return std::unexpected(
      Error::execution("AvatarNode is tick-driven; does not consume reactive inputs"));
}

node::Task<types::Result<void>> AvatarNode::tick(node::Tick tick, const node::NodeSink& sink,
                                                 node::OutputCallback callback) const {
  // The downcast type must match the Snapshot<T> the producer's slot holds. A slot without a
  // publication counts as no driver.
  auto weights = sink.read_snapshot("weights").downcast<Snapshot<BlendshapeWeights>>();
  auto idle = sink.read_snapshot("idle_pose").downcast<Snapshot<IdlePose>>();
  // The tick's time serves as "now", so weights are judged fresh only if their pts runs on the
  // same time base as the ticks.
  co_return callback(RuntimeData(frame_for(tick.ts_us, weights, idle)));
}

// ---- factories --------------------------------------------------------------------------------

types::Result<node::StreamingNodePtr> create_audio2face(std::string node_id,
                                                        const nlohmann::json& params,
                                                        std::optional<std::string>) {
  // A missing, non-numeric, zero or negative scale ends up as the default, so a bad setting cannot
  // stop the node from being created.
  const float scale =
      positive_f32(base::json_key(params, "mouth_open_scale")).value_or(kDefaultMouthOpenScale);
  return std::make_unique<Audio2FaceNode>(std::move(node_id), scale);
}

types::Result<node::StreamingNodePtr> create_idle_animation(std::string node_id,
                                                            const nlohmann::json& params,
                                                            std::optional<std::string>) {
  return std::make_unique<IdleAnimationNode>(std::move(node_id),
                                             read_idle_animation_settings(params));
}

types::Result<node::StreamingNodePtr> create_avatar(std::string node_id,
                                                    const nlohmann::json& params,
                                                    std::optional<std::string>) {
  return std::make_unique<AvatarNode>(std::move(node_id), read_avatar_settings(params));
}

}  // namespace larkspindle::nodes::avatar
