// Message hand-off costs of the runtime's channels, in ns per message.
//
//   BM_MpscHandoff/same_worker    producer and consumer tasks on one worker, 16-slot channel
//   BM_MpscHandoff/cross_worker   producer on worker 1, consumer on worker 0
//   BM_PingPong/same_worker       two tasks bounce a value through two 1-slot channels
//   BM_PingPong/cross_worker      the same with the two tasks on different workers
//
// bench/asyncio_pingpong.py measures the same two patterns with asyncio.Queue for comparison.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "larkspindle/base/channel.h"
#include "larkspindle/base/runtime.h"

namespace lb = larkspindle::base;

namespace {

constexpr std::int64_t kMessages = 100000;

lb::Task<void> produce(lb::Sender<std::int64_t> tx, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) (void)co_await tx.send(i);
}

lb::Task<std::int64_t> consume(lb::Receiver<std::int64_t> rx) {
  std::int64_t sum = 0;
  while (auto v = co_await rx.recv()) sum += *v;
  co_return sum;
}

void BM_MpscHandoff(benchmark::State& state) {
  auto& rt = lb::Runtime::get();
  std::size_t producer_worker = state.range(0) != 0 && rt.worker_count() > 1 ? 1 : 0;
  double total_ns = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto [tx, rx] = lb::channel<std::int64_t>(16);
    auto consumer = lb::spawn_on(rt.worker(0), consume(std::move(rx)));
    auto producer = lb::spawn_on(rt.worker(producer_worker), produce(std::move(tx), kMessages));
    (void)producer.blocking_join();
    benchmark::DoNotOptimize(consumer.blocking_join());
    total_ns +=
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["ns_per_msg"] =
      benchmark::Counter(total_ns / kMessages, benchmark::Counter::kAvgIterations);
}

lb::Task<void> pinger(lb::Sender<std::int64_t> out, lb::Receiver<std::int64_t> in, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) {
    (void)co_await out.send(i);
    (void)co_await in.recv();
  }
}

lb::Task<void> ponger(lb::Receiver<std::int64_t> in, lb::Sender<std::int64_t> out) {
  while (auto v = co_await in.recv()) (void)co_await out.send(*v);
}

void BM_PingPong(benchmark::State& state) {
  auto& rt = lb::Runtime::get();
  std::size_t other = state.range(0) != 0 && rt.worker_count() > 1 ? 1 : 0;
  double total_ns = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto [ping_tx, ping_rx] = lb::channel<std::int64_t>(1);
    auto [pong_tx, pong_rx] = lb::channel<std::int64_t>(1);
    auto b = lb::spawn_on(rt.worker(other), ponger(std::move(ping_rx), std::move(pong_tx)));
    auto a = lb::spawn_on(rt.worker(0), pinger(std::move(ping_tx), std::move(pong_rx), kMessages));
    (void)a.blocking_join();
    (void)b.blocking_join();
    total_ns +=
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  }
  // Two messages per round trip.
  state.counters["ns_per_msg"] =
      benchmark::Counter(total_ns / (2 * kMessages), benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(BM_MpscHandoff)
    ->ArgName("cross_worker")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_PingPong)
    ->ArgName("cross_worker")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

BENCHMARK_MAIN();
