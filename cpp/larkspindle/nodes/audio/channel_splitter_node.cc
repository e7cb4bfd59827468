/*
 * Splits a session's audio by speaker, using diarization data that arrived earlier as JSON. A JSON
 * value only updates the session's stored segments, speaker count and time offset; an audio value
 * is mixed to mono, cut with those stored values and sent to the callback as one multi-channel
 * value or as a mono stream per audible speaker. JSON therefore has to come before the audio it
 * describes. Other input, and audio that arrives while no segments are stored, goes through
 * unchanged.
 */
#include "larkspindle/nodes/audio/channel_splitter_node.h"

#include <algorithm>
#include <utility>

#include "larkspindle/base/log.h"
#include "larkspindle/node/inline_node_adapter.h"
#include "larkspindle/node/session_state_table.h"

namespace larkspindle::nodes::audio {

using types::Error;
using types::Result;
using types::RuntimeData;

const registry::ConfigEnum<OutputMode>& config_enum_describe(OutputMode*) {
  // A function-local static is built once, on the first call and thread-safely, so the returned
  // reference stays valid for later callers.
  static const auto e =
      registry::ConfigEnum<OutputMode>("OutputMode")
          .description("Output mode for the audio channel splitter")
          .value("streams", OutputMode::kStreams,
                 "Each speaker gets a separate stream_id: \"speaker_0\", \"speaker_1\", etc.")
          .value("channels", OutputMode::kChannels,
                 "All speakers combined into multi-channel audio (speaker N = channel N)");
  return e;
}

const registry::ConfigRecord<AudioChannelSplitterConfig>& config_describe(
    AudioChannelSplitterConfig*) {
  using C = AudioChannelSplitterConfig;
  static const auto record =
      registry::ConfigRecord<C>("AudioChannelSplitterConfig")
          .description("Audio Channel Splitter Node configuration")
          .field("output_mode", &C::output_mode,
                 "Output mode: \"streams\" (separate stream_ids) or \"channels\" (multi-channel)")
          .alias("outputMode")
          .field("max_speakers", &C::max_speakers, "Maximum number of speakers/channels to support")
          .alias("maxSpeakers")
          .field("stream_id_prefix", &C::stream_id_prefix,
                 "Prefix for stream IDs when using streams mode")
          .alias("streamIdPrefix")
          .field("sample_rate", &C::sample_rate, "Sample rate (should match input audio)")
          .alias("sampleRate");
  return record;
}

nlohmann::json audio_channel_splitter_config_schema() {
  return registry::generate_config_schema<AudioChannelSplitterConfig>();
}

std::optional<DiarizationSegment> read_segment(const nlohmann::json& v) {
  const nlohmann::json *start = nullptr, *end = nullptr, *speaker = nullptr;
  if (v.is_object()) {
    auto s = v.find("start"), e = v.find("end"), k = v.find("speaker");
    // The object form needs all three keys and ignores extra ones, while the array form must have
    // exactly three elements.
    if (s == v.end() || e == v.end() || k == v.end()) return std::nullopt;
    start = &*s;
    end = &*e;
    speaker = &*k;
  } else if (v.is_array() && v.size() == 3) {
    start = &v[0];
    end = &v[1];
    speaker = &v[2];
  } else {
    return std::nullopt;
  }
  // Types are checked before get, which would throw on a mismatch. The speaker must be a string:
  // the number 0 is refused, the label "0" is accepted.
  if (!start->is_number() || !end->is_number() || !speaker->is_string()) return std::nullopt;
  return DiarizationSegment{start->get<double>(), end->get<double>(), speaker->get<std::string>()};
}

Result<node::OutputCount> AudioChannelSplitterNode::process_streaming(
    RuntimeData input, std::optional<std::string_view> session_id,
    node::OutputCallback& callback) const {
  auto deliver = [&](RuntimeData d) -> Result<node::OutputCount> {
    auto sent = callback(std::move(d));
    if (!sent) return std::unexpected(std::move(sent.error()));
    return 1;
  };
  const std::string key = node::session_key(session_id);
  auto table = sessions_->lock();
  // A reference into the locked table, usable only until the unlock below; what the cutting needs
  // is copied out before that.
  SessionState& state = table[key];

  if (const auto* json = input.get_if<RuntimeData::Json>()) {
    const nlohmann::json& v = json->value;
    if (v.is_object()) {
      if (auto it = v.find("segments"); it != v.end() && it->is_array()) {
        // A new list replaces the old one as a whole, and unreadable entries are skipped one by
        // one. An empty array thus returns the session to pass-through, while a message without
        // the key leaves the list alone.
        state.segments.clear();
        for (const auto& el : *it) {
          if (auto seg = read_segment(el)) state.segments.push_back(std::move(*seg));
        }
      }
      // The unsigned test comes first because get<int64_t> could turn a very large unsigned count
      // negative. Negative or fractional counts leave the stored one unchanged.
      if (auto it = v.find("num_speakers");
          it != v.end() &&
          (it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0))) {
        state.speakers = it->get<uint64_t>();
      }
      if (auto it = v.find("time_offset"); it != v.end() && it->is_number()) {
        state.time_offset = it->get<double>();
      }
    }
    LK_LOG(debug, kAudioChannelSplitterTarget,
           "Updated diarization state: {} segments, {} speakers, offset {:.2f}s",
           state.segments.size(), state.speakers, state.time_offset);
    return 0;
  }
  const auto* audio = input.get_if<RuntimeData::Audio>();
  if (audio == nullptr) return deliver(std::move(input));
  // Only a warning: the cutting below uses the rate the audio itself declares.
  if (audio->sample_rate != config_.sample_rate) {
    LK_LOG(warn, kAudioChannelSplitterTarget,
           "Audio sample rate ({}) differs from expected rate ({}). Diarization timing may be "
           "inaccurate.",
           audio->sample_rate, config_.sample_rate);
  }
  if (state.segments.empty()) {
    LK_LOG(debug, kAudioChannelSplitterTarget,
           "No diarization segments yet, passing through audio");
    return deliver(std::move(input));
  }
  const std::vector<float> mono = mix_to_mono(audio->samples.as_slice(), audio->channels);
  const std::vector<DiarizationSegment> segments = state.segments;
  // Speakers are numbered from 0, so a stored count of 12 with max_speakers 8 gives speakers 0 to
  // 7 and leaves out segments labelled "8" or higher.
  const uint64_t speakers = std::min<uint64_t>(config_.max_speakers, state.speakers);
  const double offset = state.time_offset;
  table.unlock();

