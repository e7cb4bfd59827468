#include "larkspindle/telephony/receiver.h"

#include <fmt/format.h>

#include <algorithm>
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

namespace {
// Packets of audio that cover `wait`, at least one.
std::size_t packets_for(std::chrono::nanoseconds wait) {
  const auto n = (wait + timing::kPacket - std::chrono::nanoseconds(1)) / timing::kPacket;
  return std::max<std::size_t>(1, static_cast<std::size_t>(n));
}
}  // namespace

RtpReceiver::RtpReceiver(std::string call_id, std::string leg_id, ParticipantRole role,
                         PayloadTypeMap payload_types, std::size_t jitter_depth,
                         std::optional<std::uint8_t> primary_payload_type)
    // As much audio as the jitter buffer holds (its depth in packets): later than that, a packet
    // would only make the caller's echo late.
    : RtpReceiver(std::move(call_id), std::move(leg_id), role, std::move(payload_types),
                  jitter_depth,
                  LatenessGate(timing::kPacket *
                               static_cast<std::int64_t>(std::max<std::size_t>(1, jitter_depth))),
                  false, primary_payload_type) {}

RtpReceiver::RtpReceiver(std::string call_id, std::string leg_id, ParticipantRole role,
                         PayloadTypeMap payload_types, const JitterSettings& jitter,
                         std::optional<std::uint8_t> primary_payload_type)
    // Until the call has shown its network, the buffer waits as long as the bounds allow.
    : RtpReceiver(std::move(call_id), std::move(leg_id), role, std::move(payload_types),
                  packets_for(std::chrono::milliseconds(jitter.max_ms)),
                  LatenessGate(std::chrono::milliseconds(jitter.target_ms),
                               std::chrono::milliseconds(jitter.max_ms)),
                  true, primary_payload_type) {}

RtpReceiver::RtpReceiver(std::string call_id, std::string leg_id, ParticipantRole role,
                         PayloadTypeMap payload_types, std::size_t jitter_depth,
                         LatenessGate lateness, bool adaptive,
                         std::optional<std::uint8_t> primary_payload_type)
    : call_id_(std::move(call_id)),
      leg_id_(std::move(leg_id)),
      jitter_(jitter_depth),
      payload_types_(std::move(payload_types)),
      role_(role),
      lateness_(std::move(lateness)),
      adaptive_(adaptive) {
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
  while (auto packet = jitter_.pop()) out.push_back(LK_TRY(decode_rtp_payload(*packet)));
  return {};
}

LatenessGate::LatenessGate(std::chrono::milliseconds target, std::chrono::milliseconds max)
    : target_(std::min(target, max)), max_(max) {}

std::chrono::nanoseconds LatenessGate::allowance() const {
  std::chrono::nanoseconds seen{0};
  for (const auto& [since, most] : jitter_) seen = std::max(seen, most);
  return std::clamp<std::chrono::nanoseconds>(seen + timing::kHeadroom, target_, max_);
}

std::chrono::nanoseconds LatenessGate::wait(base::MonoTime now) const {
  if (!first_arrived_ || now - *first_arrived_ < timing::kJitterMemory) return max_;
  return allowance();
}

void LatenessGate::anchor(const RtpPacket& packet, base::MonoTime arrived,
                          std::chrono::nanoseconds lateness) {
  last_arrived_ = arrived;
  ssrc_ = packet.ssrc;
  ref_timestamp_ = packet.timestamp;
  ref_arrived_ = arrived;
  for (auto& l : recent_) l -= lateness;
  recent_.push_back(std::chrono::nanoseconds::zero());
  if (recent_.size() > timing::kEarliestWindow) recent_.pop_front();
  run_.reset();
}

void LatenessGate::note(base::MonoTime arrived, std::chrono::nanoseconds lateness,
                        std::chrono::nanoseconds relative) {
  recent_.push_back(lateness);
  if (recent_.size() > timing::kEarliestWindow) recent_.pop_front();
  if (jitter_.empty() || arrived - jitter_.back().first >= std::chrono::seconds(1)) {
    jitter_.emplace_back(arrived, relative);
  } else {
    jitter_.back().second = std::max(jitter_.back().second, relative);
  }
}

bool LatenessGate::steady() const {
  if (!run_ || run_->last.size() < timing::kSteadyRun) return false;
  const auto [lo, hi] = std::minmax_element(run_->last.begin(), run_->last.end());
  return *hi - *lo <= timing::kSteady;
}

bool LatenessGate::draining(base::MonoTime arrived, std::chrono::nanoseconds relative) const {
  const auto span = arrived - run_->since;
  return run_->first - relative > span * timing::kDrainPerMille / 1000 + timing::kSteady;
}

