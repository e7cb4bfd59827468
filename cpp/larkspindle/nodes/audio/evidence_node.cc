/*
 * Keeps a rolling buffer of recent audio and, when a health event arrives, cuts a clip from it
 * that goes on collecting audio after the event. process locks the shared state, hands audio to
 * on_audio or JSON to on_event, then lets emit turn the clips that need no more audio into
 * evidence records. process_multi runs process for each input, audio first, and flush completes
 * unfinished clips early. on_audio, on_event and emit take no lock themselves and rely on the
 * caller holding it.
 */
#include "larkspindle/nodes/audio/evidence_node.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "larkspindle/base/hash.h"
#include "larkspindle/base/json_params.h"
#include "larkspindle/node/inline_node_adapter.h"
#include "larkspindle/nodes/audio/sample_format.h"

namespace larkspindle::nodes::audio {

using types::Error;
using types::Result;
using types::RuntimeData;

namespace {

uint64_t wall_clock_us() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // A clock set before the epoch is reported as 0; the cast would otherwise wrap to a huge value.
  return us < 0 ? 0 : static_cast<uint64_t>(us);
}

// The trigger a health event stands for, if any.
std::optional<std::string> trigger_of(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  const nlohmann::json* kind = nullptr;
  // "type" is looked at only when "event_type" is absent. A name that is not in the list below
  // does not end the search: the flags and then the state are still tried, and the first match
  // wins.
  if (auto it = v.find("event_type"); it != v.end()) {
    kind = &*it;
  } else if (auto t = v.find("type"); t != v.end()) {
    kind = &*t;
  }
  if (kind != nullptr && kind->is_string()) {
    const auto& k = kind->get_ref<const std::string&>();
    for (std::string_view name :
         {"drift", "freeze", "incident", "timing.clock_drift", "timing.jitter_spike"}) {
      if (k == name) return k;
    }
  }
  if (base::json_is_true(v, "is_clipping")) return "clipping";
  if (base::json_is_true(v, "is_sustained_silence")) return "silence";
  if (base::json_is_true(v, "has_dead_channel")) return "dead_channel";
  if (auto it = v.find("state"); it != v.end() && it->is_string()) {
    if (*it == "dead_air") return "dead_air";
    if (*it == "unhealthy") return "unhealthy";
  }
  return std::nullopt;
}

}  // namespace

const registry::ConfigRecord<AudioEvidenceConfig>& config_describe(AudioEvidenceConfig*) {
  using C = AudioEvidenceConfig;
  static const auto record =
      registry::ConfigRecord<C>("AudioEvidenceConfig")
          .field("buffer_duration_s", &C::buffer_duration_s, "Rolling buffer length in seconds")
          .field("pre_alert_s", &C::pre_alert_s, "Seconds of audio kept before a trigger")
          .field("post_alert_s", &C::post_alert_s, "Seconds of audio collected after a trigger")
          .field("max_clips", &C::max_clips, "Clips kept in the history")
          .field("emit_audio_data", &C::emit_audio_data,
                 "Include the clip's audio (base64 f32le) in the evidence record");
  return record;
}

AudioEvidenceNode::AudioEvidenceNode(std::string node_id, AudioEvidenceConfig config)
    : node_id_(std::move(node_id)), config_(config), state_(std::make_shared<State>()) {}

size_t AudioEvidenceNode::pending_clips() const {
  std::lock_guard lock(state_->mu);
  return state_->pending.size();
}

size_t AudioEvidenceNode::retained_clips() const {
  std::lock_guard lock(state_->mu);
  return state_->retained.size();
}

Result<void> AudioEvidenceNode::on_audio(State& s, const RuntimeData::Audio& audio) const {
  // Checked before anything is stored, so a refused frame leaves the buffer and the pending clips
  // as they were.
  if (auto bad = buffered_layout_problem(audio.sample_rate, audio.channels)) {
    return std::unexpected(Error::execution(fmt::format("AudioEvidenceNode: {}", *bad)));
  }
  const std::span<const float> in = audio.samples.as_slice();
  s.last_sample_rate = audio.sample_rate;
  s.last_channels = audio.channels;
  s.buffer.push_back({{in.begin(), in.end()},
                      audio.timestamp_us ? *audio.timestamp_us : wall_clock_us(),
                      audio.sample_rate,
                      audio.channels});
  s.buffered_samples += in.size();
  // The limit counts stored values, not frames: 16000 Hz, 10 s and 2 channels give 320000. The
  // rate is widened first so that the product does not wrap at 32 bits.
  const uint64_t limit =
      static_cast<uint64_t>(audio.sample_rate) * config_.buffer_duration_s * audio.channels;
  // Whole chunks are dropped from the old end, so the buffer can end up below the limit, and a
  // chunk larger than the limit is itself dropped.
  while (s.buffered_samples > limit && !s.buffer.empty()) {
    s.buffered_samples -= s.buffer.front().samples.size();
    s.buffer.pop_front();
  }
  // Clips take samples from the incoming frame rather than from the buffer, which may already have
  // dropped it. The last frame is cut to fit: with 100 values remaining and a frame of 480, the
  // clip takes 100.
  for (Clip& c : s.pending) {
    if (c.remaining == 0) continue;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(in.size(), c.remaining));
    c.samples.insert(c.samples.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
    c.remaining -= take;
  }
  return {};
}

