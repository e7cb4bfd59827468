#pragma once

// PerfAggregator: per-node input and output counts and output latencies of one session, turned
// into a PerfSnapshot once per window and published as JSON on "__perf__" while somebody listens.
//
// Settings come from the environment, read afresh for every session:
//   LARKSPINDLE_PERF_TAP            on/off switch (default off); off makes every call a flag test
//   LARKSPINDLE_PERF_PROD           production defaults: window 5000 ms, stride 10
//   LARKSPINDLE_PERF_WINDOW_MS      window, clamped to 100 .. 3600000 (default 1000)
//   LARKSPINDLE_PERF_SAMPLE_STRIDE  record one event in n, clamped to 1 .. 10000 (default 1)
//   LARKSPINDLE_PERF_SAMPLE_RATE    when no stride is given: stride = round(1 / rate), 0 < rate <=
//   1
// Switches are on only for exactly "1", "on", "yes", "true" or "TRUE". Numbers that do not parse
// take the default silently.
//
// Thread safety: recording, snapshots and the tick task may run concurrently from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "larkspindle/base/clock.h"
#include "larkspindle/base/hdr_histogram.h"
#include "larkspindle/base/sync.h"
#include "larkspindle/base/task.h"

namespace larkspindle::control {

class SessionControl;

// Reads one environment variable; none when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup process_env();

struct PerfSettings {
  bool enabled = false;
  std::uint32_t window_ms = 1000;
  std::uint32_t sample_stride = 1;

  static PerfSettings from(const EnvLookup& env);
  friend bool operator==(const PerfSettings&, const PerfSettings&) = default;
};

// The switch rule: exactly "1", "on", "yes", "true" or "TRUE".
bool perf_flag(const std::optional<std::string>& value);

struct LatencyPercentiles {
  std::uint64_t p50_us = 0;
  std::uint64_t p95_us = 0;
  std::uint64_t p99_us = 0;
  std::uint64_t max_us = 0;
  friend bool operator==(const LatencyPercentiles&, const LatencyPercentiles&) = default;
};

struct NodePerfStats {
  std::uint64_t inputs = 0;
  std::uint64_t outputs = 0;
  LatencyPercentiles latency_us;
  LatencyPercentiles first_output_latency_us;
  friend bool operator==(const NodePerfStats&, const NodePerfStats&) = default;
};

struct PerfSnapshot {
  std::string session_id;
  std::uint64_t ts_ms = 0;
  std::uint32_t window_ms = 0;
  std::map<std::string, NodePerfStats> nodes;

  // {"kind": "perf_snapshot", "nodes": {...}, "session_id", "ts_ms", "window_ms"}.
  nlohmann::json to_json() const;
};

class PerfAggregator {
 public:
  // Latencies are kept between 1 us and 60 s with 3 significant digits.
  static constexpr std::uint64_t kMaxLatencyUs = 60'000'000;

  static std::shared_ptr<PerfAggregator> from_env(std::string session_id,
                                                  base::Clock& clock = base::system_clock());
  static std::shared_ptr<PerfAggregator> create(std::string session_id, PerfSettings settings,
                                                base::Clock& clock = base::system_clock());

  bool enabled() const { return settings_.enabled; }
  std::uint32_t window_ms() const { return settings_.window_ms; }
  std::uint32_t sample_stride() const { return settings_.sample_stride; }
  const std::string& session_id() const { return session_id_; }

  // Once per input a node takes, before it runs.
  void record_input(std::string_view node_id);
  // Once per output; `elapsed` runs from the input (or tick) start, `first` marks its first
  // output (first outputs are always recorded, whatever the stride).
  void record_output(std::string_view node_id, base::Duration elapsed, bool first);
  // Some node has inputs or outputs in the current window.
  bool has_activity() const;
  // All nodes' figures; starts a new window.
  PerfSnapshot snapshot();
  // The same without starting a new window.
  PerfSnapshot peek_snapshot() const;
  // Number of nodes in the table.
  std::size_t node_count() const;

  // Every window: when there was activity, takes a snapshot and emits it on "__perf__" when the
  // control has subscribers there. Ends when `stop` is notified (a latched notify_one; it wins
  // over a due tick).
  static base::Task<void> tick_task(std::shared_ptr<PerfAggregator> self,
                                    std::shared_ptr<base::Notify> stop,
                                    std::shared_ptr<SessionControl> control);

 private:
  struct Accumulator {
    std::mutex mu;
    base::HdrHistogram latency;
    base::HdrHistogram first_output;
    std::uint64_t inputs = 0;
    std::uint64_t outputs = 0;
  };

  PerfAggregator(std::string session_id, PerfSettings settings, base::Clock& clock);
  Accumulator& node_entry(std::string_view node_id);
  // Stride sampling over the session's shared event counter.
  bool sampled();
  PerfSnapshot build(bool reset) const;

  const std::string session_id_;
  const PerfSettings settings_;
  base::Clock& clock_;
  std::atomic<std::uint64_t> sample_counter_{0};
  mutable std::shared_mutex table_mu_;
  std::map<std::string, std::unique_ptr<Accumulator>, std::less<>> table_;
};

}  // namespace larkspindle::control
