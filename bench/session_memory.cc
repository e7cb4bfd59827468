// What sessions cost in memory, and whether the process gives it back: LK_BENCH_IDLE_SESSIONS
// (default 300) idle sessions of 8 built-in PassThrough nodes, built through the
// PipelineExecutor as a client's sessions are, held open together, then closed.
//
//   BM_IdleSessionMemory   heap bytes in use per idle session (glibc mallinfo2 before and after
//                          building them, divided by the count), and the build + close time per
//                          session.
//   rss                    resident memory before the first session, with every session open,
//                          and 1 s after the last one closed (the allocator keeps freed memory
//                          unless it is trimmed): "returned" = after - before, target < 50 MB.

// g++ 12 reports a false mismatched-new-delete on asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/manifest/manifest_json.h"
#include "larkspindle/session/pipeline_executor.h"
#include "larkspindle/session/stream_session.h"
#include "router_bench.h"

namespace lb = larkspindle::base;
namespace ls = larkspindle::session;
using namespace router_bench;

const char* const router_bench::kToolName = "session_memory";

namespace {

std::size_t heap_in_use() { return mallinfo2().uordblks; }

std::size_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::shared_ptr<const larkspindle::manifest::Manifest> chain_manifest() {
  auto manifest = larkspindle::manifest::parse_manifest(chain_manifest_text(8));
  if (!manifest) die(manifest.error().message());
  return std::make_shared<const larkspindle::manifest::Manifest>(std::move(*manifest));
}

std::vector<ls::StreamSessionHandlePtr> open_sessions(ls::PipelineExecutor& executor,
                                                      std::size_t n) {
  std::vector<ls::StreamSessionHandlePtr> sessions;
  for (std::size_t i = 0; i < n; ++i) {
    auto built = lb::block_on(executor.build_session(chain_manifest()));
    if (!built) die(built.error().message());
    sessions.push_back(std::move(*built));
  }
  return sessions;
}

void close_sessions(std::vector<ls::StreamSessionHandlePtr>& sessions) {
  for (auto& s : sessions) (void)lb::block_on(s->close());
  for (auto& s : sessions) {
    while (!s->router_task().is_finished()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  sessions.clear();
}

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }
double mib(std::size_t bytes) { return mib(static_cast<double>(bytes)); }

void BM_IdleSessionMemory(benchmark::State& state) {
  const std::size_t n = env_size("LK_BENCH_IDLE_SESSIONS", 300);
  (void)core_registry();  // registers the built-in node provider the executor builds from
  auto executor = ls::PipelineExecutor::create();
  {
    // The first session loads what every later one shares (registry, schemas, log targets).
    auto warm = open_sessions(*executor, 1);
    close_sessions(warm);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::size_t rss_before = rss_bytes();
  for (auto _ : state) {
    const std::size_t heap_before = heap_in_use();
    const auto t0 = std::chrono::steady_clock::now();
    auto sessions = open_sessions(*executor, n);
    const auto t1 = std::chrono::steady_clock::now();
    const std::size_t heap_open = heap_in_use();
    const std::size_t rss_open = rss_bytes();
    close_sessions(sessions);
    const auto t2 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t rss_after = rss_bytes();
    const auto count = static_cast<double>(n);
    const double per_session =
        (static_cast<double>(heap_open) - static_cast<double>(heap_before)) / count;
    const double build_us = std::chrono::duration<double, std::micro>(t1 - t0).count() / count;
    const double close_us = std::chrono::duration<double, std::micro>(t2 - t1).count() / count;
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    state.counters["KiB_per_idle_session"] = per_session / 1024.0;
    state.counters["build_us"] = build_us;
    state.counters["close_us"] = close_us;
    std::printf(
        "\n== %zu idle 8-node sessions: %.0f KiB heap each (target < 400); build %.0f us, close "
        "%.0f us per session\n"
        "rss MiB: before %.1f, all open %.1f, 1 s after closing %.1f (returned to within %.1f MiB "
        "of the start; target < 50 MB)\n",
        n, per_session / 1024.0, build_us, close_us, mib(rss_before), mib(rss_open), mib(rss_after),
        mib(static_cast<double>(rss_after) - static_cast<double>(rss_before)));
  }
}

}  // namespace

BENCHMARK(BM_IdleSessionMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return run_benchmarks(argc, argv); }
