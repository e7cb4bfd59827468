// g++ 12 inlines asio's awaitable frame allocation and then mistakes its recycling operator
// delete for a mismatch with the global operator new (a false positive); set before the includes
// so it also covers the coroutine templates of base/ instantiated here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "larkspindle/control/pacer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/testing.h"

namespace larkspindle::control {
namespace {

using base::eventually;
using namespace std::chrono_literals;
using node::PacingMode;
using node::Tick;

// A paced node whose tick behaviour the test sets; it records every tick it is given.
class TickNode final : public node::StreamingNode {
 public:
  using OnTick = std::function<Result<void>(const Tick&, node::OutputCallback&)>;

  // The pacing arguments matter to create_tick_source alone. The pacer takes its source ready-made
  // and doesn't read the mode, so Fixture can use the reactive default.
  explicit TickNode(PacingMode mode = PacingMode::reactive(),
                    std::optional<std::string> binding = std::nullopt, std::uint32_t fallback = 30)
      : mode_(mode), binding_(std::move(binding)), fallback_(fallback) {}

  std::string_view node_type() const override { return "TestTickNode"; }
  Task<Result<RuntimeData>> process(RuntimeData input) const override { co_return input; }
  Task<Result<RuntimeData>> process_multi(node::InputMap) const override {
    co_return RuntimeData();
  }
  PacingMode pacing_mode() const override { return mode_; }
  std::optional<std::string> wire_clock_binding() const override { return binding_; }
  std::uint32_t fallback_pacer_hz() const override { return fallback_; }

  // on_tick runs before the tick is recorded, so once wait_ticks(n) succeeds the outputs that the
  // n-th tick sent from inside on_tick have been offered to the fan-out. The pacer's own work
  // after the tick, such as its overrun check and its logging, may still be pending; tests wait
  // for the log message instead.
  Task<Result<void>> tick(Tick tick, const node::NodeSink&,
                          node::OutputCallback cb) const override {
    Result<void> r = on_tick ? on_tick(tick, cb) : Result<void>{};
    {
      std::lock_guard lock(mu_);
      ticks_.push_back(std::move(tick));
    }
    cv_.notify_all();
    co_return r;
  }

  // The predicate also covers ticks recorded before the wait began. False means the n-th tick
  // didn't come within 10 s.
  bool wait_ticks(std::size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return ticks_.size() >= n; });
  }
  std::vector<Tick> ticks() const {
    std::lock_guard lock(mu_);
    return ticks_;
  }

  // Read without a lock on the pacer's thread, so set it before Fixture::start().
  OnTick on_tick;

 private:
  PacingMode mode_;
  std::optional<std::string> binding_;
  std::uint32_t fallback_;
  // Mutable because tick() is const but must record what it was given.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<Tick> ticks_;
};

// Collects what the pacer forwards.
struct FanOut {
  std::mutex mu;
  std::vector<RuntimeData> values;
  // When set, each output is refused with this error and not stored.
  std::optional<FanOutError> refuse;

  // The function keeps a pointer to this FanOut, which must outlive the pacer and any callback a
  // test has kept.
  FanOutTrySend sender() {
    return [this](RuntimeData v) -> std::expected<void, FanOutError> {
      std::lock_guard lock(mu);
      if (refuse) return std::unexpected(*refuse);
      values.push_back(std::move(v));
      return {};
    };
  }
  std::vector<RuntimeData> taken() {
    std::lock_guard lock(mu);
    return values;
  }
};

// The clock is declared first because the control is built on it, and so it is destroyed last. The
// pacer refers to the clock and to fan_out, which is why the destructor stops the task before any
// member goes away.
struct Fixture {
  base::ManualClock clock;
  std::shared_ptr<SessionControl> control = SessionControl::create("s", clock);
  std::shared_ptr<TickNode> node = std::make_shared<TickNode>();
  std::shared_ptr<node::BasicNodeSink> sink = std::make_shared<node::BasicNodeSink>("s", "paced");
  FanOut fan_out;
  base::JoinHandle<void> task;

