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

InboundTiming::InboundTiming(std::chrono::nanoseconds max, bool adaptive)
    : max_(std::max(max, std::chrono::nanoseconds(timing::kPacket))), adaptive_(adaptive) {}

namespace {
// 16-bit serial order: `a` comes before `b`.
bool before(std::uint16_t a, std::uint16_t b) { return static_cast<std::int16_t>(a - b) < 0; }
double in_ms(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}
std::chrono::nanoseconds from_ms(double ms) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double, std::milli>(ms));
}
}  // namespace

std::chrono::nanoseconds InboundTiming::media(const Line& line, std::uint32_t timestamp) const {
  // Timestamps wrap: the signed distance from the line's anchor, which moves with its packets.
  const auto ticks = static_cast<std::int32_t>(timestamp - line.timestamp);
  return line.media + std::chrono::nanoseconds(static_cast<std::int64_t>(ticks) * 1'000'000'000 /
                                               static_cast<std::int64_t>(clock_rate_));
}

std::chrono::nanoseconds InboundTiming::transit(const Line& line, std::uint32_t timestamp,
                                                base::MonoTime arrived) const {
  return (arrived - epoch_) - media(line, timestamp);
}

bool InboundTiming::follows(const Line& line, const RtpPacket& packet) const {
  const auto d = static_cast<std::int16_t>(packet.sequence - line.seq);
  const auto ticks = static_cast<std::int32_t>(packet.timestamp - line.timestamp);
  if (d == 0) return true;
  return ticks != 0 && (d > 0) == (ticks > 0);
}

bool InboundTiming::on_line(const Line& line, const RtpPacket& packet) const {
  const auto d = static_cast<std::int16_t>(packet.sequence - line.seq);
  const auto ticks =
      static_cast<std::int64_t>(static_cast<std::int32_t>(packet.timestamp - line.timestamp));
  return std::abs(ticks - static_cast<std::int64_t>(d) * step_) <= step_ / 2;
}