void AudioEvidenceNode::on_event(State& s, const nlohmann::json& event) const {
  std::optional<std::string> trigger = trigger_of(event);
  if (!trigger) return;
  if (s.pending.size() + s.retained.size() >= config_.max_clips && !s.retained.empty()) {
    s.retained.pop_front();
  }
  // Clips wait for audio; with none arriving they would pile up, each with its own pre-roll.
  const size_t pending_bound = std::max<size_t>(config_.max_clips, kMinPendingClipBound);
  while (s.pending.size() >= pending_bound) s.pending.erase(s.pending.begin());

  Clip clip;
  clip.id = "clip_" + base::uuid_v4_string().substr(0, 8);
  clip.trigger = std::move(*trigger);
  const uint64_t needed =
      static_cast<uint64_t>(s.last_sample_rate) * config_.pre_alert_s * s.last_channels;
  uint64_t taken = 0;
  std::vector<std::span<const float>> pieces;  // newest first
  const BufferedChunk* oldest = nullptr;
  // Walks back from the newest chunk and takes only the tail of the last one it needs: with needed
  // = 100 and chunks of 60, it takes 60, then the final 40 of the chunk before. A buffer holding
  // less gives a shorter pre-roll.
  for (auto it = s.buffer.rbegin(); it != s.buffer.rend() && taken < needed; ++it) {
    const size_t len = it->samples.size();
    const size_t take = static_cast<size_t>(std::min<uint64_t>(len, needed - taken));
    pieces.emplace_back(it->samples.data() + (len - take), take);
    taken += take;
    oldest = &*it;
  }
  clip.samples.reserve(static_cast<size_t>(taken));
  // The pieces are views into s.buffer, which must not change before they are copied. They were
  // gathered newest first, so going through them backwards restores time order.
  for (auto p = pieces.rbegin(); p != pieces.rend(); ++p) {
    clip.samples.insert(clip.samples.end(), p->begin(), p->end());
  }
  if (oldest != nullptr) {
    clip.timestamp_us = oldest->timestamp_us;
    clip.sample_rate = oldest->sample_rate;
    clip.channels = oldest->channels;
  } else {
    clip.timestamp_us = wall_clock_us();
    clip.sample_rate = s.last_sample_rate;
    clip.channels = s.last_channels;
  }
  // With post_alert_s at 0 this is 0, and the emit that follows in the same process call reports
  // the clip at once.
  clip.remaining = static_cast<uint64_t>(config_.post_alert_s) * clip.sample_rate * clip.channels;
  s.pending.push_back(std::move(clip));
}

nlohmann::json AudioEvidenceNode::emit(State& s) const {
  std::vector<nlohmann::json> records;
  // Going from the back keeps the indices still to be visited valid across erase. Several finished
  // clips therefore come out newest first.
  for (size_t i = s.pending.size(); i-- > 0;) {
    if (s.pending[i].remaining != 0) continue;
    Clip clip = std::move(s.pending[i]);
    s.pending.erase(s.pending.begin() + static_cast<std::ptrdiff_t>(i));
    nlohmann::json r = nlohmann::json::object();
    r["event_type"] = "audio.evidence";
    r["_schema"] = "audio_evidence_v1";
    r["clip_id"] = clip.id;
    r["trigger_event"] = clip.trigger;
    // The cast to a signed type comes before the minus, as negating an unsigned value would wrap:
    // pre_alert_s = 5 gives -5000.
    r["start_offset_ms"] = -static_cast<int64_t>(config_.pre_alert_s) * 1000;
    // A clip from frames that declared no rate has no time line; report 0 rather than divide.
    r["duration_ms"] = clip.sample_rate == 0 || clip.channels == 0
                           ? 0
                           : static_cast<uint64_t>(clip.samples.size()) * 1000 /
                                 (static_cast<uint64_t>(clip.sample_rate) * clip.channels);
    r["sample_rate"] = clip.sample_rate;
    r["channels"] = clip.channels;
    r["timestamp_us"] = clip.timestamp_us;
    if (config_.emit_audio_data) {
      std::vector<uint8_t> bytes(clip.samples.size() * 4);
      // Shifting writes the low byte first whatever the host's byte order: 1.0f, with bits
      // 0x3F800000, becomes 00 00 80 3F.
      for (size_t k = 0; k < clip.samples.size(); ++k) {
        uint32_t bits;
        std::memcpy(&bits, &clip.samples[k], 4);
        for (int b = 0; b < 4; ++b) bytes[4 * k + b] = static_cast<uint8_t>(bits >> (8 * b));
      }
      r["audio_base64"] = base::base64_encode(bytes);
      r["audio_format"] = "f32le";
    } else {
      // The history holds only clips whose audio was left out of their record.
      s.retained.push_back(std::move(clip));
      while (s.retained.size() > config_.max_clips) s.retained.pop_front();
    }
    records.push_back(std::move(r));
  }
  // The shape depends on the count: null for none, a bare object for one, an array for more. flush
  // and process_multi test for null to tell that nothing was finished.
  if (records.empty()) return nullptr;
  if (records.size() == 1) return std::move(records.front());
  return nlohmann::json(std::move(records));
}

