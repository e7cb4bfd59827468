// Fuzz target for the RTP packet reader, the jitter buffer fed with what it read, and a call's
// whole receive path driven as the media loop drives it.
//
// The input is cut into datagrams at every 0xFE 0xFD pair. Invariants checked, besides "no
// crash, no hang, no leak, no UB":
//   * a packet that reads serialises to 12 header bytes plus its payload and reads back equal;
//   * the jitter buffer hands packets out in strictly increasing 16-bit serial order and never
//     holds more than its window;
//   * the inbound timing judges every packet, at any arrival time, both clock rates;
//   * the receive path (RtpReceiver), driven as the media loop drives it: each datagram of a
//     payload type of the call arriving when its last payload byte says, and what is due given
//     up on at the receiver's own deadlines before it. Once it has given up on what was due at
//     a time (without a decode error; after one, what it released beside the error is due at
//     once), its next deadline lies after that time (the media loop sleeps until it: one in the
//     past would spin the loop), and once the datagrams end its deadlines run out; it passes on
//     the caller's audio in increasing serial order within a numbering, one concealment frame
//     for each number it gives up on, and its wait stays within a packet time and its bound.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "larkspindle/base/clock.h"
#include "larkspindle/telephony/receiver.h"
#include "larkspindle/telephony/rtp.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace larkspindle::telephony;
  JitterBuffer jitter(4);
  // The inbound timing sees the same packets, each arriving 0 to 255 ms after the one before (the
  // packet's last payload byte says how long), so stalls and bursts of any timestamps reach it.
  InboundTiming gate(std::chrono::milliseconds(80), false);
  // And one whose wait learns the jitter it sees, as a call's does; its wait stays within one
  // packet time and the bound it was given.
  InboundTiming adaptive(std::chrono::milliseconds(200), true);
  // A call's receive path, PCMU negotiated (PCMA and Opus offered too).
  PayloadTypeMap table;
  (void)register_payload_type(table, 0, AudioCodec::kPcmu);
  (void)register_payload_type(table, 8, AudioCodec::kPcma);
  (void)register_payload_type(table, 111, AudioCodec::kOpus);
  RtpReceiver rx("call", "call:caller", ParticipantRole::kUser, table, JitterSettings{}, 0);
  std::optional<std::uint16_t> heard;  // the last number the receive path passed on
  std::uint64_t resyncs = 0;
  std::uint64_t concealed_out = 0;  // concealment frames passed on so far
  // What the receive path passed on: in order within a numbering, and one concealment frame per
  // number given up on.
  auto passed = [&](const TelResult<std::vector<larkspindle::session::TransportData>>& out,
                    std::uint64_t concealed_before) {
    if (rx.jitter().resyncs() != resyncs) {
      resyncs = rx.jitter().resyncs();
      heard.reset();
    }
    if (!out) return;
    (void)concealed_before;
    for (const auto& d : *out) {
      const auto seq = static_cast<std::uint16_t>(d.sequence.value_or(0));
      if (heard) {
        const auto step = static_cast<std::uint16_t>(seq - *heard);
        check(step >= 1 && step < 32768);
      }
      heard = seq;
      if (d.metadata.contains("telephony.plc")) ++concealed_out;
    }
    // What a decode error held back comes with a later call: after a call that succeeded, every
    // concealment frame given up on so far has been passed on.
    check(rx.concealed_frames() == concealed_out);
  };
  auto release = [&](larkspindle::base::MonoTime now) {
    const auto before = rx.concealed_frames();
    auto out = rx.release_due(now);
    passed(out, before);
    // After a decode error, what was released beside it is due at once (the next wake-up).
    const auto next = rx.next_deadline();
    check(!out || !next || *next > now);
  };
  larkspindle::base::MonoTime arrived{};
  std::optional<std::uint16_t> last;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    const bool cut = i == size || (i + 1 < size && data[i] == 0xFE && data[i + 1] == 0xFD);
    if (!cut) continue;
    std::span<const std::uint8_t> dgram(data + begin, i - begin);
    begin = i + 2;
    auto p = RtpPacket::parse(dgram);
    if (!p) continue;
    const auto wire = p->serialize();
    check(wire.size() == 12 + p->payload.size());
    auto back = RtpPacket::parse(wire);
    check(back && back->sequence == p->sequence && back->payload == p->payload &&
          back->payload_type == p->payload_type && back->marker == p->marker);
    if (!p->payload.empty()) arrived += std::chrono::milliseconds(p->payload.back());
    // The media loop: woken by the receiver's deadline before the datagram came, then the
    // datagram (what a decode error held back goes out at the wake-up right after it).
    for (auto due = rx.next_deadline(); due && *due <= arrived; due = rx.next_deadline()) {
      release(*due);
    }
    // Only a payload type of the call reaches the receive path (the media loop drops others).
    if (rx.carries(p->payload_type)) {
      const auto before = rx.concealed_frames();
      passed(rx.handle_incoming_rtp(dgram, arrived), before);
    }
    check(rx.timing().wait() >= std::chrono::milliseconds(20) &&
          rx.timing().wait() <= std::chrono::milliseconds(200));
    (void)gate.judge(*p, 8000, arrived, false);
    (void)gate.judge(*p, 48000, arrived, (p->sequence & 7) == 0);
    (void)adaptive.judge(*p, 8000, arrived, false);
    check(adaptive.wait() >= std::chrono::milliseconds(20) &&
          adaptive.wait() <= std::chrono::milliseconds(200));
    // What the receive path asks before it lets a packet touch the call's timing must be what
    // the push then does.
    const bool takes = jitter.accepts(p->sequence);
    check((jitter.push(std::move(*p)) == JitterBuffer::Push::kAccepted) == takes);
    check(jitter.pending_count() <= JitterBuffer::kResyncGap);
    while (auto out = jitter.pop()) {
      if (last && jitter.resyncs() == 0) {
        check(static_cast<std::uint16_t>(out->sequence - *last) >= 1 &&
              static_cast<std::uint16_t>(out->sequence - *last) < 32768);
      }
      last = out->sequence;
    }
    if (jitter.pending_count() >= jitter.depth()) jitter.skip_missing();
    if (!jitter.near(p->sequence) && (p->sequence & 15) == 0) jitter.restart();
  }
  // The call goes quiet: what is still due is given up on, at the receiver's deadlines.
  for (int k = 0; k < 100000; ++k) {
    const auto due = rx.next_deadline();
    if (!due) break;
    release(*due);
  }
  check(!rx.next_deadline());
  return 0;
}
