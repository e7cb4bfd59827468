// G.711, Opus, RTP packets, the port allocator, the packetiser, the jitter buffer, the receive
// path and the outbound pacing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "larkspindle/base/datagram.h"
#include "larkspindle/telephony/codecs.h"
#include "larkspindle/telephony/receiver.h"
#include "larkspindle/telephony/rtp.h"
#include "larkspindle/telephony/rtp_pacer.h"
#include "larkspindle/telephony/timing_policy.h"

namespace larkspindle::telephony {
namespace {

TEST(G711, EncodeDecodeByTheStandardRules) {
  const std::vector<float> in = {0.0f, 1.0f, -1.0f, 2.0f, -3.0f, NAN};
  EXPECT_EQ(g711_encode_ulaw(in), (std::vector<std::uint8_t>{0xFF, 0x80, 0x00, 0x80, 0x00, 0xFF}));
  EXPECT_EQ(g711_encode_alaw(in), (std::vector<std::uint8_t>{0xD5, 0xAA, 0x2A, 0xAA, 0x2A, 0xD5}));
  const std::vector<std::uint8_t> u = {0xFF, 0x80, 0x7F};
  EXPECT_EQ(g711_decode_ulaw(u), (std::vector<float>{0.0f, 32124 / 32768.0f, 0.0f}));
  const std::vector<std::uint8_t> a = {0xD5, 0x2A};
  EXPECT_EQ(g711_decode_alaw(a), (std::vector<float>{8 / 32768.0f, -32256 / 32768.0f}));
  EXPECT_TRUE(g711_encode_ulaw({}).empty());
  EXPECT_TRUE(g711_decode_alaw({}).empty());
  // Every byte survives decode then encode (the codes are a fixed point of the round trip,
  // apart from the two zero codes of µ-law).
  for (int b = 0; b < 256; ++b) {
    const std::uint8_t byte = static_cast<std::uint8_t>(b);
    const std::uint8_t back = g711_encode_alaw(g711_decode_alaw({&byte, 1}))[0];
    EXPECT_EQ(back, byte) << b;
  }
}

// A codec is its table entry and its factories: every entry of the table makes its own encoder
// and decoder, which carry a 20 ms frame there and back.
TEST(CodecTable, EveryCodecMakesItsEncoderAndDecoder) {
  for (const CodecInfo& info : codec_table()) {
    auto enc = make_payload_encoder(info.codec);
    auto dec = make_payload_decoder(info.codec);
    ASSERT_TRUE(enc && dec) << info.config_name;
    const std::vector<float> frame(info.clock_rate / 50, 0.25f);
    auto payload = (*enc)->encode(frame);
    ASSERT_TRUE(payload) << info.config_name;
    auto back = (*dec)->decode(*payload);
    ASSERT_TRUE(back) << info.config_name;
    EXPECT_EQ(back->size(), frame.size()) << info.config_name;
  }
}

// A row's factories are its own codec's: PCMU carries µ-law bytes and PCMA A-law bytes (the two
// laws give different bytes for this frame, so rows with swapped factories fail), both ways.
TEST(CodecTable, G711RowsMakeTheirOwnLaw) {
  const std::vector<float> frame = {0.0f, 0.5f, -0.5f, 0.01f, -0.99f};
  struct Case {
    AudioCodec codec;
    std::vector<std::uint8_t> (*encode)(std::span<const float>);
    std::vector<float> (*decode)(std::span<const std::uint8_t>);
  };
  const Case cases[] = {{AudioCodec::kPcmu, &g711_encode_ulaw, &g711_decode_ulaw},
                        {AudioCodec::kPcma, &g711_encode_alaw, &g711_decode_alaw}};
  for (const Case& c : cases) {
    EXPECT_EQ(codec_info(c.codec).codec, c.codec);
    auto enc = make_payload_encoder(c.codec);
    auto dec = make_payload_decoder(c.codec);
    ASSERT_TRUE(enc && dec) << codec_config_name(c.codec);
    const std::vector<std::uint8_t> want = c.encode(frame);
    EXPECT_EQ((*enc)->encode(frame).value(), want) << codec_config_name(c.codec);
    EXPECT_EQ((*dec)->decode(want).value(), c.decode(want)) << codec_config_name(c.codec);
  }
  EXPECT_NE(g711_encode_ulaw(frame), g711_encode_alaw(frame));
}

TEST(OpusCodec, CreationErrorsAndRoundTrip) {
  auto bad_rate = OpusCodec::create(44100, 3);
  ASSERT_FALSE(bad_rate);
  EXPECT_EQ(bad_rate.error().message(), "codec error: unsupported Opus sample rate: 44100");
  auto bad_ch = OpusCodec::create(48000, 3);
  ASSERT_FALSE(bad_ch);
  EXPECT_EQ(bad_ch.error().text(), "Opus supports mono or stereo, got 3 channels");
  auto c = OpusCodec::create(48000, 1);
  ASSERT_TRUE(c);
  std::vector<float> tone(960);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.5f * std::sin(static_cast<float>(i) * 0.05f);
  auto packet = c->encode(tone);
  ASSERT_TRUE(packet);
  EXPECT_GT(packet->size(), 0u);
  EXPECT_LE(packet->size(), 4000u);
  auto pcm = c->decode(*packet);
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->size(), 960u);
  const std::vector<std::uint8_t> junk = {0xFF, 0xFF, 0xFF};
  auto corrupt = c->decode(junk);
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().text().starts_with("Opus decoding failed: "))
      << corrupt.error().text();
}

TEST(RtpPacket, ParseErrorsAndWireForm) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string error;  // empty: parses
  };
  std::vector<std::uint8_t> base(12, 0);
  base[0] = 0x80;
  auto with = [&](std::size_t n, std::uint8_t b0) {
    std::vector<std::uint8_t> v(n, 0);
    v[0] = b0;
    return v;
  };
  std::vector<std::uint8_t> ext = with(16, 0x90);
  ext[14] = 0;
  ext[15] = 2;  // two words of extension, not present
  const std::vector<Case> cases = {
      {with(11, 0x80), "RTP packet too short: 11 bytes"},
      {with(12, 0x40), "unsupported RTP version: 1"},
      {with(16, 0x82), "RTP packet too short for 2 CSRC entries"},
      {with(20, 0x82), ""},
      {with(12, 0x90), "RTP packet too short for extension header"},
      {ext, "RTP packet too short for extension payload of 2 words"},
      {base, ""},
  };
  for (const auto& c : cases) {
    auto r = RtpPacket::parse(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(r->payload.empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "RTP error: " + c.error);
    }
  }
  RtpPacket p{{1, 2, 3}, 0x01020304, 0xA1B2C3D4, 0xBEEF, 0, true};
  p.payload_type = 8;
  const auto wire = p.serialize();
  EXPECT_EQ(wire, (std::vector<std::uint8_t>{0x80, 0x88, 0xBE, 0xEF, 1, 2, 3, 4, 0xA1, 0xB2, 0xC3,
                                             0xD4, 1, 2, 3}));
  auto back = RtpPacket::parse(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sequence, 0xBEEF);
  EXPECT_TRUE(back->marker);
  EXPECT_EQ(back->payload, p.payload);
}

TEST(RtpPortAllocator, EvenPortsLowestFirstAndReturnedOnDrop) {
  auto a = RtpPortAllocator::create(16384, 16387);
  ASSERT_TRUE(a);
  auto first = a->allocate();
  auto second = a->allocate();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->port(), 16384);
  EXPECT_EQ(second->port(), 16386);
  auto third = a->allocate();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text(), "no available RTP ports in range 16384-16387");
  { auto drop = std::move(*first); }
  auto again = a->allocate();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port(), 16384);
  auto odd = RtpPortAllocator::create(16385, 16385);
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->allocate());
  EXPECT_EQ(RtpPortAllocator::create(10, 5).error().text(), "invalid RTP port range 10-5");
}