  // The pacer runs on a runtime worker, not on the test's thread, so whatever on_tick shares with
  // the test needs a lock or an ordering through a wait.
  void start(std::unique_ptr<node::TickSource> source, OverrunPolicy policy = OverrunPolicy::kDrop,
             std::shared_ptr<PerfAggregator> perf = nullptr) {
    auto pacer = std::make_unique<Pacer>("paced", node, sink, fan_out.sender(), std::move(source),
                                         std::move(perf), policy, clock);
    task = base::spawn_on(base::Runtime::get().next_worker(), Pacer::run(std::move(pacer)));
  }
  // The subscription is made when this is called, so a tick sent right after start() finds its
  // receiver in place.
  std::unique_ptr<node::TickSource> wire(std::string_view key = "audio:mic") {
    return std::make_unique<WireClockTickSource>(control->subscribe_wire_clock(key));
  }
  // All times are in microseconds, and `deadline` is a point in time, not a budget: send(1000, 7,
  // 21000) allows 20000.
  void send(std::uint64_t now, std::uint64_t seq, std::uint64_t deadline) {
    control->send_wire_clock("audio:mic", WireClockTick{"audio", "mic", now, seq, deadline});
  }
  // The join matters as much as the abort: it waits for the task to be gone before the members it
  // uses are destroyed.
  ~Fixture() {
    task.abort();
    (void)task.blocking_join();
  }
};

TEST(TickSourceChoiceTest, FollowsThePacingMode) {
  base::ManualClock clock;
  auto control = SessionControl::create("s", clock);
  base::LogCapture logs;

  // The outer `*` unwraps the Result, so this expects success with no source, not an error.
  EXPECT_EQ(*create_tick_source(TickNode(PacingMode::reactive()), "n", *control, clock), nullptr);
  EXPECT_EQ(*create_tick_source(TickNode(PacingMode::source_wall(0)), "n", *control, clock),
            nullptr);

  auto wall = *create_tick_source(TickNode(PacingMode::source_wall(30)), "n", *control, clock);
  ASSERT_NE(dynamic_cast<node::WallTickSource*>(wall.get()), nullptr);

  // A fallback rate of 0 is raised to 1 Hz, which both the source and the warning must show.
  auto fallback = *create_tick_source(
      TickNode(PacingMode::clocked_to_outbound_media(), std::nullopt, 0), "n", *control, clock);
  auto* fallback_wall = dynamic_cast<node::WallTickSource*>(fallback.get());
  ASSERT_NE(fallback_wall, nullptr);
  EXPECT_EQ(fallback_wall->hz(), 1u);
  auto warning = logs.find(
      "ClockedToOutboundMedia node has no wire clock binding; falling back to wall pacer");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->field("fallback_hz"), "1");

  auto bound = *create_tick_source(TickNode(PacingMode::clocked_to_outbound_media(), "audio:mic"),
                                   "n", *control, clock);
  EXPECT_NE(dynamic_cast<WireClockTickSource*>(bound.get()), nullptr);
  auto subscribed = logs.find("Subscribing ClockedToOutboundMedia node to wire clock");
  ASSERT_TRUE(subscribed);
  EXPECT_EQ(subscribed->field("medium"), "audio");
  EXPECT_EQ(subscribed->field("stream_id"), "mic");

  // A rate whose period would be 0 µs cannot be paced: refused, not ticked in a tight loop.
  auto too_fast =
      create_tick_source(TickNode(PacingMode::source_wall(2'000'000)), "n", *control, clock);
  // 2'000'000 Hz would mean a period of 0.5 µs, which is 0 in whole microseconds.
  ASSERT_FALSE(too_fast);
  EXPECT_TRUE(too_fast.error().is(types::ErrorKind::kConfigError));
}

