#include "larkspindle/telephony/receiver.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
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
  while (auto packet = jitter_.pop()) {
    // Comfort noise: nothing to pass on, and its timestamp says nothing about the packet time.
    if (comfort_noise(packet->payload_type)) continue;
    // The caller's packet time, in ticks, from packets that follow one another.
    if (last_out_ && static_cast<std::uint16_t>(last_out_->first + 1) == packet->sequence) {
      const std::uint32_t step = packet->timestamp - last_out_->second;
      if (step > 0 && step <= rate_of(*packet) / 5) timestamp_step_ = step;
    }
    last_out_ = std::pair(packet->sequence, packet->timestamp);
    out.push_back(LK_TRY(decode_rtp_payload(*packet)));
  }
  return {};
}

std::uint32_t RtpReceiver::rate_of(const RtpPacket& packet) const {
  const auto format = payload_types_.find(packet.payload_type);
  return format == payload_types_.end() ? primary_clock_rate_ : format->second.clock_rate;
}

InboundTiming::InboundTiming(std::chrono::nanoseconds max, bool adaptive)
    : max_(std::max(max, std::chrono::nanoseconds(timing::kPacket))), adaptive_(adaptive) {}

std::chrono::nanoseconds InboundTiming::media(std::uint32_t timestamp) const {
  // Timestamps wrap: the signed distance from the reference.
  const auto ticks = static_cast<std::int32_t>(timestamp - ref_timestamp_);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ticks) * 1'000'000'000 /
                                  static_cast<std::int64_t>(clock_rate_));
}

std::chrono::nanoseconds InboundTiming::transit(std::uint32_t timestamp, base::MonoTime arrived) {
  // A nearer reference long before the distance could overflow; transits stay as they were.
  const auto ticks = static_cast<std::int32_t>(timestamp - ref_timestamp_);
  if (ticks > (1 << 29) || ticks < -(1 << 29)) {
    epoch_ += media(timestamp);
    ref_timestamp_ = timestamp;
  }
  return (arrived - epoch_) - media(timestamp);
}

void InboundTiming::note_on_time(std::chrono::nanoseconds t) {
  ++on_time_;
  while (!lows_.empty() && lows_.back().second >= t) lows_.pop_back();
  lows_.emplace_back(on_time_, t);
  while (lows_.front().first + timing::kBaseWindow <= on_time_) lows_.pop_front();
}

void InboundTiming::learn(base::MonoTime arrived, std::chrono::nanoseconds relative) {
  const auto r = std::clamp<std::chrono::nanoseconds>(relative, std::chrono::nanoseconds(0), max_);
  while (!jitter_.empty() && arrived - jitter_.front().first > timing::kJitterMemory) {
    jitter_.pop_front();
  }
  if (jitter_.empty() || arrived - jitter_.back().first >= std::chrono::seconds(1)) {
    jitter_.emplace_back(arrived, r);
  } else {
    jitter_.back().second = std::max(jitter_.back().second, r);
  }
}

std::chrono::nanoseconds InboundTiming::peak() const {
  std::chrono::nanoseconds most{0};
  for (const auto& [since, r] : jitter_) most = std::max(most, r);
  return most;
}

std::chrono::nanoseconds InboundTiming::wait() const {
  if (!adaptive_) return max_;
  const auto most = peak();
  return std::clamp<std::chrono::nanoseconds>(
      most + std::max<std::chrono::nanoseconds>(timing::kHeadroom, most / timing::kHeadroomShare),
      timing::kPacket, max_);
}

std::optional<base::MonoTime> InboundTiming::due(std::uint32_t timestamp) const {
  if (!started_) return std::nullopt;
  // A talkspurt that plays on a timing not proven yet is waited for on that timing.
  auto on = base();
  if (run_ && run_->after_pause && !run_->stale) {
    double least = run_->points.front().second;
    for (const auto& [x, y] : run_->points) least = std::min(least, y);
    on = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double, std::milli>(least));
  }
  return epoch_ + media(timestamp) + on + wait();
}

void InboundTiming::restart() {
  started_ = false;
  lows_.clear();
  run_.reset();
  early_.reset();
  fate_.reset();
}

