// Many sessions at real-time pace: LK_BENCH_SESSIONS (default 100) sessions, each a chain of 8
// built-in PassThrough nodes driven through session::SessionRouter, each fed one 20 ms mono
// 48 kHz float32 frame (960 samples) every 20 ms for LK_BENCH_SESSIONS_SECS seconds (default 60).
// Sessions are spread over the workers as the executor places them (Runtime::place), and their
// frame schedules are staggered evenly over the 20 ms period, as independent callers would be.
//
// Reported, for the 8-node run and for a 1-node baseline run (a quarter of the duration, at least
// 5 s):
//   cpu_ns/hop        process CPU time (CLOCK_PROCESS_CPUTIME_ID) over the paced period / (frames
//                     x nodes). It includes the harness (timers, building frames, receiving);
//                     "added cpu per hop" = (8-node - 1-node CPU per frame) / 7 takes that out.
//   lost              frames sent minus frames received, over every session (must be 0): each
//                     session ends with a shutdown that drains what is still in the chain.
//   p50/p99           end-to-end latency, send -> audio output received (HdrHistogram).
//   drift             p50 (and p99) of the first 10 % of frames against the last 10 %.
// The router's own drift monitor sees the media timestamps (frame index x 20 ms): an alert it
// raises is logged (at warn) to stderr.

// g++ 12 reports a false mismatched-new-delete on asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "larkspindle/base/channel.h"
#include "larkspindle/base/hdr_histogram.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/time.h"
#include "larkspindle/control/session_control.h"
#include "larkspindle/manifest/manifest_json.h"
#include "larkspindle/nodes/core/core_nodes.h"
#include "larkspindle/registry/streaming_node_registry.h"
#include "larkspindle/session/session_router.h"
#include "larkspindle/types/runtime_data.h"
#include "router_bench.h"

namespace lb = larkspindle::base;
namespace ls = larkspindle::session;
namespace lt = larkspindle::types;
using namespace router_bench;

const char* const router_bench::kToolName = "router_sessions";

namespace {

constexpr auto kFramePeriod = std::chrono::milliseconds(20);
constexpr std::uint64_t kFramePeriodUs = 20'000;

std::uint64_t process_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

std::pair<double, double> rusage_user_sys_s() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
  };
  return {s(ru.ru_utime), s(ru.ru_stime)};
}

// One session and what its driver saw. The sender and receiver tasks run on the session's
// worker; the per-frame arrays are sized before either starts.
struct PacedSession {
  std::string id;
  lb::Executor executor;
  lb::Sender<larkspindle::control::RouterInput> input;
  lb::Sender<ls::ShutdownMessage> shutdown;
  ls::OutputReceivers out;
  lb::JoinHandle<lt::Result<void>> run;

  std::vector<std::uint64_t> sent_at_ns;  // by frame index
  std::vector<std::uint64_t> latency_ns;  // by frame index; 0 = not received
  std::size_t sent = 0;
  std::size_t received = 0;
  std::size_t out_of_order = 0;
};

std::unique_ptr<PacedSession> open_session(std::string id, int nodes, lb::Executor executor,
                                           std::size_t frames) {
  auto manifest = larkspindle::manifest::parse_manifest(chain_manifest_text(nodes));
  if (!manifest) die(manifest.error().message());
  auto channels = ls::create_output_channels(64);
  auto created = ls::SessionRouter::create(
      id, std::make_shared<larkspindle::manifest::Manifest>(std::move(*manifest)), core_registry(),
      std::move(channels.first));
  if (!created) die(created.error().message());
  auto s = std::make_unique<PacedSession>();
  s->id = std::move(id);
  s->executor = executor;
  std::unique_ptr<ls::SessionRouter> router = std::move(created->router);
  s->shutdown = std::move(created->shutdown_tx);
  s->out = std::move(channels.second);
  s->input = router->input_sender();
  auto start = lb::spawn_on(executor, router->start());
  auto started = start.blocking_join();
  if (!started || !*started) die("router start failed");
  s->run = lb::spawn_on(executor, ls::SessionRouter::run(std::move(router)));
  s->sent_at_ns.assign(frames, 0);
  s->latency_ns.assign(frames, 0);
  return s;
}

// Frame i is due at first_due + i x 20 ms (absolute, so a late wake-up does not shift the rest).
lb::Task<void> paced_sender(PacedSession* s, lb::MonoTime first_due, std::size_t frames) {
  std::vector<float> pattern(kFrameSamples);
  for (std::size_t i = 0; i < kFrameSamples; ++i) pattern[i] = static_cast<float>(i % 97) * 1e-3f;
  for (std::size_t i = 0; i < frames; ++i) {
    co_await lb::sleep_until(first_due + i * kFramePeriod);
    // A fresh owned buffer per frame, as a decoder or the Python binding hands one over.
    lt::RuntimeData frame =
        lt::RuntimeData::audio(lt::AudioSamples(std::vector<float>(pattern)), kSampleRate, 1);
    frame.get_if<lt::RuntimeData::Audio>()->timestamp_us = i * kFramePeriodUs;
    larkspindle::control::RouterInput in{std::move(frame), "client", s->id, std::nullopt, i, 0};
    s->sent_at_ns[i] = now_ns();
    auto ok = co_await s->input.send(std::move(in));
    if (!ok) die("input channel closed");
    s->sent = i + 1;
  }
}