bool LatenessGate::admit(const RtpPacket& packet, std::uint32_t clock_rate,
                         base::MonoTime arrived) {
  if (!first_arrived_) first_arrived_ = arrived;
  while (!jitter_.empty() && arrived - jitter_.front().first > timing::kJitterMemory) {
    jitter_.pop_front();
  }
  if (!ssrc_ || *ssrc_ != packet.ssrc || clock_rate == 0) {
    recent_.clear();
    anchor(packet, arrived, std::chrono::nanoseconds::zero());
    return true;
  }
  // Timestamps wrap: the signed distance from the reference.
  const auto ticks = static_cast<std::int32_t>(packet.timestamp - ref_timestamp_);
  const auto media = std::chrono::nanoseconds(static_cast<std::int64_t>(ticks) * 1'000'000'000 /
                                              static_cast<std::int64_t>(clock_rate));
  const std::chrono::nanoseconds lateness = (arrived - ref_arrived_) - media;
  const auto relative = lateness - *std::min_element(recent_.begin(), recent_.end());
  const auto quiet = arrived - last_arrived_;
  last_arrived_ = arrived;
  const auto allowed = allowance();
  auto retime = [&] {
    recent_.clear();
    anchor(packet, arrived, lateness);
    return true;
  };
  if (relative <= allowed) {
    run_.reset();
    // A nearer reference, long before the timestamps' distance could overflow.
    if (arrived - ref_arrived_ > std::chrono::minutes(10)) return retime();
    note(arrived, lateness, std::max(relative, std::chrono::nanoseconds::zero()));
    return true;
  }
  if (!run_ || quiet > allowed) {
    run_ =
        LateRun{.since = arrived, .first = relative, .last = {relative}, .burst = relative > max_};
    // After a pause: neither dropped nor a new timing yet.
    if (quiet > allowed) return true;
    // Far off after on-time audio: the caller's timestamps started over.
    if (relative > timing::kJump) return retime();
    if (run_->burst) return false;
    note(arrived, lateness, relative);  // a jitter spike
    return true;
  }
  run_->last.push_back(relative);
  if (run_->last.size() > timing::kSteadyRun) run_->last.pop_front();
  if (relative > max_) run_->burst = true;
  if (!run_->burst) {
    note(arrived, lateness, relative);
    return true;
  }
  // Held audio that drains faster than real time is stale, however long it was held; it never
  // becomes the caller's timing (that would keep the call late by the whole stall) and ends by
  // itself, in packets on time. Late packets at real time are the caller's timing.
  if (steady() || (arrived - run_->since >= timing::kRetime && !draining(arrived, relative))) {
    return retime();
  }
  return false;
}

TelResult<std::vector<session::TransportData>> RtpReceiver::handle_incoming_rtp(
    std::span<const std::uint8_t> datagram, base::MonoTime arrived) {
  RtpPacket packet = LK_TRY(RtpPacket::parse(datagram));
  std::vector<session::TransportData> out;
  // Already played, given up on, or a far number: it plays no part in the call's timing (a
  // stray or forged packet must not move it).
  if (!jitter_.accepts(packet.sequence)) {
    (void)jitter_.push(std::move(packet));
    return out;
  }
  const auto format = payload_types_.find(packet.payload_type);
  const std::uint32_t rate =
      format == payload_types_.end() ? primary_clock_rate_ : format->second.clock_rate;
  if (!lateness_.admit(packet, rate, arrived)) {
    ++late_;
    // Dropped on purpose, not lost: the order does not wait for it.
    if (jitter_.next() == packet.sequence) {
      jitter_.skip_missing();
      LK_TRY(drain(out));
    }
    return out;
  }
  if (jitter_.push(std::move(packet)) != JitterBuffer::Push::kAccepted) return out;
  if (adaptive_) jitter_.set_depth(packets_for(lateness_.wait(arrived)));
  LK_TRY(drain(out));
  if (jitter_.pending_count() >= jitter_.depth() && jitter_.next()) {
    const std::uint16_t lost = *jitter_.next();
    // A gap longer than the buffer's depth is an outage, not reordering: closing it one number
    // per arriving packet would keep the caller unheard for as long again as the outage lasted.
    // The order goes on at once from the first packet after it, one concealment frame marking
    // the loss.
    if (jitter_.gap() > jitter_.depth()) {
      jitter_.skip_gap();
    } else {
      jitter_.skip_missing();
    }
    ++concealed_;
    out.push_back(concealment_frame(lost));
    LK_TRY(drain(out));
  }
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