void InboundTiming::note_on_time(Line& line, const RtpPacket& packet, std::chrono::nanoseconds t) {
  if (!before(packet.sequence, line.seq)) {
    // The caller's packet time, from packets that follow one another.
    if (static_cast<std::uint16_t>(line.seq + 1) == packet.sequence) {
      const std::uint32_t ticks = packet.timestamp - line.timestamp;
      if (ticks > 0 && ticks <= clock_rate_ / 5) step_ = ticks;
    }
    line.media = media(line, packet.timestamp);
    line.seq = packet.sequence;
    line.timestamp = packet.timestamp;
  }
  ++line.on_time;
  while (!line.lows.empty() && line.lows.back().second >= t) line.lows.pop_back();
  line.lows.emplace_back(line.on_time, t);
  while (line.lows.front().first + timing::kBaseWindow <= line.on_time) line.lows.pop_front();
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

std::optional<base::MonoTime> InboundTiming::due(std::uint16_t seq, std::uint32_t timestamp) const {
  if (!started_) return std::nullopt;
  const Line& line = previous_ && before(seq, line_from_) ? *previous_ : line_;
  return epoch_ + media(line, timestamp) + base(line) + wait();
}

void InboundTiming::restart(std::span<const std::pair<RtpPacket, base::MonoTime>> first,
                            std::uint32_t clock_rate) {
  started_ = false;
  line_ = Line{};
  previous_.reset();
  probation_.reset();
  run_.reset();
  fates_.clear();
  if (first.empty()) return;
  // Transits against the first packet: the least is the path's delay.
  clock_rate_ = clock_rate == 0 ? 8000 : clock_rate;
  const auto& [p0, a0] = first.front();
  const auto* soonest = &first.front();
  std::chrono::nanoseconds least{0};
  for (const auto& pa : first) {
    const auto ticks = static_cast<std::int32_t>(pa.first.timestamp - p0.timestamp);
    const auto t = (pa.second - a0) - std::chrono::nanoseconds(static_cast<std::int64_t>(ticks) *
                                                               1'000'000'000 / clock_rate_);
    if (t < least) {
      least = t;
      soonest = &pa;
    }
  }
  (void)judge(soonest->first, clock_rate_, soonest->second, false);
}

InboundTiming::Evidence InboundTiming::evidence(
    const std::deque<std::pair<double, double>>& points) const {
  const auto n = points.size();
  if (n < timing::kRunEvidence) return Evidence::kUnsure;
  double mx = 0;
  double my = 0;
  for (const auto& [x, y] : points) {
    mx += x;
    my += y;
  }
  mx /= static_cast<double>(n);
  my /= static_cast<double>(n);
  double sxx = 0;
  double sxy = 0;
  for (const auto& [x, y] : points) {
    sxx += (x - mx) * (x - mx);
    sxy += (x - mx) * (y - my);
  }
  if (sxx <= 0) return Evidence::kUnsure;
  // How the transit moves per ms of audio: 0 at real time, -0.2 for a queue drained at 1.25x.
  const double slope = sxy / sxx;
  double residual = 0;
  for (const auto& [x, y] : points) {
    const double e = y - my - slope * (x - mx);
    residual += e * e;
  }
  // The scatter the transits show, and at least what the call's jitter would give.
  const double floor_ms = std::max(timing::kNoiseMs, in_ms(peak()) / timing::kJitterToNoise);
  const double scatter = std::max(
      floor_ms, std::sqrt(residual / static_cast<double>(std::max<std::size_t>(1, n - 2))));
  const double se = scatter / std::sqrt(sxx);
  const double drain = timing::kDrainPerMille / 1000.0;
  const double sure = timing::kEvidenceSe * se;
  if (slope < -drain && slope < -sure) return Evidence::kDraining;
  if (slope - sure > -drain && slope + sure < drain) return Evidence::kRealTime;
  return Evidence::kUnsure;
}

bool InboundTiming::stale(const RtpPacket& packet, base::MonoTime arrived) const {
  return started_ && on_line(line_, packet) &&
         transit(line_, packet.timestamp, arrived) - base(line_) > max_;
}

bool InboundTiming::agrees(const Run& run) const {
  if (run.points.size() < timing::kRunEvidence) return false;
  // Packets handed over at once show no timing: the newest must have come apart from the one
  // before it (by half a packet time), as packets sent in real time do.
  const auto arrival = [](const std::pair<double, double>& p) { return p.first + p.second; };
  if (arrival(run.points.back()) - arrival(run.points[run.points.size() - 2]) <
      in_ms(timing::kPacket) / 2) {
    return false;
  }
  double least = run.points.back().second;
  double most = least;
  for (auto it = run.points.end() - static_cast<std::ptrdiff_t>(timing::kRunEvidence);
       it != run.points.end(); ++it) {
    least = std::min(least, it->second);
    most = std::max(most, it->second);
  }
  // Within the call's jitter and a packet time of one another: three packets that came at once
  // (two packet times of audio) do not, on a call whose jitter is less than a packet time.
  return most - least < in_ms(peak() + timing::kPacket);
}

bool InboundTiming::joins(const Run& run, const RtpPacket& packet, bool pause) const {
  // A pause or a marker begins another run, unless it is on a packet of this one overtaken on
  // the way (a talkspurt's first packet that came after its second).
  if (pause && before(run.top_seq, packet.sequence)) return false;
  const auto d = static_cast<std::int16_t>(packet.sequence - run.first_seq);
  if (d >= static_cast<std::int32_t>(JitterBuffer::kResyncGap) ||
      d <= -static_cast<std::int32_t>(JitterBuffer::kResyncGap)) {
    return false;
  }
  if (!run.stale && run.numbers.contains(packet.sequence)) return false;
  const auto ticks =
      static_cast<std::int64_t>(static_cast<std::int32_t>(packet.timestamp - run.first_timestamp));
  return std::abs(ticks - static_cast<std::int64_t>(d) * step_) <= step_ / 2;
}

void InboundTiming::drop_run() {
  if (!run_) return;
  for (const std::uint8_t v : run_->dropped_as) fates_.push_back(static_cast<Verdict>(v));
  run_.reset();
}

void InboundTiming::take_run(base::MonoTime arrived) {
  Run& run = *run_;
  Line next;
  next.seq = run.top_seq;
  next.timestamp = run.top_timestamp;
  next.media = media(line_, run.top_timestamp);
  next.on_time = 1;
  next.lows.emplace_back(1, from_ms(run.least_transit));
  // Packets on the old numbering that come late by as much as the pause before them are what a
  // queue that stalled hands over, too: the new timing is on probation until its transits show
  // real time, and goes back to the old one if they show the queue draining.
  if (run.queue_like) {
    probation_.emplace();
  } else {
    probation_.reset();
  }
  previous_ = std::move(line_);
  line_ = std::move(next);
  line_from_ = run.lowest_seq;
  fates_.insert(fates_.end(), run.dropped_as.size(), Verdict::kPlay);
  run_.reset();
  last_on_time_ = arrived;
  ++retimings_;
}

InboundTiming::Verdict InboundTiming::judge(const RtpPacket& packet, std::uint32_t clock_rate,
                                            base::MonoTime arrived, bool given_up) {
  if (!started_) {
    started_ = true;
    clock_rate_ = clock_rate == 0 ? 8000 : clock_rate;
    step_ = std::max<std::uint32_t>(1, clock_rate_ / 50);
    epoch_ = arrived;
    last_arrived_ = arrived;
    last_on_time_ = arrived;
    line_ = Line{};
    line_.seq = packet.sequence;
    line_.timestamp = packet.timestamp;
    note_on_time(line_, packet, std::chrono::nanoseconds(0));
    return Verdict::kPlay;
  }
  expire(arrived);
  // A packet numbered before the last re-timing may still be one of the old timing's.
  Line* line = &line_;
  if (previous_ && before(packet.sequence, line_from_) && follows(*previous_, packet)) {
    const auto r = transit(*previous_, packet.timestamp, arrived) - base(*previous_);
    if (r >= -max_ && r <= max_) line = &*previous_;
  }
  const std::chrono::nanoseconds t = transit(*line, packet.timestamp, arrived);
  const std::chrono::nanoseconds relative = t - base(*line);
  const bool follows_line = follows(*line, packet);
  // Its number was given up before it came: the caller's audio, late by as much as it shows.
  if (given_up) {
    if (follows_line) learn(arrived, relative);
    return Verdict::kLate;
  }
  const bool pause = arrived - last_arrived_ > max_ || packet.marker;
  last_arrived_ = std::max(last_arrived_, arrived);
  // A queue draining: what it delivers on the caller's numbering is dropped as late until it is
  // within the wait again (or shows real time over its window after all: the caller's timing).
  if (run_ && run_->stale && joins(*run_, packet, pause)) {
    if (relative > wait()) {
      run_->points.emplace_back(in_ms(media(line_, packet.timestamp)), in_ms(t));
      if (run_->points.size() > timing::kRunWindow) run_->points.pop_front();
      run_->least_transit = std::min(run_->least_transit, in_ms(t));
      if (!before(packet.sequence, run_->top_seq)) {
        run_->top_seq = packet.sequence;
        run_->top_timestamp = packet.timestamp;
      }
      // A queue may hand over more than a numbering's window: the run's reference moves along.
      run_->first_seq = packet.sequence;
      run_->first_timestamp = packet.timestamp;
      if (evidence(run_->points) != Evidence::kRealTime) return Verdict::kLate;
      run_->least_transit = run_->points.back().second;
      for (const auto& [x, y] : run_->points)
        run_->least_transit = std::min(run_->least_transit, y);
      run_->queue_like = false;
      take_run(arrived);
      learn(arrived, t - base(line_));
      return Verdict::kPlay;
    }
    run_.reset();
  }
  if (relative >= -max_ && relative <= max_ && follows_line) {
    // On time. A run held whose numbers the caller's own stream has reached is not the caller's.
    if (run_ && (run_->stale || !before(packet.sequence, run_->lowest_seq))) drop_run();
    note_on_time(*line, packet, t);
    learn(arrived, relative);
    last_on_time_ = arrived;
    if (line == &line_ && probation_) {
      probation_->emplace_back(in_ms(media(line_, packet.timestamp)), in_ms(t));
      if (probation_->size() > timing::kRunWindow) probation_->pop_front();
      // Packets that overtook one another across the moment it was taken leave the first
      // transits skewed by up to the call's jitter: a drain is told only from twice as many
      // packets as that jitter spans.
      const auto spans = static_cast<std::size_t>(
          (peak() + timing::kPacket - std::chrono::nanoseconds(1)) / timing::kPacket);
      const auto shows = evidence(*probation_);
      switch (probation_->size() < timing::kRunEvidence + 2 * spans && shows == Evidence::kDraining
                  ? Evidence::kUnsure
                  : shows) {
        case Evidence::kRealTime:
          probation_.reset();
          break;
        case Evidence::kDraining: {
          // Not the caller's new timing: a queue that stalled, draining. The call goes back to
          // the timing before it, and what the queue still holds is dropped as it comes.
          auto points = std::move(*probation_);
          probation_.reset();
          line_ = std::move(*previous_);
          previous_.reset();
          const auto old = transit(line_, packet.timestamp, arrived);
          if (old - base(line_) <= wait()) {
            note_on_time(line_, packet, old);
            return Verdict::kPlay;
          }
          Run stale;
          stale.stale = true;
          stale.since = arrived;
          stale.first_seq = stale.lowest_seq = stale.top_seq = packet.sequence;
          stale.first_timestamp = stale.top_timestamp = packet.timestamp;
          stale.first_transit = stale.least_transit = in_ms(old);
          stale.points = std::move(points);
          run_ = std::move(stale);
          return Verdict::kLate;
        }
        case Evidence::kUnsure:
          break;
      }
    }
    return Verdict::kPlay;
  }
  // Beyond the call's timing (further from the base than the bound, or a timestamp that goes
  // against its number): on its own it moves nothing and takes no number. Dropped, it is the
  // caller's late packet if it lies on the caller's numbering, else stray.
  const bool on_numbering = relative > max_ && on_line(line_, packet);
  const auto alone = on_numbering ? Verdict::kLate : Verdict::kStray;
  if (!run_ || !joins(*run_, packet, pause)) {
    // A run of two or more that agree goes on past one packet that is not of it.
    if (run_ && !pause && (run_->stale || run_->dropped_as.size() >= 2)) return alone;
    drop_run();
    run_.emplace();
    run_->after_pause = pause;
    run_->since = arrived;
    run_->first_seq = run_->lowest_seq = run_->top_seq = packet.sequence;
    run_->first_timestamp = run_->top_timestamp = packet.timestamp;
    run_->first_transit = run_->least_transit = in_ms(t);
    run_->queue_like = on_numbering;
  }
  Run& run = *run_;
  run.numbers.insert(packet.sequence);
  run.points.emplace_back(in_ms(media(line_, packet.timestamp)), in_ms(t));
  if (run.points.size() > timing::kRunWindow) run.points.pop_front();
  run.least_transit = std::min(run.least_transit, in_ms(t));
  if (before(packet.sequence, run.lowest_seq)) run.lowest_seq = packet.sequence;
  if (before(run.top_seq, packet.sequence)) {
    run.top_seq = packet.sequence;
    run.top_timestamp = packet.timestamp;
  }
  // Faster than real time by more than the bound: a queue that stalled and hands over what it
  // held. On the caller's numbering it is dropped as late, its numbers passed; else stray.
  if (run.first_transit - run.least_transit > in_ms(max_)) {
    if (!run.queue_like) {
      drop_run();
      return alone;
    }
    for (const std::uint8_t v : run.dropped_as) fates_.push_back(static_cast<Verdict>(v));
    run.dropped_as.clear();
    run.numbers.clear();
    run.stale = true;
    return Verdict::kLate;
  }
  // Several packets that agree with one another and with their arrival, while the timing they
  // would replace has stopped: the caller's timing now.
  if (agrees(run) && arrived >= last_on_time_ + wait()) {
    take_run(arrived);
    learn(arrived, t - base(line_));
    return Verdict::kPlay;
  }
  run.dropped_as.push_back(static_cast<std::uint8_t>(alone));
  return Verdict::kHold;
}

std::optional<base::MonoTime> InboundTiming::hold_until() const {
  if (!run_ || run_->stale || run_->dropped_as.empty()) return std::nullopt;
  if (agrees(*run_)) {
    return std::min(last_on_time_ + wait(), run_->since + timing::kRunHold);
  }
  return run_->since + max_;
}

void InboundTiming::expire(base::MonoTime now) {
  if (!run_ || run_->stale || run_->dropped_as.empty()) return;
  if (agrees(*run_)) {
    if (now >= last_on_time_ + wait()) {
      take_run(now);
    } else if (now >= run_->since + timing::kRunHold) {
      drop_run();
    }
    return;
  }
  if (now < run_->since + max_) return;
  // Held for the bound without showing a timing of its own: on the call's own numbering, late by
  // as much as a pause before it (a sender whose timestamps stood still over it, sending less
  // than a run), it is the caller's audio and plays; the timing stays. Anything else is dropped.
  if (run_->queue_like && run_->after_pause) {
    fates_.insert(fates_.end(), run_->dropped_as.size(), Verdict::kPlay);
    run_.reset();
    return;
  }
  drop_run();
}

std::vector<InboundTiming::Verdict> InboundTiming::take_fates() {
  std::vector<Verdict> fates;
  fates.swap(fates_);
  return fates;
}

std::optional<base::MonoTime> RtpReceiver::gap_due() const {
  const std::size_t gap = jitter_.gap();
  const RtpPacket* first = jitter_.first_waiting();
  if (gap == 0 || first == nullptr) return std::nullopt;
  return timing_.due(first->sequence,
                     first->timestamp - static_cast<std::uint32_t>(gap) * timestamp_step_);
}

std::optional<base::MonoTime> RtpReceiver::restart_due() const {
  if (candidate_.size() < 2 || timing_.stale(candidate_.back().first, candidate_.back().second)) {
    return std::nullopt;
  }
  return std::max(heard_, candidate_.front().second) + timing_.wait() + timing::kPacket;
}

std::optional<base::MonoTime> RtpReceiver::next_deadline() const {
  if (!undelivered_.empty()) return base::MonoTime{};  // due at once
  std::optional<base::MonoTime> next;
  for (const auto& due : {gap_due(), restart_due(), timing_.hold_until()}) {
    if (due && (!next || *due < *next)) next = due;
  }
  return next;
}

TelResult<void> RtpReceiver::settle(std::vector<session::TransportData>& out) {
  const auto fates = timing_.take_fates();
  if (fates.empty()) return {};
  auto held = std::move(held_);
  held_.clear();
  for (std::size_t i = 0; i < held.size(); ++i) {
    switch (i < fates.size() ? fates[i] : InboundTiming::Verdict::kStray) {
      case InboundTiming::Verdict::kPlay:
        (void)jitter_.push(std::move(held[i]));
        break;
      case InboundTiming::Verdict::kLate:
        ++late_;
        jitter_.discard(std::move(held[i]));
        break;
      case InboundTiming::Verdict::kStray:
      case InboundTiming::Verdict::kHold:
        ++stray_;
        break;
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
    timing_.restart(packets, rate_of(packets.front().first));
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
  auto out = std::exchange(undelivered_, {});
  auto step = give_up_due(now, out);
  return deliver(std::move(step), std::move(out));
}

TelResult<void> RtpReceiver::take(RtpPacket packet, base::MonoTime arrived,
                                  std::vector<session::TransportData>& out) {
  const bool given_up = given_up_.contains(packet.sequence);
  // Already played or waiting: it plays no part in the call's timing (a stray or forged packet
  // must not move it).
  if (!given_up && !jitter_.accepts(packet.sequence)) return {};
  const auto verdict = timing_.judge(packet, rate_of(packet), arrived, given_up);
  // What was held is settled first: the packet that decided it comes after it.
  LK_TRY(settle(out));
  if (given_up) {
    ++late_;
    return {};
  }
  switch (verdict) {
    case InboundTiming::Verdict::kStray:
      // Not the caller's timing: it takes no number.
      ++stray_;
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
  return drain(out);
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