// Receives until the output channel ends (the router is gone after shutdown).
lb::Task<void> receiver(PacedSession* s) {
  std::size_t expected = 0;
  for (;;) {
    auto v = co_await s->out.audio.recv();
    if (!v) break;
    const std::uint64_t t = now_ns();
    const auto* a = v->get_if<lt::RuntimeData::Audio>();
    if (a == nullptr || !a->timestamp_us) die("output without a media timestamp");
    const std::size_t index = static_cast<std::size_t>(*a->timestamp_us / kFramePeriodUs);
    if (index != expected) ++s->out_of_order;
    expected = index + 1;
    if (index < s->latency_ns.size() && s->latency_ns[index] == 0) {
      const std::uint64_t sent = s->sent_at_ns[index];
      s->latency_ns[index] = t > sent ? t - sent : 1;
      ++s->received;
    }
  }
}

struct RunResult {
  std::size_t sessions = 0;
  int nodes = 0;
  double seconds = 0;
  std::size_t sent = 0;
  std::size_t received = 0;
  std::size_t lost = 0;
  std::size_t sessions_with_loss = 0;
  std::size_t out_of_order = 0;
  double cpu_ns_per_frame = 0;
  double cpu_ns_per_hop = 0;
  double user_s = 0;
  double sys_s = 0;
  double cpu_share = 0;  // CPU time / wall time (1.0 = one core busy)
  std::uint64_t p50 = 0, p99 = 0, p999 = 0, max = 0;
  std::uint64_t first_p50 = 0, first_p99 = 0, last_p50 = 0, last_p99 = 0;
  // Each session's first frame (start-up work done on first use shows here).
  std::uint64_t first_frame_mean = 0, first_frame_max = 0;
};

lb::HdrHistogram new_histogram() {
  auto h = lb::HdrHistogram::create(1, 60'000'000'000ULL, 3);
  if (!h) die(h.error());
  return std::move(*h);
}

RunResult run_sessions(std::size_t count, int nodes, double seconds) {
  const std::size_t frames = std::max<std::size_t>(10, static_cast<std::size_t>(seconds * 50));
  auto& rt = lb::Runtime::get();
  std::vector<std::unique_ptr<PacedSession>> sessions;
  sessions.reserve(count);
  // Placed as the executor places sessions: each on the least-loaded worker, kept there.
  std::vector<lb::WorkerLease> leases;
  leases.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    leases.push_back(rt.place());
    sessions.push_back(
        open_session("paced-" + std::to_string(k), nodes, leases.back().executor(), frames));
  }

  std::vector<lb::JoinHandle<void>> receivers;
  receivers.reserve(sessions.size());
  for (auto& s : sessions) receivers.push_back(lb::spawn_on(s->executor, receiver(s.get())));

  // Everything is in place: from here on the process does only the paced work.
  const lb::MonoTime base = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  const auto stagger = std::chrono::duration_cast<lb::Duration>(kFramePeriod) / count;
  const std::uint64_t cpu0 = process_cpu_ns();
  const auto [user0, sys0] = rusage_user_sys_s();
  const auto wall0 = std::chrono::steady_clock::now();
  std::vector<lb::JoinHandle<void>> senders;
  for (std::size_t k = 0; k < count; ++k) {
    PacedSession* s = sessions[k].get();
    senders.push_back(lb::spawn_on(s->executor, paced_sender(s, base + k * stagger, frames)));
  }
  for (auto& h : senders) (void)h.blocking_join();
  // The last frames are still in flight; a moment lets them out before the books close on CPU.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::uint64_t cpu1 = process_cpu_ns();
  const auto [user1, sys1] = rusage_user_sys_s();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();

  for (auto& s : sessions) {
    if (!s->shutdown.blocking_send(ls::ShutdownMessage{})) die("shutdown channel closed");
    s->input.reset();
  }
  for (auto& s : sessions) {
    auto r = s->run.blocking_join();
    if (!r || !*r) die("router run failed");
  }
  for (auto& h : receivers) (void)h.blocking_join();

  RunResult out;
  out.sessions = count;
  out.nodes = nodes;
  out.seconds = wall;
  lb::HdrHistogram all = new_histogram();
  lb::HdrHistogram first = new_histogram();
  lb::HdrHistogram last = new_histogram();
  const std::size_t tenth = std::max<std::size_t>(1, frames / 10);
  for (auto& s : sessions) {
    out.sent += s->sent;
    out.received += s->received;
    out.out_of_order += s->out_of_order;
    if (s->received != s->sent) ++out.sessions_with_loss;
    for (std::size_t i = 0; i < frames; ++i) {
      const std::uint64_t ns = s->latency_ns[i];
      if (ns == 0) continue;
      (void)all.record(ns);
      if (i < tenth) (void)first.record(ns);
      if (i >= frames - tenth) (void)last.record(ns);
    }
  }
  std::uint64_t first_sum = 0;
  for (auto& s : sessions) {
    first_sum += s->latency_ns[0];
    out.first_frame_max = std::max(out.first_frame_max, s->latency_ns[0]);
  }
  out.first_frame_mean = first_sum / count;
  out.lost = out.sent - out.received;
  out.cpu_ns_per_frame = static_cast<double>(cpu1 - cpu0) / static_cast<double>(out.sent);
  out.cpu_ns_per_hop = out.cpu_ns_per_frame / nodes;
  out.user_s = user1 - user0;
  out.sys_s = sys1 - sys0;
  out.cpu_share = static_cast<double>(cpu1 - cpu0) * 1e-9 / wall;
  out.p50 = all.value_at_percentile(50);
  out.p99 = all.value_at_percentile(99);
  out.p999 = all.value_at_percentile(99.9);
  out.max = all.max();
  out.first_p50 = first.value_at_percentile(50);
  out.first_p99 = first.value_at_percentile(99);
  out.last_p50 = last.value_at_percentile(50);
  out.last_p99 = last.value_at_percentile(99);
  return out;
}

