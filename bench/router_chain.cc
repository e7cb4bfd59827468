// What the session router adds on the data path: a chain of N built-in PassThrough nodes driven
// through session::SessionRouter itself (manifest text -> create -> start -> run), fed 20 ms
// mono 48 kHz float32 audio frames (960 samples) as a client would.
//
//   BM_ChainLatency/nodes:N/shared:S/fast_path:F
//                               one frame in flight at a time: input send -> audio output
//                               received, end-to-end p50/p99 in ns (HdrHistogram, 3 digits).
//                               shared:0 feeds an owned sample vector (what decoders and the
//                               Python binding produce), shared:1 a shared buffer; fast_path:1
//                               puts every node on the scheduler's fast path (no deadline).
//                               first_frame_ns is the session's very first frame.
//   BM_ChainLatencyForeign      the same, driven from the benchmark thread (blocking send/recv):
//                               what a client thread outside the runtime pays.
//   BM_ChainThroughput/nodes:8  a producer keeps every channel of the chain full; frames/s.
//   BM_StructureFloor/nodes:N   the router's per-node task structure for nodes that get three
//                               relay tasks and their channels, with nothing else in it. (The
//                               PassThrough nodes of the chain are synchronous: the router gives
//                               each of them one relay, its node task, so the chain runs below
//                               this floor.)
//   BM_HopAnatomy/what:K        the primitives a hop passes through, timed alone (see Anatomy).
//
// The driver tasks run on the session's own worker, as the router's tasks do, so the figures
// hold no cross-thread wake-up.
//
// After the runs a summary gives per hop: end-to-end / 8, and the added latency per hop
// (8-node - 1-node) / 7, which cancels the fixed cost of entering and leaving the session.
// bench/asyncio_chain.py is the reference (the same chain with asyncio.Queue coroutines).
//
// Environment: LK_BENCH_CHAIN_FRAMES  frames per latency run (default 20000; throughput x4).

// g++ 12 reports a false mismatched-new-delete on asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <asio/redirect_error.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "larkspindle/base/channel.h"
#include "larkspindle/base/hdr_histogram.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/select.h"
#include "larkspindle/base/sync.h"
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

const char* const router_bench::kToolName = "router_chain";

namespace {

constexpr std::size_t kWarmupFrames = 2000;
constexpr std::size_t kNodeInputCapacityFloor = 16;

// Every case runs on the same worker, so that cases compare like with like: on this machine the
// same chain measured up to 30 % slower on one worker position than on the others.
lb::Executor bench_worker() { return lb::Runtime::get().worker(0); }

// One running session of the chain, all of its tasks on `executor`.
struct ChainSession {
  lb::Executor executor;
  lb::Sender<larkspindle::control::RouterInput> input;
  lb::Sender<ls::ShutdownMessage> shutdown;
  ls::OutputReceivers out;
  lb::JoinHandle<lt::Result<void>> run;

  static std::unique_ptr<ChainSession> open(int nodes, lb::Executor executor,
                                            bool fast_path = false) {
    auto manifest = larkspindle::manifest::parse_manifest(chain_manifest_text(nodes, fast_path));
    if (!manifest) die(manifest.error().message());
    auto channels = ls::create_output_channels(64);
    auto created = ls::SessionRouter::create(
        "bench-" + std::to_string(nodes),
        std::make_shared<larkspindle::manifest::Manifest>(std::move(*manifest)), core_registry(),
        std::move(channels.first));
    if (!created) die(created.error().message());
    auto s = std::make_unique<ChainSession>();
    s->executor = executor;
    std::unique_ptr<ls::SessionRouter> router = std::move(created->router);
    s->shutdown = std::move(created->shutdown_tx);
    s->out = std::move(channels.second);
    s->input = router->input_sender();
    auto start = lb::spawn_on(executor, router->start());
    auto started = start.blocking_join();
    if (!started || !*started) die("router start failed");
    s->run = lb::spawn_on(executor, ls::SessionRouter::run(std::move(router)));
    return s;
  }