TEST(RtpPacketizer, NumbersFramesAndWraps) {
  auto p = RtpPacketizer::create(AudioCodec::kPcmu, 0, 7, 65535, 0xFFFFFFFFu - 95, 20);
  ASSERT_TRUE(p);
  std::vector<float> frame(160, 0.0f);
  auto a = p->encode_rtp_payload(frame);
  auto b = p->encode_rtp_payload(frame);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->marker);
  EXPECT_FALSE(b->marker);
  EXPECT_EQ(a->sequence, 65535);
  EXPECT_EQ(b->sequence, 0);
  EXPECT_EQ(b->timestamp, 64u);
  EXPECT_EQ(a->payload.size(), 160u);
  auto wrong = p->encode_rtp_payload(std::vector<float>(320));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "expected 160 samples for 20ms Pcmu frame, got 320");
  EXPECT_EQ(p->sequence(), 1);
  auto opus = RtpPacketizer::create(AudioCodec::kOpus, 111, 1, 1, 0, 20);
  ASSERT_TRUE(opus);
  EXPECT_EQ(opus->samples_per_frame(), 960u);
  EXPECT_EQ(RtpPacketizer::create(AudioCodec::kPcmu, 128, 1, 1, 0, 20).error().text(),
            "RTP payload type must fit in 7 bits, got 128");
  EXPECT_EQ(RtpPacketizer::create(AudioCodec::kPcmu, 0, 1, 1, 0, 0).error().text(),
            "samples_per_frame must be greater than zero");
}

// The wire clock's two forms agree: a packet numbered in place is the packet stamped and then
// serialised, across the wrap of the sequence number and the timestamp, marker on the first.
TEST(RtpNumbering, WiresWhatItStamps) {
  RtpNumbering in_place(111, 0xCAFEF00D, 65535, 0xFFFFFFFFu - 959, 960);
  RtpNumbering stamped = in_place;
  const std::vector<std::uint8_t> payload = {1, 2, 3};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(in_place.wire(payload), stamped.stamp(payload).serialize()) << k;
  }
  EXPECT_EQ(in_place.sequence(), 2);
  EXPECT_EQ(in_place.timestamp(), 2u * 960);
}

RtpPacket pkt(std::uint16_t seq, std::uint8_t pt = 0, std::size_t bytes = 160) {
  RtpPacket p;
  p.sequence = seq;
  p.payload_type = pt;
  p.timestamp = seq * 160u;
  p.payload.assign(bytes, 0xFF);
  return p;
}

TEST(JitterBuffer, ReordersDropsAndResyncs) {
  using P = JitterBuffer::Push;
  JitterBuffer j(4);
  EXPECT_EQ(j.push(pkt(10)), P::kAccepted);
  EXPECT_EQ(j.push(pkt(12)), P::kAccepted);
  EXPECT_EQ(j.push(pkt(12)), P::kDuplicate);
  EXPECT_EQ(j.push(pkt(11)), P::kAccepted);
  EXPECT_EQ(j.pop()->sequence, 10);
  EXPECT_EQ(j.pop()->sequence, 11);
  EXPECT_EQ(j.pop()->sequence, 12);
  EXPECT_FALSE(j.pop());
  EXPECT_EQ(j.push(pkt(10)), P::kDuplicate);
  EXPECT_EQ(j.push(pkt(9)), P::kLate);

  JitterBuffer w(4);
  w.push(pkt(65535));
  EXPECT_EQ(w.push(pkt(2)), P::kAccepted);
  EXPECT_EQ(w.push(pkt(65000)), P::kLate);
  // A number far from the expected one, ahead or behind, is never taken on its own: a new
  // numbering starts only when the buffer's owner restarts it, and the old one's stragglers are
  // then late.
  for (std::uint16_t jump : {std::uint16_t{1003}, std::uint16_t{40000}, std::uint16_t{65000}}) {
    JitterBuffer r(4);
    r.push(pkt(100));
    ASSERT_EQ(r.pop()->sequence, 100);
    const auto s = static_cast<std::uint16_t>(101 + jump);
    EXPECT_FALSE(r.near(s)) << jump;
    EXPECT_EQ(r.push(pkt(s)), P::kLate) << jump;
    EXPECT_EQ(r.push(pkt(static_cast<std::uint16_t>(s + 1))), P::kLate) << jump;
    r.restart();
    EXPECT_EQ(r.resyncs(), 1u);
    EXPECT_EQ(r.push(pkt(s)), P::kAccepted) << jump;
    EXPECT_EQ(r.push(pkt(static_cast<std::uint16_t>(s + 1))), P::kAccepted) << jump;
    EXPECT_EQ(r.pop()->sequence, s);
    EXPECT_EQ(r.pop()->sequence, static_cast<std::uint16_t>(s + 1));
    EXPECT_EQ(r.push(pkt(101)), P::kLate) << jump;
  }
  // One stray packet far ahead does not derail the stream: the caller's next packet plays.
  JitterBuffer stray(4);
  stray.push(pkt(100));
  stray.pop();
  EXPECT_EQ(stray.push(pkt(1200)), P::kLate);
  EXPECT_EQ(stray.push(pkt(101)), P::kAccepted);
  EXPECT_EQ(stray.pop()->sequence, 101);
  EXPECT_EQ(stray.resyncs(), 0u);
  // A number that came and was dropped is passed over without a wait.
  JitterBuffer dropped(4);
  dropped.push(pkt(100));
  dropped.pop();
  dropped.discard(pkt(102));
  EXPECT_EQ(dropped.gap(), 1u);
  dropped.push(pkt(101));
  EXPECT_EQ(dropped.pop()->sequence, 101);
  EXPECT_FALSE(dropped.pop());
  EXPECT_EQ(dropped.next(), 103);

  // A long call: far more than 65536 packets pass through without the played set filling up.
  JitterBuffer longcall(4);
  for (std::uint32_t i = 0; i < 70000; ++i) {
    ASSERT_EQ(longcall.push(pkt(static_cast<std::uint16_t>(i))), P::kAccepted) << i;
    ASSERT_TRUE(longcall.pop());
  }
}

session::TransportData only(TelResult<std::vector<session::TransportData>> r) {
  EXPECT_TRUE(r && r->size() == 1);
  return std::move(r->front());
}

std::vector<std::uint8_t> wire(std::uint16_t seq, std::uint8_t pt = 0) {
  return pkt(seq, pt).serialize();
}