  // audio points into input, so input must stay unmoved while make and the cutting still read from
  // it.
  auto make = [&](std::vector<float> samples, uint32_t channels) {
    RuntimeData::Audio a;
    a.samples = types::AudioSamples(std::move(samples));
    a.sample_rate = audio->sample_rate;
    a.channels = channels;
    a.timestamp_us = audio->timestamp_us;
    a.arrival_ts_us = audio->arrival_ts_us;
    return a;
  };
  if (config_.output_mode == OutputMode::kChannels) {
    RuntimeData::Audio a =
        make(speakers_interleaved(mono, audio->sample_rate, segments, offset, speakers),
             static_cast<uint32_t>(speakers));
    a.stream_id = audio->stream_id;
    return deliver(std::move(a));
  }
  size_t sent = 0;
  for (uint64_t k = 0; k < speakers; ++k) {
    std::vector<float> sig = speaker_signal(mono, audio->sample_rate, segments, offset, k);
    // A speaker with nothing audible in this value gets no stream, so the returned count can be
    // lower than speakers.
    if (!has_speech_energy(sig)) continue;
    RuntimeData::Audio a = make(std::move(sig), 1);
    a.stream_id = fmt::format("{}_{}", config_.stream_id_prefix, k);
    auto r = deliver(std::move(a));
    // Streams delivered before a failure stay delivered; the error ends the loop.
    if (!r) return r;
    ++sent;
  }
  return sent;
}

Result<node::StreamingNodePtr> create_audio_channel_splitter(std::string,
                                                             const nlohmann::json& params,
                                                             std::optional<std::string>) {
  auto read = config_describe(static_cast<AudioChannelSplitterConfig*>(nullptr)).read(params);
  return node::make_inline_node<AudioChannelSplitterNode>(read ? std::move(*read)
                                                               : AudioChannelSplitterConfig{});
}

}  // namespace larkspindle::nodes::audio
