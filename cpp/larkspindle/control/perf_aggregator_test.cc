// g++ 12 inlines asio's awaitable frame allocation and then mistakes its recycling operator
// delete for a mismatch with the global operator new (a false positive); set before the includes
// so it also covers the coroutine templates of base/ instantiated here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "larkspindle/control/perf_aggregator.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "larkspindle/base/runtime.h"
#include "larkspindle/control/session_control.h"

namespace larkspindle::control {
namespace {

using namespace std::chrono_literals;

// The map is moved into the returned lookup, which therefore owns its variables and can outlive
// the argument. A name missing from the map reads as unset, while one mapped to "" reads as
// present but empty; the cases below use both.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Switch on, 1000 ms window, stride 1: with that stride no event is skipped, so tests can compare
// exact counts.
PerfSettings enabled() { return PerfSettings{true, 1000, 1}; }

// Each row is a complete environment, so a variable it does not list is unset and takes its
// default. Rows that leave the switch off still check window and stride, which are parsed either
// way.
TEST(PerfSettingsTest, ReadsAndClampsTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    PerfSettings expected;
  };
  // Numbers that parse are clamped, the rest take the default: "50" becomes 100, but "-5" gives
  // 1000. 4294967296 is one more than a 32-bit unsigned value can hold, so it counts as unparsable
  // and is not clamped to 3600000. Rates round to the nearest stride: 1 / 0.3 = 3.33 gives 3, and
  // 1 / 0.4 = 2.5 gives 3. An unparsable stride falls through to the rate, as "abc" with 0.25
  // gives 4.
  const std::vector<Case> cases = {
      {{}, {false, 1000, 1}},
      {{{"LARKSPINDLE_PERF_TAP", "1"}}, {true, 1000, 1}},
      {{{"LARKSPINDLE_PERF_TAP", "on"}}, {true, 1000, 1}},
      {{{"LARKSPINDLE_PERF_TAP", "TRUE"}}, {true, 1000, 1}},
      {{{"LARKSPINDLE_PERF_TAP", "True"}}, {false, 1000, 1}},
      {{{"LARKSPINDLE_PERF_TAP", "ON"}}, {false, 1000, 1}},
      {{{"LARKSPINDLE_PERF_TAP", "0"}}, {false, 1000, 1}},
      {{{"LARKSPINDLE_PERF_TAP", ""}}, {false, 1000, 1}},
      {{{"LARKSPINDLE_PERF_WINDOW_MS", "50"}}, {false, 100, 1}},
      {{{"LARKSPINDLE_PERF_WINDOW_MS", "+250"}}, {false, 250, 1}},
      {{{"LARKSPINDLE_PERF_WINDOW_MS", "9999999"}}, {false, 3'600'000, 1}},
      {{{"LARKSPINDLE_PERF_WINDOW_MS", "-5"}}, {false, 1000, 1}},
      {{{"LARKSPINDLE_PERF_WINDOW_MS", "1e3"}}, {false, 1000, 1}},
      {{{"LARKSPINDLE_PERF_WINDOW_MS", ""}}, {false, 1000, 1}},
      {{{"LARKSPINDLE_PERF_WINDOW_MS", "+"}}, {false, 1000, 1}},
      {{{"LARKSPINDLE_PERF_WINDOW_MS", "4294967296"}}, {false, 1000, 1}},
      {{{"LARKSPINDLE_PERF_WINDOW_MS", "-5"}, {"LARKSPINDLE_PERF_PROD", "yes"}}, {false, 5000, 10}},
      {{{"LARKSPINDLE_PERF_SAMPLE_STRIDE", "0"}}, {false, 1000, 1}},
      {{{"LARKSPINDLE_PERF_SAMPLE_STRIDE", "20000"}}, {false, 1000, 10'000}},
      {{{"LARKSPINDLE_PERF_SAMPLE_STRIDE", "abc"}, {"LARKSPINDLE_PERF_SAMPLE_RATE", "0.25"}},
       {false, 1000, 4}},
      {{{"LARKSPINDLE_PERF_SAMPLE_STRIDE", "7"}, {"LARKSPINDLE_PERF_SAMPLE_RATE", "0.25"}},
       {false, 1000, 7}},
      {{{"LARKSPINDLE_PERF_SAMPLE_RATE", "0.3"}}, {false, 1000, 3}},
      {{{"LARKSPINDLE_PERF_SAMPLE_RATE", "0.4"}}, {false, 1000, 3}},
      {{{"LARKSPINDLE_PERF_SAMPLE_RATE", "0.0001"}}, {false, 1000, 10'000}},
      {{{"LARKSPINDLE_PERF_SAMPLE_RATE", "0.00001"}}, {false, 1000, 10'000}},
      {{{"LARKSPINDLE_PERF_SAMPLE_RATE", "1.5"}}, {false, 1000, 1}},
      {{{"LARKSPINDLE_PERF_SAMPLE_RATE", "0"}}, {false, 1000, 1}},
      {{{"LARKSPINDLE_PERF_SAMPLE_RATE", "NaN"}, {"LARKSPINDLE_PERF_PROD", "1"}},
       {false, 5000, 10}},
  };
  for (const Case& c : cases) {
    PerfSettings got = PerfSettings::from(env_of(c.env));
    std::string label;
    // All rows share the same three expectations, so the label is what tells which environment
    // failed.
    for (const auto& [k, v] : c.env) label.append(k).append("=").append(v).append(" ");
    EXPECT_EQ(got.enabled, c.expected.enabled) << label;
    EXPECT_EQ(got.window_ms, c.expected.window_ms) << label;
    EXPECT_EQ(got.sample_stride, c.expected.sample_stride) << label;
  }
}

// With the switch off not even a table entry is made, which is why the node count is checked as
// well as the activity.
TEST(PerfAggregatorTest, DisabledRecordsNothing) {
  auto perf = PerfAggregator::create("s", PerfSettings{false, 1000, 1});
  perf->record_input("a");
  perf->record_output("a", 5ms, true);
  EXPECT_EQ(perf->node_count(), 0u);
  EXPECT_FALSE(perf->has_activity());
}

// Covers both ends of the range: 0 us is raised to 1 us and 90 s is lowered to 60 s.
TEST(PerfAggregatorTest, LatenciesAreClampedToTheHistogramRange) {
  auto perf = PerfAggregator::create("s", enabled());
  perf->record_input("a");
  perf->record_output("a", 0us, true);
  perf->record_input("b");
  perf->record_output("b", 90s, true);
  perf->record_input("idle");

  PerfSnapshot snap = perf->peek_snapshot();
  EXPECT_EQ(snap.nodes["a"].latency_us.max_us, 1u);
  EXPECT_EQ(snap.nodes["a"].first_output_latency_us.p50_us, 1u);
  // The histogram groups values into buckets at 3 significant digits, so the maximum comes back as
  // the top of the bucket holding 60,000,000. A histogram with the same bounds supplies that
  // figure.
  auto h = *base::HdrHistogram::create(1, PerfAggregator::kMaxLatencyUs, 3);
  EXPECT_EQ(snap.nodes["b"].latency_us.max_us, h.highest_equivalent_value(60'000'000));
  // An input without any output still lists the node, with one input and all latencies zero.
  EXPECT_EQ(snap.nodes["idle"], (NodePerfStats{1, 0, {}, {}}));
}

TEST(PerfAggregatorTest, StrideSamplesLaterOutputsButKeepsEveryFirstOne) {
  auto perf = PerfAggregator::create("s", PerfSettings{true, 1000, 10});
  for (int i = 0; i < 20; ++i) perf->record_output("one", 1ms, true);
  // These 100 calls are consecutive on the shared event counter, so at stride 10 exactly 10 of
  // them are recorded wherever the counter stood before. The count is reported as sampled, 10, and
  // is not scaled back up to 100.
  for (int i = 0; i < 100; ++i) perf->record_output("many", 1ms, false);
  PerfSnapshot snap = perf->snapshot();
  EXPECT_EQ(snap.nodes["one"].outputs, 20u);
  EXPECT_EQ(snap.nodes["many"].outputs, 10u);
  EXPECT_EQ(snap.nodes["many"].first_output_latency_us, LatencyPercentiles{});
}

TEST(PerfAggregatorTest, SnapshotsStartNewWindowsAndPeekDoesNot) {
  auto perf = PerfAggregator::create("sess", enabled());
  perf->record_input("a");
  perf->record_output("a", 2ms, true);
  perf->record_output("a", 4ms, false);
  // Peeking twice must give the same 2 outputs; a peek that reset the window would show 0 the
  // second time.
  EXPECT_EQ(perf->peek_snapshot().nodes["a"].outputs, 2u);
  EXPECT_EQ(perf->peek_snapshot().nodes["a"].outputs, 2u);

  PerfSnapshot first = perf->snapshot();
  EXPECT_EQ(first.nodes["a"].inputs, 1u);
  EXPECT_EQ(first.nodes["a"].outputs, 2u);
  EXPECT_EQ(first.session_id, "sess");
  EXPECT_EQ(first.window_ms, 1000u);
  EXPECT_FALSE(perf->has_activity());
  PerfSnapshot second = perf->snapshot();
  EXPECT_EQ(second.nodes["a"], NodePerfStats{});  // listed, all zero

  const nlohmann::json j = first.to_json();
  EXPECT_EQ(j["kind"], "perf_snapshot");
  std::vector<std::string> keys;
  // nlohmann::json keeps object keys sorted by default, so the expected list is alphabetical
  // whatever order they were inserted in.
  for (auto it = j["nodes"]["a"].begin(); it != j["nodes"]["a"].end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"first_output_latency_us", "inputs", "latency_us",
                                            "outputs"}));
  EXPECT_TRUE(j["nodes"]["a"]["latency_us"].contains("p99_us"));
}

TEST(PerfAggregatorTest, TickTaskPublishesActiveWindowsToListeners) {
  base::ManualClock clock;
  auto perf = PerfAggregator::create("s", enabled(), clock);
  auto control = SessionControl::create("s", clock);
  auto stop = std::make_shared<base::Notify>();
  // Subscribed before the task starts, because a snapshot is emitted only when "__perf__" has a
  // listener.
  auto rx = *control->subscribe(ControlAddress::out(std::string(kPerfNode)));
  auto task = base::spawn_on(base::Runtime::get().next_worker(),
                             PerfAggregator::tick_task(perf, stop, control));

  // The task runs on another worker. Advancing before it sleeps on the manual clock would move
  // time past a wait that has not begun, and the tick would not come when expected.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  perf->record_input("a");
  clock.advance(1000ms);
  auto published = rx.blocking_recv();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->get_if<RuntimeData::Json>()->value["nodes"]["a"]["inputs"], 1);

  // An idle window publishes nothing; the next active one covers only itself.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(1000ms);
  // The task sleeping again proves that it has finished the idle tick, so an empty channel now
  // means nothing was published, not that it is still to come.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_FALSE(rx.try_recv());
  perf->record_input("a");
  perf->record_input("a");
  clock.advance(1000ms);
  auto next = rx.blocking_recv();
  ASSERT_TRUE(next);
  // 2 and not 3: the input of the first window was cleared by the snapshot that published it.
  EXPECT_EQ(next->get_if<RuntimeData::Json>()->value["nodes"]["a"]["inputs"], 2);

  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The clock is not advanced here, so only the stop notification can end the sleeping task and
  // let the join return.
  stop->notify_one();
  EXPECT_TRUE(task.blocking_join());
}

}  // namespace
}  // namespace larkspindle::control
