/*
 * Turns a stream of audio and voice-activity signals into whole utterances, one state per session.
 * JSON start and end flags and cancel messages only change that state; the audio itself drives
 * everything timed, because each packet advances a frame clock that is compared with the commit
 * point and the duration limits. Committing, force-flushing, cancelling and end of input all
 * finish in trim_to_pre_roll, so a value must be copied out before that call. State changes happen
 * under one lock, and the callback runs after it is released.
 */
#include "larkspindle/nodes/conversation/audio_commit_node.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "larkspindle/base/json_params.h"
#include "larkspindle/base/json_record.h"
#include "larkspindle/base/log.h"
#include "larkspindle/node/shared_node_adapter.h"
#include "larkspindle/types/control_message.h"

namespace larkspindle::nodes::conversation {
namespace {

using types::Error;
using types::RuntimeData;

constexpr std::string_view kTarget = SpeculativeAudioCommitNode::kTarget;
constexpr std::string_view kStreamingOnly = "SpeculativeAudioCommitNode requires streaming mode";
// A buffer past this many samples is flushed whatever the settings say (a stream without a
// sample rate has no durations, so the maximum-utterance rule alone would never fire).
constexpr std::size_t kMaxBufferSamples = std::size_t{1} << 24;

// The camelCase key wins even when its value is unusable: commitDelayMs of -1 next to
// commit_delay_ms of 10 gives the default 1500, not 10. The callers pass the field's own initial
// value as the fallback, so the defaults live only in the struct.
std::uint32_t setting(const nlohmann::json& params, std::string_view camel, std::string_view snake,
                      std::uint32_t fallback) {
  return base::json_as_u32_low_bits(base::json_key_either(params, camel, snake)).value_or(fallback);
}

// Widening before the multiplication keeps the product of two 32-bit values from overflowing. At
// 16000 Hz, 200 ms gives 3200 frames; part frames are cut off, so 10 ms at 11025 Hz gives 110.
std::uint64_t frames_of_ms(std::uint32_t ms, std::uint32_t rate) {
  return static_cast<std::uint64_t>(ms) * rate / 1000;
}

// A zero rate yields 0 ms, which avoids dividing by zero and means such audio can never reach a
// non-zero minimum or maximum duration.
std::uint64_t ms_of_frames(std::uint64_t frames, std::uint32_t rate) {
  return rate == 0 ? 0 : frames * 1000 / rate;
}

// A channel count of 0 is treated as mono, so the divisions and remainders by this value are
// always defined.
std::size_t width(const UtteranceState& s) { return s.channels == 0 ? 1 : s.channels; }

// Frames held from the utterance start to the end of the buffer.
std::uint64_t held_frames(const UtteranceState& s) {
  // The subtraction cannot wrap: utterance_start is only ever set to 0 or to the buffer's size,
  // and every erase or clear is followed by setting it again.
  return (s.buffer.size() - s.utterance_start) / width(s);
}

// Copies the samples and leaves the buffer as it was, since its tail still has to serve as
// pre-roll for the next utterance.
RuntimeData utterance_value(const UtteranceState& s) {
  std::vector<float> samples(s.buffer.begin() + static_cast<std::ptrdiff_t>(s.utterance_start),
                             s.buffer.end());
  return RuntimeData::audio(std::move(samples), s.sample_rate, s.channels);
}

}  // namespace

SpeculativeAudioCommitSettings speculative_audio_commit_settings(const nlohmann::json& params) {
  SpeculativeAudioCommitSettings s;
  s.commit_delay_ms = setting(params, "commitDelayMs", "commit_delay_ms", s.commit_delay_ms);
  s.pre_roll_ms = setting(params, "preRollMs", "pre_roll_ms", s.pre_roll_ms);
  s.min_utterance_duration_ms = setting(params, "minUtteranceDurationMs",
                                        "min_utterance_duration_ms", s.min_utterance_duration_ms);
  s.max_utterance_duration_ms = setting(params, "maxUtteranceDurationMs",
                                        "max_utterance_duration_ms", s.max_utterance_duration_ms);
  return s;
}

// Hands out a copy made under the lock, so the caller can read it while other calls go on changing
// the session.
std::optional<UtteranceState> SpeculativeAudioCommitNode::session_state(
    std::string_view session_id) const {
  std::lock_guard lock(mu_);
  const UtteranceState* s = sessions_.find(session_id);
  if (s == nullptr) return std::nullopt;
  return *s;
}

// Returns the session to idle, keeping only the newest pre-roll; the caller must hold the lock. A
// buffer shorter than the pre-roll is kept whole. Multiplying by the width keeps the cut on a
// frame boundary: 10 ms of stereo at 16000 Hz is 160 frames, so 320 samples. With utterance_start
// at the end, held_frames is 0 until the next speech start.
void SpeculativeAudioCommitNode::trim_to_pre_roll(UtteranceState& s) const {
  s.speaking = false;
  s.pending_commit = false;
  const std::size_t keep =
      static_cast<std::size_t>(frames_of_ms(settings_.pre_roll_ms, s.sample_rate)) * width(s);
  if (s.buffer.size() > keep)
    s.buffer.erase(s.buffer.begin(), s.buffer.end() - static_cast<std::ptrdiff_t>(keep));
  s.utterance_start = s.buffer.size();
}

// Takes one packet in a fixed order: layout check, clock, due commit, append, limits. The caller
// holds the lock and sends whatever is returned. At most one value can result, because a commit
// leaves the session idle and the idle branch returns before the maximum is tested.
std::optional<RuntimeData> SpeculativeAudioCommitNode::on_audio(UtteranceState& s,
                                                                const RuntimeData::Audio& a,
                                                                std::string_view key) const {
  const std::size_t new_width = a.channels == 0 ? 1 : a.channels;
  // Must run before s.channels is overwritten, as width(s) still describes the samples already
  // buffered. Going from 0 to 1 channel is no change, since both have width 1.
  if (new_width != width(s) && !s.buffer.empty()) {
    // Interleaved samples of two layouts cannot share one buffer: start over with the new one.
    LK_LOG(warn, kTarget,
           "[SpecCommit] Session {}: channel count changed from {} to {} — discarding {} buffered "
           "samples",
           key, s.channels, a.channels, s.buffer.size());
    s.buffer.clear();
    s.utterance_start = 0;
  }
  s.sample_rate = a.sample_rate;
  s.channels = a.channels;
  const auto samples = a.samples.as_slice();
  // Only whole frames enter the buffer, so every index in it stays on a frame boundary.
  const std::size_t usable = samples.size() - samples.size() % width(s);
  const std::uint64_t frames = usable / width(s);
  // Saturates instead of wrapping, because a clock that jumped back to a small value would leave a
  // pending commit waiting far below its commit point.
  s.audio_clock = s.audio_clock > std::numeric_limits<std::uint64_t>::max() - frames
                      ? std::numeric_limits<std::uint64_t>::max()
                      : s.audio_clock + frames;

  std::optional<RuntimeData> out;
  // Tested after the clock has advanced but before the packet is appended, so the packet that
  // fires the commit is not part of the utterance and goes into the fresh pre-roll instead. With a
  // 24000-frame delay and packets of 1600, the fifteenth fires and the value holds the fourteen
  // before it.
  if (s.pending_commit && s.audio_clock >= s.commit_point) {
    const std::uint64_t duration = ms_of_frames(held_frames(s), s.sample_rate);
    // The duration counts everything from utterance_start, so pre-roll and the audio of the commit
    // window help to reach the minimum.
    if (duration >= settings_.min_utterance_duration_ms) {
      out = utterance_value(s);
      LK_LOG(info, kTarget,
             "[SpecCommit] Session {}: commit fired (audio-time delay elapsed) — flushing {} "
             "samples ({} ms)",
             key, s.buffer.size() - s.utterance_start, duration);
    } else {
      LK_LOG(debug, kTarget,
             "[SpecCommit] Session {}: commit fired but utterance only {} ms (< {} ms min); "
             "dropping",
             key, duration, settings_.min_utterance_duration_ms);
    }
    trim_to_pre_roll(s);
  }
  s.buffer.insert(s.buffer.end(), samples.begin(),
                  samples.begin() + static_cast<std::ptrdiff_t>(usable));
  // While idle the buffer is a sliding window of the newest pre_roll_ms, so it cannot grow however
  // long the silence lasts.
  if (!s.speaking && !s.pending_commit) {
    const std::size_t keep =
        static_cast<std::size_t>(frames_of_ms(settings_.pre_roll_ms, s.sample_rate)) * width(s);
    if (s.buffer.size() > keep)
      s.buffer.erase(s.buffer.begin(), s.buffer.end() - static_cast<std::ptrdiff_t>(keep));
    s.utterance_start = s.buffer.size();
    return out;
  }
  // Applies both while speaking and during the commit window. With a 1000 ms maximum, no pre-roll
  // and 100 ms packets, the tenth packet flushes. The session is then idle, so later audio is only
  // pre-roll until another speech start, and the coming speech end is ignored.
  const std::uint64_t duration = ms_of_frames(held_frames(s), s.sample_rate);
  const bool too_long = duration >= settings_.max_utterance_duration_ms;
  if (too_long || s.buffer.size() > kMaxBufferSamples) {
    LK_LOG(warn, kTarget, "[SpecCommit] Session {}: hit max utterance duration {} ms — force-flush",
           key, duration);
    out = utterance_value(s);
    trim_to_pre_roll(s);
  }
  return out;
}

node::Task<types::Result<node::OutputCount>> SpeculativeAudioCommitNode::flush(
    std::optional<std::string> session_id, node::OutputCallback callback) const {
  const std::string key = node::session_key(session_id);
  std::optional<RuntimeData> out;
  {
    std::lock_guard lock(mu_);
    UtteranceState* s = sessions_.find(key);
    // An unknown or idle session has nothing to commit; its pre-roll alone is never sent.
    if (s == nullptr || (!s->speaking && !s->pending_commit)) co_return 0;
    const std::uint64_t duration = ms_of_frames(held_frames(*s), s->sample_rate);
    if (duration >= settings_.min_utterance_duration_ms) {
      LK_LOG(info, kTarget, "[SpecCommit] Session {}: input ended — committing {} samples ({} ms)",
             key, s->buffer.size() - s->utterance_start, duration);
      out = utterance_value(*s);
    }
    // Runs for a too-short utterance as well, so a second flush finds the session idle and sends
    // nothing.
    trim_to_pre_roll(*s);
  }
  if (!out) co_return 0;
  auto sent = callback(std::move(*out));
  if (!sent) co_return std::unexpected(std::move(sent).error());
  co_return 1;
}

SpeculativeAudioCommitNode::SpeculativeAudioCommitNode(SpeculativeAudioCommitSettings settings)
    : AsyncStreamingOnlyNode(std::string(kStreamingOnly)),
      settings_(settings),
      sessions_(kSpeculativeAudioCommitType, kTarget) {}

node::Task<types::Result<node::OutputCount>> SpeculativeAudioCommitNode::process_streaming(
    RuntimeData input, std::optional<std::string> session_id, node::OutputCallback callback) const {
  const std::string key = node::session_key(session_id);
  std::optional<RuntimeData> out;
  {
    // Nothing in this scope may suspend: a co_await here would keep the mutex held across the
    // suspension.
    std::lock_guard lock(mu_);
    if (const auto* json = input.get_if<RuntimeData::Json>()) {
      const bool start = base::json_is_true(json->value, "is_speech_start");
      const bool end = base::json_is_true(json->value, "is_speech_end");
      // Returning before sessions_.get means that JSON without either flag leaves no session
      // behind. A string "true" does not count as a flag.
      if (!start && !end) co_return 0;
      UtteranceState& s = sessions_.get(key);
      // When both flags are set, start wins and end is not looked at.
      if (start) {
        if (s.pending_commit) {
          LK_LOG(info, kTarget,
                 "[SpecCommit] Session {}: speech resumed during commit window — merging into "
                 "current utterance ({} samples already buffered)",
                 key, s.buffer.size() - s.utterance_start);
        } else {
          // Moves the start back over the whole idle buffer, which is how the pre-roll becomes the
          // front of the utterance. The merging branch leaves the start alone, so the gap between
          // both parts stays in the value.
          s.utterance_start = 0;
          LK_LOG(info, kTarget,
                 "[SpecCommit] Session {}: speech_start — utterance begins with {} samples of "
                 "pre-roll",
                 key, s.buffer.size());
        }
        s.pending_commit = false;
        s.speaking = true;
      } else if (s.speaking) {
        // The delay becomes a point on the audio clock: speech ending at frame 32000 with 1500 ms
        // at 16000 Hz commits once the clock reaches 56000. If no more audio arrives, only flush
        // can commit it.
        const std::uint64_t delay = frames_of_ms(settings_.commit_delay_ms, s.sample_rate);
        s.commit_point = s.audio_clock > std::numeric_limits<std::uint64_t>::max() - delay
                             ? std::numeric_limits<std::uint64_t>::max()
                             : s.audio_clock + delay;
        s.pending_commit = true;
        s.speaking = false;
        LK_LOG(info, kTarget,
               "[SpecCommit] Session {}: speech_end — pending commit in {} ms ({} samples held, "
               "threshold {} samples of audio away)",
               key, settings_.commit_delay_ms, s.buffer.size() - s.utterance_start, delay);
      } else {
        LK_LOG(debug, kTarget, "[SpecCommit] Session {}: speech_end while not speaking — ignoring",
               key);
      }
      co_return 0;
    }
    if (const auto* audio = input.get_if<RuntimeData::Audio>()) {
      out = on_audio(sessions_.get(key), *audio, key);
    } else if (const auto* control = input.get_if<RuntimeData::ControlMessage>()) {
      if (std::holds_alternative<types::ControlMessageType::CancelSpeculation>(
              control->message_type.value)) {
        UtteranceState& s = sessions_.get(key);
        LK_LOG(info, kTarget,
               "[SpecCommit] Session {}: CancelSpeculation received — discarding pending "
               "utterance ({} samples)",
               key, s.buffer.size() - s.utterance_start);
        // Clears speaking too, so the speech end that follows a cancel starts no commit. The
        // newest samples stay as pre-roll.
        trim_to_pre_roll(s);
      }
      co_return 0;
    } else {
      LK_LOG(trace, kTarget, "[SpecCommit] Ignoring unsupported input type {}", input.data_type());
      co_return 0;
    }
  }
  if (!out) co_return 0;
  auto sent = callback(std::move(*out));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return 1;
}

types::Result<node::StreamingNodePtr> create_speculative_audio_commit(
    std::string node_id, const nlohmann::json& params, std::optional<std::string> session_id) {
  return node::make_shared_node<SpeculativeAudioCommitNode>(
      speculative_audio_commit_settings(params));
}

}  // namespace larkspindle::nodes::conversation
