/*
 * Converts audio frames to another sample rate, with one node for a fixed pair of rates and one
 * that can take its rates from each frame. Both keep a resampling engine in shared state behind a
 * mutex, and replace the samples, rate and stream id inside the incoming value. An engine may hold
 * input back between calls, so a stream has to end with flush, which sends what remains through
 * the callback. Both also remember the last frame's stream id, so that late output can be
 * labelled.
 */
#include "larkspindle/nodes/audio/resample_nodes.h"

#include <utility>
#include <vector>

#include "larkspindle/base/log.h"
#include "larkspindle/manifest/media_capabilities.h"
#include "larkspindle/node/streaming_only_node.h"

namespace larkspindle::nodes::audio {

using types::Error;
using types::Result;
using types::RuntimeData;

types::Result<ResampleStreamingNode> ResampleStreamingNode::create(
    uint32_t source_rate, uint32_t target_rate, ResampleQuality quality, size_t channels,
    std::optional<std::string> stream_id) {
  auto engine = FastResampler::create(source_rate, target_rate, quality, channels);
  if (!engine) return std::unexpected(std::move(engine).error());
  // The state lives behind a shared pointer, so copies of the node feed the same engine and the
  // same held-back input. The braces follow the member order of State, with the mutex built in
  // place because it cannot be moved.
  auto state = std::shared_ptr<State>(new State{{}, std::move(*engine), std::move(stream_id), {}});
  return ResampleStreamingNode(std::move(state));
}

Result<RuntimeData> ResampleStreamingNode::process(RuntimeData input) const {
  auto* audio = input.get_if<RuntimeData::Audio>();
  if (audio == nullptr) return input;
  // A configured stream id replaces the frame's own. Without one, the frame keeps what it arrived
  // with.
  if (state_->stream_id) audio->stream_id = state_->stream_id;
  const std::span<const float> in = audio->samples.as_slice();
  std::vector<float> out;
  {
    std::lock_guard lock(state_->mu);
    FastResampler& engine = state_->engine;
    // Room for what this frame and the held-back input can complete, in whole chunks.
    const size_t frames_in =
        (in.size() / std::max<size_t>(engine.channels(), 1)) + engine.buffered_frames();
    const double ratio =
        static_cast<double>(engine.target_rate()) / static_cast<double>(engine.source_rate());
    // Only an estimate to avoid reallocation. For 480 stereo frames from 48000 to 24000 Hz with
    // nothing held back, it is 241 frames, or 482 samples, plus one chunk for each channel.
    out.reserve(static_cast<size_t>(static_cast<double>(frames_in) * ratio + 1.0) *
                    engine.channels() +
                engine.chunk_size() * engine.channels());
    // The frame's own layout goes along with the samples, and an error leaves before the rate or
    // the remembered stream id is updated.
    auto done = engine.resample_into(in, audio->channels, audio->sample_rate, out);
    if (!done) return std::unexpected(std::move(done).error());
    audio->sample_rate = engine.target_rate();
    state_->last_stream_id = audio->stream_id;
  }
  // The span read by the engine points into the old samples, so they can be replaced only after
  // the conversion is done.
  audio->samples = types::AudioSamples(std::move(out));
  return input;
}

namespace {

// One value holding a resampler's tail, handed to `callback`; nothing for an empty tail.
Result<node::OutputCount> emit_tail(std::vector<float> tail, uint32_t rate, size_t channels,
                                    std::optional<std::string> stream_id,
                                    node::OutputCallback& callback) {
  if (tail.empty()) return 0;
  RuntimeData out = RuntimeData::audio(types::AudioSamples(std::move(tail)), rate,
                                       static_cast<uint32_t>(channels));
  out.get_if<RuntimeData::Audio>()->stream_id = std::move(stream_id);
  auto sent = callback(std::move(out));
  if (!sent) return std::unexpected(std::move(sent).error());
  // The result counts values sent, not samples, so a tail of any length counts as one.
  return 1;
}

}  // namespace

Result<node::OutputCount> ResampleStreamingNode::flush(std::optional<std::string_view>,
                                                       node::OutputCallback& callback) const {
  std::vector<float> tail;
  std::optional<std::string> stream_id;
  uint32_t rate = 0;
  size_t channels = 0;
  {
    // Everything emit_tail needs is copied out under the lock, and the callback runs after it is
    // released. The mutex is not recursive, so a callback that re-entered this node while it was
    // held would deadlock.
    std::lock_guard lock(state_->mu);
    FastResampler& engine = state_->engine;
    if (auto done = engine.flush_into(tail); !done) return std::unexpected(std::move(done).error());
    // The configured id wins, then the id of the last frame that was converted successfully.
    stream_id = state_->stream_id ? state_->stream_id : state_->last_stream_id;
    rate = engine.target_rate();
    channels = engine.channels();
  }
  return emit_tail(std::move(tail), rate, channels, std::move(stream_id), callback);
}

node::Task<Result<node::OutputCount>> AutoResampleStreamingNode::flush(
    const node::NodeSink&, node::OutputCallback callback) const {
  std::vector<float> tail;
  std::optional<std::string> stream_id;
  uint32_t rate = 0;
  size_t channels = 0;
  {
    std::lock_guard lock(state_->mu);
    AutoRateResampler& engine = state_->engine;
    if (auto done = engine.flush_into(tail); !done)
      co_return std::unexpected(std::move(done).error());
    // Without an inner engine there is no rate or channel count to label a tail with, so nothing
    // is sent.
    if (!engine.engine()) co_return 0;
    stream_id = state_->settings.stream_id ? state_->settings.stream_id : state_->last_stream_id;
    rate = engine.engine()->target_rate();
    channels = engine.engine()->channels();
  }
  co_return emit_tail(std::move(tail), rate, channels, std::move(stream_id), callback);
}

AutoResampleStreamingNode::AutoResampleStreamingNode(std::string node_id, Settings settings) {
  const ResampleQuality quality = settings.quality;
  // The engine takes the node id and quality before the next statement moves node_id and settings
  // into the state. Building it later would read moved-from values.
  AutoRateResampler engine(node_id, quality);
  state_ = std::shared_ptr<State>(
      new State{std::move(node_id), std::move(settings), {}, std::move(engine), {}});
}

// Shared by the single-value and streaming entry points. When tail is not null, it receives audio
// still held from the previous configuration, which belongs before the returned value.
Result<RuntimeData> AutoResampleStreamingNode::process_now(RuntimeData input,
                                                           std::optional<RuntimeData>* tail) const {
  auto* audio = input.get_if<RuntimeData::Audio>();
  if (audio == nullptr) return input;
  const Settings& s = state_->settings;
  if (s.stream_id) audio->stream_id = s.stream_id;
  // Each setting overrides the frame separately. With only a target of 16000 set, a 44100 Hz frame
  // is converted from 44100 to 16000; with neither rate set, source and target are equal.
  const uint32_t source = s.source_rate.value_or(audio->sample_rate);
  const uint32_t target = s.target_rate.value_or(audio->sample_rate);
  const size_t ch = s.channels.value_or(audio->channels);
  AutoRateResampler::Output out;
  {
    std::lock_guard lock(state_->mu);
    auto r = state_->engine.process(audio->samples.as_slice(), source, target, ch);
    if (!r) return std::unexpected(std::move(r).error());
    out = std::move(*r);
    if (tail != nullptr && !out.previous_tail.empty()) {
      RuntimeData previous =
          RuntimeData::audio(types::AudioSamples(std::move(out.previous_tail)), out.previous_rate,
                             static_cast<uint32_t>(out.previous_channels));
      // The tail belongs to earlier frames, so it takes the stream id remembered from them. This
      // must happen before last_stream_id is overwritten with the current frame's id below.
      previous.get_if<RuntimeData::Audio>()->stream_id = state_->last_stream_id;
      *tail = std::move(previous);
    }
    state_->last_stream_id = audio->stream_id;
  }
  audio->channels = static_cast<uint32_t>(ch);
  audio->sample_rate = out.sample_rate;
  // When nothing was converted, the frame keeps its original samples, and only its labels are set.
  if (out.converted) audio->samples = types::AudioSamples(std::move(out.samples));
  return input;
}

node::Task<Result<RuntimeData>> AutoResampleStreamingNode::process(RuntimeData input) const {
  co_return process_now(std::move(input));
}

node::Task<Result<node::OutputCount>> AutoResampleStreamingNode::process_streaming(
    RuntimeData input, const node::NodeSink&, node::OutputCallback callback) const {
  std::optional<RuntimeData> tail;
  Result<RuntimeData> out = process_now(std::move(input), &tail);
  node::OutputCount sent = 0;
  // The tail goes first to keep the audio in time order. The frame that displaced it follows,
  // giving a count of 2 instead of 1. If the callback rejects the tail, the new frame is not sent.
  if (tail) {
    if (auto ok = callback(std::move(*tail)); !ok) co_return std::unexpected(std::move(ok).error());
    ++sent;
  }
  // process_now fills the tail only after the engine has succeeded, so this error never follows a
  // tail that was already sent.
  if (!out) co_return std::unexpected(std::move(out).error());
  if (auto ok = callback(std::move(*out)); !ok) co_return std::unexpected(std::move(ok).error());
  co_return sent + 1;
}

node::Task<Result<RuntimeData>> AutoResampleStreamingNode::process_multi(
    node::InputMap inputs) const {
  if (inputs.empty())
    co_return std::unexpected(Error::execution(std::string(node::kNoInputDataProvided)));
  // Only the first entry of the map is converted, and any others are ignored.
  co_return process_now(std::move(inputs.begin()->second));
}

Result<void> AutoResampleStreamingNode::apply_resolved_capabilities(
    const manifest::MediaCapabilities& upstream) const {
  const manifest::MediaConstraints* out = upstream.default_output();
  if (out == nullptr) return {};
  const manifest::AudioConstraints* audio = out->audio();
  if (audio == nullptr) return {};
  if (audio->sample_rate) {
    if (const uint32_t* r = audio->sample_rate->as_exact()) {
      LK_LOG(info, kResampleStreamingTarget, "[{}] Configured source rate from upstream: {}Hz",
             state_->node_id, *r);
      LK_LOG(debug, kResampleStreamingTarget, "[{}] Setting source rate from upstream: {}Hz",
             state_->node_id, *r);
    }
  }
  if (audio->channels) {
    if (const uint32_t* k = audio->channels->as_exact()) {
      LK_LOG(debug, kResampleStreamingTarget, "[{}] Configured channels from upstream: {}",
             state_->node_id, *k);
    }
  }
  return {};
}

}  // namespace larkspindle::nodes::audio