InboundTiming::Evidence InboundTiming::evidence(const Run& run) const {
  const auto n = run.points.size();
  if (n < timing::kRunEvidence) return Evidence::kUnsure;
  double mx = 0;
  double my = 0;
  for (const auto& [x, y] : run.points) {
    mx += x;
    my += y;
  }
  mx /= static_cast<double>(n);
  my /= static_cast<double>(n);
  double sxx = 0;
  double sxy = 0;
  for (const auto& [x, y] : run.points) {
    sxx += (x - mx) * (x - mx);
    sxy += (x - mx) * (y - my);
  }
  if (sxx <= 0) return Evidence::kUnsure;
  // How the transit moves per ms of audio: 0 at real time, -0.2 for a queue drained at 1.25x.
  const double slope = sxy / sxx;
  double residual = 0;
  for (const auto& [x, y] : run.points) {
    const double e = y - my - slope * (x - mx);
    residual += e * e;
  }
  // The scatter the transits show, and at least what the call's jitter would give.
  const double floor_ms =
      std::max(timing::kNoiseMs,
               std::chrono::duration<double, std::milli>(peak()).count() / timing::kJitterToNoise);
  const double scatter = std::max(floor_ms, std::sqrt(residual / static_cast<double>(n - 2)));
  const double se = scatter / std::sqrt(sxx);
  const double drain = timing::kDrainPerMille / 1000.0;
  // Only a late run can be a queue draining: an early one needs less to be believed (while the
  // caller's packets keep coming on time, forged ones never make a run at all).
  const double sure = (run.late ? timing::kEvidenceSe : timing::kEarlyEvidenceSe) * se;
  if (slope < -drain && slope < -sure) return Evidence::kDraining;
  if (slope - sure > -drain && slope + sure < drain) return Evidence::kRealTime;
  // As much of the run as is kept and still unsure: as near to real time as it looks.
  if (n >= timing::kRunWindow) return slope < -drain ? Evidence::kDraining : Evidence::kRealTime;
  return Evidence::kUnsure;
}

InboundTiming::Verdict InboundTiming::judge(const RtpPacket& packet, std::uint32_t clock_rate,
                                            base::MonoTime arrived, bool given_up) {
  if (!started_) {
    started_ = true;
    clock_rate_ = clock_rate == 0 ? 8000 : clock_rate;
    ref_timestamp_ = packet.timestamp;
    epoch_ = arrived;
    last_arrived_ = arrived;
    note_on_time(std::chrono::nanoseconds(0));
    return Verdict::kPlay;
  }
  expire(arrived);
  const std::chrono::nanoseconds t = transit(packet.timestamp, arrived);
  const std::chrono::nanoseconds relative = t - base();
  // Its number was given up before it came: the caller's audio, late by as much as it shows.
  if (given_up) {
    learn(arrived, relative);
    return Verdict::kLate;
  }
  // A talkspurt may begin after a pause in arrivals longer than the bound, or with a marker.
  const bool pause = arrived - last_arrived_ > max_ || packet.marker;
  last_arrived_ = std::max(last_arrived_, arrived);
  if (relative >= -max_ && relative <= max_) {
    // On time for the call's timing (a run beyond it, proven or not, is over: what it held was
    // not the caller's timing).
    if (holding()) fate_ = Verdict::kLate;
    run_.reset();
    note_on_time(t);
    learn(arrived, relative);
    return Verdict::kPlay;
  }
  // Beyond the bound: on its own it changes no timing; a run of such packets that keeps real
  // time is the caller's new timing, one that drains faster than real time is stale.
  // A late run ends with the next packet on time; an early one goes on beside the packets on
  // time (the old path's last packets still come while the new, shorter one already delivers).
  const bool late = relative > max_;
  std::optional<Run>& run = late ? run_ : early_;
  if (!run || pause) {
    if (late && holding()) fate_ = Verdict::kLate;
    run.emplace();
    run->after_pause = pause;
    run->late = late;
    run->since = arrived;
  }
  const double ms = std::chrono::duration<double, std::milli>(media(packet.timestamp)).count();
  run->points.emplace_back(ms, std::chrono::duration<double, std::milli>(t).count());
  if (run->points.size() > timing::kRunWindow) run->points.pop_front();
  switch (evidence(*run)) {
    case Evidence::kRealTime: {
      // The new timing: its earliest packet is the base.
      double least = run->points.front().second;
      for (const auto& [x, y] : run->points) least = std::min(least, y);
      lows_.clear();
      note_on_time(std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double, std::milli>(least)));
      learn(arrived, t - base());
      if (late && holding()) fate_ = Verdict::kPlay;
      run_.reset();
      early_.reset();
      ++retimings_;
      return Verdict::kPlay;
    }
    case Evidence::kDraining:
      if (late && holding()) fate_ = Verdict::kLate;
      run->stale = true;
      break;
    case Evidence::kUnsure:
      break;
  }
  // Early: a timestamp further ahead than its arrival allows (forged, or a timing not proven
  // yet). It takes no place in the order and moves nothing.
  if (!late) return Verdict::kStray;
  // Anything else this late is stale or jitter beyond the bound. A talkspurt after a pause whose
  // timing is not proven yet is held until it is, for at most the bound, and then plays.
  if (!run->after_pause || run->stale) return Verdict::kLate;
  return holding() ? Verdict::kHold : Verdict::kPlay;
}

bool InboundTiming::holding() const {
  return run_ && run_->after_pause && !run_->stale && !run_->released;
}

std::optional<base::MonoTime> InboundTiming::hold_until() const {
  if (!holding()) return std::nullopt;
  return run_->since + max_;
}

void InboundTiming::expire(base::MonoTime now) {
  if (!holding() || now < run_->since + max_) return;
  run_->released = true;
  fate_ = Verdict::kPlay;
}

std::optional<InboundTiming::Verdict> InboundTiming::take_fate() {
  auto fate = fate_;
  fate_.reset();
  return fate;
}