TEST(RtpReceiver, ReordersConcealsAndTags) {
  PayloadTypeMap table;
  ASSERT_TRUE(register_payload_type(table, 0, AudioCodec::kPcmu));
  ASSERT_TRUE(register_payload_type(table, 96, AudioCodec::kOpus));
  EXPECT_EQ(register_payload_type(table, 128, AudioCodec::kPcmu).error().text(),
            "RTP payload type must fit in 7 bits, got 128");
  RtpReceiver rx("call-1", "call-1:caller", ParticipantRole::kUser, table, 4);
  // Each packet on time; a gap is waited for four packet times past its own.
  const auto t0 = base::MonoTime{} + std::chrono::hours(1);
  auto at = [&](std::uint16_t seq, std::uint8_t pt = 0) {
    return rx.handle_incoming_rtp(wire(seq, pt), t0 + std::chrono::milliseconds(20 * (seq - 100)));
  };
  auto first = only(at(100));
  auto* audio = first.data.get_if<types::RuntimeData::Audio>();
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->samples.size(), 160u);
  EXPECT_EQ(audio->sample_rate, 8000u);
  EXPECT_EQ(audio->stream_id, "call-1:caller");
  EXPECT_EQ(first.metadata.at("telephony.codec"), "pcmu");
  EXPECT_EQ(first.metadata.at("telephony.rtp_sequence"), "100");
  EXPECT_EQ(first.metadata.at("telephony.rtp_timestamp"), "16000");
  EXPECT_EQ(first.metadata.at("telephony.participant_role"), "user");
  EXPECT_FALSE(first.metadata.contains("telephony.plc"));
  for (std::uint16_t s : {102, 103, 104}) EXPECT_TRUE(at(s)->empty());
  EXPECT_EQ(rx.next_deadline(), t0 + std::chrono::milliseconds(20 + 80));
  auto released = at(105);
  ASSERT_TRUE(released);
  ASSERT_EQ(released->size(), 5u);
  EXPECT_EQ((*released)[0].metadata.at("telephony.plc"), "true");
  EXPECT_EQ((*released)[0].metadata.at("telephony.rtp_sequence"), "101");
  EXPECT_FALSE((*released)[0].metadata.contains("telephony.rtp_timestamp"));
  EXPECT_EQ((*released)[4].sequence, 105u);
  EXPECT_FALSE(rx.next_deadline());
  EXPECT_TRUE(at(101)->empty());  // late: already concealed
  EXPECT_EQ(rx.late_frames(), 1u);
  EXPECT_TRUE(at(105)->empty());  // repeated
  EXPECT_EQ(rx.late_frames(), 1u);
  auto unknown = at(106, 99);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unknown RTP payload type 99 for call call-1");
  EXPECT_TRUE(at(106)->empty());  // its number counts as played
  // Comfort noise takes its number as well, without an error: it passes nothing on.
  auto noise = at(107, RtpReceiver::kComfortNoise);
  ASSERT_TRUE(noise);
  EXPECT_TRUE(noise->empty());
  EXPECT_TRUE(at(107)->empty());
  EXPECT_EQ(only(at(108)).sequence, 108u);
  EXPECT_EQ(rx.concealed_frames(), 1u);
  auto bad = rx.handle_incoming_rtp(std::vector<std::uint8_t>(5, 0x80));
  ASSERT_FALSE(bad);
}

// A payload that does not decode, released in one batch with good audio (the packet that filled
// a gap came last): the batch reports the error, and the good frames are not lost with it: they
// go out at the next wake-up, which is due at once.
TEST(RtpReceiver, AnUndecodablePayloadCostsOnlyItsOwnFrame) {
  PayloadTypeMap table;
  ASSERT_TRUE(register_payload_type(table, 0, AudioCodec::kPcmu));
  RtpReceiver rx("call-1", "call-1:caller", ParticipantRole::kUser, table, 4);
  const auto t0 = base::MonoTime{} + std::chrono::hours(1);
  auto arrival = [&](std::uint16_t seq) {
    return t0 + std::chrono::milliseconds(20 * (seq - 100));
  };
  EXPECT_EQ(only(rx.handle_incoming_rtp(wire(100), arrival(100))).sequence, 100u);
  EXPECT_TRUE(rx.handle_incoming_rtp(wire(102, 99), arrival(102))->empty());
  EXPECT_TRUE(rx.handle_incoming_rtp(wire(103), arrival(103))->empty());
  auto batch = rx.handle_incoming_rtp(wire(101), arrival(103));  // 101, 102 (bad), 103
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().text(), "unknown RTP payload type 99 for call call-1");
  EXPECT_EQ(rx.next_deadline(), base::MonoTime{});
  auto kept = rx.release_due(arrival(103));
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[0].sequence, 101u);
  EXPECT_EQ((*kept)[1].sequence, 103u);
  EXPECT_FALSE(rx.next_deadline());
  EXPECT_EQ(only(rx.handle_incoming_rtp(wire(104), arrival(104))).sequence, 104u);
}

TEST(RtpReceiver, AnOutageLongerThanTheDepthIsGivenUpOnAtOnce) {
  PayloadTypeMap table;
  ASSERT_TRUE(register_payload_type(table, 0, AudioCodec::kPcmu));
  struct Case {
    std::uint16_t first;
    std::uint16_t lost;  // packets of the outage
  };
  const auto t0 = base::MonoTime{} + std::chrono::hours(1);
  for (const Case& c :
       std::vector<Case>{{100, 5}, {100, 50}, {100, 200}, {100, 250}, {65500, 100}}) {
    RtpReceiver rx("c", "c:caller", ParticipantRole::kUser, table, 4);
    auto at = [&](std::uint16_t seq) {
      const auto i = static_cast<std::uint16_t>(seq - c.first);
      RtpPacket p = pkt(seq);
      p.timestamp = i * 160u;
      return rx.handle_incoming_rtp(p.serialize(), t0 + std::chrono::milliseconds(20 * i));
    };
    ASSERT_EQ(at(c.first)->size(), 1u);
    // After the outage the caller is heard again with its first packet, whose missing
    // predecessors were due long before, behind one concealment frame: not one lost number per
    // arriving packet.
    const auto resumed = static_cast<std::uint16_t>(c.first + 1 + c.lost);
    auto out = at(resumed);
    ASSERT_TRUE(out) << c.lost;
    ASSERT_EQ(out->size(), 2u) << c.lost;
    EXPECT_EQ((*out)[0].metadata.at("telephony.plc"), "true") << c.lost;
    EXPECT_EQ(out->back().sequence, resumed) << c.lost;
    EXPECT_EQ(rx.concealed_frames(), 1u) << c.lost;
    // From then on every packet plays as it comes.
    EXPECT_EQ(at(static_cast<std::uint16_t>(resumed + 1))->size(), 1u);
  }
}

