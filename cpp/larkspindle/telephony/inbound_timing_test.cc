// The caller's audio through simulated networks, on an injected clock: each network is a table
// row that says when each packet reaches the gateway, and the receiver is driven exactly as the
// media loop drives it (a packet when it comes, release_due when the receiver's deadline passes
// with no packet). A row's delay is how long after it was sent each of the caller's frames reached
// the pipeline: the network's delay and the wait the gateway added.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "larkspindle/telephony/receiver.h"
#include "larkspindle/telephony/rtp.h"
#include "larkspindle/telephony/timing_policy.h"

namespace larkspindle::telephony {
namespace {

constexpr double kPacketMs = 20;
constexpr double kBaseMs = 1;   // the path's delay without jitter
constexpr double kMaxMs = 200;  // jitter.max_ms
constexpr std::uint32_t kCaller = 0x1234;

struct Packet {
  int index = -1;  // the caller's packet number from 0; -1 for a forged one
  double sent_ms = 0;
  std::uint16_t seq = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = kCaller;
  bool marker = false;
  double at_ms = 0;               // when it reaches the gateway
  std::uint8_t payload_type = 0;  // 13: comfort noise (the caller's, passing nothing on)
};

// The caller sending `count` packets on time (packet i at i packet times, numbers and
// timestamps following), each delayed by `delay(i)` ms (negative: lost on the way).
std::vector<Packet> caller(int count, const std::function<double(int)>& delay) {
  std::vector<Packet> out;
  for (int i = 0; i < count; ++i) {
    Packet p{.index = i,
             .sent_ms = i * kPacketMs,
             .seq = static_cast<std::uint16_t>(1000 + i),
             .timestamp = static_cast<std::uint32_t>(i * 160)};
    const double d = delay(i);
    if (d < 0) continue;
    p.at_ms = p.sent_ms + kBaseMs + d;
    out.push_back(p);
  }
  return out;
}

struct Heard {
  int sent = 0;                        // the caller's packets
  std::vector<int> network_lost;       // lost on the way
  std::vector<int> lost;               // sent, delivered by the network, and not played
  std::vector<double> sent_ms;         // per caller packet
  std::vector<double> delay_ms;        // per caller packet: release less send time (NaN: none)
  std::vector<double> added_ms;        // per caller packet: release less arrival
  std::vector<double> released_at_ms;  // per caller packet
  std::size_t forged_played = 0;
  std::uint64_t concealed = 0;
  std::uint64_t late = 0;
  std::vector<double> delays;  // the network's delay per caller packet (NaN: lost)