// The first tick needs no clock movement, so three advances give four ticks, at 0, 33333, 66666
// and 99999. The step is 1'000'000 / 30 in whole microseconds.
TEST(PacerTest, WallPacerTicksOnItsGrid) {
  Fixture f;
  f.start(*node::WallTickSource::create(30, f.clock));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(f.node->wait_ticks(i));
    // Without this wait the clock could move before the pacer has gone to sleep on it.
    ASSERT_TRUE(f.clock.wait_for_sleepers(1));
    f.clock.advance(33'333us);
  }
  ASSERT_TRUE(f.node->wait_ticks(4));
  std::vector<Tick> ticks = f.node->ticks();
  for (std::uint64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(ticks[i].clock, "wall:30");
    EXPECT_EQ(ticks[i].seq, i);
    EXPECT_EQ(ticks[i].ts_us, 33'333 * i);
    EXPECT_EQ(ticks[i].due_us - ticks[i].ts_us, 33'333u);
  }
}

TEST(PacerTest, WireTicksAreForwardedWithTheirLabelAndOutputs) {
  Fixture f;
  // Enabled with a stride of 1, so each output is counted and the totals are exact.
  auto perf = PerfAggregator::create("s", PerfSettings{true, 1000, 1}, f.clock);
  f.node->on_tick = [](const Tick& t, node::OutputCallback& cb) -> Result<void> {
    (void)cb(RuntimeData::json(t.seq));
    (void)cb(RuntimeData::json(t.seq + 100));
    return {};
  };
  f.start(f.wire(), OverrunPolicy::kDrop, perf);
  f.send(1000, 7, 21000);
  ASSERT_TRUE(f.node->wait_ticks(1));
  Tick t = f.node->ticks()[0];
  EXPECT_EQ(t, (Tick{"audio:mic", 1000, 7, 21000}));
  ASSERT_EQ(f.fan_out.taken().size(), 2u);
  PerfSnapshot snap = perf->peek_snapshot();
  EXPECT_EQ(snap.nodes["paced"].outputs, 2u);
  // The manual clock doesn't move during the tick, so the latency is 0 and is recorded as 1, the
  // lowest value the aggregator keeps.
  EXPECT_EQ(snap.nodes["paced"].first_output_latency_us.p50_us, 1u);  // one first output
}

// Tick 0 sends one output in time, then moves the clock 25 ms against a budget of 20 ms and keeps
// its callback. What the callback sends afterwards must vanish, while tick 1 with its own flag
// gets through.
TEST(PacerTest, OverrunDropsLateOutputsOfThatTickOnly) {
  base::LogCapture logs;
  Fixture f;
  node::OutputCallback kept;
  std::mutex kept_mu;
  f.node->on_tick = [&](const Tick& t, node::OutputCallback& cb) -> Result<void> {
    (void)cb(RuntimeData::json(t.seq));
    if (t.seq == 0) {
      f.clock.advance(25ms);  // the budget is 20 ms
      // on_tick runs on the worker while the test calls the kept callback from its own thread.
      std::lock_guard lock(kept_mu);
      kept = std::move(cb);
    }
    return {};
  };
  f.start(f.wire());
  f.send(0, 0, 20'000);
  // The pacer sets the overrun flag before it logs this, so the call to `kept` below is certain to
  // find it set.
  ASSERT_TRUE(logs.wait_for_message("Pacer: tick overran deadline", 10s));
  auto overrun = logs.find("Pacer: tick overran deadline");
  EXPECT_EQ(overrun->field("elapsed_us"), "25000");
  EXPECT_EQ(overrun->field("budget_us"), "20000");
  EXPECT_EQ(overrun->field("policy"), "drop");
  {
    std::lock_guard lock(kept_mu);
    EXPECT_TRUE(kept(RuntimeData::json(99)).has_value());  // accepted, then discarded
  }
  f.send(20'000, 1, 40'000);
  ASSERT_TRUE(f.node->wait_ticks(2));
  auto values = f.fan_out.taken();
  // Values 0 and 1 arrived; 99 was dropped although its call returned success.
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0], RuntimeData::json(0));
  EXPECT_EQ(values[1], RuntimeData::json(1));
  EXPECT_EQ(logs.count("Pacer: tick overran deadline"), 1u);
}

TEST(PacerTest, LogPolicyForwardsAndAZeroBudgetOverrunsOnAnyDuration) {
  base::LogCapture logs;
  Fixture f;
  node::OutputCallback kept;
  f.node->on_tick = [&](const Tick&, node::OutputCallback& cb) -> Result<void> {
    // With a budget of 0 even 1 µs is too long.
    f.clock.advance(1us);
    kept = std::move(cb);
    return {};
  };
  f.start(f.wire(), OverrunPolicy::kLog);
  f.send(5000, 0, 1000);  // deadline before now: budget 0
  // The message is logged after the tick has returned, so `kept` is filled by then and can be read
  // without a lock.
  ASSERT_TRUE(logs.wait_for_message("Pacer: tick overran deadline (forwarded)", 10s));
  EXPECT_EQ(logs.find("Pacer: tick overran deadline (forwarded)")->field("budget_us"), "0");
  (void)kept(RuntimeData::json(1));
  EXPECT_EQ(f.fan_out.taken().size(), 1u);
}

// Tick 0 is reported with a count of 1, and ticks 1 and 2 are held back. Tick 3 moves the clock 5
// s, so its error is reported with a count of 3: ticks 1, 2 and 3. Ticks 100 and 101 fail with
// another text and each give a warning.
TEST(PacerTest, TransientEdgeErrorsAreReportedOncePerFiveSeconds) {
  base::LogCapture logs;
  Fixture f;
  f.node->on_tick = [&f](const Tick& t, node::OutputCallback&) -> Result<void> {
    if (t.seq >= 100) return std::unexpected(Error::execution("boom"));
    // Moved inside the tick so the pacer has counted the earlier errors by then.
    if (t.seq == 3) f.clock.advance(5s);
    return std::unexpected(Error::execution("WebRTC edge video is not bound"));
  };
  f.start(f.wire());
  // Deadlines lie 10 s after the tick's time, so the 5 s jump in tick 3 is no overrun.
  for (std::uint64_t i = 0; i < 3; ++i) f.send(i * 10, i, i * 10 + 10'000'000);
  ASSERT_TRUE(f.node->wait_ticks(3));
  f.send(40, 3, 10'000'040);
  ASSERT_TRUE(f.node->wait_ticks(4));
  f.send(50, 100, 10'000'050);
  f.send(60, 101, 10'000'060);
  ASSERT_TRUE(f.node->wait_ticks(6));
  // Ticks are handled in order, so the first of these warnings shows that the pacer has dealt with
  // the edge errors of ticks 0 to 3 and that their records are complete.
  ASSERT_TRUE(logs.wait_for(
      [](const base::LogRecord& r) { return r.message == "Pacer: tick returned error"; }, 10s));

  std::vector<std::string> suppressed;
  for (const auto& r : logs.records()) {
    if (r.message == "Pacer: transient unbound transport edge") {
      EXPECT_EQ(r.level, base::LogLevel::kDebug);
      suppressed.push_back(*r.field("suppressed"));
    }
  }
  EXPECT_EQ(suppressed, (std::vector<std::string>{"1", "3"}));
  // Polled, because the wait above ends at the first of the two warnings.
  EXPECT_TRUE(eventually(
      [&] { return logs.count(base::LogLevel::kWarn, "Pacer: tick returned error") == 2; }));
}

// Each tick has three outputs refused, and the callback still answers success. The first refusal
// reports 1 and the next two are held back. After 5 s the first refusal of tick 1 reports 3, those
// two and itself, and its last two stay unreported.
TEST(PacerTest, FullFanOutDropsWithRateLimitedWarnings) {
  base::LogCapture logs;
  Fixture f;
  f.fan_out.refuse = FanOutError::kFull;
  f.node->on_tick = [](const Tick& t, node::OutputCallback& cb) -> Result<void> {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(cb(RuntimeData::json(i)).has_value());
    return {};
  };
  f.start(f.wire());
  f.send(0, 0, 10'000'000);
  ASSERT_TRUE(f.node->wait_ticks(1));
  // Tick 0's outputs have all been refused by now, so they are counted before the jump. If the
  // pacer is still timing that tick, 5 s stays within its 10 s budget.
  f.clock.advance(5s);
  f.send(10, 1, 10'000'000);
  ASSERT_TRUE(f.node->wait_ticks(2));

  std::vector<std::string> dropped;
  for (const auto& r : logs.records()) {
    if (r.message == "Pacer: fan_tx backpressure (suppressed per-frame warns)") {
      dropped.push_back(*r.field("dropped"));
      EXPECT_EQ(r.field("last_error"), "channel full");
    }
  }
  EXPECT_EQ(dropped, (std::vector<std::string>{"1", "3"}));
}

// Ending the session must close the wire clock channel; the source then returns none and run()
// finishes by itself, so the join succeeds without an abort. The log line is written before the
// coroutine returns and needs no wait.
TEST(PacerTest, AClosedWireClockEndsThePacer) {
  base::LogCapture logs;
  Fixture f;
  f.start(f.wire());
  f.control->end_session();
  ASSERT_TRUE(f.task.blocking_join());
  EXPECT_TRUE(logs.contains(base::LogLevel::kDebug, "Pacer: tick source exhausted, exiting"));
}

}  // namespace
}  // namespace larkspindle::control