// The caller's packets as a network delivers them: packet i is sent at i packet times and
// delayed by `delay(i)` ms, each independently, so packets overtake each other. In the order they
// reach the gateway.
struct Delivered {
  double at_ms;
  std::uint16_t seq;
};
std::vector<Delivered> through_network(int packets, const std::function<double(int)>& delay) {
  std::vector<Delivered> out;
  out.reserve(static_cast<std::size_t>(packets));
  for (int i = 0; i < packets; ++i) {
    out.push_back({i * 20.0 + 1 + delay(i), static_cast<std::uint16_t>(1000 + i)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Delivered& a, const Delivered& b) { return a.at_ms < b.at_ms; });
  return out;
}

struct Heard {
  std::size_t frames = 0;                 // the caller's frames passed on
  std::size_t concealed = 0;              // numbers given up on
  std::size_t late = 0;                   // dropped as too late
  std::chrono::nanoseconds max_wait{0};   // the longest the receiver waited for a packet
  std::chrono::nanoseconds last_wait{0};  // at the end
};

Heard hear(RtpReceiver& rx, const std::vector<Delivered>& packets) {
  const auto t0 = base::MonoTime{} + std::chrono::hours(1);
  Heard h;
  for (const Delivered& d : packets) {
    RtpPacket p = pkt(d.seq);
    p.timestamp = static_cast<std::uint32_t>((d.seq - 1000) * 160);
    auto out = rx.handle_incoming_rtp(p.serialize(),
                                      t0 + std::chrono::microseconds(std::llround(d.at_ms * 1000)));
    EXPECT_TRUE(out);
    for (const auto& o : *out) h.frames += o.metadata.contains("telephony.plc") ? 0 : 1;
    h.max_wait = std::max(h.max_wait, rx.timing().wait());
  }
  h.concealed = rx.concealed_frames();
  h.late = rx.late_frames();
  h.last_wait = rx.timing().wait();
  return h;
}

// A caller's packet as it leaves: frame `frame` of the call (-1: comfort noise), due at
// frame * 20 ms, with its number, timestamp and payload type.
struct Sent {
  int frame;
  std::uint16_t seq;
  std::uint32_t timestamp;
  std::uint8_t payload_type = 0;
  bool marker = false;
};

// A caller that sends every frame, numbered from 1000.
std::vector<Sent> every_frame(int frames) {
  std::vector<Sent> out;
  out.reserve(static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    out.push_back({i, static_cast<std::uint16_t>(1000 + i), static_cast<std::uint32_t>(i * 160)});
  }
  return out;
}

// A caller that sends nothing in its pauses (DTX): talkspurts of `talk` frames, the first with a
// marker, then `pause` frames of nothing but comfort noise every `noise_every` frames from the
// pause's first (0: none). Timestamps follow time; numbers only what is sent.
std::vector<Sent> dtx(int spurts, int talk, int pause, int noise_every) {
  std::vector<Sent> out;
  std::uint16_t seq = 1000;
  for (int k = 0; k < spurts; ++k) {
    for (int j = 0; j < talk + pause; ++j) {
      const int i = k * (talk + pause) + j;
      const auto ts = static_cast<std::uint32_t>(i * 160);
      if (j < talk) {
        out.push_back({i, seq++, ts, 0, j == 0});
      } else if (noise_every > 0 && (j - talk) % noise_every == 0 && k + 1 < spurts) {
        out.push_back({-1, seq++, ts, RtpReceiver::kComfortNoise});
      }
    }
  }
  return out;
}

std::vector<std::uint8_t> pkt_of(const Sent& s) {
  RtpPacket p = pkt(s.seq, s.payload_type, s.payload_type == 0 ? 160 : 1);
  p.timestamp = s.timestamp;
  p.marker = s.marker;
  return p.serialize();
}

// A call on the injected clock, end to end through the gateway's own parts: the caller's packets
// cross the network (`network(i)`: how many ms after its due time the i-th packet sent arrives,
// or lost), the receive path takes each as it comes and gives up on what is due at its deadline
// (as the media loop drives it), a pipeline echoes each input `kEchoUs` later, and the outbound
// stream sends what it gets in its slots (as the pacer drives it). When each of the caller's
// frames reached the pipeline, and when it left the gateway again.
struct Echoed {
  std::map<int, double> passed_ms;  // by frame number: when it reached the pipeline, from its due
  std::map<int, double> left_ms;    // and when it left the gateway again
  std::size_t concealed = 0;
  std::size_t errors = 0;
  std::chrono::nanoseconds wait{0};  // how long the receive path waits for a missing packet
};
Echoed echo_call(const std::vector<Sent>& sent,
                 const std::function<std::optional<double>(std::size_t)>& network) {
  using std::chrono::microseconds;
  constexpr std::int64_t kEchoUs = 500;
  const auto t0 = base::MonoTime{} + std::chrono::hours(1);
  auto at = [&](double ms) { return t0 + microseconds(std::llround(ms * 1000)); };
  auto since_due = [&](base::MonoTime t, int frame) {
    return std::chrono::duration<double, std::milli>(t - at(frame * 20.0)).count();
  };
  PayloadTypeMap table;
  (void)register_payload_type(table, 0, AudioCodec::kPcmu);
  RtpReceiver rx("c", "c:caller", ParticipantRole::kUser, table, JitterSettings{});
  std::vector<std::pair<double, std::size_t>> arrivals;  // (ms, index into `sent`)
  for (std::size_t k = 0; k < sent.size(); ++k) {
    // Due at its timestamp (8 ticks a millisecond).
    if (auto d = network(k)) arrivals.emplace_back(sent[k].timestamp / 8.0 + *d, k);
  }
  std::stable_sort(arrivals.begin(), arrivals.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  OutboundStream out(std::chrono::milliseconds(20), 500, RtpNumbering(0, 9, 0, 0, 160), {0xFF});
  std::optional<base::MonoTime> armed = at(0);
  std::deque<std::pair<base::MonoTime, int>> pipeline;  // (when it comes out, frame or -1)
  Echoed e;
  std::map<std::uint16_t, int> frame_of;
  for (const Sent& s : sent) frame_of[s.seq] = s.frame;
  auto pass = [&](base::MonoTime now, TelResult<std::vector<session::TransportData>> r) {
    if (!r) {
      ++e.errors;
      return;
    }
    for (const auto& d : *r) {
      int f = -1;
      if (!d.metadata.contains("telephony.plc")) {
        f = frame_of.at(static_cast<std::uint16_t>(d.sequence.value_or(0)));
        e.passed_ms.emplace(f, since_due(now, f));
      }
      pipeline.emplace_back(now + microseconds(kEchoUs), f);
    }
  };
  const double end_ms = arrivals.empty() ? 0 : arrivals.back().first + 2000;
  std::size_t next = 0;
  const auto never = base::MonoTime::max();
  for (;;) {
    const auto arrival = next < arrivals.size() ? at(arrivals[next].first) : never;
    const auto deadline = rx.next_deadline().value_or(never);
    const auto echoed = pipeline.empty() ? never : pipeline.front().first;
    const auto slot = armed.value_or(never);
    const auto now = std::min({arrival, deadline, echoed, slot});
    if (now > at(end_ms)) break;
    if (now == arrival) {
      pass(now, rx.handle_incoming_rtp(pkt_of(sent[arrivals[next++].second]), now));
    } else if (now == deadline) {
      pass(now, rx.release_due(now));
    } else if (now == echoed) {
      const int f = pipeline.front().second;
      pipeline.pop_front();
      std::vector<std::uint8_t> bytes = {0xFE};  // a concealment frame's echo: silent
      if (f >= 0) bytes = {static_cast<std::uint8_t>(f >> 8), static_cast<std::uint8_t>(f), 0};
      if (const auto r = out.push(std::move(bytes), f < 0, now); r.slot) armed = *r.slot;
    } else {
      std::vector<std::uint8_t> packet;
      const auto d = out.due(now, now, packet);
      armed = d.next;
      if (d.sent && packet.size() == 15) {
        const int f = (packet[12] << 8) | packet[13];
        e.left_ms.emplace(f, since_due(now, f));
      }
    }
  }
  e.concealed = rx.concealed_frames();
  e.wait = rx.timing().wait();
  return e;
}

// The median of each second's values (50 frames) of those in `by_frame`.
std::vector<double> medians(const std::map<int, double>& by_frame) {
  std::map<int, std::vector<double>> seconds;
  for (const auto& [f, v] : by_frame) seconds[f / 50].push_back(v);
  std::vector<double> out;
  for (auto& [s, v] : seconds) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    out.push_back(v[v.size() / 2]);
  }
  return out;
}

// A caller that sends nothing in its pauses (DTX) and loses the 2nd-last packet of a talkspurt:
// nothing comes after the last one to show that the gap has been waited for long enough, so only
// the give-up timer (next_deadline, which the media loop sleeps until) lets the talkspurt's end
// go on: at the lost packet's time plus the wait, one concealment frame, then the last frame.
// Comfort noise in the pause takes its numbers: the next talkspurt plays as it comes, and the
// caller's packet time is still the one its audio shows (comfort noise comes at longer steps).
TEST(RtpReceiver, ATalkspurtsEndBehindALossGoesOnAtTheGiveUpTimer) {
  using std::chrono::milliseconds;
  PayloadTypeMap table;
  ASSERT_TRUE(register_payload_type(table, 0, AudioCodec::kPcmu));
  const auto t0 = base::MonoTime{} + std::chrono::hours(1);
  // Each packet 1 ms after its time.
  auto arrival = [&](const Sent& s) { return t0 + milliseconds(s.timestamp / 8 + 1); };
  for (const int noise_every : {0, 10}) {
    SCOPED_TRACE(noise_every);
    RtpReceiver rx("c", "c:caller", ParticipantRole::kUser, table, JitterSettings{});
    auto frames = [](const TelResult<std::vector<session::TransportData>>& out) {
      EXPECT_TRUE(out);
      std::vector<std::string> seqs;
      for (const auto& d : out.value_or(std::vector<session::TransportData>{})) {
        seqs.push_back((d.metadata.contains("telephony.plc") ? "plc " : "") +
                       d.metadata.at("telephony.rtp_sequence"));
      }
      return seqs;
    };
    // Talkspurts of 25 packets, 2 s apart.
    const auto sent = dtx(2, 25, 100, noise_every);
    const auto lost =
        std::find_if(sent.begin(), sent.end(), [](const Sent& s) { return s.frame == 23; });
    std::size_t k = 0;
    for (; k < 25; ++k) {
      if (&sent[k] == &*lost) continue;
      const auto out = frames(rx.handle_incoming_rtp(pkt_of(sent[k]), arrival(sent[k])));
      EXPECT_EQ(out.size(), sent[k].frame < 23 ? 1u : 0u) << sent[k].frame;
    }
    const auto due = arrival(*lost) + rx.timing().wait();
    ASSERT_EQ(rx.next_deadline(), due);
    EXPECT_TRUE(frames(rx.release_due(due - milliseconds(1))).empty());
    EXPECT_EQ(frames(rx.release_due(due)), (std::vector<std::string>{"plc 1023", "1024"}));
    EXPECT_FALSE(rx.next_deadline());
    // The pause, then the next talkspurt: each packet passed on as it comes.
    for (; k < sent.size(); ++k) {
      const Sent& s = sent[k];
      if (s.frame == 130) continue;  // lost
      const auto out = frames(rx.handle_incoming_rtp(pkt_of(s), arrival(s)));
      EXPECT_EQ(out.size(), s.frame < 0 || s.frame == 131 ? 0u
                            : s.frame == 132              ? 3u
                                                          : 1u)
          << s.frame;
      if (s.frame == 131) {
        // Waited for on the caller's packet time.
        EXPECT_EQ(rx.next_deadline(), arrival(sent[k - 1]) + rx.timing().wait());
      }
    }
    EXPECT_EQ(rx.concealed_frames(), 2u);
    EXPECT_EQ(rx.late_frames(), 0u);
  }
}

// A caller that sends comfort noise in its pauses (RFC 3389) over a network with 0-100 ms of
// jitter: the noise takes its numbers, so no talkspurt starts behind a gap, and every frame of
// every talkspurt reaches the pipeline (the first talkspurt is where the wait learns the jitter,
// as at any jitter's onset: at most 3 frames there). Comfort noise itself passes nothing on.
TEST(EchoCall, ComfortNoiseInTheCallersPausesLosesNoTalkspurtFrame) {
  for (const int seed : {1, 2, 3, 4, 5, 6}) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<> jitter(0, 100);
    // Six talkspurts of 1.5 s, each followed by 2.5 s of comfort noise every 200 ms.
    const auto sent = dtx(6, 75, 125, 10);
    const auto e = echo_call(sent, [&](std::size_t) { return 1 + jitter(rng); });
    std::size_t lost_first = 0;
    std::size_t lost_after = 0;
    for (const Sent& s : sent) {
      if (s.frame >= 0 && !e.passed_ms.contains(s.frame))
        ++(s.frame < 75 ? lost_first : lost_after);
    }
    EXPECT_LE(lost_first, 3u) << seed;
    EXPECT_EQ(lost_after, 0u) << seed;
    EXPECT_EQ(e.errors, 0u) << seed;
  }
}

