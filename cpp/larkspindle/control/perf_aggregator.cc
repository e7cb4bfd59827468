// g++ 12 inlines asio's awaitable frame allocation and then mistakes its recycling operator
// delete for a mismatch with the global operator new (a false positive); set before the includes
// so it also covers the coroutine templates of base/ instantiated here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "larkspindle/control/perf_aggregator.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "larkspindle/base/env.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/select.h"
#include "larkspindle/control/control_address.h"
#include "larkspindle/control/log_targets.h"
#include "larkspindle/control/session_control.h"
#include "larkspindle/types/utf8.h"

namespace larkspindle::control {
namespace {

// These limits apply to values read by PerfSettings::from. Settings handed to create() are used as
// they are.
constexpr std::uint32_t kMinWindowMs = 100;
constexpr std::uint32_t kMaxWindowMs = 3'600'000;
constexpr std::uint32_t kMaxStride = 10'000;

// from_chars takes no leading '+', so one is removed, but "+-1" and "++1" keep theirs and fail.
// The whole text must be a number: "0.5x" gives none. "nan" and "inf" do parse, so the caller has
// to check the range.
std::optional<double> parse_rate(std::string_view text) {
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') {
    text.remove_prefix(1);
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The range starts at 1, which is why record_output raises a latency of 0 to 1. The result of
// create() is used unchecked, so these constants must stay a valid configuration.
base::HdrHistogram latency_histogram() {
  return *base::HdrHistogram::create(1, PerfAggregator::kMaxLatencyUs, 3);
}

LatencyPercentiles percentiles(const base::HdrHistogram& h) {
  if (h.empty()) return {};
  return {h.value_at_quantile(0.50), h.value_at_quantile(0.95), h.value_at_quantile(0.99), h.max()};
}

std::uint64_t saturating_inc(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

nlohmann::json percentiles_json(const LatencyPercentiles& p) {
  return {{"p50_us", p.p50_us}, {"p95_us", p.p95_us}, {"p99_us", p.p99_us}, {"max_us", p.max_us}};
}

// An unsigned 32-bit setting; anything else is none.
std::optional<std::uint32_t> parse_perf_u32(std::string_view text) {
  const auto value = base::parse_unsigned_setting(text, std::numeric_limits<std::uint32_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

}  // namespace

EnvLookup process_env() {
  return [](std::string_view name) { return base::env_utf8(name); };
}

// The match is exact: "True", "ON" and an unset variable all count as off.
bool perf_flag(const std::optional<std::string>& value) {
  if (!value) return false;
  return *value == "1" || *value == "on" || *value == "yes" || *value == "true" || *value == "TRUE";
}

// The production flag changes the defaults alone; a valid explicit setting wins over it. Text that
// doesn't parse leaves the default in place, while a number out of range is pulled to the nearest
// limit, so a window of 50 becomes 100.
PerfSettings PerfSettings::from(const EnvLookup& env) {
  PerfSettings s;
  s.enabled = perf_flag(env("LARKSPINDLE_PERF_TAP"));
  const bool prod = perf_flag(env("LARKSPINDLE_PERF_PROD"));

  s.window_ms = prod ? 5000 : 1000;
  if (auto text = env("LARKSPINDLE_PERF_WINDOW_MS")) {
    if (auto v = parse_perf_u32(*text)) s.window_ms = std::clamp(*v, kMinWindowMs, kMaxWindowMs);
  }

  s.sample_stride = prod ? 10 : 1;
  std::optional<std::uint32_t> stride;
  if (auto text = env("LARKSPINDLE_PERF_SAMPLE_STRIDE")) stride = parse_perf_u32(*text);
  // A stride that parses wins over the rate, and 0 becomes 1. If it is missing or unreadable, the
  // rate is tried.
  if (stride) {
    s.sample_stride = std::clamp<std::uint32_t>(*stride, 1, kMaxStride);
  } else if (auto text = env("LARKSPINDLE_PERF_SAMPLE_RATE")) {
    // A rate is the share of events to keep: 0.25 gives a stride of 4, and 0.3 gives 3.33, rounded
    // to 3. Values outside (0, 1] are ignored.
    if (auto rate = parse_rate(*text); rate && !std::isnan(*rate) && *rate > 0 && *rate <= 1) {
      const double n = std::round(1.0 / *rate);
      // Compared as a double before the cast, since converting a value too large for 32 bits would
      // be undefined: a rate of 0.00001 gives 100000 and ends at 10000.
      s.sample_stride =
          n >= kMaxStride ? kMaxStride : std::max<std::uint32_t>(1, static_cast<std::uint32_t>(n));
    }
  }
  return s;
}

nlohmann::json PerfSnapshot::to_json() const {
  // Starts as an empty object so that a snapshot without nodes has {} here and not null.
  nlohmann::json nodes_json = nlohmann::json::object();
  for (const auto& [id, stats] : nodes) {
    nodes_json[id] = {{"inputs", stats.inputs},
                      {"outputs", stats.outputs},
                      {"latency_us", percentiles_json(stats.latency_us)},
                      {"first_output_latency_us", percentiles_json(stats.first_output_latency_us)}};
  }
  return {{"kind", "perf_snapshot"},
          {"session_id", session_id},
          {"ts_ms", ts_ms},
          {"window_ms", window_ms},
          {"nodes", std::move(nodes_json)}};
}

std::shared_ptr<PerfAggregator> PerfAggregator::from_env(std::string session_id,
                                                         base::Clock& clock) {
  return create(std::move(session_id), PerfSettings::from(process_env()), clock);
}

std::shared_ptr<PerfAggregator> PerfAggregator::create(std::string session_id,
                                                       PerfSettings settings, base::Clock& clock) {
  return std::shared_ptr<PerfAggregator>(
      new PerfAggregator(std::move(session_id), settings, clock));
}

PerfAggregator::PerfAggregator(std::string session_id, PerfSettings settings, base::Clock& clock)
    : session_id_(std::move(session_id)), settings_(settings), clock_(clock) {}

// Known nodes are found under the shared lock, so recorders don't block each other on the table. A
// new node needs the exclusive lock and a second lookup, because another thread may have added it
// between the two locks.
PerfAggregator::Accumulator& PerfAggregator::node_entry(std::string_view node_id) {
  {
    std::shared_lock lock(table_mu_);
    auto it = table_.find(node_id);
    if (it != table_.end()) return *it->second;
  }
  std::unique_lock lock(table_mu_);
  auto it = table_.find(node_id);
  if (it == table_.end()) {
    auto acc = std::unique_ptr<Accumulator>(
        new Accumulator{{}, latency_histogram(), latency_histogram(), 0, 0});
    it = table_.emplace(std::string(node_id), std::move(acc)).first;
  }
  // Entries are never removed, so the reference outlives the lock.
  return *it->second;
}

// With a stride of 10, calls 0, 10, 20 and so on are kept. The one counter serves inputs and
// outputs of all nodes, so the share kept for a single node can differ. Counts aren't scaled back
// up.
bool PerfAggregator::sampled() {
  if (settings_.sample_stride <= 1) return true;
  return sample_counter_.fetch_add(1, std::memory_order_relaxed) % settings_.sample_stride == 0;
}

void PerfAggregator::record_input(std::string_view node_id) {
  if (!settings_.enabled || !sampled()) return;
  Accumulator& acc = node_entry(node_id);
  std::lock_guard lock(acc.mu);
  acc.inputs = saturating_inc(acc.inputs);
}

// A first output skips sampling and leaves the counter alone, so a large stride doesn't thin out
// first-output latencies. It goes into both histograms.
void PerfAggregator::record_output(std::string_view node_id, base::Duration elapsed, bool first) {
  const auto us_count = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  const std::uint64_t us = us_count < 0 ? 0 : static_cast<std::uint64_t>(us_count);
  if (!settings_.enabled) return;
  if (!first && !sampled()) return;
  const std::uint64_t value = std::clamp<std::uint64_t>(us, 1, kMaxLatencyUs);
  Accumulator& acc = node_entry(node_id);
  std::lock_guard lock(acc.mu);
  acc.outputs = saturating_inc(acc.outputs);
  (void)acc.latency.record(value);
  if (first) (void)acc.first_output.record(value);
}

// Lock order is the table, then the accumulator, as in build(). Recorders release the table before
// they lock an accumulator. Events skipped by sampling don't count as activity.
bool PerfAggregator::has_activity() const {
  std::shared_lock lock(table_mu_);
  for (const auto& [id, acc] : table_) {
    std::lock_guard l(acc->mu);
    if (acc->inputs != 0 || acc->outputs != 0) return true;
  }
  return false;
}

std::size_t PerfAggregator::node_count() const {
  std::shared_lock lock(table_mu_);
  return table_.size();
}

// Each node is read and reset under one hold of its lock, so no event is lost or reported twice
// between snapshots. Nodes are locked in turn, so the snapshot isn't a single instant across them.
// The shared table lock is enough because the table itself doesn't change.
PerfSnapshot PerfAggregator::build(bool reset) const {
  PerfSnapshot snap;
  snap.ts_ms = wall_ms(clock_);
  {
    std::shared_lock lock(table_mu_);
    for (const auto& [id, acc] : table_) {
      NodePerfStats stats;
      std::lock_guard l(acc->mu);
      stats.inputs = acc->inputs;
      stats.outputs = acc->outputs;
      stats.latency_us = percentiles(acc->latency);
      stats.first_output_latency_us = percentiles(acc->first_output);
      if (reset) {
        acc->inputs = 0;
        acc->outputs = 0;
        acc->latency.reset();
        acc->first_output.reset();
      }
      // Nodes that were idle in this window still appear, with counts of 0.
      snap.nodes.emplace(id, stats);
    }
  }
  snap.session_id = session_id_;
  snap.window_ms = settings_.window_ms;
  return snap;
}

PerfSnapshot PerfAggregator::snapshot() { return build(true); }
PerfSnapshot PerfAggregator::peek_snapshot() const { return build(false); }

// Holds the aggregator through `self` for as long as the task runs. `control` may be null: windows
// are then still closed and reset, but nothing is sent.
base::Task<void> PerfAggregator::tick_task(std::shared_ptr<PerfAggregator> self,
                                           std::shared_ptr<base::Notify> stop,
                                           std::shared_ptr<SessionControl> control) {
  const base::Duration period = std::chrono::milliseconds(self->settings_.window_ms);
  base::Clock& clock = self->clock_;
  // The timer's first tick is immediate and consumed here, so the first snapshot comes one
  // window after the start; late ticks are caught up one after the other.
  base::MonoTime next = clock.now() + period;
  for (;;) {
    auto woke = co_await base::select(stop->notified(), clock.sleep_until(next));
    // Index 0 is the stop notification. The window in progress is dropped without a last snapshot.
    if (woke.index() == 0) co_return;
    // Stepping from the planned time, not from now, keeps wake-up delays from adding up.
    next += period;
    if (!self->settings_.enabled || !self->has_activity()) continue;
    // Taken before looking for subscribers, so the counts restart even when nobody listens, and a
    // late subscriber gets one window's figures instead of all that piled up before.
    PerfSnapshot snap = self->snapshot();
    if (control && control->subscriber_count(kPerfNode, std::nullopt) > 0) {
      control->emit(kPerfNode, std::nullopt, RuntimeData::json(snap.to_json()));
    }
  }
}

}  // namespace larkspindle::control