Result<RuntimeData> AudioEvidenceNode::process(RuntimeData input) const {
  std::lock_guard lock(state_->mu);
  if (const auto* audio = input.get_if<RuntimeData::Audio>()) {
    if (auto taken = on_audio(*state_, *audio); !taken) {
      return std::unexpected(std::move(taken).error());
    }
  } else if (const auto* json = input.get_if<RuntimeData::Json>()) {
    if (!json->value.is_null()) on_event(*state_, json->value);
  }
  // emit runs whatever the input was, so a successful call always yields JSON, which process_multi
  // relies on when it reads the value.
  return RuntimeData::json(emit(*state_));
}

Result<RuntimeData> AudioEvidenceNode::process_multi(node::InputMap inputs) const {
  std::vector<nlohmann::json> gathered;
  auto run = [&](RuntimeData d) -> Result<void> {
    auto r = process(std::move(d));
    if (!r) return std::unexpected(std::move(r.error()));
    const nlohmann::json& v = r->get_if<RuntimeData::Json>()->value;
    // An array from one process call is flattened, so the combined result has the same three
    // shapes as that of process.
    if (v.is_array()) {
      for (const auto& e : v) gathered.push_back(e);
    } else if (!v.is_null()) {
      gathered.push_back(v);
    }
    return {};
  };
  // Audio first, so that a frame arriving with a trigger is buffered before the trigger is seen.
  for (auto& [port, d] : inputs) {
    if (d.is<RuntimeData::Audio>()) {
      if (auto r = run(std::move(d)); !r) return std::unexpected(std::move(r.error()));
    }
  }
  for (auto& [port, d] : inputs) {
    if (!d.is<RuntimeData::Audio>()) {
      if (auto r = run(std::move(d)); !r) return std::unexpected(std::move(r.error()));
    }
  }
  if (gathered.empty()) return RuntimeData::json(nullptr);
  if (gathered.size() == 1) return RuntimeData::json(std::move(gathered.front()));
  return RuntimeData::json(nlohmann::json(std::move(gathered)));
}

Result<node::OutputCount> AudioEvidenceNode::flush(std::optional<std::string_view>,
                                                   node::OutputCallback& callback) const {
  nlohmann::json records;
  {
    std::lock_guard lock(state_->mu);
    // Setting remaining to 0 makes emit treat these clips as finished, so they are reported with
    // the audio collected so far.
    for (Clip& c : state_->pending) c.remaining = 0;
    records = emit(*state_);
  }
  if (records.is_null()) return 0;
  // Called after the lock is released, so a callback that enters this node again does not deadlock
  // on it.
  auto sent = callback(RuntimeData::json(std::move(records)));
  if (!sent) return std::unexpected(std::move(sent).error());
  return 1;
}

Result<node::StreamingNodePtr> create_audio_evidence(std::string node_id,
                                                     const nlohmann::json& params,
                                                     std::optional<std::string>) {
  AudioEvidenceConfig config;
  if (params.is_object() && !params.empty()) {
    auto read = config_describe(static_cast<AudioEvidenceConfig*>(nullptr)).read(params);
    // Params that cannot be read leave every default in place instead of failing the creation.
    if (read) config = *read;
  }
  return node::make_inline_node<AudioEvidenceNode>(std::move(node_id), config);
}

}  // namespace larkspindle::nodes::audio