// Random loss on a clean network: each lost packet is concealed once the next one has waited for
// it, and the echo's delay is what it was without loss, but for that wait (the frame behind the
// loss reaches the pipeline that much later, and the grid on the way out follows it for a
// while): the concealment's echo, which comes after its slot has gone out as silence, does not
// take a slot of its own, or every frame after each loss would leave a packet time later.
TEST(EchoCall, RandomLossCostsTheEchoNoMoreThanTheWaitForTheLostPacket) {
  const int frames = 1500;
  const auto lossless = echo_call(every_frame(frames), [](std::size_t) { return 1.0; });
  const double clean = medians(lossless.left_ms).back();
  // How much later than the next packet a lost one is given up on.
  const double wait =
      std::chrono::duration<double, std::milli>(lossless.wait - timing::kPacket).count();
  for (const double loss : {0.01, 0.05}) {
    for (const int seed : {1, 2, 3}) {
      std::mt19937 rng(seed);
      std::bernoulli_distribution lost(loss);
      const auto e = echo_call(every_frame(frames), [&](std::size_t) -> std::optional<double> {
        if (lost(rng)) return std::nullopt;
        return 1.0;
      });
      const auto m = medians(e.left_ms);
      EXPECT_EQ(e.left_ms.size() + e.concealed, static_cast<std::size_t>(frames))
          << loss << " " << seed;
      EXPECT_LE(*std::max_element(m.begin() + 1, m.end()), clean + wait + 1) << loss << " " << seed;
    }
  }
}

// Audio that network jitter delays is on time for a receiver that waits as long as the call's
// jitter needs (within `jitter.max_ms`, 200 ms): none of it is dropped, none given up on once the
// wait has learnt the jitter. The wait falls back to a clean network's once the network has been
// clean for a while, so a loss on a clean call costs little.
TEST(RtpReceiver, KeepsTheAudioThatNetworkJitterDelays) {
  PayloadTypeMap table;
  ASSERT_TRUE(register_payload_type(table, 0, AudioCodec::kPcmu));
  struct Case {
    const char* name;
    std::function<double(int, std::mt19937&)> delay;  // during the jitter, ms
  };
  const std::vector<Case> cases = {
      {"clean", [](int, std::mt19937&) { return 0.0; }},
      {"uniform 0-150 ms",
       [](int, std::mt19937& r) { return std::uniform_real_distribution<>(0, 150)(r); }},
      {"normal 60 ms, spread 20 ms",
       [](int, std::mt19937& r) { return std::max(0.0, std::normal_distribution<>(60, 20)(r)); }},
      {"2 % of packets 150 ms late",
       [](int, std::mt19937& r) { return std::bernoulli_distribution(0.02)(r) ? 150.0 : 0.0; }},
      {"150 ms holds every 2 s",
       [](int i, std::mt19937&) {
         const int in_cycle = i % 100;  // a hold of 150 ms releases what it held at once
         return in_cycle < 8 ? 150.0 - in_cycle * 20.0 : 0.0;
       }},
  };
  for (const Case& c : cases) {
    std::mt19937 rng(11);
    // 3 s clean, 14 s of jitter, then 12 s clean again.
    auto packets =
        through_network(1450, [&](int i) { return i >= 150 && i < 850 ? c.delay(i, rng) : 0.0; });
    RtpReceiver rx("c", "c:caller", ParticipantRole::kUser, table, JitterSettings{});
    const Heard h = hear(rx, packets);
    // Every frame but those the wait had not learnt yet at the jitter's onset (at most 3).
    EXPECT_GE(h.frames, 1447u) << c.name;
    EXPECT_EQ(h.late, h.concealed) << c.name;
    EXPECT_LE(h.concealed, 3u) << c.name;
    EXPECT_LE(h.max_wait, std::chrono::milliseconds(200)) << c.name;
    EXPECT_EQ(h.last_wait, timing::kHeadroom) << c.name;  // a clean network's
  }
}