std::optional<RunResult> g_eight;
std::optional<RunResult> g_one;

void BM_RealTimeSessions(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const std::size_t count = env_size("LK_BENCH_SESSIONS", 100);
  const double full = static_cast<double>(env_size("LK_BENCH_SESSIONS_SECS", 60));
  // The 1-node run only prices the harness and the session's fixed cost: a shorter run will do.
  const double seconds = nodes == 8 ? full : std::max(5.0, full / 4);
  RunResult r;
  for (auto _ : state) {
    r = run_sessions(count, nodes, seconds);
    state.SetIterationTime(r.seconds);
  }
  state.counters["sessions"] = static_cast<double>(r.sessions);
  state.counters["frames"] = static_cast<double>(r.sent);
  state.counters["lost"] = static_cast<double>(r.lost);
  state.counters["cpu_ns/hop"] = r.cpu_ns_per_hop;
  state.counters["cpu_cores"] = r.cpu_share;
  state.counters["p50_ns"] = static_cast<double>(r.p50);
  state.counters["p99_ns"] = static_cast<double>(r.p99);
  state.counters["drift_p50_ns"] =
      static_cast<double>(r.last_p50) - static_cast<double>(r.first_p50);
  (nodes == 8 ? g_eight : g_one) = r;
}

void print_run(const RunResult& r) {
  std::printf(
      "%d-node x %zu sessions, %.1f s: sent %zu, received %zu, lost %zu (%zu sessions), out of "
      "order %zu\n",
      r.nodes, r.sessions, r.seconds, r.sent, r.received, r.lost, r.sessions_with_loss,
      r.out_of_order);
  std::printf("  cpu: %.0f ns/frame, %.0f ns/hop; user %.2f s, sys %.2f s, %.2f cores busy\n",
              r.cpu_ns_per_frame, r.cpu_ns_per_hop, r.user_s, r.sys_s, r.cpu_share);
  std::printf("  latency: p50 %llu ns, p99 %llu ns, p99.9 %llu ns, max %llu ns\n",
              static_cast<unsigned long long>(r.p50), static_cast<unsigned long long>(r.p99),
              static_cast<unsigned long long>(r.p999), static_cast<unsigned long long>(r.max));
  std::printf(
      "  drift: first 10%% p50 %llu / p99 %llu ns, last 10%% p50 %llu / p99 %llu ns\n",
      static_cast<unsigned long long>(r.first_p50), static_cast<unsigned long long>(r.first_p99),
      static_cast<unsigned long long>(r.last_p50), static_cast<unsigned long long>(r.last_p99));
  std::printf("  each session's first frame: mean %llu ns, max %llu ns\n",
              static_cast<unsigned long long>(r.first_frame_mean),
              static_cast<unsigned long long>(r.first_frame_max));
}

void print_summary() {
  std::printf("\n== real-time sessions summary\n");
  if (g_eight) print_run(*g_eight);
  if (g_one) print_run(*g_one);
  if (g_eight && g_one) {
    const double added = (g_eight->cpu_ns_per_frame - g_one->cpu_ns_per_frame) / 7;
    std::printf("added cpu per hop ((8-node - 1-node) per frame / 7): %.0f ns\n", added);
    std::printf("targets: cpu/hop < 5000 ns (all-in %.0f, added %.0f): %s; no frame lost: %s\n",
                g_eight->cpu_ns_per_hop, added, g_eight->cpu_ns_per_hop < 5000 ? "met" : "MISSED",
                g_eight->lost == 0 ? "met" : "MISSED");
  }
}

}  // namespace

BENCHMARK(BM_RealTimeSessions)
    ->ArgName("nodes")
    ->Arg(8)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

int main(int argc, char** argv) { return run_benchmarks(argc, argv, print_summary); }