  // Ends the session; every value still in the chain is drained first.
  void close() {
    if (!shutdown.blocking_send(ls::ShutdownMessage{})) die("shutdown channel closed");
    input.reset();
    while (out.audio.blocking_recv()) {
    }
    auto r = run.blocking_join();
    if (!r || !*r) die("router run failed");
  }
};

lt::RuntimeData make_frame(bool shared_samples) {
  std::vector<float> samples(kFrameSamples);
  for (std::size_t i = 0; i < kFrameSamples; ++i) samples[i] = static_cast<float>(i % 97) * 1e-3f;
  lt::AudioSamples s = shared_samples ? lt::AudioSamples::make_shared(std::move(samples))
                                      : lt::AudioSamples(std::move(samples));
  return lt::RuntimeData::audio(std::move(s), kSampleRate, 1);
}

larkspindle::control::RouterInput client_input(lt::RuntimeData frame, std::uint64_t seq) {
  larkspindle::control::RouterInput in;
  in.data = std::move(frame);
  in.source = "client";  // routed to every source node
  in.session_id = "bench";
  in.sequence = seq;
  return in;
}

lb::HdrHistogram new_histogram() {
  auto h = lb::HdrHistogram::create(1, 60'000'000'000ULL, 3);
  if (!h) die(h.error());
  return std::move(*h);
}

// One frame in flight at a time; `hist` null for warm-up. The frame is built before the clock
// starts (building it is the client's cost, not the router's).
lb::Task<void> drive_latency(ChainSession* s, std::size_t frames, bool shared_samples,
                             lb::HdrHistogram* hist, std::uint64_t* first_ns = nullptr) {
  const lt::RuntimeData prototype = make_frame(shared_samples);
  for (std::size_t i = 0; i < frames; ++i) {
    lt::RuntimeData frame = prototype;
    larkspindle::control::RouterInput in = client_input(std::move(frame), i);
    const std::uint64_t t0 = now_ns();
    auto sent = co_await s->input.send(std::move(in));
    if (!sent) die("input channel closed");
    auto got = co_await s->out.audio.recv();
    const std::uint64_t t1 = now_ns();
    if (!got) die("audio output ended early");
    if (hist) (void)hist->record(t1 > t0 ? t1 - t0 : 1);
    if (first_ns && i == 0) *first_ns = t1 - t0;
  }
}

struct LatencyResult {
  std::uint64_t p50 = 0;
  std::uint64_t p99 = 0;
  std::uint64_t p999 = 0;
  std::uint64_t max = 0;
};
// Keyed by (case name, nodes).
std::map<std::pair<std::string, int>, LatencyResult> g_latency;
double g_frames_per_s = 0;

std::string latency_case_name(const std::string& driver, bool shared_samples, bool fast_path) {
  return driver + (shared_samples ? ", shared samples" : ", owned samples") +
         (fast_path ? ", fast path" : "");
}

void set_latency_counters(benchmark::State& state, const lb::HdrHistogram& h, int nodes,
                          LatencyResult& out) {
  out = {h.value_at_percentile(50), h.value_at_percentile(99), h.value_at_percentile(99.9),
         h.max()};
  state.counters["p50_ns"] = static_cast<double>(out.p50);
  state.counters["p99_ns"] = static_cast<double>(out.p99);
  state.counters["p99.9_ns"] = static_cast<double>(out.p999);
  state.counters["p50_ns/hop"] = static_cast<double>(out.p50) / nodes;
  state.counters["p99_ns/hop"] = static_cast<double>(out.p99) / nodes;
  state.counters["frames"] = static_cast<double>(h.count());
}

void BM_ChainLatency(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const bool shared_samples = state.range(1) != 0;
  const bool fast_path = state.range(2) != 0;
  const std::size_t frames = env_size("LK_BENCH_CHAIN_FRAMES", 20000);
  auto session = ChainSession::open(nodes, bench_worker(), fast_path);
  lb::HdrHistogram hist = new_histogram();
  std::uint64_t first_ns = 0;
  for (auto _ : state) {
    auto warm = lb::spawn_on(session->executor, drive_latency(session.get(), kWarmupFrames,
                                                              shared_samples, nullptr, &first_ns));
    (void)warm.blocking_join();
    hist.reset();
    const auto t0 = std::chrono::steady_clock::now();
    auto h = lb::spawn_on(session->executor,
                          drive_latency(session.get(), frames, shared_samples, &hist));
    (void)h.blocking_join();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  session->close();
  set_latency_counters(state, hist, nodes,
                       g_latency[{latency_case_name("worker", shared_samples, fast_path), nodes}]);
  // The session's very first frame, which pays for what is set up on first use.
  state.counters["first_frame_ns"] = static_cast<double>(first_ns);
}

// The same measurement with the client on a thread outside the runtime.
void BM_ChainLatencyForeign(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const std::size_t frames = env_size("LK_BENCH_CHAIN_FRAMES", 20000);
  auto session = ChainSession::open(nodes, bench_worker());
  lb::HdrHistogram hist = new_histogram();
  const lt::RuntimeData prototype = make_frame(false);
  for (auto _ : state) {
    hist.reset();
    auto started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kWarmupFrames + frames; ++i) {
      if (i == kWarmupFrames) started = std::chrono::steady_clock::now();
      larkspindle::control::RouterInput in = client_input(prototype, i);
      const std::uint64_t t0 = now_ns();
      if (!session->input.blocking_send(std::move(in))) die("input channel closed");
      if (!session->out.audio.blocking_recv()) die("audio output ended early");
      const std::uint64_t t1 = now_ns();
      if (i >= kWarmupFrames) (void)hist.record(t1 > t0 ? t1 - t0 : 1);
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  session->close();
  set_latency_counters(state, hist, nodes,
                       g_latency[{latency_case_name("foreign", false, false), nodes}]);
}

lb::Task<void> produce(ChainSession* s, std::size_t frames) {
  const lt::RuntimeData prototype = make_frame(false);
  for (std::size_t i = 0; i < frames; ++i) {
    lt::RuntimeData frame = prototype;
    larkspindle::control::RouterInput in = client_input(std::move(frame), i);
    auto sent = co_await s->input.send(std::move(in));
    if (!sent) die("input channel closed");
  }
}

lb::Task<std::size_t> consume(ChainSession* s, std::size_t frames) {
  std::size_t got = 0;
  while (got < frames) {
    auto v = co_await s->out.audio.recv();
    if (!v) break;
    ++got;
  }
  co_return got;
}

// Sustained rate with every channel of the chain full (the producer is never waited for).
void BM_ChainThroughput(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const std::size_t frames = 4 * env_size("LK_BENCH_CHAIN_FRAMES", 20000);
  auto session = ChainSession::open(nodes, bench_worker());
  double seconds = 0;
  std::size_t received = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto c = lb::spawn_on(session->executor, consume(session.get(), frames));
    auto p = lb::spawn_on(session->executor, produce(session.get(), frames));
    (void)p.blocking_join();
    auto got = c.blocking_join();
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!got || *got != frames) die("frames lost in the throughput run");
    state.SetIterationTime(dt);
    seconds += dt;
    received += *got;
  }
  session->close();
  g_frames_per_s = static_cast<double>(received) / seconds;
  state.counters["frames_per_s"] = g_frames_per_s;
  state.counters["ns_per_frame"] = 1e9 * seconds / static_cast<double>(received);
}

// ---- the structure's floor ----------------------------------------------------------------------
// The router's per-node structure with nothing else in it: per node three relay tasks (input
// pump, node task, forward task) joined by channels of 16, 1024 and 1024, all on one worker.
// What a hop would cost if a node call, its deadline, its barge-in race and the bookkeeping were
// free: the lower bound of this design.

lb::Task<void> relay(lb::Receiver<lt::RuntimeData> in, lb::Sender<lt::RuntimeData> out) {
  while (auto v = co_await in.recv()) {
    auto sent = co_await out.send(std::move(*v));
    if (!sent) break;
  }
}

lb::Task<void> drive_floor(lb::Sender<lt::RuntimeData>* first, lb::Receiver<lt::RuntimeData>* last,
                           std::size_t frames, lb::HdrHistogram* hist) {
  const lt::RuntimeData prototype = make_frame(false);
  for (std::size_t i = 0; i < frames; ++i) {
    lt::RuntimeData frame = prototype;
    const std::uint64_t t0 = now_ns();
    auto sent = co_await first->send(std::move(frame));
    if (!sent) die("floor chain closed");
    auto got = co_await last->recv();
    const std::uint64_t t1 = now_ns();
    if (!got) die("floor chain ended early");
    if (hist) (void)hist->record(t1 > t0 ? t1 - t0 : 1);
  }
}

void BM_StructureFloor(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const std::size_t frames = env_size("LK_BENCH_CHAIN_FRAMES", 20000);
  const lb::Executor ex = bench_worker();
  auto [first, rx] = lb::channel<lt::RuntimeData>(kNodeInputCapacityFloor);
  std::vector<lb::JoinHandle<void>> relays;
  lb::Receiver<lt::RuntimeData> upstream = std::move(rx);
  for (int n = 0; n < nodes; ++n) {
    for (std::size_t cap : {std::size_t{1024}, std::size_t{1024}, std::size_t{16}}) {
      auto [tx, next_rx] = lb::channel<lt::RuntimeData>(cap);
      relays.push_back(lb::spawn_on(ex, relay(std::move(upstream), std::move(tx))));
      upstream = std::move(next_rx);
    }
  }
  lb::Receiver<lt::RuntimeData> last = std::move(upstream);
  lb::HdrHistogram hist = new_histogram();
  for (auto _ : state) {
    auto warm = lb::spawn_on(ex, drive_floor(&first, &last, kWarmupFrames, nullptr));
    (void)warm.blocking_join();
    const auto t0 = std::chrono::steady_clock::now();
    auto h = lb::spawn_on(ex, drive_floor(&first, &last, frames, &hist));
    (void)h.blocking_join();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  first.reset();
  for (auto& r : relays) (void)r.blocking_join();
  set_latency_counters(state, hist, nodes,
                       g_latency[{"structure floor (3 relays per node)", nodes}]);
}

// ---- anatomy of a hop ---------------------------------------------------------------------------
// The primitives a value passes through on each hop, timed alone on one worker, to tell where a
// hop's time goes: a node call is raced against the barge-in gate (a select whose parked loser
// is cancelled) and, off the fast path, run under a deadline (timeout_at); each hop is three
// channel hand-offs (node input, node queue, fan-out); an owned sample vector copied is a copy.

enum class Anatomy : int {
  kFrameCopy = 0,          // copy of an Audio value with 960 owned samples
  kChannelHandoff,         // try_send + recv on a 16-slot channel, same task (no wake-up)
  kSelectParkedLoser,      // select(parked Notify waiter, ready task): the node call's race
  kTimeoutReady,           // timeout_at(far deadline, task ready at once)
  kTimeoutSuspending,      // timeout_at(far deadline, task that suspends once)
  kYield,                  // one post round trip through the worker's queue
  kSelectQuietLoser,       // as kSelectParkedLoser, the loser returning instead of throwing
  kTimeoutWithReady,       // timeout_with(re-armed timer, far deadline, task ready at once)
  kTimeoutWithSuspending,  // timeout_with(re-armed timer, far deadline, task that suspends once)
};

// A one-shot gate like the barge-in gate, except that a cancelled waiter returns false instead
// of throwing operation_aborted: prices the race when the losing branch ends without an
// exception (measurement only; the runtime's Notify throws).
class QuietGate final : public lb::detail::WaitOwner {
 public:
  bool cancel_wait(lb::detail::WaitNode& node) noexcept override {
    std::lock_guard lock(mu_);
    if (!node.linked_) return false;
    waiters_.remove(&node);
    return true;
  }
  lb::Task<bool> wait() {
    lb::detail::CoroWaitNode node;
    std::error_code ec;
    auto init = [this, &node](auto handler) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      node.executor_ = asio::get_associated_executor(handler);
      node.handler_ = std::move(handler);
      if (slot.is_connected()) slot.template emplace<lb::detail::ParkCancelHandler>(this, &node);
      std::lock_guard lock(mu_);
      waiters_.push_back(&node);
    };
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(std::error_code)>(std::move(init), token);
    co_return !ec;
  }

 private:
  std::mutex mu_;
  lb::detail::WaitList waiters_;
};

lb::Task<int> ready_now() { co_return 1; }
lb::Task<int> ready_after_yield() {
  co_await lb::yield_now();
  co_return 1;
}

lb::Task<void> anatomy_loop(Anatomy what, std::size_t n) {
  const lt::RuntimeData frame = make_frame(false);
  lb::Notify notify;
  QuietGate quiet;
  auto [tx, rx] = lb::channel<lt::RuntimeData>(16);
  const lb::MonoTime far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  // One timer for the whole loop, as the scheduler keeps one per node.
  const std::unique_ptr<lb::ClockTimer> timer =
      lb::system_clock().make_timer(co_await asio::this_coro::executor);
  for (std::size_t i = 0; i < n; ++i) {
    switch (what) {
      case Anatomy::kFrameCopy: {
        lt::RuntimeData copy = frame;
        benchmark::DoNotOptimize(copy);
        break;
      }
      case Anatomy::kChannelHandoff: {
        lt::RuntimeData copy = lt::RuntimeData::text("x");
        if (!tx.try_send(std::move(copy))) die("channel full");
        auto got = co_await rx.recv();
        benchmark::DoNotOptimize(got);
        break;
      }
      case Anatomy::kSelectParkedLoser: {
        lb::Notify::Waiter armed(notify);
        auto gate = armed.wait();
        auto call = ready_now();
        auto r = co_await lb::select(std::move(gate), std::move(call));
        if (r.index() != 1) die("the gate won a race it should lose");
        break;
      }
      case Anatomy::kTimeoutReady: {
        auto call = ready_now();
        auto r = co_await lb::timeout_at(far, std::move(call));
        if (!r) die("timed out");
        break;
      }
      case Anatomy::kTimeoutSuspending: {
        auto call = ready_after_yield();
        auto r = co_await lb::timeout_at(far, std::move(call));
        if (!r) die("timed out");
        break;
      }
      case Anatomy::kYield:
        co_await lb::yield_now();
        break;
      case Anatomy::kTimeoutWithReady: {
        auto r = co_await lb::timeout_with(*timer, far, ready_now());
        if (!r) die("timed out");
        break;
      }
      case Anatomy::kTimeoutWithSuspending: {
        auto r = co_await lb::timeout_with(*timer, far, ready_after_yield());
        if (!r) die("timed out");
        break;
      }
      case Anatomy::kSelectQuietLoser: {
        auto gate = quiet.wait();
        auto call = ready_now();
        auto r = co_await lb::select(std::move(gate), std::move(call));
        if (r.index() != 1) die("the gate won a race it should lose");
        break;
      }
    }
  }
}

void BM_HopAnatomy(benchmark::State& state) {
  const auto what = static_cast<Anatomy>(state.range(0));
  constexpr std::size_t kOps = 20000;
  const lb::Executor ex = bench_worker();
  {
    auto warm = lb::spawn_on(ex, anatomy_loop(what, kOps / 10));
    (void)warm.blocking_join();
  }
  double seconds = 0;
  std::size_t ops = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto h = lb::spawn_on(ex, anatomy_loop(what, kOps));
    (void)h.blocking_join();
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(dt);
    seconds += dt;
    ops += kOps;
  }
  state.counters["ns_per_op"] = 1e9 * seconds / static_cast<double>(ops);
}

void print_summary() {
  auto find = [](const std::string& name, int nodes) -> const LatencyResult* {
    auto it = g_latency.find({name, nodes});
    return it == g_latency.end() ? nullptr : &it->second;
  };
  std::printf(
      "\n== router chain summary (ns; per hop = 8-node e2e / 8; added = (8-node - 1-node) / 7)\n");
  std::printf("%-38s %9s %9s %9s %9s %9s %9s\n", "case", "e2e p50", "e2e p99", "hop p50", "hop p99",
              "added p50", "added p99");
  for (const std::string& name :
       {latency_case_name("worker", false, false), latency_case_name("worker", true, false),
        latency_case_name("worker", false, true), latency_case_name("foreign", false, false),
        std::string("structure floor (3 relays per node)")}) {
    const LatencyResult* one = find(name, 1);
    const LatencyResult* eight = find(name, 8);
    if (!eight) continue;
    const double added50 =
        one ? (static_cast<double>(eight->p50) - static_cast<double>(one->p50)) / 7 : 0;
    const double added99 =
        one ? (static_cast<double>(eight->p99) - static_cast<double>(one->p99)) / 7 : 0;
    std::printf("%-38s %9llu %9llu %9.0f %9.0f %9.0f %9.0f\n", name.c_str(),
                static_cast<unsigned long long>(eight->p50),
                static_cast<unsigned long long>(eight->p99), static_cast<double>(eight->p50) / 8.0,
                static_cast<double>(eight->p99) / 8.0, added50, added99);
  }
  if (const LatencyResult* w = find(latency_case_name("worker", false, false), 8)) {
    const bool p50_ok = static_cast<double>(w->p50) / 8.0 < 10'000;
    const bool p99_ok = static_cast<double>(w->p99) / 8.0 < 50'000;
    std::printf("targets (worker, owned samples): p50/hop < 10000 ns: %s; p99/hop < 50000 ns: %s\n",
                p50_ok ? "met" : "MISSED", p99_ok ? "met" : "MISSED");
    // One line in the same form as bench/asyncio_chain.py prints, for side-by-side reading.
    std::printf("larkspindle 8-stage chain: p50 %.0f ns p99 %.0f ns end-to-end, %.0f frames/s\n",
                static_cast<double>(w->p50), static_cast<double>(w->p99), g_frames_per_s);
  }
}

}  // namespace

BENCHMARK(BM_ChainLatency)
    ->ArgNames({"nodes", "shared", "fast_path"})
    ->Args({1, 0, 0})
    ->Args({8, 0, 0})
    ->Args({1, 1, 0})
    ->Args({8, 1, 0})
    ->Args({1, 0, 1})
    ->Args({8, 0, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainLatencyForeign)
    ->ArgName("nodes")
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainThroughput)
    ->ArgName("nodes")
    ->Arg(8)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_StructureFloor)
    ->ArgName("nodes")
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HopAnatomy)
    ->ArgName("what")
    ->DenseRange(0, 8)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) { return run_benchmarks(argc, argv, print_summary); }