// A packet the jitter buffer would not play (its number played already) carries a timestamp far
// ahead: it must not move the caller's timing, or every on-time packet after it would look late.
// Such packets need a forged source address; 25 a second of them cost no on-time frame.
TEST(RtpReceiver, OldPacketsWithForgedTimestampsChangeNoTiming) {
  PayloadTypeMap table;
  ASSERT_TRUE(register_payload_type(table, 0, AudioCodec::kPcmu));
  const auto t0 = base::MonoTime{} + std::chrono::hours(1);
  RtpReceiver rx("c", "c:caller", ParticipantRole::kUser, table, JitterSettings{});
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> ahead_ms(500, 9900);
  std::size_t frames = 0;
  auto feed = [&](std::uint16_t seq, std::uint32_t ts, double at_ms) {
    RtpPacket p = pkt(seq);
    p.timestamp = ts;
    auto out = rx.handle_incoming_rtp(p.serialize(),
                                      t0 + std::chrono::microseconds(std::llround(at_ms * 1000)));
    ASSERT_TRUE(out);
    for (const auto& o : *out) frames += o.metadata.contains("telephony.plc") ? 0 : 1;
  };
  for (int i = 0; i < 500; ++i) {
    feed(static_cast<std::uint16_t>(1000 + i), static_cast<std::uint32_t>(i * 160), i * 20.0 + 2);
    if (i >= 10 && i % 2 == 0) {
      // Played a moment ago, or far back (a number that starts no new numbering on its own).
      const int back = i % 4 == 0 ? 5 : 3000;
      const auto forged_ts = static_cast<std::uint32_t>((i * 20 + ahead_ms(rng)) * 8);
      feed(static_cast<std::uint16_t>(1000 + i - back), forged_ts, i * 20.0 + 12);
    }
  }
  EXPECT_EQ(frames, 500u);
  EXPECT_EQ(rx.late_frames(), 0u);
}

TEST(RtpReceiver, ConcealmentFollowsTheNegotiatedCodec) {
  struct Case {
    std::vector<std::pair<std::uint8_t, AudioCodec>> table;
    std::optional<std::uint8_t> negotiated;
    std::size_t samples;
    std::string codec;
  };
  const std::vector<Case> cases = {
      {{{0, AudioCodec::kPcmu}, {8, AudioCodec::kPcma}, {96, AudioCodec::kOpus}},
       std::nullopt,
       160,
       "pcmu"},
      {{{96, AudioCodec::kOpus}}, std::nullopt, 160, "unknown"},
      {{{111, AudioCodec::kOpus}}, std::nullopt, 960, "opus"},
      // The call negotiated Opus on 96: concealment speaks Opus's rate, not the offer's first.
      {{{0, AudioCodec::kPcmu}, {96, AudioCodec::kOpus}}, 96, 960, "opus"},
      {{{0, AudioCodec::kPcmu}, {8, AudioCodec::kPcma}}, 8, 160, "pcma"},
  };
  for (const auto& c : cases) {
    PayloadTypeMap table;
    for (auto [pt, codec] : c.table) ASSERT_TRUE(register_payload_type(table, pt, codec));
    RtpReceiver rx("c", "c:caller", ParticipantRole::kUser, table, 1, c.negotiated);
    EXPECT_EQ(rx.plc_frame_samples(), c.samples);
    const std::uint8_t pt = c.table.front().first;
    // With depth 1, a gap is given up on a packet time past its due time.
    const auto t0 = base::MonoTime{} + std::chrono::hours(1);
    (void)rx.handle_incoming_rtp(pkt(1, pt, 0).serialize(), t0);
    // Packet 3 on time for its timestamp (two steps of 160 at the payload type's rate).
    const auto rate = table.at(pt).clock_rate;
    auto out = rx.handle_incoming_rtp(pkt(3, pt, 0).serialize(),
                                      t0 + std::chrono::microseconds(320'000'000 / rate));
    ASSERT_TRUE(out);
    if (out->empty()) out = rx.release_due(t0 + std::chrono::seconds(2));
    ASSERT_TRUE(out);
    ASSERT_FALSE(out->empty());
    EXPECT_EQ(out->front().metadata.at("telephony.codec"), c.codec);
    EXPECT_EQ(out->front().data.get_if<types::RuntimeData::Audio>()->samples.size(), c.samples);
  }
}

// Each packet's slot as the pacer would give it: packets come at `arrivals`; a packet that finds
// no slot armed gets first_slot, and each send arms the next packet's slot.
// `hold_ups`: the gateway reports each hold-up (since, until) as the first packet after its end
// comes.
using HoldUps = std::vector<std::pair<base::MonoTime, base::MonoTime>>;
std::vector<base::MonoTime> pace(std::chrono::microseconds ptime,
                                 const std::vector<base::MonoTime>& arrivals,
                                 const HoldUps& hold_ups = {}) {
  PacingGrid grid(ptime);
  std::vector<base::MonoTime> slots(arrivals.size());
  std::optional<base::MonoTime> armed;
  std::size_t head = 0, pushed = 0, reported = 0;
  while (head < arrivals.size()) {
    if (pushed < arrivals.size() && (!armed || arrivals[pushed] <= *armed)) {
      for (; reported < hold_ups.size() && arrivals[pushed] >= hold_ups[reported].second;
           ++reported) {
        grid.overdue(hold_ups[reported].first, hold_ups[reported].second);
      }
      if (!armed) armed = grid.first_slot(arrivals[pushed]);
      ++pushed;
      continue;
    }
    slots[head] = *armed;
    const std::size_t waiting = pushed - head - 1;
    const auto next = grid.next_slot(*armed, arrivals[head], waiting);
    ++head;
    armed = waiting > 0 ? std::optional(next) : std::nullopt;
  }
  return slots;
}

TEST(PacingGrid, SteadySlotsWhateverTheInputJitter) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  const base::MonoTime t0{};
  const milliseconds ptime{20};
  // An echo: audio comes one frame per packet time with up to ±3 ms of jitter, then a stall,
  // a burst of a reply made faster than real time, and a new talk-spurt after a quiet spell.
  std::vector<base::MonoTime> in;
  in.reserve(901);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> jitter(-3000, 3000);
  for (int k = 0; k < 500; ++k) in.push_back(t0 + k * ptime + microseconds(jitter(rng)));
  // The audio stalls for 100 ms, then the held frames come at once.
  const std::size_t late = in.size();
  for (int k = 500; k < 505; ++k) in.push_back(t0 + 505 * ptime);
  for (int k = 505; k < 800; ++k) in.push_back(t0 + k * ptime + microseconds(jitter(rng)));
  const std::size_t burst = in.size();
  const auto burst_at = t0 + 800 * ptime;
  for (int k = 0; k < 100; ++k) in.push_back(burst_at);
  const std::size_t spurt = in.size();
  const auto spurt_at = burst_at + 100 * ptime + std::chrono::seconds(3) + microseconds(123);
  in.push_back(spurt_at);
  const auto out = pace(ptime, in);

  std::size_t off_grid = 0;
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (i > late && i < late + 5) continue;  // the held frames, below
    const auto gap = out[i] - out[i - 1];
    // Never closer than a packet time less one step; never before the audio came.
    EXPECT_GE(gap, ptime - PacingGrid(ptime).backlog_step()) << i;
    EXPECT_GE(out[i], in[i]) << i;
    if (i < late && (gap < ptime - PacingGrid(ptime).backlog_step() || gap > ptime)) ++off_grid;
  }
  // The input's jitter stays out of the slots: only frames later than every earlier one move
  // the grid, which happens a handful of times at the start.
  EXPECT_LE(off_grid, 10u);
  // The first frame after the stall leaves when it comes, and the grid stays where it was: the
  // held ones behind it had their slots already (past: they leave as they come, as closely as
  // OutboundStream lets them), and the next frame is as early as before the stall.
  EXPECT_EQ(out[late], in[late]);
  for (std::size_t i = late + 1; i < late + 5; ++i) EXPECT_LT(out[i], in[i]) << i;
  for (std::size_t i = late + 5; i < burst; ++i) {
    EXPECT_LE(out[i] - in[i], milliseconds(8)) << i;  // ±3 ms of jitter, margin, steps
  }
  // A long queue keeps real time until 200 ms of it are left.
  for (std::size_t i = burst + 1; i < burst + 85; ++i) EXPECT_EQ(out[i] - out[i - 1], ptime) << i;
  // After a quiet spell a frame leaves when it comes.
  EXPECT_EQ(out[spurt], spurt_at);
}

