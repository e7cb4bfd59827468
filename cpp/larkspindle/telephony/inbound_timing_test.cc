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
  double at_ms = 0;  // when it reaches the gateway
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
    r.payload.assign(160, p.index < 0 ? 0x00 : 0xFF);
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

// A stall of the caller's network, its queue then drained at 1.25 times real time (or handed
// over at once), with jitter behind the queue: the stale burst is never the caller's new timing;
// within 3 s after the drain the echo delay is back within 50 ms of the path's.
TEST(InboundTiming, AStallsDrainIsNeverNewTiming) {
  struct Row {
    double stall_ms;
    double drain_ms;  // per packet; 0: all at once
    double jitter_ms;
  };
  for (const Row& row : std::vector<Row>{{2000, 16, 8},
                                         {2000, 16, 20},
                                         {12'000, 16, 8},
                                         {12'000, 16, 20},
                                         {1000, 0, 0},
                                         {2000, 0, 0},
                                         {12'000, 0, 0},
                                         {30'000, 0, 0},
                                         {2000, 16, 0}}) {
    std::mt19937 rng(3);
    // The queue: from the stall's start at 3 s, each packet leaves it a drain time after the one
    // before, from the stall's end, but never before it was sent.
    const double start = 3000;
    double leaves = 0;
    double drained_ms = 0;
    const int count = static_cast<int>((start + row.stall_ms * 5 + 8000) / kPacketMs);
    const Heard h = hear(
        caller(count,
               [&](int i) {
                 const double sent = i * kPacketMs;
                 double left = sent;
                 if (sent >= start) {
                   left = std::max(sent, std::max(start + row.stall_ms, leaves + row.drain_ms));
                   if (left == sent && drained_ms == 0) drained_ms = sent;
                 }
                 leaves = left;
                 return left - sent + uniform(rng, 0, row.jitter_ms);
               }),
        count);
    ASSERT_GT(drained_ms, 0);
    report("stall " + std::to_string(row.stall_ms) + " drain " + std::to_string(row.drain_ms) +
               " jitter " + std::to_string(row.jitter_ms),
           h);
    const std::string what = std::to_string(row.stall_ms) + " ms drained at " +
                             std::to_string(row.drain_ms) + " ms, jitter " +
                             std::to_string(row.jitter_ms);
    for (double s = drained_ms / 1000 + 3; s + 1 <= count * kPacketMs / 1000; s += 1) {
      EXPECT_LE(h.median(s, s + 1), kBaseMs + 50) << what << " at " << s << " s";
    }
    // Little of the stale burst reaches the pipeline.
    int stale_played = 0;
    for (std::size_t i = 0; i < h.delay_ms.size(); ++i) {
      stale_played += !std::isnan(h.delay_ms[i]) && h.delays[i] > kMaxMs ? 1 : 0;
    }
    std::printf("stall: %d frames of the stale burst played\n", stale_played);
    EXPECT_LE(stale_played, 12) << what;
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
