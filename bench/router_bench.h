#pragma once

// What the session-router benchmarks share: the frame they feed, the built-in registry, the
// chain manifest and small helpers.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "larkspindle/base/log.h"
#include "larkspindle/nodes/core/core_nodes.h"
#include "larkspindle/registry/streaming_node_registry.h"

namespace router_bench {

inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::size_t kFrameSamples = 960;  // 20 ms mono at 48 kHz
inline constexpr char kPassThrough[] = "PassThrough";

// Set by each benchmark binary: the name its fatal messages start with.
extern const char* const kToolName;

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", kToolName, what.c_str());
  std::exit(1);
}

// A positive count from the environment; `fallback` when unset or not a number above 0.
inline std::size_t env_size(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  return (end != nullptr && *end == '\0' && v > 0) ? static_cast<std::size_t>(v) : fallback;
}

inline std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// The built-in registry, checked to hold the pass-through type.
inline std::shared_ptr<const larkspindle::registry::StreamingNodeRegistry> core_registry() {
  static const auto registry = [] {
    larkspindle::nodes::core::register_core_nodes_provider();
    auto r = std::make_shared<larkspindle::registry::StreamingNodeRegistry>(
        larkspindle::registry::StreamingNodeRegistry::from_providers());
    bool found = false;
    for (const std::string& t : r->list_types()) found = found || t == kPassThrough;
    if (!found) die("the registry has no PassThrough node type");
    return std::shared_ptr<const larkspindle::registry::StreamingNodeRegistry>(std::move(r));
  }();
  return registry;
}

// p0 -> p1 -> ... -> p{n-1}, as manifest text; `fast_path` marks every node for the scheduler's
// fast path (no per-call deadline, no retries).
inline std::string chain_manifest_text(int nodes, bool fast_path = false) {
  // Appended piece by piece: g++ 12 at -O3 reports a false overflow for "..." + std::string.
  std::string text = R"({"version":"v1","metadata":{"name":"bench-chain"},"nodes":[)";
  for (int i = 0; i < nodes; ++i) {
    if (i > 0) text += ",";
    text += R"({"id":"p)";
    text += std::to_string(i);
    text += R"(","node_type":")";
    text += kPassThrough;
    text += fast_path ? R"(","fast_path":true})" : R"("})";
  }
  text += R"(],"connections":[)";
  for (int i = 0; i + 1 < nodes; ++i) {
    if (i > 0) text += ",";
    text += R"({"from":"p)";
    text += std::to_string(i);
    text += R"(","to":"p)";
    text += std::to_string(i + 1);
    text += R"("})";
  }
  text += "]}";
  return text;
}

// The main() of a session benchmark: runs the registered benchmarks, then `after` (a summary).
// Start-up and shutdown notices of every session would drown the results, so the log filter is
// "warn" unless LARKSPINDLE_LOG is set.
inline int run_benchmarks(int argc, char** argv, void (*after)() = nullptr) {
  if (std::getenv("LARKSPINDLE_LOG") == nullptr) (void)larkspindle::base::set_log_filter("warn");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (after != nullptr) after();
  return 0;
}

}  // namespace router_bench