// An echo whose gateway stood still for 310 ms: the caller's audio waited in the socket and comes
// out of the pipeline all at once when the gateway runs again. Reported as the gateway's own
// hold-up, it is overdue and leaves at once, the grid staying where it was; the same audio
// without the report (a pipeline that held its output) keeps real time, and so does a reply
// made faster than real time once the hold-up no longer counts.
// A short hold-up of the gateway, reported while a stalled pipeline's backlog is on its way, does
// not let that backlog leave at once: only what the gateway lost is taken back, and the backlog
// (the pipeline's own delay) plays out at real time.
TEST(PacingGrid, AShortHoldUpTakesBackNoMoreThanTheGatewayLost) {
  using std::chrono::milliseconds;
  const base::MonoTime t0{};
  const milliseconds ptime{20};
  const milliseconds latency{1};
  std::vector<base::MonoTime> in;
  in.reserve(150);
  for (int k = 0; k < 100; ++k) in.push_back(t0 + k * ptime + latency);
  // The node stalls for a second, then hands over what it held, all at once.
  const auto backlog_at = t0 + 150 * ptime + latency;
  for (int k = 0; k < 50; ++k) in.push_back(backlog_at);
  const auto hold_from = t0 + 120 * ptime;
  const auto out = pace(ptime, in, {{hold_from, hold_from + milliseconds(10)}});
  auto sent = [&](std::size_t i) { return std::max(out[i], in[i]); };
  EXPECT_LE(sent(100) - backlog_at, ptime);
  EXPECT_GE(sent(149) - sent(100), milliseconds(900));
}

TEST(PacingGrid, AudioTheGatewayHeldUpLeavesAtOnceAndTheGridKeepsItsPlace) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  const base::MonoTime t0{};
  const milliseconds ptime{20};
  const milliseconds latency{1};  // the pipeline's, from the socket to the pacer
  const auto held_from = t0 + 100 * ptime;
  const auto held_until = held_from + milliseconds(310);
  std::vector<base::MonoTime> in;
  in.reserve(400);
  for (int k = 0; k < 100; ++k) in.push_back(t0 + k * ptime + latency);
  const std::size_t burst = in.size();
  // Frames 100 to 115 reached the socket during the hold-up and come out together after it.
  for (int k = 100; k < 116; ++k) in.push_back(held_until + latency + microseconds(50 * (k - 100)));
  for (int k = 116; k < 300; ++k) in.push_back(t0 + k * ptime + latency);
  const std::size_t after = in.size();
  // A reply of 2 s made at once, long after.
  const auto reply_at = t0 + 300 * ptime + std::chrono::seconds(5);
  for (int k = 0; k < 100; ++k) in.push_back(reply_at);

  const auto caught_up = pace(ptime, in, {{held_from, held_until}});
  const auto kept = pace(ptime, in);
  // The gateway stops just after frame 100 came, whose echo is in the pipeline then and reaches
  // the pacer before the hold-up is reported (from frame 101, the first packet it held): it
  // comes after its slot and moves the grid later, which the report takes back.
  auto in_flight = in;
  in_flight[burst] = held_until - microseconds(200);
  const auto raced = pace(ptime, in_flight, {{held_from + ptime, held_until}});
  for (std::size_t i = burst; i < burst + 16; ++i) {
    EXPECT_EQ(std::max(raced[i], in_flight[i]), in_flight[i]) << i;
  }
  auto sent = [&](const std::vector<base::MonoTime>& out, std::size_t i) {
    return std::max(out[i], in[i]);  // a slot already past: it leaves as it comes
  };
  for (std::size_t i = burst; i < burst + 16; ++i) {
    EXPECT_EQ(sent(caught_up, i), in[i]) << i;
  }
  for (std::size_t i = burst + 16; i < after; ++i) {
    EXPECT_LE(sent(caught_up, i) - in[i], milliseconds(1)) << i;
  }
  // Without the report the held frames leave one per packet time, and the call stays later.
  EXPECT_GE(sent(kept, burst + 40) - in[burst + 40], milliseconds(200));
  // The reply plays at real time either way.
  for (const auto* out : {&caught_up, &kept}) {
    for (std::size_t i = after + 1; i < after + 85; ++i) {
      EXPECT_EQ((*out)[i] - (*out)[i - 1], ptime) << i;
    }
  }
}

