#include "larkspindle/nodes/audio/stream_nodes.h"

#include <utility>
#include <vector>

#include "larkspindle/base/log.h"
#include "larkspindle/node/inline_node_adapter.h"
#include "larkspindle/nodes/audio/node_support.h"

namespace larkspindle::nodes::audio {

using types::Error;
using types::Result;
using types::RuntimeData;

namespace {

std::string session_key(std::optional<std::string_view> session_id) {
  return std::string(session_id ? *session_id : kDefaultSessionKey);
}

RuntimeData bare_audio(std::vector<float> samples, uint32_t sample_rate, uint32_t channels) {
  return RuntimeData::audio(types::AudioSamples(std::move(samples)), sample_rate, channels);
}

constexpr std::string_view kChunkerStreamingOnly =
    "AudioChunkerNode requires streaming mode - callers must use process_streaming() (the router "
    "does this automatically when the factory declares is_multi_output_streaming=true)";

}  // namespace

// ---- chunker ----

const registry::ConfigRecord<AudioChunkerConfig>& config_describe(AudioChunkerConfig*) {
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
  nlohmann::json& p = schema["properties"]["chunk_size"];
  p["minimum"] = 1;
  p["maximum"] = 65536;
  return schema;
}

Result<AudioChunkerNode> AudioChunkerNode::make(AudioChunkerConfig config) {
  if (config.chunk_size == 0) {
    return std::unexpected(
        Error::config("AudioChunkerNode: chunk_size must be at least 1 (got 0)"));
  }
  return AudioChunkerNode(config.chunk_size);
}

Result<RuntimeData> AudioChunkerNode::process(RuntimeData) const {
  return std::unexpected(Error::execution(std::string(kChunkerStreamingOnly)));
}

Result<RuntimeData> AudioChunkerNode::process_multi(node::InputMap inputs) const {
  if (inputs.empty()) return std::unexpected(Error::execution(std::string(kNoInputDataProvided)));
  return std::unexpected(Error::execution(std::string(kChunkerStreamingOnly)));
}

size_t AudioChunkerNode::pending(std::string_view key) const {
  std::lock_guard lock(sessions_->mu);
  auto it = sessions_->by_key.find(std::string(key));
  return it == sessions_->by_key.end() ? 0 : it->second.chunker.pending();
}

Result<node::OutputCount> AudioChunkerNode::process_streaming(
    RuntimeData input, std::optional<std::string_view> session_id,
    node::OutputCallback& callback) const {
  const auto* audio = input.get_if<RuntimeData::Audio>();
  if (audio == nullptr) {
    auto sent = callback(std::move(input));
    if (!sent) return std::unexpected(std::move(sent.error()));
    return 1;
  }
  const std::span<const float> samples = audio->samples.as_slice();
  std::vector<RuntimeData> chunks;
  size_t left = 0;
  {
    std::lock_guard lock(sessions_->mu);
    auto [it, fresh] = sessions_->by_key.try_emplace(
        session_key(session_id), SessionBuffer{*SampleChunker::make(chunk_size_)});
    SessionBuffer& buf = it->second;
    buf.sample_rate = audio->sample_rate;
    buf.channels = audio->channels;
    for (auto& c : buf.chunker.push(samples)) {
      chunks.push_back(bare_audio(std::move(c), buf.sample_rate, buf.channels));
    }
    left = buf.chunker.pending();
  }
  const size_t emitted = chunks.size();
  for (auto& c : chunks) {
    auto sent = callback(std::move(c));
    if (!sent) return std::unexpected(std::move(sent.error()));
  }
  LK_LOG(debug, kAudioChunkerTarget,
         "AudioChunker: processed {} samples, emitted {} chunks, {} samples buffered",
         samples.size(), emitted, left);
  return emitted;
}

Result<node::StreamingNodePtr> create_audio_chunker(std::string, const nlohmann::json& params,
                                                    std::optional<std::string>) {
  auto read = config_describe(static_cast<AudioChunkerConfig*>(nullptr)).read(params);
  auto node = AudioChunkerNode::make(read ? *read : AudioChunkerConfig{});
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

uint32_t SpeculativeVADGate::ring_capacity() const {
  return config_.lookback_ms * (config_.sample_rate / 1000u);
}

Result<RuntimeData> SpeculativeVADGate::process(RuntimeData) const {
  return std::unexpected(
      Error::execution("SpeculativeVADGate requires streaming mode - use process_streaming()"));
}

std::optional<SpeculativeVADGate::SessionView> SpeculativeVADGate::session(
    std::string_view key) const {
  std::lock_guard lock(sessions_->mu);
  auto it = sessions_->by_key.find(std::string(key));
  if (it == sessions_->by_key.end()) return std::nullopt;
  return SessionView{{it->second.ring.begin(), it->second.ring.end()}, it->second.total_samples};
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
  outputs.push_back(
      RuntimeData::audio(types::AudioSamples(std::vector<float>(samples.begin(), samples.end())),
                         audio->sample_rate, audio->channels));
  {
    std::lock_guard lock(sessions_->mu);
    GateSessionState& state = sessions_->by_key[session_key(session_id)];
    // The ring keeps the newest `capacity` samples (at least the newest one). It grows on demand
    // rather than being allocated at full size up front, so a huge lookbackMs costs only the
    // audio actually received.
    const size_t capacity = std::max<size_t>(ring_capacity(), 1);
    if (samples.size() >= capacity) {
      state.ring.assign(samples.end() - static_cast<std::ptrdiff_t>(capacity), samples.end());
    } else {
      const size_t keep = capacity - samples.size();
      if (state.ring.size() > keep) {
        state.ring.erase(state.ring.begin(), state.ring.begin() + static_cast<std::ptrdiff_t>(
                                                                      state.ring.size() - keep));
      }
      state.ring.insert(state.ring.end(), samples.begin(), samples.end());
    }
    state.total_samples += samples.size();
    // No decision source feeds the gate: no speculation is confirmed or cancelled here.
  }
  const size_t count = outputs.size();
  for (auto& out : outputs) {
    auto sent = callback(std::move(out));
    if (!sent) return std::unexpected(std::move(sent.error()));
  }
  return count;
}

Result<node::StreamingNodePtr> create_speculative_vad_gate(std::string,
                                                           const nlohmann::json& params,
                                                           std::optional<std::string>) {
  auto read = config_describe(static_cast<SpeculativeVADGateConfig*>(nullptr)).read(params);
  return node::make_inline_node<SpeculativeVADGate>(read ? *read : SpeculativeVADGateConfig{});
}

}  // namespace larkspindle::nodes::audio
