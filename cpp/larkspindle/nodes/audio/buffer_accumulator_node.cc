/*
 * Collects streamed audio into whole utterances, one per stretch of speech, separately for each
 * session. Audio that arrives before speech waits in a pending list; a JSON speech-start event
 * moves it into the utterance buffer, later audio is appended, and a speech-end event, the length
 * cap or the end of input emits the buffer as one frame. Utterances that are too short or silent
 * are dropped. All sessions share the tables behind one mutex: handlers change state under the
 * lock and return at most one output, which is delivered after the lock is released. While a
 * session is in speech it has no pending entry.
 */
#include "larkspindle/nodes/audio/buffer_accumulator_node.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "larkspindle/base/json_record.h"
#include "larkspindle/base/log.h"
#include "larkspindle/node/inline_node_adapter.h"
#include "larkspindle/node/session_state_table.h"
#include "larkspindle/node/streaming_only_node.h"
#include "larkspindle/nodes/audio/levels.h"
#include "larkspindle/nodes/audio/sample_format.h"

namespace larkspindle::nodes::audio {

using types::Error;
using types::Result;
using types::RuntimeData;

namespace {

// `fallback` is used whenever the value found does not convert, so a bad setting is ignored and
// not reported.
uint32_t u32_param(const nlohmann::json& params, std::string_view camel, std::string_view snake,
                   uint32_t fallback) {
  auto v = base::json_as_u32_low_bits(base::json_key_either(params, camel, snake));
  return v.value_or(fallback);
}

// A flag of a voice-activity event: a boolean at the top level decides; otherwise true when set
// under "payload", "data" or "event".
bool vad_flag(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return false;
  // A top-level false ends the search, but a nested false does not:
  // {"payload":{"k":false},"data":{"k":true}} gives true for "k".
  if (auto it = v.find(key); it != v.end() && it->is_boolean()) return it->get<bool>();
  for (const char* outer : {"payload", "data", "event"}) {
    auto o = v.find(outer);
    if (o == v.end() || !o->is_object()) continue;
    auto it = o->find(key);
    if (it != o->end() && it->is_boolean() && it->get<bool>()) return true;
  }
  return false;
}

// Truncates to whole milliseconds, so 1.9 ms counts as 1. The result is signed, and callers cast
// their limits to int64_t to keep the comparisons signed.
int64_t elapsed_ms(base::MonoTime from, base::MonoTime to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

RuntimeData cancel_speculation() {
  RuntimeData::ControlMessage m;
  m.message_type = types::ControlMessageType::CancelSpeculation{0, 0};
  m.metadata = nullptr;
  return m;
}

}  // namespace

// The struct's own defaults are passed as fallbacks, so an absent key leaves the default in place.
AudioBufferAccumulatorParams read_audio_buffer_accumulator_params(const nlohmann::json& params) {
  AudioBufferAccumulatorParams p;
  p.min_utterance_duration_ms = u32_param(params, "minUtteranceDurationMs",
                                          "min_utterance_duration_ms", p.min_utterance_duration_ms);
  p.max_utterance_duration_ms = u32_param(params, "maxUtteranceDurationMs",
                                          "max_utterance_duration_ms", p.max_utterance_duration_ms);
  return p;
}

// Duration of mono samples, rounded down: 24000 samples at 48000 Hz give 500 ms. A zero rate gives
// 0 instead of dividing by it.
uint32_t buffer_duration_ms(size_t samples, uint32_t sample_rate) {
  if (sample_rate == 0) return 0;
  const float ms = static_cast<float>(samples) / static_cast<float>(sample_rate) * 1000.0f;
  if (!(ms > 0.0f)) return 0;
  // Converting a float beyond the target's range is undefined, so the result is capped first. The
  // literal rounds to 2^32 as a float, which is the first value that no longer fits.
  if (ms >= 4294967295.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(ms);
}

// Interleaved samples are first reduced to frames: 96000 samples in 2 channels are 48000 frames,
// or 1000 ms at 48000 Hz. A channel count of 0 is treated as 1 to avoid dividing by zero.
uint32_t buffer_duration_ms(size_t samples, uint32_t sample_rate, uint32_t channels) {
  return buffer_duration_ms(samples / std::max<uint32_t>(channels, 1), sample_rate);
}

// The tables sit behind a shared pointer so the const processing methods can still change them.
// The clock is held by address and must outlive the node.
AudioBufferAccumulatorNode::AudioBufferAccumulatorNode(AudioBufferAccumulatorParams params,
                                                       base::Clock& clock)
    : SyncStreamingOnlyNode(node::requires_streaming_mode(kAudioBufferAccumulatorType)),
      params_(params),
      clock_(&clock),
      tables_(std::make_shared<Tables>()) {}

// Removes chunks older than the age limit and returns how many went; one exactly at the limit
// stays. The clock is read once, so the whole list is judged against the same moment.
size_t AudioBufferAccumulatorNode::drop_stale(std::vector<PendingChunk>& list) const {
  const base::MonoTime now = clock_->now();
  const size_t before = list.size();
  std::erase_if(list, [&](const PendingChunk& c) {
    return elapsed_ms(c.arrived, now) > static_cast<int64_t>(kPendingChunkMaxAgeMs);
  });
  return before - list.size();
}

// Ends the current utterance and returns it if it is worth emitting. Callers must hold the table
// lock. Every path leaves the buffer empty and `in_speech` false, so a caller that wants speech to
// go on must set the flag again. A discarded utterance leaves `previous` and `last_emit`
// untouched; only an emitted one replaces them.
std::optional<RuntimeData> AudioBufferAccumulatorNode::take_utterance(const std::string& key,
                                                                      UtteranceState& s) const {
  auto reset = [&] {
    s.buffer.clear();
    s.in_speech = false;
    s.chunk_count = 0;
  };
  if (s.buffer.empty()) {
    LK_LOG(info, kAudioBufferAccumulatorTarget,
           "[AudioBuffer] Session {}: Flush requested but accumulator is empty — audio path may "
           "have raced VAD events or dropped chunks",
           key);
    s.in_speech = false;
    return std::nullopt;
  }
  const uint32_t duration = buffer_duration_ms(s.buffer.size(), s.sample_rate, s.channels);
  // An utterance exactly at the minimum passes. With a minimum of 500 ms at 16000 Hz mono, 8000
  // samples are kept, while 7999 come to 499 ms and are discarded.
  if (duration < params_.min_utterance_duration_ms) {
    LK_LOG(info, kAudioBufferAccumulatorTarget,
           "[AudioBuffer] Session {}: Utterance too short ({}ms < {}ms), discarding", key, duration,
           params_.min_utterance_duration_ms);
    reset();
    return std::nullopt;
  }
  const float peak = peak_abs(s.buffer);
  if (peak < kSilencePeakThreshold) {
    LK_LOG(info, kAudioBufferAccumulatorTarget,
           "[AudioBuffer] Session {}: Dropping {}ms / {} samples — peak {:.4f} < {:.4f} (silence)",
           key, duration, s.buffer.size(), peak, kSilencePeakThreshold);
    reset();
    return std::nullopt;
  }
  // The samples are copied, not moved, because the buffer is still needed for `previous` and the
  // log line below; `reset` must therefore come last.
  RuntimeData out = RuntimeData::audio(types::AudioSamples(s.buffer), s.sample_rate, s.channels);
  // Kept so that on_speech_start can put this audio back if the user resumes soon.
  s.previous = s.buffer;
  s.last_emit = clock_->now();
  LK_LOG(info, kAudioBufferAccumulatorTarget,
         "[AudioBuffer] Session {}: Flushing buffer - {}ms, {} samples (peak {:.4f})", key,
         duration, s.buffer.size(), peak);
  reset();
  return out;
}

// Audio while speaking joins the utterance (flushed early at the length cap); audio before speech
// waits in the pending list, bounded in count and age, so the first syllables are not lost.
std::optional<RuntimeData> AudioBufferAccumulatorNode::on_audio(
    Tables& t, const std::string& key, const RuntimeData::Audio& audio) const {
  const std::span<const float> in = audio.samples.as_slice();
  // Creates the session's state on its first chunk; a new session is expected to start outside
  // speech.
  UtteranceState& s = t.utterances[key];
  if (!s.in_speech) {
    LK_LOG(trace, kAudioBufferAccumulatorTarget,
           "[AudioBuffer] Session {}: Buffering audio chunk in pending (not speaking yet)", key);
    auto& list = t.pending[key];
    list.push_back({{in.begin(), in.end()}, audio.sample_rate, audio.channels, clock_->now()});
    // Runs after the push, so the new chunk sets the moment for judging age; the count limit then
    // removes the oldest chunks from the front.
    drop_stale(list);
    if (list.size() > kMaxPendingChunks) {
      list.erase(list.begin(),
                 list.begin() + static_cast<std::ptrdiff_t>(list.size() - kMaxPendingChunks));
    }
    return std::nullopt;
  }
  s.buffer.insert(s.buffer.end(), in.begin(), in.end());
  s.sample_rate = audio.sample_rate;
  s.channels = audio.channels;
  ++s.chunk_count;
  LK_LOG(debug, kAudioBufferAccumulatorTarget,
         "[AudioBuffer] Session {}: Accumulated chunk {} ({} total samples)", key, s.chunk_count,
         s.buffer.size());
  const uint32_t duration = buffer_duration_ms(s.buffer.size(), s.sample_rate, s.channels);
  // The cap is inclusive: with 1000 ms at 16000 Hz mono, the chunk that brings the buffer to 16000
  // samples triggers the output.
  if (duration < params_.max_utterance_duration_ms) return std::nullopt;
  LK_LOG(warn, kAudioBufferAccumulatorTarget,
         "[AudioBuffer] Session {}: Hit max duration {}ms, forcing output (the user likely "
         "spoke past the cap, or VAD never reported speech_end — feedback / continuous "
         "noise are common causes)",
         key, duration);
  // This may still return nothing, since the length and silence checks apply at the cap too; the
  // buffer is emptied either way.
  std::optional<RuntimeData> output = take_utterance(key, s);
  // take_utterance has just cleared the flag. Without setting it again, the following audio would
  // go to the pending list and speech end would find nothing to flush.
  s.in_speech = true;  // the utterance goes on
  s.buffer.clear();
  s.chunk_count = 0;
  return output;
}

// A new utterance starts from the previous one when it follows within the continuation window
// (the user went on talking), then takes the pending audio; speculative work downstream is
// cancelled.
std::optional<RuntimeData> AudioBufferAccumulatorNode::on_speech_start(
    Tables& t, const std::string& key) const {
  UtteranceState& s = t.utterances[key];
  s.in_speech = true;
  const base::MonoTime now = clock_->now();
  // Must be read before `last_emit` is reset below. The window is exclusive: a start exactly at
  // its length begins a fresh buffer.
  if (s.last_emit &&
      elapsed_ms(*s.last_emit, now) < static_cast<int64_t>(kEarlyContinuationWindowMs)) {
    LK_LOG(info, kAudioBufferAccumulatorTarget,
           "[AudioBuffer] Session {}: Early user barge-in/continuation detected ({}ms since "
           "last utterance) — restoring previous audio buffer ({} samples) for combined "
           "turn",
           key, elapsed_ms(*s.last_emit, now), s.previous.size());
    s.buffer = s.previous;
  } else {
    s.buffer.clear();
    s.chunk_count = 0;
  }
  // The saved utterance can be used once only; forgetting it here keeps the same audio from being
  // restored by a second start event.
  s.previous.clear();
  s.last_emit.reset();
  if (auto it = t.pending.find(key); it != t.pending.end()) {
    // The list is moved out before its map entry is erased, which would otherwise destroy the
    // chunks. on_audio creates a new entry when needed.
    std::vector<PendingChunk> list = std::move(it->second);
    t.pending.erase(it);
    // Ages are checked again because on_audio prunes only when a chunk arrives, and the list may
    // have aged during a gap since then.
    if (const size_t dropped = drop_stale(list); dropped > 0) {
      LK_LOG(info, kAudioBufferAccumulatorTarget,
             "[AudioBuffer] Session {}: dropped {} stale pending chunk(s) (> {} ms old)", key,
             dropped, kPendingChunkMaxAgeMs);
    }
    LK_LOG(info, kAudioBufferAccumulatorTarget,
           "[AudioBuffer] Session {}: Speech started, adding {} pending chunks to buffer", key,
           list.size());
    for (PendingChunk& c : list) {
      // Pending chunks go after any restored audio and in arrival order, which keeps the combined
      // turn chronological.
      s.buffer.insert(s.buffer.end(), c.samples.begin(), c.samples.end());
      s.sample_rate = c.sample_rate;
      s.channels = c.channels;
      ++s.chunk_count;
    }
  } else {
    LK_LOG(info, kAudioBufferAccumulatorTarget,
           "[AudioBuffer] Session {}: Speech started, no pending chunks", key);
  }
  // Returned on every path, so each start event yields exactly one control message, whether or not
  // audio was waiting.
  return cancel_speculation();
}

// Pending audio belongs to no utterance any more; a running utterance is flushed.
std::optional<RuntimeData> AudioBufferAccumulatorNode::on_speech_end(Tables& t,
                                                                     const std::string& key) const {
  if (auto it = t.pending.find(key); it != t.pending.end()) {
    if (!it->second.empty()) {
      LK_LOG(info, kAudioBufferAccumulatorTarget,
             "[AudioBuffer] Session {}: Cleared {} pending chunks on speech_end", key,
             it->second.size());
    }
    t.pending.erase(it);
  }
  auto s = t.utterances.find(key);
  // A repeated end event, or one without a start, emits nothing.
  if (s == t.utterances.end() || !s->second.in_speech) return std::nullopt;
  LK_LOG(info, kAudioBufferAccumulatorTarget,
         "[AudioBuffer] Session {}: Speech ended, outputting {} samples ({} chunks)", key,
         s->second.buffer.size(), s->second.chunk_count);
  return take_utterance(key, s->second);
}

// Speculation was cancelled elsewhere: the audio collected so far is discarded.
void AudioBufferAccumulatorNode::on_cancel_speculation(Tables& t, const std::string& key) const {
  if (auto s = t.utterances.find(key); s != t.utterances.end()) {
    LK_LOG(info, kAudioBufferAccumulatorTarget,
           "[AudioBuffer] Session {}: CancelSpeculation received — discarding accumulated "
           "buffer ({} samples)",
           key, s->second.buffer.size());
    // `previous` and `last_emit` are left alone, so a start within the continuation window can
    // still restore the last emitted utterance.
    s->second.buffer.clear();
    s->second.in_speech = false;
    s->second.chunk_count = 0;
  }
  if (auto it = t.pending.find(key); it != t.pending.end() && !it->second.empty()) {
    LK_LOG(info, kAudioBufferAccumulatorTarget,
           "[AudioBuffer] Session {}: Cleared {} pending chunks on CancelSpeculation", key,
           it->second.size());
    it->second.clear();
  }
}

Result<node::OutputCount> AudioBufferAccumulatorNode::process_streaming(
    RuntimeData input, std::optional<std::string_view> session_id,
    node::OutputCallback& callback) const {
  const std::string key = node::session_key(session_id);
  if (const auto* audio = input.get_if<RuntimeData::Audio>()) {
    // Checked before the lock and before any table is touched, so a rejected frame leaves the
    // session's state as it was.
    if (auto bad = buffered_layout_problem(audio->sample_rate, audio->channels)) {
      return std::unexpected(Error::execution(fmt::format("AudioBufferAccumulatorNode: {}", *bad)));
    }
  }
  std::optional<RuntimeData> output;
  {
    std::lock_guard lock(tables_->mu);
    if (const auto* audio = input.get_if<RuntimeData::Audio>()) {
      output = on_audio(*tables_, key, *audio);
    } else if (const auto* json = input.get_if<RuntimeData::Json>()) {
      const bool start = vad_flag(json->value, "is_speech_start");
      const bool end = vad_flag(json->value, "is_speech_end");
      LK_LOG(debug, kAudioBufferAccumulatorTarget,
             "[AudioBuffer] Session {}: VAD event - start={}, end={}", key, start, end);
      // Start wins when an event sets both flags, and the end is then ignored.
      if (start) {
        output = on_speech_start(*tables_, key);
      } else if (end) {
        output = on_speech_end(*tables_, key);
      }
    } else if (const auto* control = input.get_if<RuntimeData::ControlMessage>()) {
      if (std::holds_alternative<types::ControlMessageType::CancelSpeculation>(
              control->message_type.value)) {
        on_cancel_speculation(*tables_, key);
      }
      output = *control;  // every control message passes on
    } else {
      LK_LOG(warn, kAudioBufferAccumulatorTarget, "[AudioBuffer] Received unexpected data type");
    }
  }
  // Delivered outside the lock: the callback may block on a full channel.
  if (!output) return 0;
  auto sent = callback(std::move(*output));
  // The callback's error goes to the caller, while the state changes made under the lock stay in
  // place.
  if (!sent) return std::unexpected(std::move(sent.error()));
  return 1;
}

// Handles the end of input like a speech end: waiting audio is dropped and a running utterance is
// emitted. It still passes through take_utterance, so a short or silent remainder yields 0
// outputs.
Result<node::OutputCount> AudioBufferAccumulatorNode::flush(
    std::optional<std::string_view> session_id, node::OutputCallback& callback) const {
  const std::string key = node::session_key(session_id);
  std::optional<RuntimeData> output;
  {
    std::lock_guard lock(tables_->mu);
    tables_->pending.erase(key);
    auto s = tables_->utterances.find(key);
    if (s != tables_->utterances.end() && s->second.in_speech) {
      LK_LOG(info, kAudioBufferAccumulatorTarget,
             "[AudioBuffer] Session {}: Input ended during speech, outputting {} samples", key,
             s->second.buffer.size());
      output = take_utterance(key, s->second);
    }
  }
  if (!output) return 0;
  auto sent = callback(std::move(*output));
  if (!sent) return std::unexpected(std::move(sent.error()));
  return 1;
}

// The node id and session id are ignored; the session comes with each processing call, so one node
// can serve several sessions.
Result<node::StreamingNodePtr> create_audio_buffer_accumulator(std::string,
                                                               const nlohmann::json& params,
                                                               std::optional<std::string>) {
  return node::make_inline_node<AudioBufferAccumulatorNode>(
      read_audio_buffer_accumulator_params(params));
}

}  // namespace larkspindle::nodes::audio