// A bot that is silent while the gateway is held up has nothing due: a 5 s reply made at once
// afterwards plays at real time, after one hold-up or after many small ones (which must not add
// up). A step of the wall clock, on which the kernel stamps datagrams, makes no hold-up either: a
// stamp older than the moment the socket was last found empty, or newer than the read, is not
// believed.
TEST(PacingGrid, AReplyMadeAtOnceKeepsRealTimeAfterTheGatewaysHoldUps) {
  using std::chrono::milliseconds;
  const base::MonoTime t0 = base::MonoTime{} + std::chrono::hours(2);
  const milliseconds ptime{20};
  // What the media loop reports for a caller's datagram read at `read` whose kernel stamp says
  // `stamp_age` ago on a wall clock stepped by `step` meanwhile.
  auto reported = [&](base::MonoTime read, milliseconds stamp_age, std::chrono::hours step,
                      HoldUps& out) {
    const base::WallTime wall_read = base::WallTime{} + std::chrono::hours(1000);
    const auto stamp = wall_read - step - stamp_age;
    const auto since = timing::believed_arrival(base::steady_from_wall(stamp, wall_read, read),
                                                read - milliseconds(2), read);
    if (read - since >= timing::kHoldUp) out.emplace_back(since, read);
  };
  struct Case {
    const char* name;
    bool live;  // an echo plays right up to the reply (otherwise the bot was silent for 5 s)
    std::function<HoldUps(base::MonoTime reply_at)> hold_ups;
  };
  const std::vector<Case> cases = {
      {"no hold-up", false, [](base::MonoTime) { return HoldUps{}; }},
      {"one 300 ms stop 0.5 s before", false,
       [](base::MonoTime at) {
         return HoldUps{{at - milliseconds(800), at - milliseconds(500)}};
       }},
      {"76 stops of 20 ms every 100 ms", false,
       [](base::MonoTime at) {
         HoldUps h;
         for (int j = 76; j > 0; --j) {
           const auto from = at - j * milliseconds(100);
           h.emplace_back(from, from + milliseconds(20));
         }
         return h;
       }},
      {"wall clock +1 h", true,
       [&](base::MonoTime at) {
         HoldUps h;
         reported(at - milliseconds(1), milliseconds(3), std::chrono::hours(1), h);
         return h;
       }},
      // What the rule is for: the bot was silent, so a stamp believed would report a hold-up
      // while the stream was live, an hour long, and the reply would leave all at once.
      {"wall clock +1 h after 8 s of silence", false,
       [&](base::MonoTime at) {
         HoldUps h;
         reported(at - milliseconds(1), milliseconds(3), std::chrono::hours(1), h);
         return h;
       }},
      {"wall clock -1 h", true,
       [&](base::MonoTime at) {
         HoldUps h;
         reported(at - milliseconds(1), milliseconds(3), std::chrono::hours(-1), h);
         return h;
       }},
  };
  for (const Case& c : cases) {
    std::vector<base::MonoTime> in;
    // An echo for a second, then (unless live) a silent bot for 8 s, then the reply.
    const int echo = c.live ? 450 : 50;
    in.reserve(static_cast<std::size_t>(echo) + 250);
    for (int k = 0; k < echo; ++k) in.push_back(t0 + k * ptime + milliseconds(1));
    const auto reply_at =
        c.live ? t0 + echo * ptime + milliseconds(1) : t0 + std::chrono::seconds(9);
    const std::size_t first = in.size();
    for (int k = 0; k < 250; ++k) in.push_back(reply_at);
    const HoldUps hold_ups = c.hold_ups(reply_at);
    const auto out = pace(ptime, in, hold_ups);
    auto sent = [&](std::size_t i) { return std::max(out[i], in[i]); };
    for (std::size_t k = 1; k < 250; ++k) {
      // At most 20 ms ahead of real time.
      EXPECT_GE(sent(first + k) - sent(first), static_cast<int>(k) * ptime - milliseconds(20))
          << c.name << " " << k;
    }
  }
}

// Only a queue that stands is healed: not one that drains as a reply plays out, nor one that
// grows while a reply is still being made, nor one that runs dry or stays short.
TEST(StandingQueue, LeavesOutSilenceOnlyFromAQueueThatStands) {
  using std::chrono::milliseconds;
  const base::MonoTime t0{};
  const milliseconds ptime{20};
  struct Case {
    const char* name;
    std::function<std::size_t(int k)> waiting;  // behind the k-th packet to leave
    bool heals;
  };
  const std::vector<Case> cases = {
      {"a second behind, after a stall", [](int k) { return k < 50 ? 0 : 50 + k % 3; }, true},
      {"the host starved the pipeline", [](int k) { return k < 50 ? 1 : 12; }, true},
      // The backlog of a stall comes in over a few slots on a busy host: the slots it rose
      // through are not the level the queue had before.
      {"a stall's backlog that came in over three slots",
       [](int k) { return k < 50    ? 0
                          : k == 50 ? 3
                          : k == 51 ? 5
                                    : 100 - k % 2; }, true},
      {"a 5 s reply made at once", [](int k) { return k < 250 ? 249 - k : 0; }, false},
      {"a reply made at 1.2x real time", [](int k) { return k / 5; }, false},
      {"short", [](int) { return 4; }, false},
      {"runs dry every second", [](int k) { return k % 50 == 49 ? 0 : 20; }, false},
  };
  for (const Case& c : cases) {
    StandingQueue q(ptime);
    bool healed = false;
    for (int k = 0; k < 500; ++k) {
      q.observe(t0 + k * ptime, c.waiting(k));
      healed = healed || q.healing();
      if (q.healing()) {
        // Back to the earlier level (the queue before it stood), and no further.
        EXPECT_TRUE(q.cut(c.waiting(0) + 1)) << c.name;
        EXPECT_FALSE(q.cut(c.waiting(0))) << c.name;
        EXPECT_GE(k, 50 + 3 * 50) << c.name;  // 3 s after it began to stand
      }
    }
    EXPECT_EQ(healed, c.heals) << c.name;
  }
  // Healing ends when the queue is back at its earlier level.
  StandingQueue q(ptime);
  q.observe(t0, 1);
  for (int k = 1; k < 200; ++k) q.observe(t0 + k * ptime, 30);
  ASSERT_TRUE(q.healing());
  q.observe(t0 + 200 * ptime, 1);
  EXPECT_FALSE(q.healing());
  EXPECT_FALSE(q.cut(30));
}

TEST(RtpPacer, SendsEveryFrameNumberedInOrderThenSilenceAndNothingAfterClose) {
  asio::io_context io;
  asio::ip::udp::socket tx(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::udp::socket rx(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::atomic<std::uint64_t> sent{0}, overflow{0};
  const std::chrono::milliseconds ptime{5};
  const std::vector<std::uint8_t> silence = {0xEE};
  auto stream = RtpPacer::shared().open(tx.native_handle(), rx.local_endpoint(), ptime, 8,
                                        RtpNumbering(0, 7, 65534, 0, 40), silence,
                                        {.sent = &sent, .overflow = &overflow});
  for (std::uint8_t i = 0; i < 10; ++i) stream->push({i});  // two beyond the bound
  EXPECT_EQ(overflow.load(), 2u);
  const auto start = std::chrono::steady_clock::now();
  stream->start();
  std::array<std::uint8_t, 64> buf{};
  auto receive = [&] {
    const std::size_t n = rx.receive(asio::buffer(buf));
    auto p = RtpPacket::parse(std::span<const std::uint8_t>(buf.data(), n));
    EXPECT_TRUE(p);
    return p.value_or(RtpPacket{});
  };
  // The frames in order, numbered as they leave, then the stream's silence: a packet in every
  // slot, the numbers and timestamps going on.
  for (std::uint8_t i = 0; i < 11; ++i) {
    const RtpPacket p = receive();
    EXPECT_EQ(p.payload,
              i < 8 ? std::vector<std::uint8_t>{static_cast<std::uint8_t>(i + 2)} : silence)
        << int{i};
    EXPECT_EQ(p.sequence, static_cast<std::uint16_t>(65534 + i)) << int{i};
    EXPECT_EQ(p.timestamp, 40u * i) << int{i};
    EXPECT_EQ(p.marker, i == 0) << int{i};
    EXPECT_EQ(p.ssrc, 7u);
    if (i == 7) {
      // Paced: eight packets span seven packet times, less the steps of a draining queue.
      EXPECT_GE(std::chrono::steady_clock::now() - start,
                7 * (ptime - PacingGrid(ptime).backlog_step()) - std::chrono::milliseconds(1));
    }
  }
  for (std::uint8_t i = 0; i < 5; ++i) stream->push({i});
  stream->close();
  const auto after_close = sent.load();
  stream->push({99});
  std::this_thread::sleep_for(4 * ptime);
  EXPECT_EQ(sent.load(), after_close);
  EXPECT_EQ(overflow.load(), 2u);
  rx.non_blocking(true);
  std::error_code ec;
  std::size_t drained = 0;
  for (;;) {
    const std::size_t n = rx.receive(asio::buffer(buf), 0, ec);
    if (ec) break;
    auto p = RtpPacket::parse(std::span<const std::uint8_t>(buf.data(), n));
    ASSERT_TRUE(p);
    EXPECT_NE(p->payload, std::vector<std::uint8_t>{99});
    ++drained;
  }
  EXPECT_EQ(drained, after_close - 11);
}

}  // namespace
}  // namespace larkspindle::telephony
