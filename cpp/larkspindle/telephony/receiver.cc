#include "larkspindle/telephony/receiver.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>

#include "larkspindle/telephony/timing_policy.h"

namespace larkspindle::telephony {

std::string_view role_name(ParticipantRole r) {
  switch (r) {
    case ParticipantRole::kUser:
      return "user";
    case ParticipantRole::kClient:
      return "client";
    case ParticipantRole::kBot:
      return "bot";
    case ParticipantRole::kUnknown:
      return "unknown";
  }
  return "unknown";
}

TelResult<void> register_payload_type(PayloadTypeMap& map, std::uint8_t payload_type,
                                      AudioCodec codec) {
  if (payload_type >= 128) {
    return std::unexpected(TelephonyError::codec(
        fmt::format("RTP payload type must fit in 7 bits, got {}", payload_type)));
  }
  map[payload_type] = PayloadFormat{codec_clock_rate(codec), payload_type, codec};
  return {};
}

session::TransportData tag_telephony_metadata(session::TransportData data, std::string_view call_id,
                                              std::string_view leg_id, ParticipantRole role,
                                              std::string_view codec_name,
                                              std::uint32_t sample_rate,
                                              std::optional<std::uint32_t> rtp_timestamp,
                                              std::optional<std::uint16_t> rtp_sequence) {
  auto& m = data.metadata;
  m.insert_or_assign("telephony.call_id", std::string(call_id));
  m.insert_or_assign("telephony.leg_id", std::string(leg_id));
  m.insert_or_assign("telephony.participant_role", std::string(role_name(role)));
  m.insert_or_assign("telephony.codec", std::string(codec_name));
  m.insert_or_assign("telephony.sample_rate_hz", std::to_string(sample_rate));
  if (rtp_timestamp) m.insert_or_assign("telephony.rtp_timestamp", std::to_string(*rtp_timestamp));
  if (rtp_sequence) m.insert_or_assign("telephony.rtp_sequence", std::to_string(*rtp_sequence));
  return data;
}

RtpReceiver::RtpReceiver(std::string call_id, std::string leg_id, ParticipantRole role,
                         PayloadTypeMap payload_types, std::size_t jitter_depth,
                         std::optional<std::uint8_t> primary_payload_type)
    // As much audio as `jitter_depth` packets, both as the wait and as the lateness bound.
    : RtpReceiver(std::move(call_id), std::move(leg_id), role, std::move(payload_types),
                  InboundTiming(timing::kPacket * static_cast<std::int64_t>(
                                                      std::max<std::size_t>(1, jitter_depth)),
                                false),
                  primary_payload_type) {}

RtpReceiver::RtpReceiver(std::string call_id, std::string leg_id, ParticipantRole role,
                         PayloadTypeMap payload_types, const JitterSettings& jitter,
                         std::optional<std::uint8_t> primary_payload_type)
    : RtpReceiver(std::move(call_id), std::move(leg_id), role, std::move(payload_types),
                  InboundTiming(std::chrono::milliseconds(std::max<int>(1, jitter.max_ms)), true),
                  primary_payload_type) {}

RtpReceiver::RtpReceiver(std::string call_id, std::string leg_id, ParticipantRole role,
                         PayloadTypeMap payload_types, InboundTiming timing,
                         std::optional<std::uint8_t> primary_payload_type)
    : call_id_(std::move(call_id)),
      leg_id_(std::move(leg_id)),
      jitter_(1),
      payload_types_(std::move(payload_types)),
      role_(role),
      timing_(std::move(timing)) {
  // Decoders only for the codecs the table can carry: a G.711 call never makes an Opus one.
  for (const auto& [pt, f] : payload_types_) {
    if (decoders_.contains(f.codec)) continue;
    auto d = make_payload_decoder(f.codec);
    decoders_.emplace(f.codec, d ? std::move(*d) : nullptr);
  }
  std::optional<PayloadFormat> primary;
  if (primary_payload_type) {
    if (auto it = payload_types_.find(*primary_payload_type); it != payload_types_.end()) {
      primary = it->second;
    }
  }
  if (!primary) {
    for (const CodecInfo& info : codec_table()) {
      if (auto it = payload_types_.find(info.assumed_payload_type); it != payload_types_.end()) {
        primary = it->second;
        break;
      }
    }
  }
  if (primary) {
    primary_payload_type_ = primary->payload_type;
    primary_clock_rate_ = primary->clock_rate;
  }
  plc_frame_samples_ = primary_clock_rate_ / 50;
  timestamp_step_ = primary_clock_rate_ / 50;
}

session::TransportData RtpReceiver::concealment_frame(std::uint16_t seq) const {
  types::RuntimeData::Audio audio;
  audio.samples = std::vector<float>(plc_frame_samples_, 0.0f);
  audio.sample_rate = primary_clock_rate_;
  audio.channels = 1;
  audio.stream_id = leg_id_;
  audio.metadata = types::JsonValue{{"plc", true}};
  auto data = session::TransportData::create(types::RuntimeData(std::move(audio)));
  data.sequence = seq;
  data.metadata.insert_or_assign("telephony.plc", "true");
  auto it = payload_types_.find(primary_payload_type_);
  const std::string_view codec = it == payload_types_.end() ? std::string_view("unknown")
                                                            : codec_config_name(it->second.codec);
  return tag_telephony_metadata(std::move(data), call_id_, leg_id_, role_, codec,
                                primary_clock_rate_, std::nullopt, seq);
}

TelResult<void> RtpReceiver::drain(std::vector<session::TransportData>& out) {
  std::optional<TelephonyError> failed;
  while (auto packet = jitter_.pop()) {
    played_slot(*packet) = {packet->ssrc, packet->timestamp, packet->sequence, true};
    // Comfort noise: nothing to pass on, and its timestamp says nothing about the packet time.
    if (comfort_noise(packet->payload_type)) continue;
    // The caller's packet time, in ticks, from packets that follow one another.
    if (last_out_ && static_cast<std::uint16_t>(last_out_->first + 1) == packet->sequence) {
      const std::uint32_t step = packet->timestamp - last_out_->second;
      if (step > 0 && step <= rate_of(*packet) / 5) timestamp_step_ = step;
    }
    last_out_ = std::pair(packet->sequence, packet->timestamp);
    // A payload that does not decode is reported, and what follows it still goes out.
    auto frame = decode_rtp_payload(*packet);
    if (frame) {
      out.push_back(std::move(*frame));
    } else if (!failed) {
      failed = std::move(frame.error());
    }
  }
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

std::uint32_t RtpReceiver::rate_of(const RtpPacket& packet) const {
  const auto format = payload_types_.find(packet.payload_type);
  return format == payload_types_.end() ? primary_clock_rate_ : format->second.clock_rate;
}

namespace {
// 16-bit serial order: `a` comes before `b`.
bool before(std::uint16_t a, std::uint16_t b) { return static_cast<std::int16_t>(a - b) < 0; }
bool far(std::uint16_t a, std::uint16_t b) {
  return std::abs(static_cast<std::int16_t>(a - b)) >= JitterBuffer::kResyncGap;
}
double in_ms(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}
}  // namespace

namespace detail {
void Lows::add(std::uint64_t n, std::chrono::nanoseconds transit) {
  while (size_ > 0 && at(0).first + timing::kBaseWindow <= n) {
    head_ = (head_ + 1) % ring_.size();
    --size_;
  }
  while (size_ > 0 && at(size_ - 1).second >= transit) --size_;
  at(size_++) = Entry(n, transit);
}

void Slope::add(double x, double y) {
  n += 1;
  sx += x;
  sy += y;
  sxx += x * x;
  sxy += x * y;
  syy += y * y;
}
}  // namespace detail

InboundTiming::InboundTiming(std::chrono::nanoseconds max, bool adaptive)
    : max_(std::max(max, std::chrono::nanoseconds(timing::kPacket))), adaptive_(adaptive) {
  fates_.reserve(timing::kHeld + 1);
}

std::chrono::nanoseconds InboundTiming::media(const Model& m, std::uint32_t timestamp) const {
  // Timestamps wrap: the signed distance from the model's anchor, which moves with its packets.
  const auto ticks = static_cast<std::int32_t>(timestamp - m.timestamp);
  return m.media + std::chrono::nanoseconds(static_cast<std::int64_t>(ticks) * 1'000'000'000 /
                                            static_cast<std::int64_t>(clock_rate_));
}

std::chrono::nanoseconds InboundTiming::transit(const Model& m, std::uint32_t timestamp,
                                                base::MonoTime arrived) const {
  return (arrived - epoch_) - media(m, timestamp);
}

InboundTiming::Numbered InboundTiming::numbered(const Model& m, std::uint32_t ssrc,
                                                std::uint16_t seq, std::uint32_t timestamp) const {
  if (ssrc != m.ssrc) return Numbered::kNo;
  const auto d = static_cast<std::int64_t>(static_cast<std::int16_t>(seq - m.seq));
  const auto ticks = static_cast<std::int64_t>(static_cast<std::int32_t>(timestamp - m.timestamp));
  const auto step = static_cast<std::int64_t>(ticks_per_packet());
  if (d == 0) return ticks == 0 ? Numbered::kInStep : Numbered::kNo;
  // A packet time per number, however far (what a queue hands over after a long stall); across
  // a pause the timestamps may jump ahead of the numbers, never fall behind them.
  if (std::abs(ticks - d * step) <= step / 2) return Numbered::kInStep;
  if (far(seq, m.seq)) return Numbered::kNo;
  // Before the caller's packets show its packet time, any step the same way is a pause.
  const auto least = step_ == 0 ? 0 : step;
  return (d > 0 ? ticks >= d * least - least / 2 : ticks <= d * least + least / 2)
             ? Numbered::kPause
             : Numbered::kNo;
}

bool InboundTiming::agrees(const Model& m, const RtpPacket& packet, base::MonoTime arrived) const {
  const auto numbers = numbered(m, packet.ssrc, packet.sequence, packet.timestamp);
  if (numbers == Numbered::kNo) return false;
  // Earlier than the base by more than a packet time, a timestamp that jumped is ahead of the
  // time that passed; one in step with its number is the caller's on a shorter path.
  const auto relative = transit(m, packet.timestamp, arrived) - m.lows.base();
  const auto early =
      numbers == Numbered::kInStep ? max_ : std::chrono::nanoseconds(timing::kPacket);
  return relative <= max_ && relative >= -early;
}

bool InboundTiming::resumes(const RtpPacket& packet, base::MonoTime arrived) const {
  // On its numbering, not in step with the model's (a duplicate of what the model played is).
  return paused_ && before(paused_->seq, packet.sequence) &&
         numbered(model_, packet.ssrc, packet.sequence, packet.timestamp) != Numbered::kInStep &&
         agrees(*paused_, packet, arrived);
}

void InboundTiming::play(Model& m, const RtpPacket& packet, base::MonoTime arrived, bool noise) {
  const auto t = transit(m, packet.timestamp, arrived);
  if (!m.lows.empty()) learn(arrived, t - m.lows.base());
  if (!before(packet.sequence, m.seq)) {
    // The caller's packet time, 10 to 200 ms, from audio packets that follow one another
    // (comfort noise steps further).
    const std::uint32_t ticks = packet.timestamp - m.timestamp;
    if (static_cast<std::uint16_t>(m.seq + 1) == packet.sequence && !noise && !m.noise &&
        ticks >= clock_rate_ / 100 && ticks <= clock_rate_ / 5) {
      step_ = ticks;
    }
    m.media = media(m, packet.timestamp);
    m.seq = packet.sequence;
    m.timestamp = packet.timestamp;
    m.noise = noise;
  }
  m.lows.add(++m.played, t);
}

void InboundTiming::learn(base::MonoTime arrived, std::chrono::nanoseconds relative) {
  const auto r = std::clamp<std::chrono::nanoseconds>(relative, std::chrono::nanoseconds(0), max_);
  auto& newest = jitter_[jitter_head_];
  if (newest.first != base::MonoTime{} && arrived - newest.first < std::chrono::seconds(1)) {
    newest.second = std::max(newest.second, r);
    return;
  }
  jitter_head_ = (jitter_head_ + 1) % jitter_.size();
  jitter_[jitter_head_] = {arrived, r};
}

std::chrono::nanoseconds InboundTiming::peak() const {
  std::chrono::nanoseconds most{0};
  const auto newest = jitter_[jitter_head_].first;
  for (const auto& [since, r] : jitter_) {
    if (since != base::MonoTime{} && newest - since <= timing::kJitterMemory) {
      most = std::max(most, r);
    }
  }
  return most;
}

std::chrono::nanoseconds InboundTiming::wait() const {
  if (!adaptive_) return max_;
  const auto most = peak();
  return std::clamp<std::chrono::nanoseconds>(
      most + std::max<std::chrono::nanoseconds>(timing::kHeadroom, most / timing::kHeadroomShare),
      timing::kPacket, max_);
}

std::optional<base::MonoTime> InboundTiming::due(
    std::uint16_t seq, std::uint32_t timestamp,
    std::optional<std::chrono::nanoseconds> after) const {
  if (!started_) return std::nullopt;
  const Model& m = previous_ && before(seq, from_) ? *previous_ : model_;
  return epoch_ + media(m, timestamp) + m.lows.base() + after.value_or(wait());
}

base::MonoTime InboundTiming::stopped_at() const {
  return *due(static_cast<std::uint16_t>(model_.seq + 1), model_.timestamp + ticks_per_packet());
}

base::MonoTime InboundTiming::retry_at() const { return std::max(stopped_at(), settled_at_); }

bool InboundTiming::draining() const {
  const auto& s = since_;
  if (s.n < static_cast<double>(timing::kRunEvidence)) return false;
  const double sxx = s.sxx - s.sx * s.sx / s.n;
  const double sxy = s.sxy - s.sx * s.sy / s.n;
  const double syy = s.syy - s.sy * s.sy / s.n;
  if (sxx <= 0) return false;
  // How the transit moves per ms of audio: 0 in real time, -0.2 for a queue drained at 1.25x.
  const double slope = sxy / sxx;
  const double residual = std::max(0.0, syy - slope * sxy);
  const double scatter = std::max({timing::kNoiseMs, in_ms(peak()) / timing::kJitterToNoise,
                                   std::sqrt(residual / std::max(1.0, s.n - 2))});
  const double sure = timing::kEvidenceSe * scatter / std::sqrt(sxx);
  return slope < -timing::kDrainPerMille / 1000.0 && slope < -sure;
}

void InboundTiming::decide(std::size_t i, Verdict v) {
  fates_.emplace_back(held_[i].id, v);
  std::move(held_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
            held_.begin() + static_cast<std::ptrdiff_t>(held_count_),
            held_.begin() + static_cast<std::ptrdiff_t>(i));
  --held_count_;
}

bool InboundTiming::try_model(const Evidence& newest, base::MonoTime now, bool at_bound) {
  const Evidence ref = newest;
  // The held packets on `ref`'s numbering whose transits lie within the call's jitter and a
  // packet time of its own.
  const auto offset = [&](const Evidence& e) {
    return (e.arrived - ref.arrived) -
           std::chrono::nanoseconds(
               static_cast<std::int64_t>(static_cast<std::int32_t>(e.timestamp - ref.timestamp)) *
               1'000'000'000 / static_cast<std::int64_t>(clock_rate_));
  };
  // Its numbering: one packet time per number, as in a talkspurt: the caller's, or the step its
  // own consecutive packets show when shorter (or of another source: a new sender).
  auto step = static_cast<std::int64_t>(ticks_per_packet());
  for (std::size_t i = 0; i < held_count_; ++i) {
    const auto ticks = static_cast<std::int64_t>(ref.timestamp - held_[i].timestamp);
    if (held_[i].ssrc == ref.ssrc && static_cast<std::uint16_t>(held_[i].seq + 1) == ref.seq &&
        ticks >= clock_rate_ / 100 && ticks <= clock_rate_ / 5 &&
        (ticks < step || ref.ssrc != model_.ssrc)) {
      step = ticks;
    }
  }
  const auto on_line = [&](const Evidence& e) {
    const auto d = static_cast<std::int64_t>(static_cast<std::int16_t>(e.seq - ref.seq));
    const auto ticks =
        static_cast<std::int64_t>(static_cast<std::int32_t>(e.timestamp - ref.timestamp));
    return e.ssrc == ref.ssrc && std::abs(ticks - d * step) <= step / 2;
  };
  std::array<std::size_t, timing::kHeld> members{};
  std::size_t count = 0;
  bool all_late = true;
  bool shorter = true;
  bool resumed = paused_.has_value();
  for (std::size_t i = 0; i < held_count_; ++i) {
    const Evidence& e = held_[i];
    if (!on_line(e) || std::chrono::abs(offset(e)) > max_ ||
        std::any_of(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(count),
                    [&](std::size_t k) { return held_[k].seq == e.seq; })) {
      continue;
    }
    members[count++] = i;
    all_late = all_late && e.late;
    resumed = resumed && e.resumes;
    // In step with the model's numbering after its newest, and early: the caller's on a shorter
    // path, whose packets overtake the ones still on the longer.
    shorter = shorter && before(model_.seq, e.seq) &&
              numbered(model_, e.ssrc, e.seq, e.timestamp) == Numbered::kInStep &&
              transit(model_, e.timestamp, e.arrived) < model_.lows.base();
  }
  // In real time: the last few lie within the call's jitter and a packet time of one another,
  // and the newest came apart from the one before it, as packets sent in real time do (a queue
  // hands them over at once).
  const auto half_packet =
      std::chrono::nanoseconds(step * 1'000'000'000 / static_cast<std::int64_t>(clock_rate_)) / 2;
  bool real_time =
      count >= timing::kRunEvidence &&
      held_[members[count - 1]].arrived - held_[members[count - 2]].arrived >= half_packet;
  if (real_time) {
    auto least = offset(held_[members[count - 1]]);
    auto most = least;
    for (std::size_t k = count - timing::kRunEvidence; k < count; ++k) {
      least = std::min(least, offset(held_[members[k]]));
      most = std::max(most, offset(held_[members[k]]));
    }
    real_time = most - least < peak() + timing::kPacket;
  }
  // A talkspurt shorter than a run, on the model's own numbering after it stopped.
  const bool short_spurt = at_bound && count < timing::kRunEvidence && all_late;
  // A new source, or far numbers not later than the bound on the model's clock, is no stalled
  // queue of the caller's: a run of it is enough (RFC 3550 A.1), however it came.
  const bool renumbered =
      count >= timing::kRunEvidence &&
      numbered(model_, ref.ssrc, ref.seq, ref.timestamp) == Numbered::kNo &&
      (ref.ssrc != model_.ssrc ||
       (far(ref.seq, model_.seq) &&
        transit(model_, ref.timestamp, ref.arrived) - model_.lows.base() <= max_));
  if (!real_time && !short_spurt && !renumbered) return false;
  // The model a change took in the old one's pause gives way to the old one's own stream. A run
  // handed over at once is taken once it has stopped coming: a queue's burst is known by its
  // newest packets, not its stale head.
  const bool stopped = now >= stopped_at();
  settled_at_ =
      real_time || short_spurt ? base::MonoTime{} : held_[held_count_ - 1].arrived + packet_time();
  if ((!shorter && !resumed && !stopped) || now < settled_at_) {
    waiting_ = true;
    return false;
  }
  // The new model: anchored at its newest number, its base the least transit of its packets,
  // which play in the order of their numbers.
  std::sort(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(count),
            [&](std::size_t a, std::size_t b) { return before(held_[a].seq, held_[b].seq); });
  const Evidence* top = &held_[members[count - 1]];
  auto least = offset(*top);
  for (std::size_t k = 0; k < count; ++k) least = std::min(least, offset(held_[members[k]]));
  Model next;
  next.ssrc = top->ssrc;
  next.seq = top->seq;
  next.timestamp = top->timestamp;
  next.media = media(model_, top->timestamp);
  next.lows.add(1, transit(next, ref.timestamp, ref.arrived) + least);
  next.played = 1;
  // Numbered anew, or back on the numbering of a model that resumes: the order starts over.
  if (next.ssrc != model_.ssrc || far(next.seq, model_.seq) || resumed) {
    fates_.emplace_back(0, Verdict::kHold);
  }
  if (resumed) {
    paused_.reset();
  } else if (stopped) {
    paused_ = model_;
  }
  // Packets late on the model's own numbering are what a queue that stalled hands over, too: the
  // old model stays beside the new one until the new one's packets show real time.
  previous_ = model_;
  probation_ = all_late;
  since_ = {};
  from_ = held_[members[0]].seq;
  model_ = next;
  drained_ = false;
  waiting_ = false;
  ++retimings_;
  // Each plays unless it is already more than the bound (and the caller's packet time, which the
  // media loop may wake late by) past its time on the new model.
  for (std::size_t k = 0; k < count; ++k) {
    Evidence& e = held_[members[k]];
    const bool in_time =
        transit(model_, e.timestamp, e.arrived) - model_.lows.base() + (now - e.arrived) <=
        max_ + packet_time();
    fates_.emplace_back(e.id,
                        in_time ? Verdict::kPlay : (e.late ? Verdict::kLate : Verdict::kStray));
    e.id = 0;
  }
  held_count_ = static_cast<std::size_t>(
      std::remove_if(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(held_count_),
                     [](const Evidence& e) { return e.id == 0; }) -
      held_.begin());
  return true;
}

void InboundTiming::expire(base::MonoTime now) {
  if (held_count_ > 0 && waiting_ && now >= retry_at()) {
    waiting_ = false;
    (void)try_model(held_[held_count_ - 1], now, false);
  }
  // Held for the bound without becoming the model: dropped, unless a short talkspurt.
  while (held_count_ > 0 && now >= held_[0].arrived + max_) {
    if (try_model(held_[0], now, true)) continue;
    // Dropped as a whole: the packets on its numbering go with it.
    const Evidence ref = held_[0];
    for (std::size_t i = held_count_; i-- > 0;) {
      const Evidence& e = held_[i];
      if (i == 0 || (e.ssrc == ref.ssrc && e.late == ref.late && !far(e.seq, ref.seq) &&
                     e.arrived < ref.arrived + max_)) {
        decide(i, e.late ? Verdict::kLate : Verdict::kStray);
      }
    }
  }
}

std::optional<base::MonoTime> InboundTiming::hold_until() const {
  if (held_count_ == 0) return std::nullopt;
  const auto bound = held_[0].arrived + max_;
  return waiting_ ? std::min(bound, retry_at()) : bound;
}

InboundTiming::Verdict InboundTiming::judge(const RtpPacket& packet, std::uint32_t clock_rate,
                                            base::MonoTime arrived, bool given_up, std::uint64_t id,
                                            bool noise, bool passed) {
  fates_.clear();
  if (!started_) {
    started_ = true;
    clock_rate_ = clock_rate == 0 ? 8000 : clock_rate;
    step_ = 0;
    epoch_ = arrived;
    model_ = Model{};
    model_.ssrc = packet.ssrc;
    model_.seq = packet.sequence;
    model_.timestamp = packet.timestamp;
    play(model_, packet, arrived, noise);
    return Verdict::kPlay;
  }
  expire(arrived);
  // A packet numbered before the last change may be the old model's, overtaken on the way.
  Model* m = &model_;
  if (previous_ && before(packet.sequence, from_) && agrees(*previous_, packet, arrived)) {
    m = &*previous_;
  }
  if (!passed && agrees(*m, packet, arrived)) {
    if (given_up) {
      learn(arrived, transit(*m, packet.timestamp, arrived) - m->lows.base());
      return Verdict::kLate;
    }
    play(*m, packet, arrived, noise);
    drained_ = false;
    // The caller's stream has given this number its own packet: a held one of that number, or
    // before it, is contradicted.
    for (std::size_t i = held_count_; i-- > 0;) {
      const Evidence& e = held_[i];
      if (e.ssrc == packet.ssrc && !far(e.seq, packet.sequence) &&
          !before(packet.sequence, e.seq) && !e.resumes) {
        decide(i, e.late ? Verdict::kLate : Verdict::kStray);
      }
    }
    if (m != &model_ || !previous_) return Verdict::kPlay;
    since_.add(in_ms(media(model_, packet.timestamp)),
               in_ms(transit(model_, packet.timestamp, arrived)));
    if (since_.n >= static_cast<double>(timing::kRunWindow)) previous_.reset();
    // Packets overtaken across the change skew the first transits by up to the call's jitter:
    // a drain is told only from twice as many packets as that jitter spans.
    const auto spans = (peak() + timing::kPacket - std::chrono::nanoseconds(1)) / timing::kPacket;
    if (!probation_ || since_.n < static_cast<double>(timing::kRunEvidence + 2 * spans) ||
        !draining()) {
      return Verdict::kPlay;
    }
    // A queue that stalled, draining: back to the model before it; what the queue still holds
    // is late until it has caught up.
    model_ = *previous_;
    previous_.reset();
    drained_ = true;
    return agrees(model_, packet, arrived) ? Verdict::kPlay : Verdict::kLate;
  }
  if (given_up) return Verdict::kLate;
  const bool late =
      numbered(model_, packet.ssrc, packet.sequence, packet.timestamp) != Numbered::kNo &&
      transit(model_, packet.timestamp, arrived) - model_.lows.base() > max_;
  if (drained_ && late) return Verdict::kLate;
  // Evidence: held, bounded.
  if (held_count_ == held_.size()) decide(0, held_[0].late ? Verdict::kLate : Verdict::kStray);
  held_[held_count_++] = Evidence{.id = id,
                                  .arrived = arrived,
                                  .ssrc = packet.ssrc,
                                  .timestamp = packet.timestamp,
                                  .seq = packet.sequence,
                                  .late = late,
                                  .resumes = resumes(packet, arrived)};
  (void)try_model(held_[held_count_ - 1], arrived, false);
  return Verdict::kHold;
}

std::optional<base::MonoTime> RtpReceiver::gap_due() const {
  const std::size_t gap = jitter_.gap();
  const RtpPacket* first = jitter_.first_waiting();
  if (gap == 0 || first == nullptr) return std::nullopt;
  // The first missing number's, on the model that numbered it; and no later than the first
  // waiting packet may play.
  const auto missing = timing_.due(
      *jitter_.next(), first->timestamp - static_cast<std::uint32_t>(gap) * timestamp_step_);
  const auto waiting = timing_.due(first->sequence, first->timestamp, timing_.max());
  return std::min(*missing, *waiting);
}

std::optional<base::MonoTime> RtpReceiver::next_deadline() const {
  if (!undelivered_.empty()) return base::MonoTime{};  // due at once
  std::optional<base::MonoTime> next;
  for (const auto& due : {gap_due(), timing_.hold_until()}) {
    if (due && (!next || *due < *next)) next = due;
  }
  return next;
}

void RtpReceiver::restart_order() {
  jitter_.restart();
  given_up_.clear();
  given_up_head_ = 0;
  last_out_.reset();
}

void RtpReceiver::push(RtpPacket packet) {
  // A copy of a packet the order played plays no more, though the order started over since.
  const Played& last = played_slot(packet);
  if (last.valid && last.seq == packet.sequence && last.ssrc == packet.ssrc &&
      last.timestamp == packet.timestamp) {
    return;
  }
  // The model plays it: a number beyond the order's window (after an outage the queue in front
  // of the gateway cut) starts the order over.
  if (!jitter_.near(packet.sequence)) restart_order();
  (void)jitter_.push(std::move(packet));
}

void RtpReceiver::settle() {
  for (const auto& [id, verdict] : timing_.fates()) {
    if (id == 0) {
      // The model numbers its packets anew: the order starts over.
      restart_order();
      continue;
    }
    const auto it = std::find_if(held_.begin(), held_.end(),
                                 [id = id](const auto& h) { return h.first == id; });
    if (it == held_.end()) continue;
    RtpPacket packet = std::move(it->second);
    held_.erase(it);
    switch (verdict) {
      case InboundTiming::Verdict::kPlay:
        push(std::move(packet));
        break;
      case InboundTiming::Verdict::kLate:
        ++late_;
        jitter_.discard(std::move(packet));
        break;
      case InboundTiming::Verdict::kStray:
      case InboundTiming::Verdict::kHold:
        ++stray_;
        break;
    }
  }
  timing_.clear_fates();
}

void RtpReceiver::remember_given_up(std::uint16_t seq) {
  if (given_up_.size() < JitterBuffer::kPlayedWindow) {
    given_up_.push_back(seq);
    return;
  }
  given_up_[given_up_head_] = seq;
  given_up_head_ = (given_up_head_ + 1) % given_up_.size();
}

TelResult<void> RtpReceiver::give_up_due(base::MonoTime now,
                                         std::vector<session::TransportData>& out) {
  timing_.expire(now);
  settle();
  LK_TRY(drain(out));
  for (auto due = gap_due(); due && *due <= now; due = gap_due()) {
    const std::uint16_t lost = *jitter_.next();
    const std::size_t gap = jitter_.gap();
    // A gap longer than the bound is an outage, not reordering: one concealment frame marks it,
    // and the caller is heard again at once.
    const auto audio = std::chrono::nanoseconds(static_cast<std::int64_t>(gap) * timestamp_step_ *
                                                1'000'000'000 / primary_clock_rate_);
    // Before audio that was dropped as too late (a stale burst), a gap is passed over silently:
    // nothing plays there either way.
    const bool stale = jitter_.first_waiting_discarded();
    const std::size_t skipped = stale || audio > timing_.max() ? gap : 1;
    for (std::size_t k = 0; k < skipped; ++k) {
      remember_given_up(*jitter_.next());
      jitter_.skip_missing();
    }
    if (!stale) {
      ++concealed_;
      out.push_back(concealment_frame(lost));
    }
    LK_TRY(drain(out));
  }
  return {};
}

TelResult<std::vector<session::TransportData>> RtpReceiver::release_due(base::MonoTime now) {
  auto out = std::exchange(undelivered_, {});
  auto step = give_up_due(now, out);
  return deliver(std::move(step), std::move(out));
}

TelResult<std::vector<session::TransportData>> RtpReceiver::handle_incoming_rtp(
    std::span<const std::uint8_t> datagram, base::MonoTime arrived) {
  RtpPacket packet = LK_TRY(RtpPacket::parse(datagram));
  auto out = std::exchange(undelivered_, {});
  auto step = receive(std::move(packet), arrived, out);
  return deliver(std::move(step), std::move(out));
}

TelResult<void> RtpReceiver::receive(RtpPacket packet, base::MonoTime arrived,
                                     std::vector<session::TransportData>& out) {
  bool given_up = false;
  bool passed = false;
  if (timing_.started() && packet.ssrc == timing_.ssrc() && !jitter_.accepts(packet.sequence) &&
      jitter_.near(packet.sequence)) {
    // Already played or waiting: it plays no part in the call's timing (a stray or forged packet
    // must not move it), unless its number was given up: the caller's audio, late.
    // A packet of the stream a model took over in its pause is evidence of it resuming.
    passed = timing_.resumes(packet, arrived);
    given_up = !passed &&
               std::find(given_up_.begin(), given_up_.end(), packet.sequence) != given_up_.end();
    if (!given_up && !passed) return give_up_due(arrived, out);
  }
  const std::uint64_t id = ++next_id_;
  const auto verdict = timing_.judge(packet, rate_of(packet), arrived, given_up, id,
                                     comfort_noise(packet.payload_type), passed);
  // What was held is settled first: the packet that decided it comes after it (or among it).
  if (verdict == InboundTiming::Verdict::kHold) {
    held_.emplace_back(id, std::move(packet));
    settle();
    LK_TRY(drain(out));
    return give_up_due(arrived, out);
  }
  settle();
  switch (verdict) {
    case InboundTiming::Verdict::kStray:
      ++stray_;
      break;
    case InboundTiming::Verdict::kLate:
      ++late_;
      // Dropped on purpose, not lost: the order does not wait for it.
      if (!given_up) jitter_.discard(std::move(packet));
      break;
    case InboundTiming::Verdict::kPlay:
      push(std::move(packet));
      break;
    case InboundTiming::Verdict::kHold:
      break;
  }
  LK_TRY(drain(out));
  return give_up_due(arrived, out);
}

TelResult<std::vector<session::TransportData>> RtpReceiver::deliver(
    TelResult<void> step, std::vector<session::TransportData> out) {
  if (step) return out;
  undelivered_ = std::move(out);
  return std::unexpected(std::move(step.error()));
}

TelResult<session::TransportData> RtpReceiver::decode_rtp_payload(const RtpPacket& packet) {
  auto it = payload_types_.find(packet.payload_type);
  if (it == payload_types_.end()) {
    return std::unexpected(TelephonyError::rtp(
        fmt::format("unknown RTP payload type {} for call {}", packet.payload_type, call_id_)));
  }
  const PayloadFormat& fmt_ = it->second;
  auto decoder = decoders_.find(fmt_.codec);
  if (decoder == decoders_.end() || !decoder->second) {
    return std::unexpected(TelephonyError::codec(
        fmt::format("{} decoder is unavailable", codec_message_name(fmt_.codec))));
  }
  std::vector<float> samples = LK_TRY(decoder->second->decode(packet.payload));
  types::RuntimeData::Audio audio;
  audio.samples = std::move(samples);
  audio.sample_rate = fmt_.clock_rate;
  audio.channels = 1;
  audio.stream_id = leg_id_;
  auto data = session::TransportData::create(types::RuntimeData(std::move(audio)));
  data.sequence = packet.sequence;
  return tag_telephony_metadata(std::move(data), call_id_, leg_id_, role_,
                                codec_config_name(fmt_.codec), fmt_.clock_rate, packet.timestamp,
                                packet.sequence);
}

}  // namespace larkspindle::telephony
