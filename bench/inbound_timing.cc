// The way in's cost per packet: InboundTiming::judge alone, and a call's whole receive path
// (RtpReceiver: parse, judge, order, decode), on a clean call and one with 0-150 ms of jitter, the
// clock injected. "ns/packet" is CPU time per packet.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "larkspindle/telephony/receiver.h"
#include "larkspindle/telephony/rtp.h"

namespace {

using larkspindle::base::MonoTime;
using namespace larkspindle::telephony;

constexpr int kPackets = 50 * 60;  // a minute of a call

// Holds each packet both ways, since judge takes the parsed form and receive the wire bytes;
// building both ahead keeps serialization out of the timed loops.
struct Sent {
  std::vector<std::uint8_t> wire;
  RtpPacket packet;
  MonoTime at;
};

// The fixed seed gives both benchmarks the same arrivals for the same jitter bound.
std::vector<Sent> call(double jitter_ms) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<> jitter(0, jitter_ms);
  std::vector<Sent> out;
  const auto t0 = MonoTime{} + std::chrono::hours(1);
  for (int i = 0; i < kPackets; ++i) {
    RtpPacket p;
    p.sequence = static_cast<std::uint16_t>(1000 + i);
    // 160 ticks at 8000 Hz are 20 ms, matching the 20,000 us send spacing below.
    p.timestamp = static_cast<std::uint32_t>(i * 160);
    p.ssrc = 0x1234;
    p.payload.assign(160, 0xFF);
    const auto at = t0 + std::chrono::microseconds(i * 20'000) +
                    std::chrono::microseconds(static_cast<std::int64_t>(jitter(rng) * 1000));
    out.push_back({p.serialize(), p, at});
  }
  // Jitter can exceed the spacing: a packet delayed 150 ms arrives after one sent 140 ms later
  // with no delay. Sorting restores arrival order, and ties keep sending order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Sent& a, const Sent& b) { return a.at < b.at; });
  return out;
}

void judge(benchmark::State& state) {
  const auto packets = call(static_cast<double>(state.range(0)));
  for (auto _ : state) {
    // Each pass replays the same times, so it needs fresh state; construction is therefore timed
    // too.
    InboundTiming timing(std::chrono::milliseconds(200), true);
    for (const Sent& s : packets) {
      benchmark::DoNotOptimize(timing.judge(s.packet, 8000, s.at, false));
    }
  }
  // Inverting the rate gives CPU seconds per packet: 10 passes in 30 ms make 30 ms / 30,000 = 1
  // us.
  state.counters["ns/packet"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kPackets,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void receive(benchmark::State& state) {
  const auto packets = call(static_cast<double>(state.range(0)));
  PayloadTypeMap table;
  (void)register_payload_type(table, 0, AudioCodec::kPcmu);
  for (auto _ : state) {
    RtpReceiver rx("c", "c:caller", ParticipantRole::kUser, table,
                   JitterSettings{.target_ms = 60, .max_ms = 200});
    for (const Sent& s : packets) {
      // Runs every deadline up to this arrival first, so injected time never goes backwards. The
      // deadline is read again because a release can change it.
      for (auto due = rx.next_deadline(); due && *due <= s.at; due = rx.next_deadline()) {
        benchmark::DoNotOptimize(rx.release_due(*due));
      }
      benchmark::DoNotOptimize(rx.handle_incoming_rtp(s.wire, s.at));
    }
  }
  state.counters["ns/packet"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kPackets,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

// The argument is the jitter bound in milliseconds.
BENCHMARK(judge)->Arg(0)->Arg(150)->Unit(benchmark::kMillisecond);
BENCHMARK(receive)->Arg(0)->Arg(150)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
