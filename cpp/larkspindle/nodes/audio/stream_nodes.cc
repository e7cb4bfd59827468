/*
 * Re-cuts or forwards streamed audio while keeping state per session id. For both nodes a block
 * enters through process_streaming, the session's entry is looked up and updated under the table
 * lock, the outputs are gathered in a local vector, and the callback runs once the lock is gone.
 * The chunker holds back samples until a chunk fills, so a stream has to end with flush to get its
 * tail out. The gate holds nothing back: it forwards the block and separately records it in a ring
 * and a running sample total, which emit_cancel_speculation later turns into a cancellation range.
 */
#include "larkspindle/nodes/audio/stream_nodes.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <vector>

#include "larkspindle/base/log.h"
#include "larkspindle/node/inline_node_adapter.h"
#include "larkspindle/node/session_state_table.h"
#include "larkspindle/registry/schema_inventory.h"

namespace larkspindle::nodes::audio {

using types::Error;
using types::Result;
using types::RuntimeData;

namespace {

// Sets only samples, rate and channel count, so chunks carry no stream id, timestamp or metadata
// from the inputs they were cut from.
RuntimeData bare_audio(std::vector<float> samples, uint32_t sample_rate, uint32_t channels) {
  return RuntimeData::audio(types::AudioSamples(std::move(samples)), sample_rate, channels);
}

}  // namespace

// ---- chunker ----

const registry::ConfigRecord<AudioChunkerConfig>& config_describe(AudioChunkerConfig*) {
  // The record is built on the first call and lives until the program ends, which is what makes
  // returning a reference valid. The pointer parameter only selects the overload and is never
  // read, so callers may pass null.
  static const auto record =
      registry::ConfigRecord<AudioChunkerConfig>("AudioChunkerConfig")
          .description(
              "Audio Chunker Node configuration\n\nPartial configs are accepted (missing keys "
              "take their defaults), and both the snake_case and the camelCase key are accepted.")
          .field("chunk_size", &AudioChunkerConfig::chunk_size,
                 "Target chunk size in samples (e.g., 512 for Silero VAD)")
          .alias("chunkSize");
  return record;
}

nlohmann::json audio_chunker_config_schema() {
  nlohmann::json schema = registry::generate_config_schema<AudioChunkerConfig>();
  // A reference into `schema`, so the two writes below change the document that is returned. The
  // bounds live in this schema alone; AudioChunkerNode::create tests only for 0.
  nlohmann::json& p = schema["properties"]["chunk_size"];
  p["minimum"] = 1;
  p["maximum"] = 65536;
  return schema;
}

Result<AudioChunkerNode> AudioChunkerNode::create(AudioChunkerConfig config) {
  if (config.chunk_size == 0) {
    return std::unexpected(
        Error::config("AudioChunkerNode: chunk_size must be at least 1 (got 0)"));
  }
  return AudioChunkerNode(config.chunk_size);
}

// Looks the session up without creating it, so asking about an unknown key leaves the table as it
// was. The key is used as given: callers wanting the session of calls without an id must pass the
// default session key themselves.
size_t AudioChunkerNode::pending(std::string_view key) const {
  auto table = sessions_->lock();
  const SessionBuffer* buf = table.find(key);
  return buf == nullptr ? 0 : buf->chunker.pending();
}

Result<node::OutputCount> AudioChunkerNode::process_streaming(
    RuntimeData input, std::optional<std::string_view> session_id,
    node::OutputCallback& callback) const {
  const auto* audio = input.get_if<RuntimeData::Audio>();
  if (audio == nullptr) {
    // Anything but audio passes straight through and counts as one output. It does not touch the
    // session buffer, so it overtakes samples still waiting there.
    auto sent = callback(std::move(input));
    if (!sent) return std::unexpected(std::move(sent.error()));
    return 1;
  }
  // A view into `input`, which is not moved from on this path and so outlives every use of the
  // span.
  const std::span<const float> samples = audio->samples.as_slice();
  std::vector<RuntimeData> chunks;
  size_t left = 0;
  {
    // The lock covers lookup, layout change and cutting as one step, because `buf` points into the
    // table and two calls for one session must not interleave their samples. The scope ends before
    // delivery, so a slow callback does not hold up other sessions.
    auto table = sessions_->lock();
    const std::string key = node::session_key(session_id);
    // Prepared before the lookup because both a new session and a layout change need it; with an
    // unchanged layout it is simply dropped. The chunk size is aligned to the incoming channel
    // count: 512 with 6 channels becomes 510, which is 85 whole frames.
    SessionBuffer fresh{
        *SampleChunker::create(frame_aligned_chunk_size(chunk_size_, audio->channels)),
        audio->sample_rate, audio->channels};
    SessionBuffer* buf = table.find(key);
    if (buf == nullptr) {
      buf = &table.try_emplace(key, std::move(fresh));
    } else if (buf->sample_rate != audio->sample_rate || buf->channels != audio->channels) {
      // What waits belongs to the old layout: it leaves as it is, never mixed with the new one.
      std::vector<float> rest = buf->chunker.take_rest();
      // The old remainder has to be queued before the buffer is overwritten, with the rate and
      // channels still stored in it. If 300 mono samples wait when stereo arrives, a 300-sample
      // mono chunk goes out ahead of any stereo chunk. With nothing waiting, no empty chunk is
      // sent.
      if (!rest.empty()) {
        chunks.push_back(bare_audio(std::move(rest), buf->sample_rate, buf->channels));
      }
      *buf = std::move(fresh);
    }
    // By now the buffer's layout equals the input's in every branch, so the stored rate and
    // channels describe these chunks. One input may give no chunk or several: with size 512 and
    // 100 samples waiting, a mono block of 1000 makes 1100, so two chunks leave and 76 stay.
    for (auto& c : buf->chunker.push(samples)) {
      chunks.push_back(bare_audio(std::move(c), buf->sample_rate, buf->channels));
    }
    left = buf->chunker.pending();
  }
  const size_t emitted = chunks.size();
  for (auto& c : chunks) {
    // The first refused output ends the call with its error. The samples have already left the
    // session buffer, so chunks after the refused one are not delivered by a later call.
    auto sent = callback(std::move(c));
    if (!sent) return std::unexpected(std::move(sent.error()));
  }
  LK_LOG(debug, kAudioChunkerTarget,
         "AudioChunker: processed {} samples, emitted {} chunks, {} samples buffered",
         samples.size(), emitted, left);
  return emitted;
}

Result<node::OutputCount> AudioChunkerNode::flush(std::optional<std::string_view> session_id,
                                                  node::OutputCallback& callback) const {
  // Remainder and layout are copied out under the lock, because `buf` must not be used once the
  // table is released and the callback runs after that.
  std::vector<float> rest;
  uint32_t rate = 0;
  uint32_t channels = 0;
  {
    auto table = sessions_->lock();
    SessionBuffer* buf = table.find(node::session_key(session_id));
    // An unknown session is not an error and is not created; the answer is zero outputs, the same
    // as for a session with nothing waiting.
    if (buf == nullptr) return 0;
    rest = buf->chunker.take_rest();
    rate = buf->sample_rate;
    channels = buf->channels;
  }
  if (rest.empty()) return 0;
  auto sent = callback(bare_audio(std::move(rest), rate, channels));
  if (!sent) return std::unexpected(std::move(sent.error()));
  return 1;
}

Result<node::StreamingNodePtr> create_audio_chunker(std::string, const nlohmann::json& params,
                                                    std::optional<std::string>) {
  auto read = config_describe(static_cast<AudioChunkerConfig*>(nullptr)).read(params);
  // Two kinds of bad input part ways here. Params that cannot be read fall back to the default
  // size of 512, while a readable chunk_size of 0 reaches create() and comes back as its error.
  auto node = AudioChunkerNode::create(read ? *read : AudioChunkerConfig{});
  if (!node) return std::unexpected(std::move(node.error()));
  return node::make_inline_node<AudioChunkerNode>(std::move(*node));
}

// ---- speculative VAD gate ----

const registry::ConfigRecord<SpeculativeVADGateConfig>& config_describe(SpeculativeVADGateConfig*) {
  using C = SpeculativeVADGateConfig;
  static const auto record =
      registry::ConfigRecord<C>("SpeculativeVADGateConfig")
          .description(
              "Speculative VAD Gate Node\n\nImplements speculative forwarding strategy: 1. Forward "
              "audio immediately 2. Store in ring buffer 3. Check VAD decision after lookahead 4. "
              "Emit cancellation if false positive")
          .field("lookbackMs", &C::lookback_ms,
                 "Lookback window in milliseconds (how much audio to keep for cancellation)")
          .field("lookaheadMs", &C::lookahead_ms,
                 "Lookahead window in milliseconds (how long to wait before confirming "
                 "speculation)")
          .field("sampleRate", &C::sample_rate,
                 "Sample rate of audio (needed for time calculations)")
          .field("vadThreshold", &C::vad_threshold,
                 "VAD confidence threshold for speech detection (0.0-1.0)")
          .field("minSpeechMs", &C::min_speech_ms,
                 "Minimum speech duration in milliseconds to trigger forwarding")
          .field("minSilenceMs", &C::min_silence_ms,
                 "Minimum silence duration in milliseconds to end speech segment")
          .field("padMs", &C::pad_ms, "Padding before/after speech in milliseconds");
  return record;
}

nlohmann::json speculative_vad_gate_config_schema() {
  return registry::generate_config_schema<SpeculativeVADGateConfig>();
}

// These keys have to stay equal to the field names in config_describe, since the registration
// below publishes this object as default parameters next to the schema generated from that record.
nlohmann::json speculative_vad_gate_config_to_json(const SpeculativeVADGateConfig& c) {
  return nlohmann::json{{"lookbackMs", c.lookback_ms},
                        {"lookaheadMs", c.lookahead_ms},
                        {"sampleRate", c.sample_rate},
                        {"vadThreshold", c.vad_threshold},
                        {"minSpeechMs", c.min_speech_ms},
                        {"minSilenceMs", c.min_silence_ms},
                        {"padMs", c.pad_ms}};
}

registry::NodeSchema speculative_vad_gate_node_schema() {
  using registry::RuntimeDataType;
  return registry::NodeSchema::create(std::string(kSpeculativeVadGateType))
      .description("Speculative VAD gate for low-latency voice interaction")
      .category("audio")
      .accepts({RuntimeDataType::kAudio})
      .produces({RuntimeDataType::kAudio, RuntimeDataType::kControlMessage})
      .config_schema_value(speculative_vad_gate_config_schema())
      .hints(registry::SchemaHints{.speculative = 1});
}

namespace {
// Registered while the library loads, so tooling can list the gate's schema and its default
// parameters without building a registry.
const registry::SchemaRegistration kGateSchemaRegistration(
    std::string(kSpeculativeVadGateType), speculative_vad_gate_node_schema,
    [] { return speculative_vad_gate_config_to_json(SpeculativeVADGateConfig{}); });
}  // namespace

SpeculativeVADGate::SpeculativeVADGate(SpeculativeVADGateConfig config, base::Clock& clock)
    : SyncStreamingOnlyNode("SpeculativeVADGate requires streaming mode - use process_streaming()"),
      config_(config),
      sessions_(std::make_shared<Sessions>()),
      acceptance_gauge_(std::make_shared<std::atomic<uint64_t>>(0)),
      clock_(&clock) {
  // A failure here is tolerated: metrics_ stays null and the gate works without a latency record,
  // so users of metrics() must check for null.
  auto metrics = node::LatencyMetrics::create(std::string(kSpeculativeVadGateMetricsName));
  if (metrics) metrics_ = std::move(*metrics);
}

uint32_t SpeculativeVADGate::ring_capacity() const {
  // Dividing first drops the part of the rate below 1000: 150 ms at 44100 Hz gives 150 x 44 =
  // 6600, not 6615. A rate under 1000 gives 0, which process_streaming raises to 1.
  return config_.lookback_ms * (config_.sample_rate / 1000u);
}

std::optional<SpeculativeVADGate::SessionView> SpeculativeVADGate::session(
    std::string_view key) const {
  // The view is a full copy made under the lock, so the ring and the counters belong to the same
  // moment and stay valid while other calls go on changing the session.
  auto table = sessions_->lock();
  const GateSessionState* found = table.find(key);
  if (found == nullptr) return std::nullopt;
  const GateSessionState& st = *found;
  return SessionView{{st.ring.begin(), st.ring.end()},
                     st.total_samples,
                     st.segment_counter,
                     st.confirmed_count,
                     st.false_positive_count};
}

std::vector<RuntimeData> SpeculativeVADGate::emit_cancel_speculation(
    std::string_view key, const SpeculationDecision& decision) const {
  std::vector<RuntimeData> outputs;
  // Returning before the lookup matters, because table[key] below would create an entry for an
  // unknown session.
  if (!decision.segment_ended) return outputs;
  auto table = sessions_->lock();
  GateSessionState& state = table[key];
  if (decision.confirmed) {
    ++state.confirmed_count;
    state.ring.clear();
  } else {
    // The range ends at the session's running total and reaches back by the duration, stopping at
    // 0. With a total of 10000 and a duration of 4000 it is 6000 to 10000; a duration of 12000
    // gives 0 to 10000.
    const uint64_t d = decision.duration_samples == 0 ? 1 : decision.duration_samples;
    const uint64_t from = state.total_samples > d ? state.total_samples - d : 0;
    const auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             clock_->system_now().time_since_epoch())
                             .count();
    RuntimeData::ControlMessage msg;
    msg.message_type = types::ControlMessageType::CancelSpeculation{from, state.total_samples};
    // The counter is used before it is raised, so the first cancellation of session "a" is "a_0"
    // and the next "a_1". Confirmed segments do not advance it.
    msg.segment_id = fmt::format("{}_{}", key, state.segment_counter);
    ++state.segment_counter;
    // A clock set before the epoch gives a negative count, which would turn into a huge unsigned
    // value; it is sent as 0 instead.
    msg.timestamp_ms = wall_ms > 0 ? static_cast<uint64_t>(wall_ms) : 0;
    msg.metadata = nlohmann::json{{"reason", kVadFalsePositiveReason},
                                  {"vad_confidence", static_cast<double>(decision.confidence)},
                                  {"duration_samples", d}};
    outputs.emplace_back(std::move(msg));
    ++state.false_positive_count;
  }
  const uint64_t decided = state.confirmed_count + state.false_positive_count;
  const double rate = decided == 0 ? 10000.0
                                   : static_cast<double>(state.confirmed_count) /
                                         static_cast<double>(decided) * 100.0 * 100.0;
  // The fraction is cut off: 2 confirmed and 1 false positive store 6666. Relaxed order is enough
  // because the gauge stands alone and no other data is read on the strength of it. The store
  // happens with the table still locked, so it follows the order of the decisions.
  acceptance_gauge_->store(static_cast<uint64_t>(rate), std::memory_order_relaxed);
  return outputs;
}

