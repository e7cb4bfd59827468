// The way in against calls a generator makes: each seed draws a caller (its sender's habits), a
// network and, in some calls, a hostile source on the caller's address, and runs the call through
// a receiver on the injected clock, driven as the media loop drives it (each datagram when it
// comes, release_due whenever the receiver's deadline passes first). The generator knows what
// happened to every frame (when it was due, when it left, whether the wire lost it, how late the
// network made it), and each call is held to the invariants below:
//
//   (a) the caller loses only what the wire lost, what came later than the bound, and at most
//       kPerDiscontinuity frames per discontinuity of its stream or its network
//   (b) the gateway adds at most `jitter.max_ms` plus one packet time to any frame
//   (c) no stale frame of a stall plays (of a drain slower than at once: no more than the time its
//       slope takes to show against the jitter, kSlopeSe)
//   (d) while a forger sends, kKeptWhileForged of the caller's frames play and no forged frame
//       does; from kForgerSettleMs after it stops, nothing stands that the same call without it
//       lacks
//   (e) the receiver's deadline never stays in the past once release_due has run
//   (f) a frame plays at most once
//
// A failing seed prints its call as a row for kPinned below. LK_INBOUND_SEEDS sets how many seeds
// (`make inbound-long` runs thousands), LK_INBOUND_FIRST_SEED where they start, and
// LK_INBOUND_SHOW how many failing calls are printed (30; all of the default seeds, which are
// held to kOpenFailures instead of failing each), LK_INBOUND_VERBOSE=1 every lost or stale frame
// of those.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "larkspindle/telephony/codecs.h"
#include "larkspindle/telephony/receiver.h"
#include "larkspindle/telephony/rtp.h"