  // The median delay of the caller's packets sent in [from_s, to_s).
  double median(double from_s, double to_s) const {
    std::vector<double> v;
    for (std::size_t i = 0; i < delay_ms.size(); ++i) {
      const double sent = sent_ms[i];
      if (sent >= from_s * 1000 && sent < to_s * 1000 && !std::isnan(delay_ms[i])) {
        v.push_back(delay_ms[i]);
      }
    }
    if (v.empty()) return NAN;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  }
  // The median delay the gateway added to the caller's packets sent in [from_s, to_s).
  double added_median(double from_s, double to_s) const {
    std::vector<double> v;
    for (std::size_t i = 0; i < added_ms.size(); ++i) {
      if (sent_ms[i] >= from_s * 1000 && sent_ms[i] < to_s * 1000 && !std::isnan(added_ms[i])) {
        v.push_back(added_ms[i]);
      }
    }
    if (v.empty()) return NAN;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  }
  int lost_from(int index) const {
    return static_cast<int>(
        std::count_if(lost.begin(), lost.end(), [&](int i) { return i >= index; }));
  }
};

// Runs the packets (the caller's `sent` of them, with forged ones among them) through a call's
// receiver, as the media loop does.
Heard hear(std::vector<Packet> packets, int sent) {
  PayloadTypeMap table;
  EXPECT_TRUE(register_payload_type(table, 0, AudioCodec::kPcmu));
  RtpReceiver rx("c", "c:caller", ParticipantRole::kUser, table,
                 JitterSettings{.target_ms = 60, .max_ms = static_cast<std::uint16_t>(kMaxMs)});
  std::stable_sort(packets.begin(), packets.end(),
                   [](const Packet& a, const Packet& b) { return a.at_ms < b.at_ms; });
  Heard h;
  h.sent = sent;
  h.delay_ms.assign(static_cast<std::size_t>(sent), NAN);
  h.added_ms.assign(static_cast<std::size_t>(sent), NAN);
  h.released_at_ms.assign(static_cast<std::size_t>(sent), NAN);
  h.delays.assign(static_cast<std::size_t>(sent), NAN);
  h.sent_ms.assign(static_cast<std::size_t>(sent), NAN);
  std::map<std::pair<std::uint16_t, std::uint32_t>, int> genuine;
  for (const Packet& p : packets) {
    if (p.index < 0) continue;
    genuine[{p.seq, p.timestamp}] = p.index;
    h.sent_ms[static_cast<std::size_t>(p.index)] = p.sent_ms;
    h.delays[static_cast<std::size_t>(p.index)] = p.at_ms - p.sent_ms - kBaseMs;
  }
  const auto t0 = base::MonoTime{} + std::chrono::hours(1);
  auto to_time = [&](double ms) { return t0 + std::chrono::nanoseconds(std::llround(ms * 1e6)); };
  auto to_ms = [&](base::MonoTime t) {
    return std::chrono::duration<double, std::milli>(t - t0).count();
  };
  auto record = [&](const std::vector<session::TransportData>& frames, double now_ms) {
    for (const auto& f : frames) {
      if (f.metadata.contains("telephony.plc")) continue;
      const auto* audio = f.data.get_if<types::RuntimeData::Audio>();
      // The caller's payload decodes to silence; a forged one (0x00) does not.
      if (audio == nullptr || audio->samples.as_slice()[0] != 0.0f) {
        ++h.forged_played;
        continue;
      }
      const auto seq =
          static_cast<std::uint16_t>(std::stoul(f.metadata.at("telephony.rtp_sequence")));
      const auto ts =
          static_cast<std::uint32_t>(std::stoul(f.metadata.at("telephony.rtp_timestamp")));
      const auto it = genuine.find({seq, ts});
      if (it == genuine.end()) {
        ++h.forged_played;
        continue;
      }
      const auto i = static_cast<std::size_t>(it->second);
      h.delay_ms[i] = now_ms - h.sent_ms[i];
      h.released_at_ms[i] = now_ms;
    }
  };
  std::map<int, double> arrival;
  std::size_t k = 0;
  for (;;) {
    const auto deadline = rx.next_deadline();
    if (k == packets.size() && !deadline) break;
    if (deadline && (k == packets.size() || *deadline < to_time(packets[k].at_ms))) {
      auto out = rx.release_due(*deadline);
      EXPECT_TRUE(out);
      if (out) record(*out, to_ms(*deadline));
      continue;
    }
    const Packet& p = packets[k++];
    if (p.index >= 0) arrival[p.index] = p.at_ms;
    RtpPacket r;
    r.sequence = p.seq;
    r.timestamp = p.timestamp;
    r.ssrc = p.ssrc;
    r.marker = p.marker;
    r.payload_type = p.payload_type;
    r.payload.assign(p.payload_type == RtpReceiver::kComfortNoise ? 1 : 160,
                     p.index < 0 ? 0x00 : 0xFF);
    auto out = rx.handle_incoming_rtp(r.serialize(), to_time(p.at_ms));
    EXPECT_TRUE(out);
    if (out) record(*out, p.at_ms);
  }
  for (int i = 0; i < sent; ++i) {
    const auto u = static_cast<std::size_t>(i);
    if (!arrival.contains(i)) {
      h.network_lost.push_back(i);
    } else if (std::isnan(h.delay_ms[u])) {
      h.lost.push_back(i);
    } else {
      h.added_ms[u] = h.released_at_ms[u] - arrival[i];
    }
  }
  h.concealed = rx.concealed_frames();
  h.late = rx.late_frames();
  return h;
}

// One line of what a row measured (ctest -V shows it): the caller's frames lost at the gateway
// (besides those the network lost), the counters, and the median delay from sending to the
// pipeline, over the call and at its worst second.
void report(const std::string& row, const Heard& h) {
  double worst = 0;
  const double end_s = h.sent_ms.empty() ? 0 : h.sent_ms.back() / 1000;
  for (double s = 0; s < end_s; s += 1) {
    const double m = h.median(s, s + 1);
    if (!std::isnan(m)) worst = std::max(worst, m);
  }
  std::printf(
      "row %s: lost %zu (network %zu), concealed %llu, late %llu, median %.1f ms, worst "
      "second %.1f ms, added median %.1f ms\n",
      row.c_str(), h.lost.size(), h.network_lost.size(),
      static_cast<unsigned long long>(h.concealed), static_cast<unsigned long long>(h.late),
      h.median(0, end_s + 1), worst, h.added_median(0, end_s + 1));
}

double uniform(std::mt19937& r, double lo, double hi) {
  return std::uniform_real_distribution<>(lo, hi)(r);
}

// What the networks of the first table do to packet i (sent at i packet times).
using Delay = std::function<double(int, std::mt19937&)>;
Delay spikes(double share, double late_ms) {
  return
      [=](int, std::mt19937& r) { return std::bernoulli_distribution(share)(r) ? late_ms : 0.0; };
}
Delay uniform_ms(double hi) {
  return [=](int, std::mt19937& r) { return uniform(r, 0, hi); };
}
Delay normal_ms(double mean, double spread) {
  return [=](int, std::mt19937& r) {
    return std::max(0.0, std::normal_distribution<>(mean, spread)(r));
  };
}
// A hold of `hold_ms` every 2 s: what it held goes on at once when it ends.
Delay holds(double hold_ms) {
  return [=](int i, std::mt19937&) {
    const double in_cycle = std::fmod(i * kPacketMs, 2000.0);
    return in_cycle < hold_ms ? hold_ms - in_cycle : 0.0;
  };
}

// Jitter that starts on a quiet call, after 12 s of clean audio or from 1 s on: at most 3 frames
// are lost at its onset while the wait learns it, and none after; none is dropped as late
// (beyond those given up at the onset, which come after their gap and count as late too).
TEST(InboundTiming, JitterThatStartsOnAQuietCallCostsAFewFramesAtItsOnsetOnly) {
  struct Row {
    const char* name;
    Delay delay;
  };
  const std::vector<Row> rows = {
      {"2 % 100 ms late", spikes(0.02, 100)}, {"2 % 150 ms late", spikes(0.02, 150)},
      {"5 % 100 ms late", spikes(0.05, 100)}, {"5 % 150 ms late", spikes(0.05, 150)},
      {"uniform 0-150 ms", uniform_ms(150)},  {"normal 60 +- 20 ms", normal_ms(60, 20)},
      {"150 ms holds every 2 s", holds(150)},
  };
  for (const Row& row : rows) {
    for (const double onset_s : {12.0, 1.0}) {
      for (const unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 rng(seed);
        const int onset = static_cast<int>(onset_s * 50);
        const Heard h =
            hear(caller(2000, [&](int i) { return i >= onset ? row.delay(i, rng) : 0.0; }), 2000);
        const std::string what = std::string(row.name) + " from " + std::to_string(onset_s) +
                                 " s, seed " + std::to_string(seed);
        if (seed == 1) report(what, h);
        EXPECT_LE(h.lost.size(), 3u) << what;
        // The onset is the first 2 s of the jitter: the wait has learnt it by then.
        EXPECT_EQ(h.lost_from(onset + 100), 0) << what;
        EXPECT_EQ(h.concealed, h.lost.size()) << what;
        // The delay it adds is never beyond the bound plus a packet time.
        for (double a : h.added_ms) {
          if (!std::isnan(a)) {
            ASSERT_LE(a, kMaxMs + kPacketMs) << what;
          }
        }
      }
    }
  }
}

// A caller that sends nothing in its pauses (1.5 s talkspurts, 2.5 s pauses, timestamps following
// time, a marker on each talkspurt's first packet), its talkspurts' 3rd-last packet lost: each
// talkspurt's last frame reaches the pipeline within the wait plus a packet time of its due time,
// and the next talkspurt plays on time.
TEST(InboundTiming, ATalkspurtsEndIsReleasedByTheClockWithoutWaitingForTheNext) {
  std::vector<Packet> packets;
  std::vector<int> last_of_spurt;
  int index = 0;
  for (int spurt = 0; spurt < 8; ++spurt) {
    for (int k = 0; k < 75; ++k, ++index) {
      const double sent = spurt * 4000.0 + k * kPacketMs;
      if (k == 72) continue;  // the 3rd-last, lost
      packets.push_back({.index = index,
                         .sent_ms = sent,
                         .seq = static_cast<std::uint16_t>(1000 + index),
                         .timestamp = static_cast<std::uint32_t>(sent * 8),
                         .marker = k == 0,
                         .at_ms = sent + kBaseMs});
    }
    last_of_spurt.push_back(index - 1);
  }
  Heard h = hear(packets, index);
  report("dtx, 3rd-last of each talkspurt lost", h);
  // The echo's delays are by packet number; here the send times have pauses: check the release.
  EXPECT_TRUE(h.lost.empty());
  EXPECT_EQ(h.concealed, 8u);
  for (const int i : last_of_spurt) {
    const auto it =
        std::find_if(packets.begin(), packets.end(), [&](const Packet& p) { return p.index == i; });
    ASSERT_NE(it, packets.end());
    const double due = it->at_ms;
    const double after = h.released_at_ms[static_cast<std::size_t>(i)] - due;
    std::printf("dtx: talkspurt's last frame %d reached the pipeline %.1f ms after it came\n", i,
                after);
    EXPECT_LE(after, 20.0 + kPacketMs) << "talkspurt ending with packet " << i;
  }
  // Every other packet plays as it comes.
  for (std::size_t i = 0; i < h.added_ms.size(); ++i) {
    if (i % 75 < 72) {
      EXPECT_EQ(h.added_ms[i], 0.0) << i;
    }
  }
}

// Random loss on a clean network: every lost packet is concealed, nothing else lost, and each
// second's median echo delay is within 20 ms of a lossless call's, the first 10 s included.
TEST(InboundTiming, RandomLossOnACleanNetworkCostsOnlyTheLostPackets) {
  const Heard clean = hear(caller(1500, [](int) { return 0.0; }), 1500);
  for (const double share : {0.01, 0.05}) {
    for (const unsigned seed : {1u, 2u, 3u}) {
      std::mt19937 rng(seed);
      const Heard h = hear(
          caller(1500, [&](int) { return std::bernoulli_distribution(share)(rng) ? -1.0 : 0.0; }),
          1500);
      if (seed == 1) report("random loss " + std::to_string(share), h);
      EXPECT_TRUE(h.lost.empty()) << share;
      EXPECT_EQ(h.concealed, h.network_lost.size()) << share;
      EXPECT_EQ(h.late, 0u) << share;
      for (int s = 0; s < 30; ++s) {
        EXPECT_LE(h.median(s, s + 1), clean.median(s, s + 1) + 20) << share << " second " << s;
      }
    }
  }
}

// Jitter beyond the bound (uniform 0-300 and 0-400 ms, 10 s after 3 s clean): each second's
// median echo delay stays within the bound plus 20 ms, the delay the gateway adds never exceeds
// the bound plus a packet time, and within 3 s after the jitter ends the delay is back within
// 20 ms of clean.
TEST(InboundTiming, JitterBeyondTheBoundKeepsTheDelayBounded) {
  const Heard clean = hear(caller(1000, [](int) { return 0.0; }), 1000);
  for (const double hi : {300.0, 400.0}) {
    std::mt19937 rng(7);
    const Heard h = hear(
        caller(1000, [&](int i) { return i >= 150 && i < 650 ? uniform(rng, 0, hi) : 0.0; }), 1000);
    report("uniform 0-" + std::to_string(static_cast<int>(hi)) + " ms", h);
    for (int s = 0; s < 20; ++s) EXPECT_LE(h.median(s, s + 1), kMaxMs + 20) << hi << " s " << s;
    for (int s = 16; s < 20; ++s) {
      EXPECT_LE(h.median(s, s + 1), clean.median(s, s + 1) + 20) << hi << " s " << s;
    }
    for (double a : h.added_ms) {
      if (!std::isnan(a)) {
        ASSERT_LE(a, kMaxMs + kPacketMs) << hi;
      }
    }
    // Once the wait has learnt the jitter (its first 2 s), what is lost is what came later than
    // the bound (less a packet time: a packet overtaken by one beyond it), and all of it counted.
    for (const int i : h.lost) {
      if (i >= 250) {
        EXPECT_GT(h.delays[static_cast<std::size_t>(i)], kMaxMs - kPacketMs) << hi;
      }
    }
    EXPECT_GE(h.late + h.concealed, h.lost.size()) << hi;
  }
}

// 300 ms holds every 2 s: only packets later than the bound are lost.
TEST(InboundTiming, HoldsLongerThanTheBoundLoseOnlyWhatIsLaterThanIt) {
  std::mt19937 rng(1);
  const Delay hold = holds(300);
  const Heard h = hear(caller(1500, [&](int i) { return hold(i, rng); }), 1500);
  report("300 ms holds every 2 s", h);
  for (const int i : h.lost) EXPECT_GT(h.delays[static_cast<std::size_t>(i)], kMaxMs) << i;
  EXPECT_EQ(h.concealed, 0u);
}

// A network queue in front of the gateway: from `start_ms` it holds every packet for `stall_ms`,
// then lets them go one per `drain_ms` (0: all at once), never one before it was sent, until it
// has caught up. Called for packet after packet, in order; `drained_ms`: when it had emptied.
struct Queue {
  double start_ms;
  double stall_ms;
  double drain_ms;
  double leaves = 0;
  double drained_ms = 0;
  double operator()(int i) {
    const double sent = i * kPacketMs;
    double left = sent;
    if (sent >= start_ms) {
      left = std::max(sent, std::max(start_ms + stall_ms, leaves + drain_ms));
      if (left == sent && drained_ms == 0) drained_ms = sent;
    }
    leaves = left;
    return left - sent;
  }
};

// A stall of the caller's network, its queue then drained at 1.25 times real time (or handed
// over at once), with jitter behind the queue: the stale burst is never the caller's new timing;
// within 3 s after the drain the echo delay is back within 50 ms of the path's. Of a burst handed
// over at once no frame later than the bound plays, whatever the seed; of a drain that only
// shows itself as it goes, a few.
TEST(InboundTiming, AStallsDrainIsNeverNewTiming) {
  struct Row {
    double stall_ms;
    double drain_ms;  // per packet; 0: all at once
    double jitter_ms;
    int max_stale;  // frames played later than the bound after they were sent
  };
  for (const Row& row : std::vector<Row>{{2000, 16, 8, 12},
                                         {2000, 16, 20, 12},
                                         {12'000, 16, 8, 12},
                                         {12'000, 16, 20, 12},
                                         {2000, 16, 0, 12},
                                         {1000, 0, 0, 0},
                                         {2000, 0, 0, 0},
                                         {12'000, 0, 0, 0},
                                         {30'000, 0, 0, 0},
                                         {2000, 0, 8, 0},
                                         {2000, 0, 60, 0},
                                         {12'000, 0, 8, 0}}) {
    for (const unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
      std::mt19937 rng(seed);
      Queue queue{3000, row.stall_ms, row.drain_ms};
      const int count = static_cast<int>((3000 + row.stall_ms * 5 + 8000) / kPacketMs);
      const Heard h = hear(
          caller(count, [&](int i) { return queue(i) + uniform(rng, 0, row.jitter_ms); }), count);
      ASSERT_GT(queue.drained_ms, 0);
      const std::string what = std::to_string(row.stall_ms) + " ms drained at " +
                               std::to_string(row.drain_ms) + " ms, jitter " +
                               std::to_string(row.jitter_ms) + ", seed " + std::to_string(seed);
      for (double s = queue.drained_ms / 1000 + 3; s + 1 <= count * kPacketMs / 1000; s += 1) {
        EXPECT_LE(h.median(s, s + 1), kBaseMs + 50) << what << " at " << s << " s";
      }
      int stale_played = 0;
      for (std::size_t i = 0; i < h.delay_ms.size(); ++i) {
        stale_played += !std::isnan(h.delay_ms[i]) && h.delays[i] > kMaxMs ? 1 : 0;
      }
      if (seed == 1) {
        report("stall " + what, h);
        std::printf("stall: %d frames of the stale burst played\n", stale_played);
      }
      EXPECT_LE(stale_played, row.max_stale) << what;
    }
  }
}

// A stall handed over at once whose burst reaches the gateway in two pieces a moment apart (the
// sender or the queue held up in the middle of it; what the sender sends after the burst waits
// behind it): no frame later than the bound plays, and the echo is back within 50 ms of the
// path's within 3 s. Except a first piece of fewer packets than a run that stands alone for the
// bound: it plays, as a talkspurt of that many packets whose timestamps stood still over the
// pause before it does (the two cannot be told apart by then).
TEST(InboundTiming, AStallsBurstInTwoPiecesPlaysNoStaleAudio) {
  constexpr double kStallFrom = 1500;
  constexpr double kStall = 1000;
  constexpr double kEnd = kStallFrom + kStall;
  for (const int first : {3, 13, 25}) {  // the first piece's packets
    for (const double gap_ms : {20.0, 60.0, 120.0, 250.0}) {
      Queue queue{kStallFrom, kStall, 0};
      const int count = static_cast<int>((kEnd + 6000) / kPacketMs);
      const int held_from = static_cast<int>(kStallFrom / kPacketMs);
      const Heard h = hear(caller(count,
                                  [&](int i) {
                                    const double d = queue(i);
                                    const double sent = i * kPacketMs;
                                    if (i < held_from + first) return d;
                                    return std::max(d, kEnd + gap_ms - sent);
                                  }),
                           count);
      const std::string what =
          std::to_string(first) + " packets, then the rest " + std::to_string(gap_ms) + " ms later";
      int stale = 0;
      for (std::size_t i = 0; i < h.delay_ms.size(); ++i) {
        stale += !std::isnan(h.delay_ms[i]) && h.delays[i] > kMaxMs ? 1 : 0;
      }
      const bool alone = first <= static_cast<int>(timing::kRunEvidence) && gap_ms > kMaxMs;
      EXPECT_LE(stale, alone ? first : 0) << what;
      for (double s = kEnd / 1000 + 3; s + 1 <= count * kPacketMs / 1000; s += 1) {
        EXPECT_LE(h.median(s, s + 1), kBaseMs + 50) << what << " at " << s << " s";
      }
    }
  }
}

// Timing that really moved: a caller whose timestamps do not follow a 1 s mute, at 0, 0-20 and
// 0-150 ms of jitter, loses at most 1 frame; a path-delay step of 300 ms with +-20 ms of jitter,
// at most 20; a new source and numbering is heard again within a few frames; timestamps that
// start over with the numbering going on; a sender's clock 0.3 % off either way, with jitter.
TEST(InboundTiming, TimingThatMovedIsTakenOnEvidenceThatSurvivesJitter) {
  struct Row {
    std::string name;
    std::function<std::vector<Packet>(std::mt19937&)> network;
    int count;
    int from;  // losses counted from this packet on (after the jitter's onset)
    int max_lost;
    double settled_ms;  // the median delay the gateway adds at the end: what the jitter needs
  };
  auto mute = [](double jitter) {
    return [jitter](std::mt19937& r) {
      // 3 s, then 1 s of nothing sent, then the rest, numbers and timestamps going on as if the
      // mute had not been.
      auto p = caller(750, [&](int) { return uniform(r, 0, jitter); });
      for (Packet& x : p) {
        if (x.index >= 150) {
          x.at_ms += 1000;
          x.sent_ms += 1000;
        }
      }
      return p;
    };
  };
  auto step = [](std::mt19937& r) {
    return caller(
        1000, [&](int i) { return 20 + uniform(r, -20, 20) + (i >= 250 && i < 750 ? 300 : 0); });
  };
  // A path 280 ms shorter from 10 s on: the packets on it overtake the ones still on the longer
  // path for 280 ms, more than the bound.
  auto shorter = [](std::mt19937& r) {
    return caller(1000, [&](int i) { return 20 + uniform(r, -10, 10) + (i < 500 ? 280 : 0); });
  };
  auto new_source = [](std::mt19937&) {
    auto p = caller(750, [](int) { return 0.0; });
    for (Packet& x : p) {
      if (x.index >= 250) {
        x.ssrc = 0x9999;
        x.seq = static_cast<std::uint16_t>(40000 + x.index);
        x.timestamp = static_cast<std::uint32_t>(777'000 + x.index * 160);
      }
    }
    return p;
  };
  auto timestamps_restart = [](std::mt19937&) {
    auto p = caller(750, [](int) { return 0.0; });
    for (Packet& x : p) {
      if (x.index >= 250) x.timestamp = static_cast<std::uint32_t>((x.index - 250) * 160);
    }
    return p;
  };
  auto drift = [](double per_mille) {
    return [per_mille](std::mt19937& r) {
      return caller(3000, [&, per_mille](int i) {
        return std::max(0.0, i * kPacketMs * per_mille / 1000 + 20 + uniform(r, -15, 15));
      });
    };
  };
  const std::vector<Row> rows = {
      {"1 s mute, clean", mute(0), 750, 0, 1, 1},
      {"1 s mute, 0-20 ms", mute(20), 750, 100, 1, 10},
      {"1 s mute, 0-150 ms", mute(150), 750, 100, 1, 75},
      {"300 ms path step, +-20 ms", step, 1000, 100, 20, 20},
      // The longer path's last 80 ms come later than the packets behind them may wait: 4 frames.
      {"a path 280 ms shorter", shorter, 1000, 100, 5, 20},
      {"a new source and numbering", new_source, 750, 0, 3, 1},
      {"timestamps start over", timestamps_restart, 750, 0, 5, 1},
      {"a clock 0.3 % slow", drift(-3), 3000, 0, 3, 15},
      {"a clock 0.3 % fast", drift(3), 3000, 0, 3, 15},
  };
  for (const Row& row : rows) {
    for (const unsigned seed : {1u, 2u, 3u}) {
      std::mt19937 rng(seed);
      const Heard h = hear(row.network(rng), row.count);
      if (seed == 1) report(row.name, h);
      EXPECT_LE(h.lost_from(row.from), row.max_lost) << row.name << ", seed " << seed;
      // And no delay is left: the gateway adds none in the last seconds.
      const double end_s = h.sent_ms.back() / 1000 + 0.02;
      EXPECT_LE(h.added_median(end_s - 2, end_s), row.settled_ms) << row.name << ", seed " << seed;
    }
  }
}

// Forged packets from the caller's address: the next numbers with timestamps seconds ahead, 25 a
// second, lose no on-time frame (they do not even take the numbers) and leave no delay;
// consecutive pairs with far numbers (any source) for 4 s are never a restart of the numbering.
TEST(InboundTiming, ForgedPacketsChangeNoTiming) {
  std::mt19937 rng(5);
  auto genuine = caller(1000, [](int) { return 0.0; });
  std::vector<Packet> ahead = genuine;
  int forged = 0;
  for (int i = 100; i < 900; i += 2) {
    // Just before packet i+1 is sent: its number, a timestamp 0.5 to 9.9 s ahead.
    Packet f{
        .index = -1,
        .sent_ms = i * kPacketMs + 10,
        .seq = static_cast<std::uint16_t>(1000 + i + 1),
        .timestamp = static_cast<std::uint32_t>((i * kPacketMs + uniform(rng, 500, 9900)) * 8)};
    f.at_ms = f.sent_ms + kBaseMs;
    ahead.push_back(f);
    ++forged;
  }
  Heard h = hear(ahead, 1000);
  report("forged next numbers, timestamps ahead: " + std::to_string(forged), h);
  // They take no number: a timestamp further ahead than its arrival allows is not the caller's.
  EXPECT_TRUE(h.lost.empty());
  EXPECT_EQ(h.forged_played, 0u);
  EXPECT_EQ(h.late, 0u);
  for (int s = 0; s < 20; ++s) EXPECT_LE(h.median(s, s + 1), kBaseMs + 5) << "second " << s;

  std::vector<Packet> pairs = genuine;
  for (int k = 0; k < 40; ++k) {  // a pair every 100 ms from 5 s to 9 s
    const auto seq = static_cast<std::uint16_t>(std::uniform_int_distribution<>(2000, 60000)(rng));
    const auto ssrc = k % 2 == 0 ? kCaller : std::uniform_int_distribution<std::uint32_t>()(rng);
    for (int j = 0; j < 2; ++j) {
      Packet f{.index = -1,
               .sent_ms = 5000 + k * 100.0 + 7 + j,
               .seq = static_cast<std::uint16_t>(seq + j),
               .timestamp = std::uniform_int_distribution<std::uint32_t>()(rng),
               .ssrc = ssrc};
      f.at_ms = f.sent_ms;
      pairs.push_back(f);
    }
  }
  h = hear(pairs, 1000);
  report("forged far pairs", h);
  EXPECT_TRUE(h.lost.empty());
  EXPECT_EQ(h.forged_played, 0u);
  for (int s = 0; s < 20; ++s) EXPECT_LE(h.median(s, s + 1), kBaseMs + 5) << "second " << s;
}

// A packet that is not the caller's, from its address and with its SSRC.
Packet forged(double at_ms, int seq_index, std::uint32_t timestamp) {
  return Packet{.index = -1,
                .sent_ms = at_ms,
                .seq = static_cast<std::uint16_t>(1000 + seq_index),
                .timestamp = timestamp,
                .at_ms = at_ms + kBaseMs};
}

// What a row's network and sender do.
struct Scene {
  std::vector<Packet> packets;
  double end_ms = 0;              // when what happens to the call is over
  std::vector<int> spurt_starts;  // the caller's talkspurts' first frames (talkspurt rows)
};

// One datagram, a genuine jump, a sender's timestamps standing still over a pause, a stall handed
// over at once or drained slowly, and forgers beside the caller: one packet, or a minority among
// the caller's packets, moves nothing and costs at most the frame it may have replaced; what the
// caller's stream shows as a whole is taken within a few frames; a queue's stale audio is never
// the caller's timing. Each row, over three seeds: the caller's frames lost at the gateway
// (besides the network's, from 2 s on), the frames played later than the bound after they were
// sent (stale), and, from `back_s` after the event, each second's median delay within `back_ms`
// of the call's before it.
TEST(InboundTiming, OnePacketMovesNothingAndTheCallersStreamIsTakenAsAWhole) {
  struct Row {
    std::string name;
    std::function<Scene(std::mt19937&)> scene;
    double event_ms;  // the delay before it is the call's own
    int max_lost;     // -1: not counted (a stall's stale audio is lost on purpose)
    int max_stale;    // -1: not counted
    double back_s;
    double back_ms;
    double spurt_ms = 0;  // talkspurt rows: the most a talkspurt's first frame waits at the gateway
    // Forged frames that may play: a forger in a pause, whose first packets look like the
    // caller's talkspurt after a timestamp jump until the caller's own stream comes back.
    std::size_t max_forged = 0;
  };
  using Jitter = std::function<double(std::mt19937&)>;
  const Jitter clean = [](std::mt19937&) { return 0.0; };
  const Jitter wide = [](std::mt19937& r) { return uniform(r, 0, 150); };
  const Jitter around = [](std::mt19937& r) { return 20 + uniform(r, -20, 20); };
  const Jitter small = [](std::mt19937& r) { return uniform(r, 0, 20); };
  const Jitter upto100 = [](std::mt19937& r) { return uniform(r, 0, 100); };
  // One datagram with the caller's next number and a timestamp `offset` ticks from the stream's,
  // just before the caller's own packet of that number, at 5 s of a 10 s call.
  auto one_datagram = [](Jitter jitter, std::uint32_t offset) {
    return [=](std::mt19937& r) {
      Scene s;
      s.packets = caller(500, [&](int) { return jitter(r); });
      s.packets.push_back(forged(5000 - 5, 250, 250 * 160 + offset));
      s.end_ms = 5000;
      return s;
    };
  };
  // One datagram numbered `k` past the caller's next number, its timestamp the next one's.
  auto next_but = [](Jitter jitter, int k) {
    return [=](std::mt19937& r) {
      Scene s;
      s.packets = caller(500, [&](int) { return jitter(r); });
      s.packets.push_back(forged(5000 - 5, 250 + k, 250 * 160));
      s.end_ms = 5000;
      return s;
    };
  };
  // Every packet with a marker, the timestamps 1 s ahead from 2 s on.
  auto markers = [](std::mt19937&) {
    Scene s;
    s.packets = caller(750, [](int) { return 0.0; });
    for (Packet& p : s.packets) {
      p.marker = true;
      if (p.index >= 100) p.timestamp += 8000;
    }
    s.end_ms = 2000;
    return s;
  };
  // The sender's timestamps jump by `jump_ms` at 5 s, without a pause or a marker.
  auto jump = [](Jitter jitter, double jump_ms) {
    return [=](std::mt19937& r) {
      Scene s;
      s.packets = caller(750, [&](int) { return jitter(r); });
      for (Packet& p : s.packets) {
        if (p.index >= 250) {
          p.timestamp = static_cast<std::uint32_t>(p.timestamp + std::lround(jump_ms * 8));
        }
      }
      s.end_ms = 5000;
      return s;
    };
  };
  // Talkspurts of 1.5 s after pauses of 2 s over which the sender's timestamps stand still, each
  // talkspurt's first 3 frames sent back to back (as the third is ready), a marker on the first.
  // `pair`: that packet of each talkspurt leaves with the next (the sender's scheduler held it).
  auto stand_still = [](const Jitter& jitter, int pair = -1) {
    return [=](std::mt19937& r) {
      Scene s;
      int index = 0;
      for (int spurt = 0; spurt < 8; ++spurt) {
        s.spurt_starts.push_back(index);
        for (int k = 0; k < 75; ++k, ++index) {
          const double start = spurt * 3500.0;
          const double sent = start + std::max(k == pair ? k + 1 : k, 2) * kPacketMs;
          s.packets.push_back({.index = index,
                               .sent_ms = start + k * kPacketMs,
                               .seq = static_cast<std::uint16_t>(1000 + index),
                               .timestamp = static_cast<std::uint32_t>(index * 160),
                               .marker = k == 0,
                               .at_ms = sent + kBaseMs + jitter(r)});
        }
      }
      s.end_ms = 0;
      return s;
    };
  };
  // A caller that sends comfort noise every 100-200 ms in its pauses (1.5 s talkspurts, 2 s
  // pauses, timestamps following time); from its third talkspurt on, its timestamps are 1 s
  // ahead (`jump_ms`) or its path `path_ms` longer.
  auto noise = [](double jump_ms, double path_ms) {
    return [=](std::mt19937& r) {
      Scene s;
      int index = 0;
      std::uint16_t seq = 1000;
      for (int spurt = 0; spurt < 6; ++spurt) {
        const double start = spurt * 3500.0;
        const double jump = spurt >= 2 ? jump_ms : 0;
        const double path = spurt >= 2 ? path_ms : 0;
        s.spurt_starts.push_back(index);
        for (int k = 0; k < 75; ++k, ++index) {
          const double sent = start + k * kPacketMs;
          s.packets.push_back({.index = index,
                               .sent_ms = sent,
                               .seq = seq++,
                               .timestamp = static_cast<std::uint32_t>((sent + jump) * 8),
                               .marker = k == 0,
                               .at_ms = sent + kBaseMs + path});
        }
        for (double t = start + 1500; spurt < 5 && t < start + 3500 - 100;
             t += uniform(r, 100, 200)) {
          s.packets.push_back({.index = -1,
                               .sent_ms = t,
                               .seq = seq++,
                               .timestamp = static_cast<std::uint32_t>((t + jump) * 8),
                               .at_ms = t + kBaseMs + path,
                               .payload_type = RtpReceiver::kComfortNoise});
        }
      }
      s.end_ms = 7000;
      return s;
    };
  };
  // A stall of the caller's network at 3 s, its queue then handed over at once or drained at
  // `rate` times real time.
  auto stall = [](double stall_ms, double rate) {
    return [=](std::mt19937&) {
      Queue q{3000, stall_ms, rate > 0 ? kPacketMs / rate : 0};
      const double drain_ms = rate > 0 ? stall_ms / (rate - 1) : 0;
      const int count = static_cast<int>((3000 + stall_ms + drain_ms + 8000) / kPacketMs);
      Scene s;
      s.packets = caller(count, [&](int i) { return q(i); });
      s.end_ms = q.drained_ms;
      return s;
    };
  };
  // A 30 s stall handed over at once, of whose burst the socket kept two pieces (the oldest 256
  // packets and 200 from its middle: a new numbering as far as the buffer can tell), then 200 ms
  // lost: the middle piece, though it becomes the numbering, is stale and plays nothing.
  auto cut_burst = [](std::mt19937&) {
    Queue q{3000, 30'000, 0};
    const int count = (3000 + 30'000 + 8000) / static_cast<int>(kPacketMs);
    Scene s;
    for (const Packet& p : caller(count, [&](int i) { return q(i); })) {
      const int burst = p.index - 150;
      const bool kept =
          burst < 0 || burst >= 1500 + 10 || burst < 256 || (burst >= 1000 && burst < 1200);
      if (kept) s.packets.push_back(p);
    }
    s.end_ms = q.drained_ms;
    return s;
  };
  // A forger beside the caller from 4 s to 12 s of a 16 s call, 25 packets a second:
  // `make(at_ms, next)` is its packet at `at_ms`, `next` the caller's packet to come.
  // `jitter`: the caller's network; `every_ms`: how often the forger sends.
  using Make = std::function<Packet(double, int, std::mt19937&)>;
  auto forger_on = [](const Make& make, const Jitter& jitter, double every_ms) {
    return [=](std::mt19937& r) {
      Scene s;
      s.packets = caller(800, [&](int) { return jitter(r); });
      for (double t = 4000 + 5; t < 12000; t += every_ms) {
        s.packets.push_back(make(t, static_cast<int>(std::ceil(t / kPacketMs)), r));
      }
      s.end_ms = 12000;
      return s;
    };
  };
  auto forger = [=](const Make& make) { return forger_on(make, clean, 40); };
  auto ahead = [&](double ms) {
    return forger([=](double t, int next, std::mt19937&) {
      return forged(t, next, static_cast<std::uint32_t>(std::lround((t + ms) * 8)));
    });
  };
  auto behind = [&](double ms) {
    return forger([=](double t, int next, std::mt19937&) {
      return forged(
          t, next + 1,
          static_cast<std::uint32_t>(static_cast<long>(next + 1) * 160 - std::lround(ms * 8)));
    });
  };
  // Each forged timestamp 150 ms further ahead than the one before.
  auto ratchet = forger([](double t, int next, std::mt19937&) {
    const double n = std::round((t - 4005) / 40) + 1;
    return forged(t, next, static_cast<std::uint32_t>(std::lround((t + 150 * n) * 8)));
  });
  // One forged packet inside the bound, 5 a second: the next number, 50-150 ms ahead.
  auto inside = [&](const Jitter& jitter) {
    return forger_on(
        [](double t, int next, std::mt19937& r) {
          return forged(t, next,
                        static_cast<std::uint32_t>(std::lround((t + uniform(r, 50, 150)) * 8)));
        },
        jitter, 200);
  };
  auto random_timestamps = forger([](double t, int next, std::mt19937& r) {
    return forged(t, next, std::uniform_int_distribution<std::uint32_t>()(r));
  });
  // A caller that sends nothing in its pauses (1.5 s talkspurts, 2.5 s pauses, timestamps
  // following time), and a forger that starts in its first pause (at 1.6 s, for 8 s) with the
  // caller's next number and a timestamp 0.5 s ahead of time.
  // `make(at_ms, next)`: the forger's packet every `every_ms`, `next` the caller's next number.
  auto dtx_caller = [](Scene& s) {
    int index = 0;
    for (int spurt = 0; spurt < 4; ++spurt) {
      s.spurt_starts.push_back(index);
      for (int k = 0; k < 75; ++k, ++index) {
        const double sent = spurt * 4000.0 + k * kPacketMs;
        s.packets.push_back({.index = index,
                             .sent_ms = sent,
                             .seq = static_cast<std::uint16_t>(1000 + index),
                             .timestamp = static_cast<std::uint32_t>(sent * 8),
                             .marker = k == 0,
                             .at_ms = sent + kBaseMs});
      }
    }
  };
  auto forger_in_a_pause_of = [=](double from_ms, double to_ms, double every_ms, const Make& make) {
    return [=](std::mt19937& r) {
      Scene s;
      dtx_caller(s);
      const std::size_t caller_packets = s.packets.size();
      for (double t = from_ms; t < to_ms; t += every_ms) {
        int next = 0;
        for (std::size_t i = 0; i < caller_packets; ++i) next += s.packets[i].sent_ms < t ? 1 : 0;
        s.packets.push_back(make(t, next, r));
      }
      s.end_ms = to_ms;
      return s;
    };
  };
  auto forger_in_a_pause =
      forger_in_a_pause_of(1600, 9600, 40, [](double t, int next, std::mt19937&) {
        // Its number counts its own packets as well as the caller's.
        const int own = static_cast<int>(std::lround((t - 1600) / 40));
        return forged(t, next + own, static_cast<std::uint32_t>((t + 500) * 8));
      });
  // The same caller, and from 2 s (its first pause) to 6 s (through its next talkspurt), 50
  // packets a second: its last number and a timestamp 1 s ahead, each a number further. In the
  // pause they agree with one another in real time; then the caller resumes on its own numbering.
  auto run_through_a_talkspurt =
      forger_in_a_pause_of(2000, 6000, kPacketMs, [](double t, int next, std::mt19937&) {
        const int own = static_cast<int>(std::lround((t - 2000) / kPacketMs)) + 1;
        return forged(t, next - 1 + own, static_cast<std::uint32_t>(t * 8 + 160 + 8000));
      });
  // The same DTX caller; in each pause, 0.5 s in, 3 forged packets 20 ms apart, agreeing with
  // one another (the caller's next numbers, a packet time apart), their timestamps 0.5 s ahead
  // of the time. Then the caller goes on.
  auto three_in_a_pause = [=](std::mt19937&) {
    Scene s;
    dtx_caller(s);
    for (int spurt = 0; spurt < 3; ++spurt) {
      for (int j = 0; j < 3; ++j) {
        const double t = spurt * 4000.0 + 2000 + j * kPacketMs;
        s.packets.push_back(
            forged(t, 75 * (spurt + 1) + j, static_cast<std::uint32_t>((t + 500) * 8)));
      }
    }
    s.end_ms = 0;
    return s;
  };
  const std::vector<Row> rows = {
      {"one datagram, timestamp 2^31 away", one_datagram(clean, 1u << 31), 5000, 1, 0, 1, 5},
      {"one datagram, timestamp 2^31 away, 0-150 ms", one_datagram(wide, 1u << 31), 5000, 1, 0, 1,
       30},
      {"one datagram, 5 s ahead", one_datagram(clean, 40000), 5000, 1, 0, 1, 5},
      {"one datagram, 5 s ahead, 0-150 ms", one_datagram(wide, 40000), 5000, 1, 0, 1, 30},
      {"one datagram, 5 s behind", one_datagram(clean, static_cast<std::uint32_t>(-40000)), 5000, 1,
       0, 1, 5},
      {"one datagram, 5 s behind, 0-150 ms", one_datagram(wide, static_cast<std::uint32_t>(-40000)),
       5000, 1, 0, 1, 30},
      {"timestamps jump back 1 s, +-20 ms", jump(around, -1000), 5000, 3, -1, 1, 20},
      {"timestamps jump back 1 s, 0-150 ms", jump(wide, -1000), 5000, 3, -1, 1, 30},
      {"timestamps jump ahead 1 s, +-20 ms", jump(around, 1000), 5000, 3, -1, 1, 20},
      {"timestamps jump ahead 1 s, 0-150 ms", jump(wide, 1000), 5000, 3, -1, 1, 30},
      {"timestamps stand still over 2 s pauses", stand_still(clean), 1000, 0, -1, 0, 1000, 50},
      {"timestamps stand still over 2 s pauses, 0-20 ms", stand_still(small), 1000, 0, -1, 0, 1000,
       70},
      {"a 12 s stall handed over at once", stall(12'000, 0), 3000, -1, 0, 3, 50},
      {"a 20 s stall handed over at once", stall(20'000, 0), 3000, -1, 0, 3, 50},
      {"a 30 s stall handed over at once", stall(30'000, 0), 3000, -1, 0, 3, 50},
      {"a 45 s stall handed over at once", stall(45'000, 0), 3000, -1, 0, 3, 50},
      {"a 30 s stall, its burst cut by the socket", cut_burst, 3000, -1, 0, 3, 50},
      {"a 2 s stall drained at 1.03x", stall(2000, 1.03), 3000, -1, 12, 5, 50},
      {"a 2 s stall drained at 1.05x", stall(2000, 1.05), 3000, -1, 12, 5, 50},
      {"a 2 s stall drained at 1.10x", stall(2000, 1.10), 3000, -1, 12, 5, 50},
      {"a 12 s stall drained at 1.03x", stall(12'000, 1.03), 3000, -1, 12, 5, 50},
      {"a 12 s stall drained at 1.05x", stall(12'000, 1.05), 3000, -1, 12, 5, 50},
      {"a 12 s stall drained at 1.10x", stall(12'000, 1.10), 3000, -1, 12, 5, 50},
      {"a 2 s stall drained at 1.25x", stall(2000, 1.25), 3000, -1, 12, 5, 50},
      {"a 12 s stall drained at 1.25x", stall(12'000, 1.25), 3000, -1, 12, 5, 50},
      {"forged next numbers, 0.25 s ahead", ahead(250), 4000, 20, 0, 1, 5},
      {"forged next numbers, 0.5 s ahead", ahead(500), 4000, 20, 0, 1, 5},
      {"forged next numbers, 2 s ahead", ahead(2000), 4000, 20, 0, 1, 5},
      {"forged next numbers, 5 s ahead", ahead(5000), 4000, 20, 0, 1, 5},
      {"forged numbers 2 ahead, 150 ms behind", behind(150), 4000, 20, 0, 1, 5},
      {"forged numbers 2 ahead, 1 s behind", behind(1000), 4000, 20, 0, 1, 5},
      {"forged numbers 2 ahead, 20 s behind", behind(20'000), 4000, 20, 0, 1, 5},
      {"forged next numbers, random timestamps", random_timestamps, 4000, 20, 0, 1, 5},
      {"a forger that starts in a DTX caller's pause", forger_in_a_pause, 1000, 7, 0, 1, 5},
      {"agreeing forged packets from a DTX caller's pause on through a talkspurt",
       run_through_a_talkspurt, 1000, 7, 0, 1, 5, 0, 126},
      {"one datagram, next number but 2, on time", next_but(clean, 2), 5000, 0, 0, 1, 5},
      {"one datagram, next number but 10, on time", next_but(clean, 10), 5000, 0, 0, 1, 5},
      {"one datagram, next number but 100, on time", next_but(clean, 100), 5000, 0, 0, 1, 5},
      {"one datagram, next number but 255, on time", next_but(clean, 255), 5000, 0, 0, 1, 5},
      {"one datagram, next number but 2, 0-150 ms", next_but(wide, 2), 5000, 0, 0, 1, 30},
      {"one datagram, next number but 255, 0-150 ms", next_but(wide, 255), 5000, 0, 0, 1, 30},
      {"a marker on every packet, timestamps 1 s ahead", markers, 2000, 3, 0, 1, 5},
      {"timestamps stand still, a pair back to back", stand_still(clean, 6), 1000, 0, -1, 0, 1000,
       50},
      {"timestamps stand still, a pair back to back, 0-20 ms", stand_still(small, 9), 1000, 0, -1,
       0, 1000, 70},
      {"comfort noise, then timestamps 1 s ahead", noise(1000, 0), 7000, 3, 0, 1, 5, 70},
      {"comfort noise, then a path 300 ms longer", noise(0, 300), 7000, 3, -1, 1, 305, 70},
      {"forged numbers 2 ahead, 150 ms behind, caller 0-100 ms",
       forger_on(
           [](double t, int next, std::mt19937&) {
             return forged(t, next + 1,
                           static_cast<std::uint32_t>(static_cast<long>(next + 1) * 160 - 1200));
           },
           upto100, 40),
       4000, 20, 0, 1, 30},
      {"forged next numbers, each 150 ms further ahead", ratchet, 4000, 20, 0, 1, 5},
      {"one forged packet inside the bound, 5 a second", inside(clean), 4000, 20, 0, 1, 5},
      {"one forged packet inside the bound, 5 a second, caller 0-100 ms", inside(upto100), 4000, 20,
       0, 1, 30},
      // The forger's 3 packets take the numbers the caller's talkspurt starts with: 3 of its 75
      // frames (96 % kept), and nothing after.
      {"3 agreeing forged packets in each of a DTX caller's pauses", three_in_a_pause, 1000, 9, 0,
       1, 5, 0, 9},
  };
  for (const Row& row : rows) {
    for (const unsigned seed : {1u, 2u, 3u}) {
      std::mt19937 rng(seed);
      const Scene scene = row.scene(rng);
      int sent = 0;
      for (const Packet& p : scene.packets) sent = std::max(sent, p.index + 1);
      const Heard h = hear(scene.packets, sent);
      const std::string what = row.name + ", seed " + std::to_string(seed);
      int stale = 0;
      for (std::size_t i = 0; i < h.delay_ms.size(); ++i) {
        stale += !std::isnan(h.delay_ms[i]) && h.delays[i] > kMaxMs ? 1 : 0;
      }
      const double before = h.median(1, row.event_ms / 1000);
      double worst_after = 0;
      const double end_s = h.sent_ms.back() / 1000;
      for (double s = scene.end_ms / 1000 + row.back_s; s + 1 <= end_s; s += 1) {
        // A second of which the caller sent frames but none was heard is as late as can be.
        const double median = h.median(s, s + 1);
        const bool sent_any = std::any_of(h.sent_ms.begin(), h.sent_ms.end(), [&](double t) {
          return t >= s * 1000 && t < (s + 1) * 1000;
        });
        if (std::isnan(median) && sent_any) worst_after = INFINITY;
        if (!std::isnan(median)) worst_after = std::max(worst_after, median - before);
      }
      double spurt_wait = 0;
      for (const int i : scene.spurt_starts) {
        spurt_wait = std::max(spurt_wait, h.added_ms[static_cast<std::size_t>(i)]);
      }
      if (seed == 1) {
        report(row.name, h);
        std::printf(
            "  lost %d, stale %d, forged played %zu, after it %.1f ms over the call's, "
            "a talkspurt's first frame waited %.1f ms\n",
            h.lost_from(100), stale, h.forged_played, worst_after, spurt_wait);
      }
      if (row.max_lost >= 0) {
        EXPECT_LE(h.lost_from(100), row.max_lost) << what;
      }
      if (row.max_stale >= 0) {
        EXPECT_LE(stale, row.max_stale) << what;
      }
      EXPECT_LE(h.forged_played, row.max_forged) << what;
      // A stale frame plays only at the start of what a queue hands over: within a second of
      // the first.
      double first_stale = INFINITY;
      for (std::size_t i = 0; i < h.delay_ms.size(); ++i) {
        // (A microsecond of slack: the injected clock rounds to nanoseconds.)
        if (row.max_stale >= 0 && !std::isnan(h.delay_ms[i]) && h.delays[i] > kMaxMs + 1e-3) {
          first_stale = std::min(first_stale, h.sent_ms[i]);
          EXPECT_LE(h.sent_ms[i], first_stale + 1000)
              << what << ": frame " << i << ", " << h.delays[i] << " ms late";
        }
      }
      // No audio plays later than the bound past its time (plus the packet time a gap waits).
      for (std::size_t i = 0; i < h.added_ms.size(); ++i) {
        if (!std::isnan(h.added_ms[i])) {
          EXPECT_LE(h.added_ms[i], kMaxMs + kPacketMs) << what << ": frame " << i;
        }
      }
      EXPECT_LE(worst_after, row.back_ms) << what;
      if (row.spurt_ms > 0) {
        EXPECT_EQ(h.lost_from(scene.spurt_starts[1]), 0) << what;  // the first began the call
        EXPECT_LE(spurt_wait, row.spurt_ms) << what;
      }
    }
  }
}

// The caller's receiver on the injected clock, fed packet by packet: `send(seq, ts, at_ms)` hands
// it one packet and returns the caller's frames it released (concealment left out).
struct Fed {
  RtpReceiver rx;
  base::MonoTime t0 = base::MonoTime{} + std::chrono::hours(1);
  Fed()
      : rx("c", "c:caller", ParticipantRole::kUser, table(),
           JitterSettings{.target_ms = 60, .max_ms = static_cast<std::uint16_t>(kMaxMs)}) {}
  static PayloadTypeMap table() {
    PayloadTypeMap t;
    EXPECT_TRUE(register_payload_type(t, 0, AudioCodec::kPcmu));
    return t;
  }
  base::MonoTime at(double ms) const {
    return t0 + std::chrono::nanoseconds(std::llround(ms * 1e6));
  }
  double ms(base::MonoTime t) const {
    return std::chrono::duration<double, std::milli>(t - t0).count();
  }
  static std::vector<int> frames(const TelResult<std::vector<session::TransportData>>& out) {
    EXPECT_TRUE(out);
    std::vector<int> seqs;
    if (!out) return seqs;
    for (const auto& f : *out) {
      if (!f.metadata.contains("telephony.plc"))
        seqs.push_back(static_cast<int>(f.sequence.value_or(0)));
    }
    return seqs;
  }
  std::vector<int> send(int seq, std::uint32_t ts, double at_ms, std::uint32_t ssrc = kCaller) {
    RtpPacket p;
    p.sequence = static_cast<std::uint16_t>(seq);
    p.timestamp = ts;
    p.ssrc = ssrc;
    p.payload.assign(160, 0xFF);
    return frames(rx.handle_incoming_rtp(p.serialize(), at(at_ms)));
  }
  std::vector<int> release(double at_ms) { return frames(rx.release_due(at(at_ms))); }
};

// A new numbering (another SSRC, numbers far away) is the caller's once a run of its packets
// agrees in real time and the numbering being played has stopped: its next packet is due (its
// time on the base plus the wait, learnt from the call's jitter) and has not come. Not a moment
// before; one packet of the old numbering in between puts it off again.
TEST(InboundTiming, ANewNumberingWaitsUntilTheOldOnesNextPacketIsDue) {
  for (const double jitter_ms : {0.0, 60.0}) {
    Fed f;
    // 3 s of the caller, every other packet `jitter_ms` late: the wait learns it.
    for (int i = 0; i < 150; ++i) {
      f.send(1000 + i, i * 160, i * kPacketMs + (i % 2 == 1 ? jitter_ms : 0));
    }
    const double last_ms = 149 * kPacketMs + jitter_ms;
    const double wait_ms = std::chrono::duration<double, std::milli>(f.rx.timing().wait()).count();
    EXPECT_EQ(wait_ms, jitter_ms + std::max(30.0, jitter_ms / 2)) << jitter_ms;
    // The new numbering's first packets, right after the old one's last.
    const double first_ms = last_ms + 5;
    for (int k = 0; k < static_cast<int>(timing::kRunEvidence); ++k) {
      EXPECT_TRUE(f.send(40000 + k, 777'000 + k * 160, first_ms + k * kPacketMs, 0x9999).empty());
    }
    // The old numbering's packet 150 is due at its time (3 s) plus the wait.
    const double due_ms = 150 * kPacketMs + wait_ms;
    ASSERT_TRUE(f.rx.next_deadline());
    EXPECT_NEAR(f.ms(*f.rx.next_deadline()), due_ms, 1e-3) << jitter_ms;
    EXPECT_TRUE(f.release(due_ms - 0.001).empty()) << jitter_ms;
    EXPECT_EQ(f.release(due_ms), (std::vector<int>{40000, 40001, 40002})) << jitter_ms;
    EXPECT_EQ(f.send(40003, 777'480, due_ms + 1, 0x9999), std::vector<int>{40003});
  }
  {
    // A new numbering handed over at once (it is no stalled queue of the caller's): taken all the
    // same once the old one's next packet is due.
    Fed f;
    for (int i = 0; i < 150; ++i) f.send(1000 + i, i * 160, i * kPacketMs);
    for (int k = 0; k < 4; ++k)
      EXPECT_TRUE(f.send(40000 + k, 777'000 + k * 160, 2985, 0x9999).empty());
    EXPECT_EQ(f.release(3030), (std::vector<int>{40000, 40001, 40002, 40003}));
  }
  // The old numbering delivers once more before that: the new one waits from then on.
  Fed f;
  for (int i = 0; i < 150; ++i) f.send(1000 + i, i * 160, i * kPacketMs);
  EXPECT_TRUE(f.send(40000, 777'000, 2985, 0x9999).empty());
  EXPECT_TRUE(f.send(40001, 777'160, 3005, 0x9999).empty());
  EXPECT_EQ(f.send(1150, 150 * 160, 3000), std::vector<int>{1150});
  EXPECT_TRUE(f.send(40002, 777'320, 3025, 0x9999).empty());
  EXPECT_TRUE(f.send(40003, 777'480, 3045, 0x9999).empty());
  // Packet 151 is due at 3020 ms plus the wait (30 ms).
  EXPECT_TRUE(f.release(3050 - 0.001).empty());
  EXPECT_EQ(f.release(3050), (std::vector<int>{40000, 40001, 40002, 40003}));
}

// What is held beyond the call's timing is decided by the clock as well as by the packets that
// follow: a packet on its own is dropped once it has been held for the bound, taking no number
// (the caller's packet of that number plays when it comes), unless it is on the caller's own
// numbering after a pause; a run that agrees is taken once the timing it replaces has stopped
// (its next packet is due), when the give-up timer says so.
TEST(InboundTiming, AHoldEndsByTheClock) {
  {
    Fed f;
    for (int i = 0; i < 100; ++i) f.send(1000 + i, i * 160, i * kPacketMs);
    // The caller's next number with a timestamp 5 s behind, then the caller pauses for 1 s.
    EXPECT_TRUE(f.send(1100, 100 * 160 - 40'000, 2005).empty());
    ASSERT_TRUE(f.rx.next_deadline());
    EXPECT_NEAR(f.ms(*f.rx.next_deadline()), 2005 + kMaxMs, 1e-3);
    EXPECT_TRUE(f.release(2005 + kMaxMs).empty());
    EXPECT_FALSE(f.rx.next_deadline());
    EXPECT_EQ(f.rx.stray_frames(), 1u);
    EXPECT_EQ(f.rx.late_frames(), 0u);
    // Its number was not taken: the caller's own packet of that number plays.
    EXPECT_EQ(f.send(1100, 150 * 160, 3000), std::vector<int>{1100});
    EXPECT_EQ(f.rx.concealed_frames(), 0u);
    // A packet on the caller's own numbering after a pause, its timestamp standing still over
    // it, and nothing after it: the caller's, played once held for the bound.
    EXPECT_TRUE(f.send(1101, 151 * 160, 4000).empty());
    EXPECT_TRUE(f.release(4000 + kMaxMs - 0.001).empty());
    EXPECT_EQ(f.release(4000 + kMaxMs), std::vector<int>{1101});
  }
  {
    Fed f;
    // Every tenth packet 60 ms late: the wait is 90 ms.
    for (int i = 0; i < 100; ++i) f.send(1000 + i, i * 160, i * kPacketMs + (i % 10 == 5 ? 60 : 0));
    // The last on time at 1980 ms; from packet 100 on the timestamps are 1 s ahead, on time.
    // They are taken once packet 100 on the old timing is due (2000 ms plus the wait).
    const std::uint32_t ahead = 8000;
    EXPECT_TRUE(f.send(1100, 100 * 160 + ahead, 2000).empty());
    EXPECT_TRUE(f.send(1101, 101 * 160 + ahead, 2020).empty());
    EXPECT_TRUE(f.send(1102, 102 * 160 + ahead, 2040).empty());
    ASSERT_TRUE(f.rx.next_deadline());
    EXPECT_NEAR(f.ms(*f.rx.next_deadline()), 2000 + 90, 1e-3);
    EXPECT_EQ(f.release(2000 + 90), (std::vector<int>{1100, 1101, 1102}));
    EXPECT_EQ(f.rx.timing().retimings(), 1u);
    EXPECT_EQ(f.send(1103, 103 * 160 + ahead, 2095), std::vector<int>{1103});
  }
}

// A packet plays once: a late copy of one already played plays no more, though it agrees with
// the model it played on and the order started over since (a new numbering or source was taken).
TEST(InboundTiming, ACopyOfAPlayedPacketNeverPlaysAgain) {
  for (const std::uint32_t ssrc : {kCaller, 0x9999u}) {
    Fed f;
    for (int i = 0; i < 150; ++i) f.send(1000 + i, i * 160, i * kPacketMs);
    // A new numbering, taken once packet 1150 is due (3000 ms plus the wait of 30 ms).
    for (int k = 0; k < 3; ++k) f.send(2000 + k, 777'000 + k * 160, 2985 + k * kPacketMs, ssrc);
    EXPECT_EQ(f.release(3030), (std::vector<int>{2000, 2001, 2002})) << ssrc;
    // A copy of the old numbering's last packet, 60 ms after it first came.
    EXPECT_TRUE(f.send(1149, 149 * 160, 3040).empty()) << ssrc;
    EXPECT_EQ(f.send(2003, 777'480, 3045, ssrc), std::vector<int>{2003}) << ssrc;
  }
}

// A clean call: every frame as it comes, the echo's median delay within 5 ms.
TEST(InboundTiming, ACleanCallAddsNoDelay) {
  const Heard h = hear(caller(1500, [](int) { return 0.0; }), 1500);
  report("clean", h);
  EXPECT_TRUE(h.lost.empty());
  EXPECT_EQ(h.concealed + h.late, 0u);
  EXPECT_LE(h.median(0, 30), 5.0);
  for (double a : h.added_ms) EXPECT_EQ(a, 0.0);
}

}  // namespace
}  // namespace larkspindle::telephony