Result<node::OutputCount> SpeculativeVADGate::process_streaming(
    RuntimeData input, std::optional<std::string_view> session_id,
    node::OutputCallback& callback) const {
  const auto* audio = input.get_if<RuntimeData::Audio>();
  if (audio == nullptr) {
    return std::unexpected(Error::execution("SpeculativeVADGate requires audio input"));
  }
  const std::span<const float> samples = audio->samples.as_slice();
  // The forwarded value is the audio alone: stream id, timestamps and metadata stay behind.
  std::vector<RuntimeData> outputs;
  // The samples are copied, not moved, because the ring update below still reads them through
  // `samples`.
  outputs.push_back(
      RuntimeData::audio(types::AudioSamples(std::vector<float>(samples.begin(), samples.end())),
                         audio->sample_rate, audio->channels));
  {
    auto table = sessions_->lock();
    GateSessionState& state = table[node::session_key(session_id)];
    // The ring keeps the newest `capacity` samples (at least the newest one). It grows on demand
    // rather than being allocated at full size up front, so a huge lookbackMs costs only the
    // audio actually received.
    const size_t capacity = std::max<size_t>(ring_capacity(), 1);
    // A block at least as long as the ring replaces it with its own tail. Handling this first also
    // keeps the subtraction in the other branch from wrapping below zero.
    if (samples.size() >= capacity) {
      state.ring.assign(samples.end() - static_cast<std::ptrdiff_t>(capacity), samples.end());
    } else {
      // Room is made before appending, so the ring does not exceed its capacity. With capacity
      // 2400, 2000 samples held and 1000 arriving, `keep` is 1400, the oldest 600 go, and the ring
      // ends at 2400.
      const size_t keep = capacity - samples.size();
      if (state.ring.size() > keep) {
        state.ring.erase(state.ring.begin(), state.ring.begin() + static_cast<std::ptrdiff_t>(
                                                                      state.ring.size() - keep));
      }
      state.ring.insert(state.ring.end(), samples.begin(), samples.end());
    }
    // Counts everything received, including samples the ring has dropped, because cancellation
    // ranges are positions in the whole session.
    state.total_samples += samples.size();
    // No input carries a speculation decision, so emit_cancel_speculation has nothing to run
    // on here: no speculation is confirmed or cancelled by forwarding.
  }
  const size_t count = outputs.size();
  for (auto& out : outputs) {
    auto sent = callback(std::move(out));
    if (!sent) return std::unexpected(std::move(sent.error()));
  }
  return count;
}

Result<node::StreamingNodePtr> create_speculative_vad_gate(std::string node_id,
                                                           const nlohmann::json& params,
                                                           std::optional<std::string>) {
  return node::make_inline_node<SpeculativeVADGate>(
      registry::read_config_or_defaults<SpeculativeVADGateConfig>(params, kSpeculativeVadGateType,
                                                                  node_id));
}

}  // namespace larkspindle::nodes::audio