namespace larkspindle::telephony {
namespace {

constexpr double kMaxMs = 200;  // jitter.max_ms
constexpr int kPerDiscontinuity = 3;
// A discontinuity's losses are the caller's frames due from this long before it to this long
// after it (a gap before a jump may be given up on; what the receiver learns shows after it).
constexpr double kBeforeEventMs = 500;
constexpr double kAfterEventMs = 3000;
// Jitter onsets: a frame later than every frame of the last kJitterMemoryMs (a wait that learns
// may have forgotten what came before), by more than kOnsetMs; onsets within kOnsetMergeMs of
// one another are one.
constexpr double kJitterMemoryMs = 5000;
constexpr double kOnsetMs = 5;
constexpr double kOnsetMergeMs = 1000;
// A drain slower than at once and a talkspurt whose timestamps stood still over the pause before
// it look the same while the drain's first packets come (both late by what stood still, one
// packet time apart): the talkspurt must play within the bound, so the drain's first frames may
// too, until its slope shows. A drain at r times real time gains (1 - 1/r) of a packet time per
// packet on the talkspurt; against jitter of spread s behind the queue, n packets show a slope to
// kSlopeSe standard errors once n^1.5 >= kSlopeSe * s * sqrt(12) / (ptime * (1 - 1/r)) (the
// least squares slope's error over n evenly spaced points). So a drain may play the frames that
// come while the bound is waited (r * jitter.max_ms of audio), kDrainStale more, and those n.
constexpr double kSlopeSe = 4;
constexpr int kDrainStale = 3;
constexpr double kKeptWhileForged = 0.95;
constexpr double kForgerSettleMs = 1000;
// A forged packet whose timestamp is within this of the caller's clock, numbered as the caller's
// could be, is not generated: it is the caller's stream copied in step with its clock.
constexpr double kInStepMs = 30;
// From kForgerSettleMs after a forger stops, at most this many of the caller's frames play more
// than a packet time later than in the same call without the forger.
constexpr int kStandingFrames = 3;
constexpr double kJitterCapMs = 400;
constexpr std::uint32_t kCaller = 0x1234;
constexpr std::uint8_t kComfortNoise = 13;
constexpr int kDefaultSeeds = 500;
constexpr double kForever = std::numeric_limits<double>::infinity();

enum class Dtx : std::uint8_t { kNone, kSilent, kComfortNoise };
enum class Pause : std::uint8_t { kFollow, kStandStill };  // the timestamps over a pause
enum class Marker : std::uint8_t { kSpurtStart, kNone, kEvery };
enum class Restart : std::uint8_t { kNone, kNewSsrc, kNewNumbering };
enum class Jitter : std::uint8_t { kNone, kUniform, kPareto, kSpikes };
// What a forger sends, from the caller's address with its SSRC, as one on the caller's path sees
// its stream: kBehind the number after the next with a timestamp 150 ms behind it, 25 a second;
// kRatchet the next number, each timestamp 150 ms further ahead; kInside the next number 50-150
// ms ahead, 5 a second; kInPause 3 packets that agree with one another in a pause of a DTX
// caller's, `offset_ms` off its clock; kNextK one datagram numbered k after the next with the
// next's timestamp; kRandom numbers and timestamps at random, never in step with the caller.
enum class Forger : std::uint8_t { kNone, kBehind, kRatchet, kInside, kInPause, kNextK, kRandom };

// The caller's sender. Talkspurts and pauses (with DTX), scheduler hiccups and comfort noise
// intervals are drawn from the call's seed.
struct SenderSpec {
  double seconds = 20;
  int ptime_ms = 20;
  int ptime_to_ms = 0;  // a change of packet time at `ptime_at_s` (0: none)
  double ptime_at_s = 0;
  Dtx dtx = Dtx::kNone;
  Pause pause = Pause::kFollow;
  Marker marker = Marker::kSpurtStart;
  double jump_ms = 0;  // the timestamps jump by this at `jump_at_s`, without pause or marker
  double jump_at_s = 0;
  Restart restart = Restart::kNone;
  double restart_at_s = 0;
  std::uint16_t first_seq = 1000;
  std::uint32_t first_ts = 0;
  double hiccups_per_s = 0;  // back-to-back pairs and short bursts from the sender's scheduler
  double skew_per_mille = 0;
};

// The network between the caller and the gateway.
struct NetworkSpec {
  double path_ms = 20;
  Jitter jitter = Jitter::kNone;
  double jitter_ms = 0;     // uniform: the most; Pareto: the scale; spikes: how late
  double jitter_shape = 0;  // Pareto: the shape; spikes: the share of packets
  double jitter_from_s = 0;
  double loss = 0;
  double reorder = 0;
  double duplicate = 0;
  double stall_ms = 0;  // a stall of the caller's uplink at `stall_at_s` (0: none)
  double stall_at_s = 0;
  double drain_rate = 0;  // how fast its queue drains, times real time (0: at once)
  double step_ms = 0;     // the path's delay changes by this at `step_at_s`
  double step_at_s = 0;
};

// A hostile source on the caller's address with its SSRC, from `from_s` for `for_s`.
struct ForgerSpec {
  Forger kind = Forger::kNone;
  double from_s = 0;
  double for_s = 0;
  int k = 0;             // next-but-k: how far ahead its number is
  double offset_ms = 0;  // in a pause: how far its timestamps are from the caller's clock
};

struct Call {
  std::uint32_t seed = 0;
  SenderSpec sender = {};
  NetworkSpec network = {};
  ForgerSpec forger = {};
  // Pinned calls only: an open failure, run and printed but not asserted (a line says when it
  // holds, so that the flag can go).
  bool open = false;
};

// ---------------------------------------------------------------------------------------------
// The call as a row.

template <typename E>
std::string enum_text(E e, std::initializer_list<const char*> names, const char* type) {
  return fmt::format("{}::{}", type, *(names.begin() + static_cast<int>(e)));
}
std::string text(Dtx v) { return enum_text(v, {"kNone", "kSilent", "kComfortNoise"}, "Dtx"); }
std::string text(Pause v) { return enum_text(v, {"kFollow", "kStandStill"}, "Pause"); }
std::string text(Marker v) { return enum_text(v, {"kSpurtStart", "kNone", "kEvery"}, "Marker"); }
std::string text(Restart v) {
  return enum_text(v, {"kNone", "kNewSsrc", "kNewNumbering"}, "Restart");
}
std::string text(Jitter v) {
  return enum_text(v, {"kNone", "kUniform", "kPareto", "kSpikes"}, "Jitter");
}
std::string text(Forger v) {
  return enum_text(v, {"kNone", "kBehind", "kRatchet", "kInside", "kInPause", "kNextK", "kRandom"},
                   "Forger");
}
template <typename T>
std::string text(T v) {
  return fmt::format("{}", v);
}

// Designated initializers of the fields that differ from the defaults, in declaration order.
struct Fields {
  std::vector<std::string> parts;
  template <typename T>
  void add(const char* name, T value, T fallback) {
    if (value != fallback) parts.emplace_back(fmt::format(".{} = {}", name, text(value)));
  }
  std::string str() const { return fmt::format("{{{}}}", fmt::join(parts, ", ")); }
};

std::string row(const Call& c) {
  const SenderSpec s0;
  const NetworkSpec n0;
  const ForgerSpec f0;
  Fields s;
  const SenderSpec& S = c.sender;
  s.add("seconds", S.seconds, s0.seconds);
  s.add("ptime_ms", S.ptime_ms, s0.ptime_ms);
  s.add("ptime_to_ms", S.ptime_to_ms, s0.ptime_to_ms);
  s.add("ptime_at_s", S.ptime_at_s, s0.ptime_at_s);
  s.add("dtx", S.dtx, s0.dtx);
  s.add("pause", S.pause, s0.pause);
  s.add("marker", S.marker, s0.marker);
  s.add("jump_ms", S.jump_ms, s0.jump_ms);
  s.add("jump_at_s", S.jump_at_s, s0.jump_at_s);
  s.add("restart", S.restart, s0.restart);
  s.add("restart_at_s", S.restart_at_s, s0.restart_at_s);
  s.add("first_seq", S.first_seq, s0.first_seq);
  s.add("first_ts", S.first_ts, s0.first_ts);
  s.add("hiccups_per_s", S.hiccups_per_s, s0.hiccups_per_s);
  s.add("skew_per_mille", S.skew_per_mille, s0.skew_per_mille);
  Fields n;
  const NetworkSpec& N = c.network;
  n.add("path_ms", N.path_ms, n0.path_ms);
  n.add("jitter", N.jitter, n0.jitter);
  n.add("jitter_ms", N.jitter_ms, n0.jitter_ms);
  n.add("jitter_shape", N.jitter_shape, n0.jitter_shape);
  n.add("jitter_from_s", N.jitter_from_s, n0.jitter_from_s);
  n.add("loss", N.loss, n0.loss);
  n.add("reorder", N.reorder, n0.reorder);
  n.add("duplicate", N.duplicate, n0.duplicate);
  n.add("stall_ms", N.stall_ms, n0.stall_ms);
  n.add("stall_at_s", N.stall_at_s, n0.stall_at_s);
  n.add("drain_rate", N.drain_rate, n0.drain_rate);
  n.add("step_ms", N.step_ms, n0.step_ms);
  n.add("step_at_s", N.step_at_s, n0.step_at_s);
  Fields f;
  const ForgerSpec& F = c.forger;
  f.add("kind", F.kind, f0.kind);
  f.add("from_s", F.from_s, f0.from_s);
  f.add("for_s", F.for_s, f0.for_s);
  f.add("k", F.k, f0.k);
  f.add("offset_ms", F.offset_ms, f0.offset_ms);
  Fields call;
  call.parts.emplace_back(fmt::format(".seed = {}", c.seed));
  if (!s.parts.empty()) call.parts.emplace_back(".sender = " + s.str());
  if (!n.parts.empty()) call.parts.emplace_back(".network = " + n.str());
  if (!f.parts.empty()) call.parts.emplace_back(".forger = " + f.str());
  return call.str() + ",";
}

// What kinds of call it is, for the summary of which kinds fail.
std::vector<std::string> kinds(const Call& c) {
  const SenderSpec& S = c.sender;
  const NetworkSpec& N = c.network;
  std::vector<std::string> k;
  if (S.ptime_ms != 20) k.emplace_back(fmt::format("ptime {}", S.ptime_ms));
  if (S.ptime_to_ms != 0) k.emplace_back("ptime change");
  if (S.dtx == Dtx::kSilent)
    k.emplace_back(S.pause == Pause::kStandStill ? "dtx, stood still" : "dtx");
  if (S.dtx == Dtx::kComfortNoise) k.emplace_back("dtx with comfort noise");
  if (S.marker == Marker::kNone) k.emplace_back("no marker");
  if (S.marker == Marker::kEvery) k.emplace_back("marker on every packet");
  if (S.jump_ms != 0) k.emplace_back("timestamp jump");
  if (S.restart == Restart::kNewSsrc) k.emplace_back("restart, new SSRC");
  if (S.restart == Restart::kNewNumbering) k.emplace_back("restart, new numbering");
  if (S.first_seq > 65000) k.emplace_back("sequence wrap");
  if (S.first_ts > 0xFFF00000u) k.emplace_back("timestamp wrap");
  if (S.hiccups_per_s > 0) k.emplace_back("scheduler hiccups");
  if (S.skew_per_mille != 0) k.emplace_back("clock skew");
  if (N.jitter == Jitter::kUniform)
    k.emplace_back(N.jitter_ms > kMaxMs ? "uniform > bound" : "uniform");
  if (N.jitter == Jitter::kPareto) k.emplace_back("pareto");
  if (N.jitter == Jitter::kSpikes) k.emplace_back("spikes");
  if (N.jitter != Jitter::kNone && N.jitter_from_s > 0) k.emplace_back("jitter onset mid-call");
  if (N.loss > 0) k.emplace_back("loss");
  if (N.reorder > 0) k.emplace_back("reordering");
  if (N.duplicate > 0) k.emplace_back("duplicates");
  if (N.stall_ms > 0) k.emplace_back(N.drain_rate > 0 ? "stall drained" : "stall at once");
  if (N.step_ms > 0) k.emplace_back("path step up");
  if (N.step_ms < 0) k.emplace_back("path step down");
  if (c.forger.kind != Forger::kNone) {
    k.emplace_back(text(c.forger.kind));
  }
  return k;
}

// ---------------------------------------------------------------------------------------------
// The generator.

double q(double x, double unit) { return std::round(x / unit) / (1 / unit); }

Call draw(std::uint32_t seed) {
  std::mt19937 r(seed * 2654435761u + 0x9e3779b9u);
  auto u = [&](double lo, double hi) { return std::uniform_real_distribution<>(lo, hi)(r); };
  auto p = [&](double share) { return std::bernoulli_distribution(share)(r); };
  auto pick = [&](std::initializer_list<int> v) {
    return *(v.begin() + std::uniform_int_distribution<int>(0, static_cast<int>(v.size()) - 1)(r));
  };
  Call c;
  c.seed = seed;
  SenderSpec& S = c.sender;
  S.seconds = q(u(10, 40), 0.1);
  const double end = S.seconds;
  S.ptime_ms = pick({10, 20, 20, 20, 30, 40});
  if (p(0.15)) {
    do {
      S.ptime_to_ms = pick({10, 20, 30, 40});
    } while (S.ptime_to_ms == S.ptime_ms);
    S.ptime_at_s = q(u(3, end - 4), 0.1);
  }
  const double dtx = u(0, 1);
  S.dtx = dtx < 0.5 ? Dtx::kNone : dtx < 0.75 ? Dtx::kSilent : Dtx::kComfortNoise;
  if (S.dtx == Dtx::kSilent && p(0.4)) S.pause = Pause::kStandStill;
  const double marker = u(0, 1);
  S.marker = marker < 0.7 ? Marker::kSpurtStart : marker < 0.85 ? Marker::kNone : Marker::kEvery;
  if (p(0.15)) {
    S.jump_ms = p(0.5) ? 1000 : -1000;
    S.jump_at_s = q(u(3, end - 4), 0.1);
  }
  if (p(0.1)) {
    S.restart = p(0.5) ? Restart::kNewSsrc : Restart::kNewNumbering;
    S.restart_at_s = q(u(3, end - 4), 0.1);
  }
  S.first_seq = p(0.2) ? static_cast<std::uint16_t>(65535 - pick({0, 3, 40, 200}))
                       : static_cast<std::uint16_t>(std::uniform_int_distribution<>(0, 60000)(r));
  S.first_ts = p(0.2) ? 0xFFFFFFFFu - static_cast<std::uint32_t>(pick({0, 7, 800, 8000, 40000}))
                      : std::uniform_int_distribution<std::uint32_t>(0, 0xF0000000u)(r);
  if (p(0.3)) S.hiccups_per_s = q(u(0.1, 2), 0.1);
  if (p(0.3)) S.skew_per_mille = q(u(-5, 5), 0.1);

  NetworkSpec& N = c.network;
  N.path_ms = q(u(5, 60), 1);
  const double jitter = u(0, 1);
  if (jitter < 0.35) {
    N.jitter = Jitter::kNone;
  } else if (jitter < 0.6) {
    N.jitter = Jitter::kUniform;
    N.jitter_ms = pick({20, 60, 100, 150, 150, 200, 300, 400});
  } else if (jitter < 0.8) {
    N.jitter = Jitter::kPareto;
    N.jitter_ms = q(u(2, 30), 1);
    N.jitter_shape = q(u(1.2, 3), 0.1);
  } else {
    N.jitter = Jitter::kSpikes;
    N.jitter_ms = pick({50, 100, 150, 250, 400});
    N.jitter_shape = q(u(0.01, 0.05), 0.01);
  }
  if (N.jitter != Jitter::kNone && p(0.4)) N.jitter_from_s = q(u(1, end - 4), 0.1);
  if (p(0.3)) N.loss = q(u(0.005, 0.10), 0.005);
  if (p(0.2)) N.reorder = q(u(0.005, 0.05), 0.005);
  if (p(0.15)) N.duplicate = q(u(0.005, 0.05), 0.005);
  if (p(0.25)) {
    N.stall_at_s = q(u(3, end / 2), 0.1);
    const double room_ms = (end - N.stall_at_s - 4) * 1000;
    N.drain_rate = p(0.5) ? q(u(1.03, 1.25), 0.01) : 0;
    if (N.drain_rate > 0 && room_ms * (N.drain_rate - 1) < 300) N.drain_rate = 0;
    const double most = N.drain_rate > 0 ? room_ms * (N.drain_rate - 1) : room_ms;
    N.stall_ms = q(u(300, std::max(300.0, std::min(20'000.0, most))), 10);
  }
  if (p(0.12)) {
    N.step_ms = (p(0.5) ? 1 : -1) * (p(0.5) ? 300 : q(u(100, 300), 10));
    N.step_at_s = q(u(3, end - 4), 0.1);
    if (N.step_ms < 0) N.path_ms -= N.step_ms;
  }

  if (p(0.3)) {
    ForgerSpec& F = c.forger;
    F.kind = static_cast<Forger>(std::uniform_int_distribution<>(1, 6)(r));
    if (F.kind == Forger::kInPause && S.dtx == Dtx::kNone) F.kind = Forger::kBehind;
    F.from_s = q(u(2, end - 6), 0.1);
    F.for_s = q(u(1, std::min(6.0, end - 4 - F.from_s)), 0.1);
    if (F.kind == Forger::kNextK) F.k = pick({2, 10, 100, 255});
    if (F.kind == Forger::kInPause) {
      const bool may_be_behind = S.pause != Pause::kStandStill;
      F.offset_ms = (may_be_behind && p(0.5) ? -1 : 1) * q(u(300, 2000), 10);
    }
  }
  return c;
}

// ---------------------------------------------------------------------------------------------
// The call's packets, as sent and as the network carries them.

// One packet the caller sent.
struct Frame {
  double due_ms = 0;   // when it was due to leave (its audio's time, on the real clock)
  double sent_ms = 0;  // when it left (later in a scheduler hiccup)
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  std::uint32_t ssrc = kCaller;
  bool marker = false;
  bool audio = true;  // else comfort noise
  int ptime_ms = 20;
  bool lost = false;       // on the wire
  double at_ms = NAN;      // when its first copy reached the gateway
  double left_ms = 0;      // when it left the uplink for the path
  double queued_ms = 0;    // how long the stalled uplink held it
  double jitter_ms = 0;    // the network's jitter and reordering, behind the uplink
  double lateness_ms = 0;  // at_ms less due_ms and the fastest path that could have carried it
  // After the caller's timing moved: when the last packet of the old timing came.
  double old_timing_ms = -kForever;
};

struct Datagram {
  int frame = -1;  // the caller's frame; -1: forged
  double at_ms = 0;
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  std::uint32_t ssrc = kCaller;
  bool marker = false;
};

struct Event {
  double at_ms;
  std::string what;
  // The caller's timing moves (a timestamp jump, a restart, a shorter path): until the packets
  // of the old timing have all come, a forger ahead of the caller and the caller's new timing
  // look the same, so the new timing's first packets may wait for the old one's last.
  bool retimes = false;
  bool by_path = false;  // the network's move, not the sender's
};

struct Scene {
  std::vector<Frame> frames;     // in the order sent
  std::vector<Datagram> copies;  // the caller's datagrams that reach the gateway
  std::vector<Datagram> forged;
  std::vector<Event> events;  // the discontinuities, by due time
  double forged_from_ms = NAN;
  double forged_to_ms = NAN;
  double stall_jitter_ms = 0;  // the call's jitter before the stall
};

double uniform(std::mt19937& r, double lo, double hi) {
  return std::uniform_real_distribution<>(lo, hi)(r);
}
bool chance(std::mt19937& r, double share) {
  return share > 0 && std::bernoulli_distribution(share)(r);
}

void send(const SenderSpec& S, std::mt19937& r, Scene& s) {
  const double real = 1 + S.skew_per_mille / 1000;  // real ms per ms of the sender's clock
  const bool dtx = S.dtx != Dtx::kNone;
  std::uint16_t seq = S.first_seq;
  std::uint32_t ssrc = kCaller;
  std::uint32_t base = S.first_ts;  // the timestamp at the sender's time 0
  std::int64_t stood = 0;           // ticks of audio sent (timestamps that stand still)
  std::int64_t jump = 0;
  int ptime = S.ptime_ms;
  bool talking = true;
  bool spurt_start = true;
  double phase_end = dtx ? uniform(r, 600, 3000) : kForever;
  double next_noise = 0;
  bool changed = false, jumped = false, restarted = false;
  std::vector<std::size_t> group;  // a hiccup's packets, sent together when its last is due
  std::size_t group_size = 0;
  for (double clock = 0; clock < S.seconds * 1000; clock += ptime) {
    const double due = clock * real;
    if (S.ptime_to_ms != 0 && !changed && clock >= S.ptime_at_s * 1000) {
      changed = true;
      ptime = S.ptime_to_ms;
      s.events.push_back({due, "a change of packet time"});
    }
    if (clock >= phase_end) {
      talking = !talking;
      phase_end = clock + (talking ? uniform(r, 600, 3000) : uniform(r, 300, 3000));
      if (talking) {
        spurt_start = true;
        s.events.push_back({due, "a talkspurt after a pause"});
      } else {
        next_noise = clock;
      }
    }
    const auto follow = static_cast<std::int64_t>(std::llround(clock * 8));
    if (S.jump_ms != 0 && !jumped && clock >= S.jump_at_s * 1000) {
      jumped = true;
      jump = std::llround(S.jump_ms * 8);
      s.events.push_back({due, "a timestamp jump", true});
    }
    if (S.restart != Restart::kNone && !restarted && clock >= S.restart_at_s * 1000) {
      restarted = true;
      if (S.restart == Restart::kNewSsrc) ssrc = std::uniform_int_distribution<std::uint32_t>()(r);
      seq = static_cast<std::uint16_t>(seq + std::uniform_int_distribution<>(5000, 60000)(r));
      const auto ticks = S.pause == Pause::kStandStill ? stood : follow;
      base = std::uniform_int_distribution<std::uint32_t>()(r) - static_cast<std::uint32_t>(ticks);
      spurt_start = true;
      s.events.push_back({due, "a restart", true});
    }
    const bool noise = !talking && S.dtx == Dtx::kComfortNoise && clock >= next_noise;
    if (!talking && !noise) continue;
    if (noise) next_noise = clock + uniform(r, 100, 200);
    Frame f;
    f.due_ms = f.sent_ms = due;
    f.seq = seq++;
    const auto ticks = S.pause == Pause::kStandStill ? stood : follow;
    f.ts = base + static_cast<std::uint32_t>(ticks + jump);
    f.ssrc = ssrc;
    f.audio = !noise;
    f.ptime_ms = ptime;
    f.marker = S.marker == Marker::kEvery || (S.marker == Marker::kSpurtStart && spurt_start);
    if (f.audio) {
      stood += static_cast<std::int64_t>(ptime) * 8;
      spurt_start = false;
    }
    // The scheduler: a hiccup holds this packet until the group's last is due.
    if (group.empty() && f.audio && chance(r, S.hiccups_per_s * ptime / 1000)) {
      group_size = chance(r, 0.7) ? 2 : static_cast<std::size_t>(uniform(r, 3, 6));
    }
    if (group_size > 0 && f.audio) group.push_back(s.frames.size());
    s.frames.push_back(f);
    if (!group.empty() && (group.size() == group_size || !f.audio)) {
      for (std::size_t i : group) s.frames[i].sent_ms = s.frames[group.back()].due_ms;
      group.clear();
      group_size = 0;
    }
  }
  for (std::size_t i : group) s.frames[i].sent_ms = s.frames[group.back()].due_ms;
}

double sample_jitter(const NetworkSpec& N, std::mt19937& r) {
  switch (N.jitter) {
    case Jitter::kNone:
      return 0;
    case Jitter::kUniform:
      return uniform(r, 0, N.jitter_ms);
    case Jitter::kPareto: {
      const double x = 1 - uniform(r, 0, 1);  // (0, 1]
      return std::min(kJitterCapMs, N.jitter_ms * (std::pow(x, -1 / N.jitter_shape) - 1));
    }
    case Jitter::kSpikes:
      return chance(r, N.jitter_shape) ? N.jitter_ms : 0;
  }
  return 0;
}

void carry(const NetworkSpec& N, std::mt19937& r, Scene& s) {
  const double stall_at = N.stall_at_s * 1000;
  const double stall_end = stall_at + N.stall_ms;
  const double step_at = N.step_at_s * 1000;
  auto path = [&](double t) {
    return N.path_ms + (N.step_ms != 0 && t >= step_at ? N.step_ms : 0);
  };
  if (N.step_ms != 0) s.events.push_back({step_at, "a path step", N.step_ms < 0, true});
  if (N.stall_ms > 0) s.events.push_back({stall_at, "a stall"});
  double last_left = -kForever;
  bool drained = N.stall_ms <= 0;
  for (std::size_t i = 0; i < s.frames.size(); ++i) {
    Frame& f = s.frames[i];
    double left = f.sent_ms;
    if (!drained && f.sent_ms >= stall_at) {
      const double interval = N.drain_rate > 0 ? f.ptime_ms / N.drain_rate : 0;
      left = std::max(f.sent_ms, std::max(stall_end, last_left + interval));
      if (left == f.sent_ms) {
        drained = true;
        s.events.push_back({f.due_ms, "a stall's queue drained"});
      }
      last_left = left;
    }
    f.left_ms = left;
    f.queued_ms = left - f.sent_ms;
    if (N.jitter != Jitter::kNone && left >= N.jitter_from_s * 1000) {
      f.jitter_ms = sample_jitter(N, r);
    }
    if (chance(r, N.reorder)) f.jitter_ms += uniform(r, 1, 2.5) * f.ptime_ms;
    const double delay = path(left) + f.jitter_ms;
    f.lost = chance(r, N.loss);
    const bool copy = chance(r, N.duplicate);
    if (f.lost) continue;
    f.at_ms = left + delay;
    // The fastest path a packet sent after this one could have overtaken it on.
    double fastest = path(left);
    if (N.step_ms < 0 && step_at > left && step_at + path(step_at) < f.at_ms) {
      fastest = path(step_at);
    }
    f.lateness_ms = f.at_ms - f.due_ms - fastest;
    const Datagram d{.frame = static_cast<int>(i),
                     .at_ms = f.at_ms,
                     .seq = f.seq,
                     .ts = f.ts,
                     .ssrc = f.ssrc,
                     .marker = f.marker};
    s.copies.push_back(d);
    if (copy) {
      Datagram again = d;
      again.at_ms += uniform(r, 0, 40);
      s.copies.push_back(again);
    }
  }
  // The call's jitter before the stall: a drain's frames later than it (and a packet time) are
  // the queue's, not the gateway's to play.
  for (const Frame& f : s.frames) {
    if (!f.lost && f.at_ms < stall_at && f.at_ms >= stall_at - kJitterMemoryMs) {
      s.stall_jitter_ms = std::max(s.stall_jitter_ms, std::min(kMaxMs, f.lateness_ms));
    }
  }
}

// Jitter onsets: frames later than anything of the last kJitterMemoryMs.
void find_onsets(Scene& s) {
  std::vector<const Frame*> order;
  for (const Frame& f : s.frames) {
    if (!f.lost && f.queued_ms <= 0) order.push_back(&f);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const Frame* a, const Frame* b) { return a->at_ms < b->at_ms; });
  std::deque<std::pair<double, double>> recent;  // (arrival, capped lateness)
  double last_onset = -kForever;
  for (const Frame* f : order) {
    while (!recent.empty() && recent.front().first < f->at_ms - kJitterMemoryMs) {
      recent.pop_front();
    }
    double most = 0;
    for (const auto& [at, late] : recent) most = std::max(most, late);
    const double late = std::min(kMaxMs, f->lateness_ms);
    if (late > most + kOnsetMs && f->due_ms > last_onset + kOnsetMergeMs) {
      last_onset = f->due_ms;
      s.events.push_back({f->due_ms, fmt::format("a jitter onset ({:.0f} ms)", late)});
    }
    recent.emplace_back(f->at_ms, late);
  }
}

// The caller's stream as a forger on its path sees it at `t`: its newest packet sent by then.
const Frame* seen(const Scene& s, double t) {
  const Frame* last = nullptr;
  for (const Frame& f : s.frames) {
    if (f.sent_ms > t) break;
    last = &f;
  }
  return last;
}

void forge(const ForgerSpec& F, const NetworkSpec& N, std::mt19937& r, Scene& s) {
  if (F.kind == Forger::kNone) return;
  auto add = [&](double t, int seq_ahead, double ms_ahead) {
    const Frame* f = seen(s, t);
    if (f == nullptr) return;
    const auto step = static_cast<std::uint32_t>(f->ptime_ms * 8);
    // The timestamp in step with the caller's clock for the number `seq_ahead` after its newest.
    const std::uint32_t ts = f->ts + static_cast<std::uint32_t>(seq_ahead) * step +
                             static_cast<std::uint32_t>(std::llround(ms_ahead * 8));
    // A packet that could be the caller's own is not hostile: one whose timestamp is in step with
    // the caller's clock and whose number leaves room for the packets before it (a copy of the
    // caller's stream, in step with its clock, cannot be told from it).
    const auto ahead_ticks = static_cast<double>(static_cast<std::int32_t>(ts - f->ts));
    const double clock_ticks = (t - f->due_ms) * 8;
    if (std::abs(ahead_ticks - clock_ticks) < kInStepMs * 8 && seq_ahead >= 1 &&
        seq_ahead * static_cast<double>(step) <= ahead_ticks + kInStepMs * 8) {
      return;
    }
    const double path = N.path_ms + (N.step_ms != 0 && t >= N.step_at_s * 1000 ? N.step_ms : 0);
    s.forged.push_back({.frame = -1,
                        .at_ms = t + path + 1,
                        .seq = static_cast<std::uint16_t>(f->seq + seq_ahead),
                        .ts = ts,
                        .ssrc = f->ssrc});
  };
  const double from = F.from_s * 1000;
  const double to = from + F.for_s * 1000;
  switch (F.kind) {
    case Forger::kNone:
      break;
    case Forger::kBehind:  // the number after the next, its timestamp 150 ms behind
      for (double t = from; t < to; t += 40) add(t, 2, -150);
      break;
    case Forger::kRatchet:  // the next number, each timestamp 150 ms further ahead
      for (double t = from, n = 1; t < to; t += 40, ++n) add(t, 1, 150 * n);
      break;
    case Forger::kInside:  // the next number, 50-150 ms ahead, 5 a second
      for (double t = from; t < to; t += 200) add(t, 1, uniform(r, 50, 150));
      break;
    case Forger::kInPause: {
      // 3 packets that agree with one another, in the caller's first pause of 500 ms or more
      // from `from`, 200 ms into it, `offset_ms` off the caller's clock.
      for (std::size_t i = 1; i < s.frames.size(); ++i) {
        const Frame& a = s.frames[i - 1];
        if (a.due_ms < from || !a.audio) continue;
        // The caller's next audio after a pause in its audio.
        std::size_t next = i;
        while (next < s.frames.size() && !s.frames[next].audio) ++next;
        if (next == s.frames.size()) break;
        const double pause = s.frames[next].due_ms - a.due_ms;
        if (pause < 500 + 3.0 * a.ptime_ms) continue;
        const double t = a.sent_ms + 200;
        const Frame* f = seen(s, t);
        // In step with the caller's clock, `offset_ms` off: its newest packet's timestamp plus the
        // time since it was due.
        const double since = t - f->due_ms;
        for (int j = 0; j < 3; ++j)
          add(t + j * a.ptime_ms, 1 + j, since + F.offset_ms - a.ptime_ms);
        break;
      }
      break;
    }
    case Forger::kNextK:  // one datagram: the next-but-k number, an on-time timestamp
      if (const Frame* f = seen(s, from)) add(from, 1 + F.k, -F.k * f->ptime_ms);
      break;
    case Forger::kRandom:
      for (double t = from; t < to; t += uniform(r, 20, 200)) {
        const bool far = chance(r, 0.2);
        const int ahead = far ? std::uniform_int_distribution<>(0, 65535)(r)
                              : std::uniform_int_distribution<>(-3, 300)(r);
        double ms = (chance(r, 0.5) ? 1 : -1) * uniform(r, 50, 3000);
        if (chance(r, 0.2)) ms = uniform(r, 0, 4.0e9 / 8);  // any timestamp at all
        add(t, ahead, ms);
      }
      break;
  }
  if (!s.forged.empty()) {
    s.forged_from_ms = s.forged.front().at_ms;
    s.forged_to_ms = s.forged.back().at_ms;
  }
}

Scene make_scene(const Call& c) {
  Scene s;
  std::mt19937 sender(c.seed);
  std::mt19937 network(c.seed ^ 0x5bd1e995u);
  std::mt19937 forger(c.seed ^ 0x27d4eb2fu);
  send(c.sender, sender, s);
  carry(c.network, network, s);
  find_onsets(s);
  forge(c.forger, c.network, forger, s);
  std::stable_sort(s.events.begin(), s.events.end(),
                   [](const Event& a, const Event& b) { return a.at_ms < b.at_ms; });
  for (const Event& e : s.events) {
    if (!e.retimes) continue;
    double last = -kForever;
    // A path step parts the packets by when they took the path; the sender's moves, by their
    // audio's time.
    auto after = [&](const Frame& f) { return (e.by_path ? f.left_ms : f.due_ms) >= e.at_ms; };
    for (const Frame& f : s.frames) {
      if (!after(f) && !f.lost) last = std::max(last, f.at_ms);
    }
    for (Frame& f : s.frames) {
      if (after(f)) f.old_timing_ms = last;
    }
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// The receiver, driven as the media loop drives it.

// The caller's audio payload carries its frame's index (base 100 in bytes 1-3) in mu-law codes
// 0x80 + digit, which decode to distinct values; its first byte 0xFF decodes to 0. A forged
// payload's first byte is 0x00, which does not.
constexpr std::uint8_t kDigit = 0x80;

const std::map<float, int>& digits() {
  static const std::map<float, int> table = [] {
    std::map<float, int> t;
    auto decoder = make_payload_decoder(AudioCodec::kPcmu);
    EXPECT_TRUE(decoder);
    std::vector<std::uint8_t> codes;
    codes.reserve(100);
    for (int d = 0; d < 100; ++d) codes.push_back(static_cast<std::uint8_t>(kDigit + d));
    auto samples = (*decoder)->decode(codes);
    EXPECT_TRUE(samples);
    for (int d = 0; d < 100; ++d) t[(*samples)[static_cast<std::size_t>(d)]] = d;
    EXPECT_EQ(t.size(), 100u);
    return t;
  }();
  return table;
}

std::vector<std::uint8_t> payload(int frame, int ptime_ms) {
  std::vector<std::uint8_t> p(static_cast<std::size_t>(ptime_ms * 8), 0xFF);
  if (frame < 0) {
    p[0] = 0x00;
    return p;
  }
  p[1] = static_cast<std::uint8_t>(kDigit + frame / 10000 % 100);
  p[2] = static_cast<std::uint8_t>(kDigit + frame / 100 % 100);
  p[3] = static_cast<std::uint8_t>(kDigit + frame % 100);
  return p;
}

struct Heard {
  std::vector<double> released_ms;  // per caller frame (NaN: never)
  std::vector<int> plays;
  int forged_played = 0;
  std::string hang;  // what stood still, if the deadline did
};

Heard hear(const Scene& s, bool with_forged) {
  std::vector<Datagram> all = s.copies;
  if (with_forged) all.insert(all.end(), s.forged.begin(), s.forged.end());
  std::stable_sort(all.begin(), all.end(),
                   [](const Datagram& a, const Datagram& b) { return a.at_ms < b.at_ms; });
  PayloadTypeMap table;
  EXPECT_TRUE(register_payload_type(table, 0, AudioCodec::kPcmu));
  RtpReceiver rx("c", "c:caller", ParticipantRole::kUser, table,
                 JitterSettings{.target_ms = 60, .max_ms = static_cast<std::uint16_t>(kMaxMs)});
  Heard h;
  h.released_ms.assign(s.frames.size(), NAN);
  h.plays.assign(s.frames.size(), 0);
  const auto t0 = base::MonoTime{} + std::chrono::hours(1);
  auto to_time = [&](double ms) { return t0 + std::chrono::nanoseconds(std::llround(ms * 1e6)); };
  auto to_ms = [&](base::MonoTime t) {
    return std::chrono::duration<double, std::milli>(t - t0).count();
  };
  const auto& codes = digits();
  auto record = [&](const TelResult<std::vector<session::TransportData>>& out, double now_ms) {
    EXPECT_TRUE(out);
    if (!out) return;
    for (const auto& f : *out) {
      if (f.metadata.contains("telephony.plc")) continue;
      const auto* audio = f.data.get_if<types::RuntimeData::Audio>();
      const auto samples = audio == nullptr ? std::span<const float>() : audio->samples.as_slice();
      if (samples.size() < 4 || samples[0] != 0.0f) {
        ++h.forged_played;
        continue;
      }
      int frame = 0;
      for (std::size_t k = 1; k < 4; ++k) {
        const auto it = codes.find(samples[k]);
        if (it == codes.end()) {
          frame = -1;
          break;
        }
        frame = frame * 100 + it->second;
      }
      if (frame < 0 || static_cast<std::size_t>(frame) >= s.frames.size()) {
        ++h.forged_played;
        continue;
      }
      const auto i = static_cast<std::size_t>(frame);
      if (h.plays[i]++ == 0) h.released_ms[i] = now_ms;
    }
  };
  double now = -kForever;
  std::size_t k = 0;
  // Wake-ups with no datagram: a few per packet at most (a gap, a hold, a new numbering); many
  // more is a loop that makes no progress.
  std::size_t wakeups = 0;
  const std::size_t most_wakeups = 10 * (all.size() + s.frames.size()) + 1000;
  for (;;) {
    const auto deadline = rx.next_deadline();
    if (k == all.size() && !deadline) break;
    if (deadline && (k == all.size() || *deadline < to_time(all[k].at_ms))) {
      const double at = std::max(now, to_ms(*deadline));
      record(rx.release_due(to_time(at)), at);
      now = at;
      if (++wakeups > most_wakeups) {
        h.hang = fmt::format("{} wake-ups for {} datagrams, the last at {:.3f} ms", wakeups,
                             all.size(), at);
        break;
      }
      if (const auto next = rx.next_deadline(); next && to_ms(*next) <= at) {
        h.hang = fmt::format("the deadline stayed at {:.3f} ms after release_due at {:.3f} ms",
                             to_ms(*next), at);
        break;
      }
      continue;
    }
    const Datagram& d = all[k++];
    now = std::max(now, d.at_ms);
    const bool noise = d.frame >= 0 && !s.frames[static_cast<std::size_t>(d.frame)].audio;
    const int ptime = d.frame >= 0 ? s.frames[static_cast<std::size_t>(d.frame)].ptime_ms : 20;
    const auto bytes = noise ? std::vector<std::uint8_t>{0x40} : payload(d.frame, ptime);
    const auto wire =
        RtpPacket::wire(d.marker, noise ? kComfortNoise : 0, d.seq, d.ts, d.ssrc, bytes);
    record(rx.handle_incoming_rtp(wire, to_time(d.at_ms)), d.at_ms);
  }
  return h;
}

// ---------------------------------------------------------------------------------------------
// The invariants.

struct Violation {
  std::string invariant;  // "a" .. "f"
  std::string detail;
};

// Frames that are the network's to lose: later than the bound (less a packet time: a frame just
// inside it may be overtaken by one beyond it), or a stall's backlog later than the call's jitter.
bool networks(const Scene& s, const Frame& f) {
  if (f.lateness_ms > kMaxMs - f.ptime_ms) return true;
  return f.queued_ms > 0 && f.lateness_ms > s.stall_jitter_ms + f.ptime_ms;
}

// A stall's frame that came later than the bound after it was due: stale. A frame within a packet
// time of the bound is left out: the receiver knows the path's delay only from the least of the
// transits it saw, which jitter puts a little above the path's own.
bool stale_frame(const Frame& f) { return f.queued_ms > 0 && f.lateness_ms > kMaxMs + f.ptime_ms; }

// How many stale frames a drain at `rate` may play before its slope shows (kSlopeSe).
int drain_allowance(const Scene& s, double rate) {
  double sum = 0, squares = 0, n = 0, ptime = 20;
  for (const Frame& f : s.frames) {
    if (!stale_frame(f) || f.lost) continue;
    if (n == 0) ptime = f.ptime_ms;
    sum += f.jitter_ms;
    squares += f.jitter_ms * f.jitter_ms;
    ++n;
  }
  const double spread = n > 1 ? std::sqrt(std::max(0.0, squares / n - sum * sum / n / n)) : 0;
  const double slope =
      std::pow(kSlopeSe * spread * std::sqrt(12.0) / (ptime * (1 - 1 / rate)), 2.0 / 3.0);
  return static_cast<int>(std::ceil(rate * kMaxMs / ptime + kDrainStale + slope));
}

bool in_forger_window(const Scene& s, const Frame& f) {
  return !std::isnan(s.forged_from_ms) && f.due_ms >= s.forged_from_ms - kBeforeEventMs &&
         f.due_ms < s.forged_to_ms + kForgerSettleMs;
}

std::vector<Violation> check(const Call& c, const Scene& s, const Heard& h,
                             const std::optional<Heard>& twin, bool verbose) {
  std::vector<Violation> v;
  const NetworkSpec& N = c.network;
  // (e)
  if (!h.hang.empty()) v.push_back({"e", h.hang});
  if (verbose) {
    for (const Event& e : s.events) std::printf("  %.2f s: %s\n", e.at_ms / 1000, e.what.c_str());
  }
  // (a): each lost frame goes to the discontinuity nearest before it whose span holds it, else
  // the nearest after it.
  std::vector<int> charged(s.events.size(), 0);
  std::vector<double> unexplained;
  for (std::size_t i = 0; i < s.frames.size(); ++i) {
    const Frame& f = s.frames[i];
    if (!f.audio || f.lost || h.plays[i] > 0 || networks(s, f) || in_forger_window(s, f)) continue;
    std::optional<std::size_t> to;
    for (std::size_t e = 0; e < s.events.size(); ++e) {
      const double at = s.events[e].at_ms;
      if (f.due_ms < at - kBeforeEventMs || f.due_ms > at + kAfterEventMs) continue;
      if (!to || at <= f.due_ms) to = e;
    }
    if (verbose) {
      std::printf("  lost frame %zu: due %.1f ms, came %.1f ms, %.1f ms late%s\n", i, f.due_ms,
                  f.at_ms, f.lateness_ms,
                  to ? (", for " + s.events[*to].what).c_str() : ", unexplained");
    }
    if (to) {
      ++charged[*to];
    } else {
      unexplained.push_back(f.due_ms);
    }
  }
  for (std::size_t e = 0; e < s.events.size(); ++e) {
    if (charged[e] > kPerDiscontinuity) {
      v.push_back(
          {"a", fmt::format("{} frames lost at {} at {:.2f} s (at most {})", charged[e],
                            s.events[e].what, s.events[e].at_ms / 1000, kPerDiscontinuity)});
    }
  }
  if (!unexplained.empty()) {
    v.push_back({"a", fmt::format("{} frames lost with no discontinuity near, the first due at "
                                  "{:.2f} s",
                                  unexplained.size(), unexplained.front() / 1000)});
  }
  // (b), (f)
  double worst = 0;
  std::size_t worst_frame = 0;
  int twice = 0;
  for (std::size_t i = 0; i < s.frames.size(); ++i) {
    const Frame& f = s.frames[i];
    twice += h.plays[i] > 1 ? 1 : 0;
    if (h.plays[i] > 1 && verbose) {
      std::printf("  frame %zu played %d times: number %u, due %.1f ms, came %.1f ms\n", i,
                  h.plays[i], f.seq, f.due_ms, f.at_ms);
    }
    if (std::isnan(h.released_ms[i])) continue;
    const double over =
        h.released_ms[i] - std::max(f.at_ms, f.old_timing_ms) - (kMaxMs + f.ptime_ms);
    if (over > worst) {
      worst = over;
      worst_frame = i;
    }
  }
  if (worst > 1e-6) {
    const Frame& f = s.frames[worst_frame];
    v.push_back({"b", fmt::format("frame {} (due {:.2f} s) held {:.1f} ms, {:.1f} ms over the "
                                  "bound and a packet time",
                                  worst_frame, f.due_ms / 1000,
                                  h.released_ms[worst_frame] - f.at_ms, worst)});
  }
  if (twice > 0) v.push_back({"f", fmt::format("{} frames played more than once", twice)});
  // (c)
  int stale = 0;
  for (std::size_t i = 0; i < s.frames.size(); ++i) {
    const Frame& f = s.frames[i];
    const bool played_stale = stale_frame(f) && h.plays[i] > 0;
    stale += played_stale ? 1 : 0;
    if (played_stale && verbose) {
      std::printf(
          "  stale frame %zu played: due %.1f ms, came %.1f ms, %.1f ms late, released "
          "%.1f ms\n",
          i, f.due_ms, f.at_ms, f.lateness_ms, h.released_ms[i]);
    }
  }
  const int stale_allowed = N.drain_rate > 0 ? drain_allowance(s, N.drain_rate) : 0;
  if (stale > stale_allowed) {
    v.push_back({"c", fmt::format("{} stale frames of the stall played (at most {})", stale,
                                  stale_allowed)});
  }
  // (d)
  if (!std::isnan(s.forged_from_ms)) {
    if (h.forged_played > 0) {
      v.push_back({"d", fmt::format("{} forged frames played", h.forged_played)});
    }
    int due = 0, kept = 0, events = 0;
    for (std::size_t i = 0; i < s.frames.size(); ++i) {
      const Frame& f = s.frames[i];
      if (!f.audio || f.lost || networks(s, f) || !in_forger_window(s, f)) continue;
      ++due;
      kept += h.plays[i] > 0 ? 1 : 0;
    }
    for (const Event& e : s.events) {
      events += e.at_ms >= s.forged_from_ms - kAfterEventMs &&
                        e.at_ms < s.forged_to_ms + kForgerSettleMs + kBeforeEventMs
                    ? 1
                    : 0;
    }
    const int allowed = std::max(1, static_cast<int>(std::floor(due * (1 - kKeptWhileForged)))) +
                        kPerDiscontinuity * events;
    if (due - kept > allowed) {
      v.push_back(
          {"d", fmt::format("{} of the caller's {} frames kept while the forger sent, "
                            "{:.2f}-{:.2f} s (at most {} lost)",
                            kept, due, s.forged_from_ms / 1000, s.forged_to_ms / 1000, allowed)});
    }
    if (twin) {
      int standing = 0;
      double first = NAN;
      for (std::size_t i = 0; i < s.frames.size(); ++i) {
        const Frame& f = s.frames[i];
        if (f.due_ms < s.forged_to_ms + kForgerSettleMs) continue;
        const double without = twin->released_ms[i];
        const double with = h.released_ms[i];
        if (std::isnan(with) || std::isnan(without)) continue;
        if (with > without + f.ptime_ms) {
          if (standing++ == 0) first = f.due_ms;
        }
      }
      if (standing > kStandingFrames) {
        v.push_back({"d", fmt::format("{} frames later than without the forger from {:.2f} s on, "
                                      "{:.2f} s after it stopped",
                                      standing, first / 1000, (first - s.forged_to_ms) / 1000)});
      }
    }
  }
  return v;
}

struct Result {
  Call call;
  std::vector<Violation> violations;
};

Result run(const Call& c, bool verbose = false) {
  const Scene s = make_scene(c);
  const Heard h = hear(s, true);
  std::optional<Heard> twin;
  if (!s.forged.empty()) twin = hear(s, false);
  return {c, check(c, s, h, twin, verbose)};
}

std::string describe(const Result& r) {
  std::string out = fmt::format("call {}\n", row(r.call));
  for (const Violation& v : r.violations) out += fmt::format("  ({}) {}\n", v.invariant, v.detail);
  return out;
}

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v == nullptr || *v == '\0' ? fallback : std::strtol(v, nullptr, 10);
}

// Seeds whose calls broke an invariant, by invariant and by kind of call: which kinds fail.
void summarise(const std::vector<Result>& results) {
  std::map<std::string, int> calls_of_kind;
  std::map<std::string, std::map<std::string, std::vector<std::uint32_t>>> failing;
  for (const Result& r : results) {
    // A call with a forger counts for the forger's kind only: the others' shares are of calls
    // that no one attacks.
    auto ks = kinds(r.call);
    if (r.call.forger.kind != Forger::kNone) ks = {text(r.call.forger.kind)};
    for (const auto& k : ks) ++calls_of_kind[k];
    ++calls_of_kind["(all)"];
    std::set<std::string> broken;
    for (const Violation& v : r.violations) broken.insert(v.invariant);
    for (const auto& inv : broken) {
      failing[inv]["(all)"].push_back(r.call.seed);
      for (const auto& k : ks) failing[inv][k].push_back(r.call.seed);
    }
  }
  for (const auto& [inv, by_kind] : failing) {
    std::printf("invariant (%s): %zu of %d calls fail\n", inv.c_str(), by_kind.at("(all)").size(),
                calls_of_kind["(all)"]);
    std::vector<std::pair<double, std::string>> order;
    for (const auto& [k, seeds] : by_kind) {
      if (k == "(all)") continue;
      order.emplace_back(-static_cast<double>(seeds.size()) / calls_of_kind[k], k);
    }
    std::sort(order.begin(), order.end());
    for (const auto& [share, k] : order) {
      const auto& seeds = by_kind.at(k);
      std::string some;
      for (std::size_t i = 0; i < std::min<std::size_t>(4, seeds.size()); ++i) {
        some += fmt::format(" {}", seeds[i]);
      }
      std::printf("  %-26s %4zu of %4d (%3.0f %%), seeds%s\n", k.c_str(), seeds.size(),
                  calls_of_kind[k], -share * 100, some.c_str());
    }
  }
}

// The open failures: of the kDefaultSeeds calls from seed 1 (what `make test` runs), how many
// break each invariant today. The bound only ever falls: a change that mends calls lowers it, one
// that breaks a call fails the test.
const std::map<std::string, int> kOpenFailures = {
    {"a", 61}, {"b", 0}, {"c", 19}, {"d", 36}, {"e", 0}, {"f", 0},
};

// Every generated call keeps the invariants; of the default seeds, no more calls break one than
// its open failures (every failing call is printed all the same).
TEST(InboundProperty, GeneratedCallsKeepTheInvariants) {
  const long first = env_number("LK_INBOUND_FIRST_SEED", 1);
  const long count = env_number("LK_INBOUND_SEEDS", kDefaultSeeds);
  const bool verbose = env_number("LK_INBOUND_VERBOSE", 0) != 0;
  const bool bounded = first == 1 && count == kDefaultSeeds;
  const long shown = env_number("LK_INBOUND_SHOW", bounded ? count : 30);
  std::vector<Result> results;
  std::map<std::string, int> broken;
  int failed = 0;
  for (long seed = first; seed < first + count; ++seed) {
    Result r = run(draw(static_cast<std::uint32_t>(seed)));
    if (!r.violations.empty()) {
      ++failed;
      std::set<std::string> invariants;
      for (const Violation& v : r.violations) invariants.insert(v.invariant);
      for (const auto& inv : invariants) ++broken[inv];
      if (failed <= shown) {
        if (verbose) (void)run(r.call, true);
        if (bounded) {
          std::printf("%s", describe(r).c_str());
        } else {
          ADD_FAILURE() << describe(r);
        }
      }
    }
    results.push_back(std::move(r));
  }
  if (failed > 0) {
    std::printf("%d of %ld calls broke an invariant (%ld shown)\n", failed, count,
                std::min<long>(failed, shown));
    summarise(results);
  }
  if (!bounded) return;
  for (const auto& [inv, n] : broken) {
    const auto open = kOpenFailures.find(inv);
    EXPECT_LE(n, open == kOpenFailures.end() ? 0 : open->second)
        << "calls that break invariant (" << inv << ")";
  }
  for (const auto& [inv, open] : kOpenFailures) {
    if (broken[inv] < open) {
      std::printf(
          "invariant (%s): %d calls break it, fewer than its %d open failures: lower the "
          "bound\n",
          inv.c_str(), broken[inv], open);
    }
  }
}

// Calls the generator found, and the hostile kinds, each as a row.
TEST(InboundProperty, PinnedCallsKeepTheInvariants) {
  const std::vector<Call> kPinned = {
      // A DTX caller whose timestamps stand still over its pauses, its packet time 20 ms, then
      // 40 ms.
      {.seed = 1528,
       .sender = {.seconds = 26.7,
                  .ptime_to_ms = 40,
                  .ptime_at_s = 4.2,
                  .dtx = Dtx::kSilent,
                  .pause = Pause::kStandStill},
       .network = {.path_ms = 13},
       .open = true},
      // Forgers beside a caller: the number after the next, 150 ms behind, at 0-200 ms of jitter.
      {.seed = 7509,
       .sender = {.seconds = 37},
       .network = {.path_ms = 52, .jitter = Jitter::kUniform, .jitter_ms = 200},
       .forger = {.kind = Forger::kBehind, .from_s = 18.9, .for_s = 2.6}},
      {.seed = 3, .forger = {.kind = Forger::kRatchet, .from_s = 4, .for_s = 3}},
      {.seed = 4, .forger = {.kind = Forger::kInside, .from_s = 4, .for_s = 6}},
      {.seed = 5,
       .sender = {.dtx = Dtx::kSilent},
       .forger = {.kind = Forger::kInPause, .from_s = 3, .offset_ms = 500},
       .open = true},
      {.seed = 6, .forger = {.kind = Forger::kNextK, .from_s = 5, .k = 100}},
      // A DTX caller with comfort noise whose timestamps then jump by 1 s.
      {.seed = 7, .sender = {.dtx = Dtx::kComfortNoise, .jump_ms = 1000, .jump_at_s = 8}},
      // A marker on every packet, timestamps 1 s ahead after a second.
      {.seed = 8, .sender = {.marker = Marker::kEvery, .jump_ms = 1000, .jump_at_s = 1}},
      // A slow drain, no jitter: its stale frames play for longer than its slope takes to show.
      {.seed = 22,
       .sender = {.seconds = 32.1, .hiccups_per_s = 0.7},
       .network = {.path_ms = 47, .stall_ms = 330, .stall_at_s = 5.1, .drain_rate = 1.04},
       .open = true},
      // The path grows 260 ms longer while the uplink stalls: after the burst, the caller's
      // stream comes in real time on the longer path.
      {.seed = 17,
       .sender = {.seconds = 12},
       .network =
           {.path_ms = 5, .stall_ms = 2590, .stall_at_s = 3.2, .step_ms = 260, .step_at_s = 3.9}},
      // The timestamps jump back 1 s while the uplink stalls.
      {.seed = 69,
       .sender = {.seconds = 12.4, .jump_ms = -1000, .jump_at_s = 8.1},
       .network = {.path_ms = 5, .stall_ms = 4810, .stall_at_s = 3.5}},
      // A DTX caller that starts a new numbering, 0-150 ms of jitter: a frame held 2.5 s.
      {.seed = 12716,
       .sender = {.seconds = 37.4,
                  .ptime_ms = 30,
                  .dtx = Dtx::kSilent,
                  .restart = Restart::kNewNumbering,
                  .restart_at_s = 25.6,
                  .first_seq = 65335,
                  .first_ts = 1771448417,
                  .skew_per_mille = -1.2},
       .network =
           {.path_ms = 5, .jitter = Jitter::kUniform, .jitter_ms = 150, .jitter_from_s = 19.1}},
      // A new numbering whose first packets come twice.
      {.seed = 194,
       .sender = {.seconds = 16, .restart = Restart::kNewNumbering, .restart_at_s = 8.1},
       .network = {.path_ms = 59,
                   .jitter = Jitter::kSpikes,
                   .jitter_ms = 250,
                   .jitter_shape = 0.02,
                   .duplicate = 0.2}},
      // A DTX caller's uplink stalls for 15 s, handed over at once: the burst's frames from
      // before a pause play.
      {.seed = 1,
       .sender = {.seconds = 30, .dtx = Dtx::kSilent},
       .network = {.stall_ms = 15000, .stall_at_s = 5}},
      // Jitter beyond the bound: frames that came within the wait are lost.
      {.seed = 2,
       .sender = {.seconds = 30},
       .network = {.jitter = Jitter::kUniform, .jitter_ms = 400},
       .open = true},
      // A DTX caller at 0-400 ms of jitter whose packets come twice at times: a late copy of a
      // packet already played must not play again when the stream it agrees with is taken back.
      {.seed = 1841,
       .sender =
           {.seconds = 5, .dtx = Dtx::kComfortNoise, .first_seq = 42100, .first_ts = 749574577},
       .network =
           {.path_ms = 47, .jitter = Jitter::kUniform, .jitter_ms = 400, .duplicate = 0.025}},
      // Jitter from the call's first packet.
      {.seed = 49,
       .sender = {.seconds = 12, .ptime_ms = 10},
       .network = {.path_ms = 14, .jitter = Jitter::kUniform, .jitter_ms = 150},
       .open = true},
  };
  const bool verbose = env_number("LK_INBOUND_VERBOSE", 0) != 0;
  for (const Call& c : kPinned) {
    const Result r = run(c, verbose);
    if (!c.open) {
      EXPECT_TRUE(r.violations.empty()) << describe(r);
    } else if (r.violations.empty()) {
      std::printf("open pinned call holds, its flag can go: %s\n", row(c).c_str());
    } else {
      std::printf("open %s", describe(r).c_str());
    }
  }
}

}  // namespace
}  // namespace larkspindle::telephony