std::optional<base::MonoTime> RtpReceiver::gap_due() const {
  const std::size_t gap = jitter_.gap();
  const RtpPacket* first = jitter_.first_waiting();
  if (gap == 0 || first == nullptr) return std::nullopt;
  return timing_.due(first->timestamp - static_cast<std::uint32_t>(gap) * timestamp_step_);
}

std::optional<base::MonoTime> RtpReceiver::restart_due() const {
  if (candidate_.size() < 2) return std::nullopt;
  return std::max(heard_, candidate_.front().second) + timing_.wait() + timing::kPacket;
}

std::optional<base::MonoTime> RtpReceiver::next_deadline() const {
  std::optional<base::MonoTime> next;
  for (const auto& due : {gap_due(), restart_due(), timing_.hold_until()}) {
    if (due && (!next || *due < *next)) next = due;
  }
  return next;
}

TelResult<void> RtpReceiver::settle(std::vector<session::TransportData>& out) {
  const auto fate = timing_.take_fate();
  if (!fate) return {};
  auto held = std::move(held_);
  held_.clear();
  for (auto& packet : held) {
    if (*fate == InboundTiming::Verdict::kPlay) {
      (void)jitter_.push(std::move(packet));
    } else {
      ++late_;
      jitter_.discard(std::move(packet));
    }
  }
  return drain(out);
}

void RtpReceiver::remember_given_up(std::uint16_t seq) {
  if (!given_up_.insert(seq).second) return;
  given_up_order_.push_back(seq);
  if (given_up_order_.size() > JitterBuffer::kPlayedWindow) {
    given_up_.erase(given_up_order_.front());
    given_up_order_.pop_front();
  }
}

TelResult<void> RtpReceiver::give_up_due(base::MonoTime now,
                                         std::vector<session::TransportData>& out) {
  if (auto restart = restart_due(); restart && *restart <= now) {
    // The numbering being played has stopped arriving: the new one is the caller's.
    auto packets = std::move(candidate_);
    candidate_.clear();
    jitter_.restart();
    timing_.restart();
    held_.clear();
    given_up_.clear();
    given_up_order_.clear();
    last_out_.reset();
    ssrc_ = packets.front().first.ssrc;
    for (auto& [packet, arrived] : packets) {
      heard_ = std::max(heard_, arrived);
      LK_TRY(take(std::move(packet), arrived, out));
    }
  }
  timing_.expire(now);
  LK_TRY(settle(out));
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
    if (stale) {
      LK_TRY(drain(out));
      continue;
    }
    ++concealed_;
    out.push_back(concealment_frame(lost));
    LK_TRY(drain(out));
  }
  return {};
}

TelResult<std::vector<session::TransportData>> RtpReceiver::release_due(base::MonoTime now) {
  std::vector<session::TransportData> out;
  LK_TRY(give_up_due(now, out));
  return out;
}

TelResult<void> RtpReceiver::take(RtpPacket packet, base::MonoTime arrived,
                                  std::vector<session::TransportData>& out) {
  const bool given_up = given_up_.contains(packet.sequence);
  // Already played or waiting: it plays no part in the call's timing (a stray or forged packet
  // must not move it).
  if (!given_up && !jitter_.accepts(packet.sequence)) return {};
  const auto verdict = timing_.judge(packet, rate_of(packet), arrived, given_up);
  if (given_up) {
    ++late_;
    return {};
  }
  switch (verdict) {
    case InboundTiming::Verdict::kStray:
      break;
    case InboundTiming::Verdict::kHold:
      held_.push_back(std::move(packet));
      break;
    case InboundTiming::Verdict::kLate:
      ++late_;
      // Dropped on purpose, not lost: the order does not wait for it.
      jitter_.discard(std::move(packet));
      break;
    case InboundTiming::Verdict::kPlay:
      (void)jitter_.push(std::move(packet));
      break;
  }
  LK_TRY(settle(out));
  return drain(out);
}

TelResult<std::vector<session::TransportData>> RtpReceiver::handle_incoming_rtp(
    std::span<const std::uint8_t> datagram, base::MonoTime arrived) {
  RtpPacket packet = LK_TRY(RtpPacket::parse(datagram));
  std::vector<session::TransportData> out;
  if (!ssrc_) ssrc_ = packet.ssrc;
  if (packet.ssrc == *ssrc_ && jitter_.near(packet.sequence)) {
    heard_ = std::max(heard_, arrived);
    candidate_.clear();
    LK_TRY(take(std::move(packet), arrived, out));
  } else {
    // Another source, or a number far from the one being played: a new numbering only once the
    // one being played has stopped arriving; until then it changes nothing.
    const bool continues =
        !candidate_.empty() && candidate_.back().first.ssrc == packet.ssrc &&
        static_cast<std::uint16_t>(candidate_.back().first.sequence + 1) == packet.sequence;
    if (!continues) candidate_.clear();
    if (candidate_.size() < JitterBuffer::kResyncGap)
      candidate_.emplace_back(std::move(packet), arrived);
  }
  LK_TRY(give_up_due(arrived, out));
  return out;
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
