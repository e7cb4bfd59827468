#include "larkspindle/session/streaming_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include "larkspindle/base/clock.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/test_throw_counter.h"
#include "larkspindle/base/testing.h"
#include "larkspindle/node/inline_node_adapter.h"
#include "larkspindle/node/node_failure.h"
#include "larkspindle/node/node_sink.h"
#include "larkspindle/node/test_nodes.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace larkspindle::session {
namespace {

using namespace std::chrono_literals;
using base::JoinHandle;
using base::ManualClock;
using node::OutputCallback;
using types::Error;
using types::Result;
using types::RuntimeData;

// What closes an input for the test nodes that have closing outputs: "end of <text>", nothing for
// "quiet".
std::vector<RuntimeData> closing_of(const RuntimeData& input) {
  const std::string& text = input.get_if<RuntimeData::Text>()->text;
  if (text == "quiet") return {};
  std::vector<RuntimeData> closing;
  closing.push_back(RuntimeData::text("end of " + text));
  return closing;
}

// A node whose every call emits one Text output ("<call index>"), optionally waits on the
// clock, and then answers as the script says. Tracks how many calls run at once.
class ScriptedNode final : public node::StreamingNode {
 public:
  struct Script {
    std::function<bool(std::uint64_t)> fails = [](std::uint64_t) { return false; };
    base::Duration delay{};              // waited on the clock before answering
    bool answer_when_cancelled = false;  // catches the cancellation and answers an error
    bool throws = false;
    std::optional<std::chrono::milliseconds> own_limit;  // own_call_limit's answer
  };
  ScriptedNode(Script script, base::Clock& clock) : script_(std::move(script)), clock_(clock) {}

  std::string_view node_type() const override { return "TestScripted"; }
  node::Task<Result<RuntimeData>> process(RuntimeData) const override {
    co_return std::unexpected(Error::execution("streaming only"));
  }
  node::Task<Result<RuntimeData>> process_multi(node::InputMap) const override {
    co_return std::unexpected(Error::execution("streaming only"));
  }
  node::Task<Result<node::OutputCount>> process_streaming(RuntimeData, const node::NodeSink&,
                                                          OutputCallback callback) const override {
    const std::uint64_t n = calls_.fetch_add(1);
    const int now_active = active_.fetch_add(1) + 1;
    for (int seen = max_active_.load();
         now_active > seen && !max_active_.compare_exchange_weak(seen, now_active);) {
    }
    struct Leave {
      std::atomic<int>& a;
      ~Leave() { a.fetch_sub(1); }
    } leave{active_};
    (void)callback(RuntimeData::text(std::to_string(n)));
    if (script_.delay > base::Duration::zero()) {
      if (script_.answer_when_cancelled) {
        bool cancelled = false;
        try {
          co_await clock_.sleep_until(clock_.now() + script_.delay);
        } catch (...) {
          cancelled = true;
        }
        if (cancelled) co_return std::unexpected(Error::execution("cancelled inside"));
      } else {
        co_await clock_.sleep_until(clock_.now() + script_.delay);
      }
    }
    if (script_.throws) throw std::runtime_error("boom");
    if (script_.fails(n)) co_return std::unexpected(Error::execution("fail " + std::to_string(n)));
    co_return 1;
  }

  std::optional<std::chrono::milliseconds> own_call_limit() const override {
    return script_.own_limit;
  }

  std::uint64_t calls() const { return calls_.load(); }
  int max_active() const { return max_active_.load(); }

 private:
  Script script_;
  base::Clock& clock_;
  mutable std::atomic<std::uint64_t> calls_{0};
  mutable std::atomic<int> active_{0};
  mutable std::atomic<int> max_active_{0};
};

ScriptedNode::Script always_fails() {
  ScriptedNode::Script s;
  s.fails = [](std::uint64_t) { return true; };
  return s;
}

OutputCallback discard() {
  return [](const RuntimeData&) -> Result<void> { return {}; };
}

class SchedulerTest : public ::testing::Test {
 protected:
  // Runs a call on the process-wide runtime, so the test thread can move the clock meanwhile.
  JoinHandle<Result<ExecutionOutcome>> start(StreamingScheduler& s, const char* id, bool fast,
                                             const node::StreamingNode& node,
                                             OutputCallback first = discard(),
                                             RetryOutputFactory retry = {}) {
    // One worker for every call, so calls start in the order the test starts them.
    return base::spawn_on(base::Runtime::get().worker(0),
                          s.execute_node(id, fast, RuntimeData::text("in"), sink_, node,
                                         std::move(first), std::move(retry)));
  }
  Result<ExecutionOutcome> run(StreamingScheduler& s, const char* id, bool fast,
                               const node::StreamingNode& node) {
    return start(s, id, fast, node).blocking_join().value();
  }

  // Waits until exactly one task sleeps on the clock, `d` ahead: the call reached its next wait
  // and nothing of the previous step is still unwinding.
  bool wait_for_single_sleep(base::Duration d) {
    return base::eventually([&] {
      auto next = clock_.next_deadline();
      return clock_.sleepers() == 1 && next && *next - clock_.now() == d;
    });
  }

  ManualClock clock_;
  node::BasicNodeSink sink_{"s1", "n"};
};

std::string message(const Result<ExecutionOutcome>& r) {
  return r ? std::string("ok") : r.error().message();
}

TEST_F(SchedulerTest, BreakerOpensAfterThresholdAndRecoversThroughHalfOpen) {
  base::LogCapture logs;
  StreamingScheduler s(ExecutorConfig{}, clock_);
  bool fail = true;
  ScriptedNode::Script script;
  script.fails = [&fail](std::uint64_t) { return fail; };
  ScriptedNode node(script, clock_);

  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(message(run(s, "n", false, node)), "Execution error: fail " + std::to_string(i));
  EXPECT_FALSE(logs.contains("Circuit breaker opened"));
  EXPECT_EQ(message(run(s, "n", false, node)), "Execution error: fail 4");
  auto opened = logs.find("Circuit breaker opened after");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->message, "Circuit breaker opened after 5 consecutive failures");
  EXPECT_EQ(opened->level, base::LogLevel::kWarn);
  EXPECT_EQ(opened->target, "larkspindle_core::executor::retry");

  // Open: rejected without reaching the node, until 30 s after the last failure.
  EXPECT_EQ(message(run(s, "n", false, node)),
            "Execution error: Circuit breaker open for node 'n'");
  clock_.advance(29s);
  EXPECT_EQ(message(run(s, "n", false, node)),
            "Execution error: Circuit breaker open for node 'n'");
  EXPECT_EQ(node.calls(), 5u);
  EXPECT_TRUE(s.node_metrics_for("n").value()->breaker_open.load());

  // Half-open: the test call runs; its failure reopens and restarts the 30 s.
  clock_.advance(1s);
  EXPECT_EQ(message(run(s, "n", false, node)), "Execution error: fail 5");
  EXPECT_TRUE(
      logs.contains(base::LogLevel::kInfo, "Circuit breaker transitioning to half-open after 30s"));
  EXPECT_TRUE(logs.contains("Circuit breaker test request failed, returning to open state"));
  clock_.advance(29s);
  EXPECT_EQ(message(run(s, "n", false, node)),
            "Execution error: Circuit breaker open for node 'n'");

  // Half-open again; a success closes it, and the count starts over.
  clock_.advance(1s);
  fail = false;
  EXPECT_TRUE(run(s, "n", false, node));
  EXPECT_FALSE(s.node_metrics_for("n").value()->breaker_open.load());
  fail = true;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(run(s, "n", false, node));
  EXPECT_EQ(s.node_metrics_for("n").value()->breaker.state(), BreakerState::kClosed);

  // Rejections are not executions: 5 + 1 + 1 + 4 calls ran.
  const auto stats = s.stats().nodes.at("n");
  EXPECT_EQ(stats.executions, 11u);
  EXPECT_EQ(stats.successes, 1u);
  EXPECT_EQ(stats.failures, 10u);
}

// A streaming-only node whose calls complete inline: its task face runs process_streaming_now.
class InlineOnlyNode : public node::StreamingNode, public node::CompletesInline {
 public:
  node::Task<Result<RuntimeData>> process(RuntimeData) const override {
    co_return std::unexpected(Error::execution("streaming only"));
  }
  node::Task<Result<RuntimeData>> process_multi(node::InputMap) const override {
    co_return std::unexpected(Error::execution("streaming only"));
  }
  node::Task<Result<node::OutputCount>> process_streaming(RuntimeData input,
                                                          const node::NodeSink& sink,
                                                          OutputCallback callback) const override {
    co_return process_streaming_now(std::move(input), sink, callback);
  }
};

// A node whose calls complete inline, run as ScriptedNode's script without waits: call n emits
// "<n>", then fails when the script says so, or throws.
class InlineScriptedNode final : public InlineOnlyNode {
 public:
  InlineScriptedNode(std::function<bool(std::uint64_t)> fails, bool throws)
      : fails_(std::move(fails)), throws_(throws) {}
  std::string_view node_type() const override { return "TestInlineScripted"; }
  Result<node::OutputCount> process_streaming_now(RuntimeData, const node::NodeSink&,
                                                  OutputCallback& callback) const override {
    const std::uint64_t n = calls_.fetch_add(1);
    (void)callback(RuntimeData::text(std::to_string(n)));
    if (throws_) throw std::runtime_error("boom");
    if (fails_(n)) return std::unexpected(Error::execution("fail " + std::to_string(n)));
    return 1;
  }

 private:
  std::function<bool(std::uint64_t)> fails_;
  bool throws_;
  mutable std::atomic<std::uint64_t> calls_{0};
};

TEST_F(SchedulerTest, InlineCallsKeepTheNormalPathsAnswersAndRecords) {
  // The same calls, run as a task that may wait, as a task told that every call completes
  // inline, and on the calling thread (execute_now): the answers, the statistics, the histogram
  // and the breaker come out the same, and no timer is armed.
  struct Case {
    const char* name;
    bool throws;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {"fails",
       false,
       {"ok", "Execution error: fail 1", "Execution error: fail 2",
        "Execution error: Circuit breaker open for node 'n'"}},
      {"throws",
       true,
       {"Execution error: Node 'n' failed with unknown error",
        "Execution error: Node 'n' failed with unknown error",
        "Execution error: Circuit breaker open for node 'n'",
        "Execution error: Circuit breaker open for node 'n'"}},
  };
  enum class Mode { kTask, kInlineTask, kNow };
  for (const Case& c : cases) {
    for (const Mode mode : {Mode::kTask, Mode::kInlineTask, Mode::kNow}) {
      SCOPED_TRACE(std::string(c.name) + (mode == Mode::kTask         ? " task"
                                          : mode == Mode::kInlineTask ? " inline task"
                                                                      : " now"));
      ExecutorConfig config;
      config.default_timeout_ms = 1000;
      config.failure_threshold = 2;
      StreamingScheduler s(config, clock_);
      auto fails = [](std::uint64_t n) { return n > 0; };
      ScriptedNode::Script script;
      script.fails = fails;
      script.throws = c.throws;
      ScriptedNode node(script, clock_);
      InlineScriptedNode inline_node(fails, c.throws);
      std::vector<std::string> outputs;
      auto collect = [&outputs]() -> OutputCallback {
        return [&outputs](const RuntimeData& v) -> Result<void> {
          outputs.push_back(v.get_if<RuntimeData::Text>()->text);
          return {};
        };
      };
      std::vector<std::string> got;
      for (std::size_t i = 0; i < c.answers.size(); ++i) {
        if (mode == Mode::kNow) {
          auto metrics = s.node_metrics_for("n", &inline_node).value();
          RuntimeData in = RuntimeData::text("in");
          auto answer = s.execute_now("n", false, in, sink_, inline_node, collect(), *metrics);
          ASSERT_TRUE(answer.has_value()) << "a free permit: the call runs at once";
          got.push_back(message(*answer));
          continue;
        }
        auto call = base::spawn_on(base::Runtime::get().worker(0),
                                   s.execute_node("n", false, RuntimeData::text("in"), sink_, node,
                                                  collect(), {}, mode == Mode::kInlineTask));
        got.push_back(message(call.blocking_join().value()));
      }
      EXPECT_EQ(got, c.answers);
      EXPECT_EQ(clock_.sleepers(), 0u);
      const auto stats = s.stats().nodes.at("n");
      const std::uint64_t ran = c.throws ? 2 : 3;
      EXPECT_EQ(outputs.size(), ran);
      EXPECT_EQ(stats.executions, ran);
      EXPECT_EQ(stats.successes, c.throws ? 0u : 1u);
      auto metrics = s.node_metrics_for("n").value();
      EXPECT_EQ(metrics->latency->samples(), ran);
      EXPECT_TRUE(metrics->breaker_open.load());
    }
  }
}

// Fails every call; an input refused for it closes with "end of <input>", unless the input is
// "quiet" (it began nothing to close).
class ClosingNode final : public InlineOnlyNode {
 public:
  std::string_view node_type() const override { return "TestClosing"; }
  Result<node::OutputCount> process_streaming_now(RuntimeData, const node::NodeSink&,
                                                  OutputCallback&) const override {
    calls_.fetch_add(1);
    return std::unexpected(Error::execution("fail"));
  }
  std::vector<RuntimeData> refused_call_outputs(const RuntimeData& input,
                                                const node::NodeSink&) const override {
    return closing_of(input);
  }
  std::uint64_t calls() const { return calls_.load(); }

 private:
  mutable std::atomic<std::uint64_t> calls_{0};
};

TEST_F(SchedulerTest, ARefusedCallClosesWhatItsInputBeganWhenTheNodeSaysHow) {
  // However the call runs, an input the open breaker refuses reaches its reader as the error
  // followed by what the node says closes it, inside the call, before the call answers; an
  // input that began nothing gets nothing.
  enum class Mode { kTask, kFastTask, kInlineTask, kNow };
  for (const Mode mode : {Mode::kTask, Mode::kFastTask, Mode::kInlineTask, Mode::kNow}) {
    SCOPED_TRACE(mode == Mode::kTask         ? "task"
                 : mode == Mode::kFastTask   ? "fast path"
                 : mode == Mode::kInlineTask ? "inline task"
                                             : "now");
    ExecutorConfig config;
    config.failure_threshold = 1;
    StreamingScheduler s(config, clock_);
    ClosingNode node;
    std::vector<std::string> outputs;
    auto call = [&](const char* text) {
      OutputCallback collect = [&outputs](const RuntimeData& v) -> Result<void> {
        auto failure = node::node_failure_of(v);
        outputs.push_back(failure ? "FAILED " + failure->node_id + ": " + failure->error
                                  : v.get_if<RuntimeData::Text>()->text);
        return {};
      };
      const bool fast = mode == Mode::kFastTask;
      if (mode == Mode::kNow) {
        auto metrics = s.node_metrics_for("n", &node).value();
        RuntimeData in = RuntimeData::text(text);
        return message(
            s.execute_now("n", false, in, sink_, node, std::move(collect), *metrics).value());
      }
      auto h = base::spawn_on(base::Runtime::get().worker(0),
                              s.execute_node("n", fast, RuntimeData::text(text), sink_, node,
                                             std::move(collect), {}, mode == Mode::kInlineTask));
      return message(h.blocking_join().value());
    };
    // A call the node takes and fails closes nothing of the scheduler's.
    EXPECT_EQ(call("one"), "Execution error: fail");
    EXPECT_TRUE(outputs.empty());
    const std::string refusal = "Execution error: Circuit breaker open for node 'n'";
    EXPECT_EQ(call("two"), refusal);
    EXPECT_EQ(outputs, (std::vector<std::string>{"FAILED n: " + refusal, "end of two"}));
    outputs.clear();
    EXPECT_EQ(call("quiet"), refusal);
    EXPECT_TRUE(outputs.empty());
    EXPECT_EQ(node.calls(), 1u);
  }
}

// Each call hands out "began <input>" and then waits 10 s on the clock; the input "closed"
// closes itself ("end of closed") before it waits. An input closes with "end of <input>", unless
// it is "quiet".
class HangingNode final : public node::StreamingNode {
 public:
  explicit HangingNode(base::Clock& clock) : clock_(clock) {}
  std::string_view node_type() const override { return "TestHanging"; }
  node::Task<Result<RuntimeData>> process(RuntimeData) const override {
    co_return std::unexpected(Error::execution("streaming only"));
  }
  node::Task<Result<RuntimeData>> process_multi(node::InputMap) const override {
    co_return std::unexpected(Error::execution("streaming only"));
  }
  node::Task<Result<node::OutputCount>> process_streaming(RuntimeData input, const node::NodeSink&,
                                                          OutputCallback callback) const override {
    const std::string text = input.get_if<RuntimeData::Text>()->text;
    (void)callback(RuntimeData::text("began " + text));
    if (text == "closed") (void)callback(RuntimeData::text("end of closed"));
    co_await clock_.sleep_until(clock_.now() + 10s);
    co_return 1;
  }
  std::vector<RuntimeData> refused_call_outputs(const RuntimeData& input,
                                                const node::NodeSink&) const override {
    return closing_of(input);
  }

 private:
  base::Clock& clock_;
};

TEST_F(SchedulerTest, ACallAbandonedAtItsTimeOutClosesWhatItsInputBegan) {
  // The reader of an input whose call the time-out abandons gets the time-out's error and then
  // what the node says closes the input, as for a refused input, inside the call; not when the
  // call closed it itself already, nor for an input that began nothing to close; and only after
  // the last attempt of a retried node.
  const std::string timed_out = "Execution error: Node 'n' timed out after 1s";
  const std::string failed = "FAILED n: " + timed_out;
  struct Case {
    const char* input;
    bool retried;
    std::vector<std::string> outputs;
  };
  const Case cases[] = {
      {"open", false, {"began open", failed, "end of open"}},
      {"closed", false, {"began closed", "end of closed"}},
      {"quiet", false, {"began quiet"}},
      {"open", true, {"began open", "began open", failed, "end of open"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + (c.retried ? " retried" : ""));
    ExecutorConfig config;
    config.node_timeouts_ms["n"] = 1000;
    if (c.retried) {
      config.retry_nodes.insert("n");
      config.retry_policy = FixedRetry{2, 100ms};
    }
    StreamingScheduler s(config, clock_);
    HangingNode node(clock_);
    std::vector<std::string> outputs;
    auto collect = [&outputs]() -> OutputCallback {
      return [&outputs](const RuntimeData& v) -> Result<void> {
        auto failure = node::node_failure_of(v);
        outputs.push_back(failure ? "FAILED " + failure->node_id + ": " + failure->error
                                  : v.get_if<RuntimeData::Text>()->text);
        return {};
      };
    };
    auto h = base::spawn_on(
        base::Runtime::get().worker(0),
        s.execute_node("n", false, RuntimeData::text(c.input), sink_, node, collect(), collect));
    for (int attempt = 0; attempt < (c.retried ? 2 : 1); ++attempt) {
      if (attempt > 0) {
        ASSERT_TRUE(wait_for_single_sleep(100ms));  // the delay before the retry
        clock_.advance(100ms);
      }
      ASSERT_TRUE(clock_.wait_for_sleepers(2));  // the node and the deadline
      clock_.advance(1s);
    }
    EXPECT_EQ(message(h.blocking_join().value()), timed_out);
    EXPECT_EQ(outputs, c.outputs);
  }
}

TEST_F(SchedulerTest, ACallThatCannotStartAtOnceIsLeftToTheTaskWithItsInput) {
  // No free permit, or a node whose calls are retried: execute_now answers none and leaves the
  // input as it was, for execute_node.
  struct Case {
    const char* name;
    bool retried;
    bool permits_taken;
  };
  for (const Case& c : {Case{"no free permit", false, true}, Case{"retried node", true, false}}) {
    SCOPED_TRACE(c.name);
    ExecutorConfig config;
    config.max_concurrency = 1;
    if (c.retried) config.retry_nodes.insert("n");
    StreamingScheduler s(config, clock_);
    InlineScriptedNode node([](std::uint64_t) { return false; }, false);
    auto metrics = s.node_metrics_for("n", &node).value();
    ScriptedNode::Script waits;
    waits.delay = 1s;
    ScriptedNode holder(waits, clock_);
    std::optional<JoinHandle<Result<ExecutionOutcome>>> held;
    if (c.permits_taken) {
      held.emplace(start(s, "h", false, holder));
      ASSERT_TRUE(base::eventually([&] { return s.available_permits() == 0; }));
    }
    RuntimeData in = RuntimeData::text("kept");
    EXPECT_FALSE(s.execute_now("n", false, in, sink_, node, discard(), *metrics).has_value());
    ASSERT_NE(in.get_if<RuntimeData::Text>(), nullptr);
    EXPECT_EQ(in.get_if<RuntimeData::Text>()->text, "kept");
    EXPECT_EQ(s.stats().nodes.count("n") ? s.stats().nodes.at("n").executions : 0u, 0u);
    if (held) {
      clock_.advance(1s);
      ASSERT_TRUE(held->blocking_join().value().has_value());
    }
  }
}

TEST_F(SchedulerTest, InlineCallsOfARetriedNodeStillRetry) {
  ExecutorConfig config;
  config.retry_nodes.insert("r");
  config.retry_policy = ExponentialRetry{3, 2.0, 100ms, 300ms};
  StreamingScheduler s(config, clock_);
  ScriptedNode::Script script;
  script.fails = [](std::uint64_t n) { return n == 0; };
  ScriptedNode node(script, clock_);
  auto h = base::spawn_on(base::Runtime::get().worker(0),
                          s.execute_node("r", false, RuntimeData::text("in"), sink_, node,
                                         discard(), {}, /*completes_inline=*/true));
  ASSERT_TRUE(wait_for_single_sleep(200ms));
  clock_.advance(200ms);
  auto r = h.blocking_join().value();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->retries, 1u);
  EXPECT_EQ(node.calls(), 2u);
}

TEST_F(SchedulerTest, FastPathBreakerRecoversAfterTheResetTimeout) {
  // A fast-path node that hit its threshold used to reject every later input of the session;
  // it now recovers like the normal path.
  base::LogCapture logs;
  ExecutorConfig config;
  config.failure_threshold = 3;
  StreamingScheduler s(config, clock_);
  bool fail = true;
  ScriptedNode::Script script;
  script.fails = [&fail](std::uint64_t) { return fail; };
  ScriptedNode node(script, clock_);

  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(message(run(s, "f", true, node)), "Execution error: fail " + std::to_string(i));
  EXPECT_EQ(message(run(s, "f", true, node)), "Execution error: Circuit breaker open for node 'f'");
  EXPECT_EQ(node.calls(), 3u);
  clock_.advance(30s);
  EXPECT_EQ(message(run(s, "f", true, node)), "Execution error: fail 3");
  EXPECT_TRUE(logs.contains("Circuit breaker transitioning to half-open after 30s"));
  EXPECT_EQ(message(run(s, "f", true, node)), "Execution error: Circuit breaker open for node 'f'");
  clock_.advance(30s);
  fail = false;
  EXPECT_TRUE(run(s, "f", true, node));
  EXPECT_TRUE(run(s, "f", true, node));
  auto m = s.node_metrics_for("f").value();
  EXPECT_FALSE(m->breaker_open.load());
  EXPECT_EQ(m->consecutive_failures.load(), 0u);
  EXPECT_EQ(m->executions.load(), 6u);
  EXPECT_EQ(m->failures.load(), 4u);
  EXPECT_EQ(m->fast_call_count.load(), 6u);
  // The fast path keeps no statistics records and no histogram.
  EXPECT_TRUE(s.stats().nodes.empty());
  EXPECT_EQ(m->latency->samples(), 0u);
}

TEST_F(SchedulerTest, TimeoutsPerNodeAndDefault) {
  ExecutorConfig config;
  config.default_timeout_ms = 4000;
  config.node_timeouts_ms["quick"] = 1500;
  StreamingScheduler s(config, clock_);
  EXPECT_EQ(s.timeout_for("quick"), 1500ms);
  EXPECT_EQ(s.timeout_for("other"), 4000ms);

  ScriptedNode::Script script;
  script.delay = 10s;
  ScriptedNode slow(script, clock_);
  auto h = start(s, "quick", false, slow);
  ASSERT_TRUE(clock_.wait_for_sleepers(2));  // the node and the deadline
  clock_.advance(1499ms);
  // advance() fires what is due before it returns: both still waiting means nothing fired early.
  EXPECT_EQ(clock_.sleepers(), 2u);
  EXPECT_FALSE(h.is_finished());
  clock_.advance(1ms);
  EXPECT_EQ(message(h.blocking_join().value()),
            "Execution error: Node 'quick' timed out after 1.5s");
  // The abandoned call no longer waits on the clock.
  EXPECT_EQ(clock_.sleepers(), 0u);

  auto d = start(s, "other", false, slow);
  ASSERT_TRUE(clock_.wait_for_sleepers(2));
  clock_.advance(4s);
  EXPECT_EQ(message(d.blocking_join().value()), "Execution error: Node 'other' timed out after 4s");
  EXPECT_EQ(s.stats().nodes.at("quick").failures, 1u);
}

TEST_F(SchedulerTest, ANodesOwnCallLimitReplacesTheDefaultButNotItsOwnEntry) {
  ExecutorConfig config;
  config.default_timeout_ms = 1000;
  config.node_timeouts_ms["pinned"] = 2000;
  StreamingScheduler s(config, clock_);
  ScriptedNode::Script script;
  script.delay = 10s;
  script.own_limit = 8s;
  ScriptedNode bounded(script, clock_);
  script.own_limit = std::chrono::milliseconds::max();
  ScriptedNode unbounded(script, clock_);
  ScriptedNode plain({}, clock_);
  const auto grace = StreamingScheduler::kOwnLimitGrace;
  struct Case {
    const char* id;
    const node::StreamingNode* node;
    base::Duration expected;
  } cases[] = {
      {"free", nullptr, 1s},
      {"free", &plain, 1s},
      {"free", &bounded, 8s + grace},
      {"pinned", &bounded, 2s},  // a time-out set for the node itself wins
      // saturates instead of wrapping into a negative duration
      {"free", &unbounded, std::chrono::floor<std::chrono::milliseconds>(base::Duration::max())},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.timeout_for(c.id, c.node), c.expected) << c.id;
  }

  // A 10 s call outlives the 1 s default: the node's own limit governs it.
  auto h = start(s, "free", false, bounded);
  ASSERT_TRUE(clock_.wait_for_sleepers(2));  // the node and the deadline
  clock_.advance(10s);
  auto done = h.blocking_join().value();
  ASSERT_TRUE(done) << message(done);
  EXPECT_EQ(clock_.sleepers(), 0u);

  // The node's own entry still cuts it.
  auto p = start(s, "pinned", false, bounded);
  ASSERT_TRUE(clock_.wait_for_sleepers(2));
  clock_.advance(2s);
  EXPECT_EQ(message(p.blocking_join().value()),
            "Execution error: Node 'pinned' timed out after 2s");
}

// A node timed by its silence: each call emits `outputs` values, each after `gap` on the clock,
// then waits `tail` before it answers.
class TickingNode final : public node::StreamingNode {
 public:
  TickingNode(int outputs, base::Duration gap, base::Duration tail, base::Clock& clock)
      : outputs_(outputs), gap_(gap), tail_(tail), clock_(clock) {}
  std::string_view node_type() const override { return "TestTicking"; }
  node::Task<Result<RuntimeData>> process(RuntimeData) const override {
    co_return std::unexpected(Error::execution("streaming only"));
  }
  node::Task<Result<RuntimeData>> process_multi(node::InputMap) const override {
    co_return std::unexpected(Error::execution("streaming only"));
  }
  node::Task<Result<node::OutputCount>> process_streaming(RuntimeData, const node::NodeSink&,
                                                          OutputCallback callback) const override {
    for (int i = 0; i < outputs_; ++i) {
      if (gap_ > base::Duration::zero()) co_await clock_.sleep_until(clock_.now() + gap_);
      if (auto r = callback(RuntimeData::text(std::to_string(i))); !r) {
        co_return std::unexpected(r.error());
      }
      emitted_.fetch_add(1);
    }
    if (tail_ > base::Duration::zero()) co_await clock_.sleep_until(clock_.now() + tail_);
    co_return static_cast<node::OutputCount>(outputs_);
  }
  bool timed_by_silence() const override { return true; }
  int emitted() const { return emitted_.load(); }

 private:
  int outputs_;
  base::Duration gap_, tail_;
  base::Clock& clock_;
  mutable std::atomic<int> emitted_{0};
};

TEST_F(SchedulerTest, ASilenceTimedCallLastsWhileItProducesAndEndsOnceSilent) {
  ExecutorConfig config;
  config.default_timeout_ms = 1000;
  StreamingScheduler s(config, clock_);
  // Five outputs 800 ms apart: four times the time-out in all, never silent for as long as it.
  TickingNode steady(5, 800ms, {}, clock_);
  auto h = start(s, "steady", false, steady);
  for (int k = 1; k <= 5; ++k) {
    ASSERT_TRUE(clock_.wait_for_sleepers(2)) << k;  // the node's gap and the deadline
    clock_.advance(800ms);
    ASSERT_TRUE(base::eventually([&] { return steady.emitted() == k || h.is_finished(); })) << k;
  }
  auto done = h.blocking_join().value();
  ASSERT_TRUE(done) << message(done);

  // Silent for the time-out after its last output: stuck, and ended then.
  TickingNode stuck(2, 500ms, 1h, clock_);
  auto st = start(s, "stuck", false, stuck);
  for (int k = 1; k <= 2; ++k) {
    ASSERT_TRUE(clock_.wait_for_sleepers(2)) << k;
    clock_.advance(500ms);
    ASSERT_TRUE(base::eventually([&] { return stuck.emitted() == k; })) << k;
  }
  ASSERT_TRUE(base::eventually([&] { return clock_.sleepers() == 2; }));  // the tail, the deadline
  clock_.advance(999ms);
  EXPECT_FALSE(st.is_finished());
  clock_.advance(1ms);
  EXPECT_EQ(message(st.blocking_join().value()),
            "Execution error: Node 'stuck' timed out after 1s");
}

// A node timed by its silence that first holds its time-out through the sink for `hold` (as a
// node restarting its child waits for READY), then waits `tail` before it answers.
class HoldingNode final : public node::StreamingNode {
 public:
  HoldingNode(base::Duration hold, base::Duration tail, base::Clock& clock)
      : hold_(hold), tail_(tail), clock_(clock) {}
  std::string_view node_type() const override { return "TestHolding"; }
  node::Task<Result<RuntimeData>> process(RuntimeData) const override {
    co_return std::unexpected(Error::execution("streaming only"));
  }
  node::Task<Result<RuntimeData>> process_multi(node::InputMap) const override {
    co_return std::unexpected(Error::execution("streaming only"));
  }
  node::Task<Result<node::OutputCount>> process_streaming(RuntimeData, const node::NodeSink& sink,
                                                          OutputCallback) const override {
    {
      node::CallTimeHold held = sink.hold_call_time();
      held_.store(static_cast<bool>(held));
      co_await clock_.sleep_until(clock_.now() + hold_);
    }
    released_.store(true);
    co_await clock_.sleep_until(clock_.now() + tail_);
    co_return node::OutputCount{0};
  }
  bool timed_by_silence() const override { return true; }
  bool held() const { return held_.load(); }
  bool released() const { return released_.load(); }

 private:
  base::Duration hold_, tail_;
  base::Clock& clock_;
  mutable std::atomic<bool> held_{false};
  mutable std::atomic<bool> released_{false};
};

TEST_F(SchedulerTest, ASilenceTimedCallsTimeOutStartsWhenItsHoldEnds) {
  ExecutorConfig config;
  config.default_timeout_ms = 1000;
  StreamingScheduler s(config, clock_);
  struct Case {
    base::Duration tail;
    const char* result;
  };
  const Case cases[] = {
      {900ms, "ok"},  // answers within the time-out counted from the hold's end
      {1h, "Execution error: Node 'held' timed out after 1s"},
  };
  for (const auto& c : cases) {
    // Held for five times the time-out: the deadline comes and goes meanwhile.
    HoldingNode node(5s, c.tail, clock_);
    auto h = start(s, "held", false, node);
    ASSERT_TRUE(clock_.wait_for_sleepers(2));  // the hold's wait and the deadline
    ASSERT_TRUE(node.held());
    for (int k = 0; k < 5; ++k) {
      clock_.advance(1s);
      ASSERT_FALSE(h.is_finished()) << k;
    }
    ASSERT_TRUE(base::eventually([&] { return node.released(); }));
    ASSERT_TRUE(
        base::eventually([&] { return clock_.sleepers() == 2; }));  // the tail, the deadline
    clock_.advance(900ms);
    if (c.tail == 900ms) {
      EXPECT_EQ(message(h.blocking_join().value()), c.result);
      continue;
    }
    clock_.advance(99ms);
    EXPECT_FALSE(h.is_finished());
    clock_.advance(1ms);
    EXPECT_EQ(message(h.blocking_join().value()), c.result);
  }
  // Outside a call the sink holds nothing.
  EXPECT_FALSE(sink_.hold_call_time());
}

TEST_F(SchedulerTest, ZeroTimeoutFailsEveryCallThatWaits) {
  ExecutorConfig config;
  config.default_timeout_ms = 0;
  StreamingScheduler s(config, clock_);
  // A call that completes without suspending never times out.
  ScriptedNode instant({}, clock_);
  EXPECT_TRUE(run(s, "n", false, instant));
  ScriptedNode::Script script;
  script.delay = 1ms;
  ScriptedNode waits(script, clock_);
  EXPECT_EQ(message(run(s, "w", false, waits)), "Execution error: Node 'w' timed out after 0ns");
}

TEST_F(SchedulerTest, CallsInTimeUnderATimeoutThrowNothingAndLeaveNoTimer) {
  ExecutorConfig config;
  config.default_timeout_ms = 1000;
  StreamingScheduler s(config, clock_);
  ScriptedNode::Script script;
  script.delay = 5ms;
  ScriptedNode waits(script, clock_);
  ScriptedNode instant({}, clock_);
  const std::uint64_t thrown = base::testing::thrown_exceptions();
  for (int i = 0; i < 3; ++i) {
    auto h = start(s, "n", false, waits);
    ASSERT_TRUE(clock_.wait_for_sleepers(2));  // the node and the deadline
    clock_.advance(5ms);
    EXPECT_TRUE(h.blocking_join().value());
    EXPECT_EQ(clock_.sleepers(), 0u) << "the deadline stayed armed";
    // A call that never suspends arms no deadline at all.
    EXPECT_TRUE(run(s, "n", false, instant));
    EXPECT_EQ(clock_.sleepers(), 0u);
  }
  EXPECT_EQ(base::testing::thrown_exceptions(), thrown);
  // Past the abandoned deadlines nothing fires, and the next call still times out in time.
  clock_.advance(10s);
  script.delay = 2s;
  ScriptedNode slow(script, clock_);
  auto late = start(s, "n", false, slow);
  ASSERT_TRUE(clock_.wait_for_sleepers(2));
  clock_.advance(1s);
  EXPECT_EQ(message(late.blocking_join().value()), "Execution error: Node 'n' timed out after 1s");
  EXPECT_EQ(s.stats().nodes.at("n").successes, 6u);
}

TEST_F(SchedulerTest, ExponentialRetriesWaitAndCapThenReturnTheLastError) {
  base::LogCapture logs;
  ExecutorConfig config;
  config.retry_nodes.insert("r");
  config.retry_policy = ExponentialRetry{3, 2.0, 100ms, 300ms};
  StreamingScheduler s(config, clock_);
  ScriptedNode node(always_fails(), clock_);

  auto h = start(s, "r", false, node);
  ASSERT_TRUE(wait_for_single_sleep(200ms));
  clock_.advance(200ms);
  ASSERT_TRUE(wait_for_single_sleep(300ms));  // 400 ms capped
  clock_.advance(300ms);
  auto r = h.blocking_join().value();
  EXPECT_EQ(message(r), "Execution error: fail 2");
  EXPECT_EQ(node.calls(), 3u);
  EXPECT_EQ(logs.count(base::LogLevel::kWarn, "Node 'r' attempt 1 failed, retrying..."), 1u);
  EXPECT_EQ(logs.count(base::LogLevel::kWarn, "Node 'r' attempt 2 failed, retrying..."), 1u);
  EXPECT_EQ(logs.count("attempt 3"), 0u);
  // One call, one failure, whatever the attempts.
  EXPECT_EQ(s.stats().nodes.at("r").executions, 1u);
  EXPECT_EQ(s.node_metrics_for("r").value()->breaker.failure_count(), 1u);

  // The same policy for a node outside retry_nodes: one attempt.
  ScriptedNode other(always_fails(), clock_);
  EXPECT_EQ(message(run(s, "x", false, other)), "Execution error: fail 0");
  EXPECT_EQ(other.calls(), 1u);
}

TEST_F(SchedulerTest, RetryThatSucceedsReportsAllAttemptsAndRetryOutputs) {
  base::LogCapture logs;
  ExecutorConfig config;
  config.retry_nodes.insert("r");
  config.retry_policy = FixedRetry{3, 1s};
  config.default_timeout_ms = 500;
  StreamingScheduler s(config, clock_);
  // Attempt 0 times out, attempt 1 fails, attempt 2 succeeds.
  std::atomic<int> call{0};
  struct Node final : node::StreamingNode {
    ScriptedNode* fast;
    ScriptedNode* slow;
    std::atomic<int>* call;
    std::string_view node_type() const override { return "Mixed"; }
    node::Task<Result<RuntimeData>> process(RuntimeData v) const override { co_return v; }
    node::Task<Result<RuntimeData>> process_multi(node::InputMap) const override {
      co_return RuntimeData{};
    }
    node::Task<Result<node::OutputCount>> process_streaming(RuntimeData v, const node::NodeSink& k,
                                                            OutputCallback cb) const override {
      const int n = call->fetch_add(1);
      if (n == 0) co_return co_await slow->process_streaming(std::move(v), k, std::move(cb));
      if (n == 1) co_return std::unexpected(Error::execution("fail 1"));
      co_return co_await fast->process_streaming(std::move(v), k, std::move(cb));
    }
  };
  ScriptedNode::Script slow_script;
  slow_script.delay = 10s;
  ScriptedNode slow(slow_script, clock_);
  ScriptedNode fast({}, clock_);
  Node node;
  node.fast = &fast;
  node.slow = &slow;
  node.call = &call;

  node::test::OutputCollector first;
  std::vector<std::unique_ptr<node::test::OutputCollector>> retries;
  std::mutex mu;
  auto h = start(s, "r", false, node, first.callback(), [&]() -> OutputCallback {
    std::lock_guard lock(mu);
    retries.push_back(std::make_unique<node::test::OutputCollector>());
    return retries.back()->callback();
  });
  ASSERT_TRUE(clock_.wait_for_sleepers(2));
  clock_.advance(500ms);  // attempt 0 times out
  ASSERT_TRUE(wait_for_single_sleep(1s));
  clock_.advance(1s);  // delay before attempt 1, which fails at once
  ASSERT_TRUE(wait_for_single_sleep(1s));
  clock_.advance(1s);  // delay before attempt 2
  auto r = h.blocking_join().value();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->retries, 2u);
  EXPECT_EQ(r->latency_us, 2'500'000u);
  EXPECT_TRUE(logs.contains("Node 'r' attempt 1 timed out, retrying..."));
  EXPECT_TRUE(logs.contains("Node 'r' attempt 2 failed, retrying..."));
  // The first attempt's output stays emitted; the successful retry emitted through its own
  // callback (attempt 1 emitted nothing before failing).
  EXPECT_EQ(first.size(), 1u);
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0]->size(), 0u);
  EXPECT_EQ(retries[1]->size(), 1u);
  const auto stats = s.stats().nodes.at("r");
  EXPECT_EQ(stats.successes, 1u);
  EXPECT_EQ(stats.total_duration, 2500ms);
  EXPECT_EQ(s.node_metrics_for("r").value()->latency->samples(), 1u);
}

TEST_F(SchedulerTest, PermitsBoundConcurrentCallsAcrossNodes) {
  ExecutorConfig config;
  config.max_concurrency = 2;
  StreamingScheduler s(config, clock_);
  ScriptedNode::Script script;
  script.delay = 1s;
  // One node object behind both ids, so its peak of overlapping calls is the session's.
  ScriptedNode node(script, clock_);
  std::vector<JoinHandle<Result<ExecutionOutcome>>> calls;
  calls.push_back(start(s, "b", true, node));  // the fast path takes a permit too
  calls.push_back(start(s, "a", false, node));
  calls.push_back(start(s, "a", false, node));
  ASSERT_TRUE(clock_.wait_for_sleepers(3));  // two node waits, one deadline
  ASSERT_TRUE(base::eventually([&] { return s.permit_waiters() == 1; }));  // the third call
  EXPECT_EQ(node.calls(), 2u);
  EXPECT_EQ(s.available_permits(), 0u);
  clock_.advance(1s);
  ASSERT_TRUE(clock_.wait_for_sleepers(2));  // the third call got a permit
  clock_.advance(1s);
  for (auto& h : calls) EXPECT_TRUE(h.blocking_join().value());
  EXPECT_EQ(node.calls(), 3u);
  EXPECT_EQ(node.max_active(), 2);
  EXPECT_EQ(s.available_permits(), 2u);
}

TEST_F(SchedulerTest, ACancelledCallCountsAsNeitherSuccessNorFailure) {
  struct Case {
    const char* name;
    bool fast;
    bool answer_when_cancelled;
  };
  for (const Case& c : {Case{"normal", false, false}, Case{"normal-answers", false, true},
                        Case{"fast", true, false}, Case{"fast-answers", true, true}}) {
    SCOPED_TRACE(c.name);
    ExecutorConfig config;
    config.failure_threshold = 1;
    StreamingScheduler s(config, clock_);
    ScriptedNode::Script script;
    script.delay = 10s;
    script.answer_when_cancelled = c.answer_when_cancelled;
    ScriptedNode node(script, clock_);
    auto h = start(s, "n", c.fast, node);
    ASSERT_TRUE(clock_.wait_for_sleepers(c.fast ? 1 : 2));
    EXPECT_EQ(s.available_permits(), 31u);
    h.abort();
    EXPECT_TRUE(h.blocking_join().error().is_cancelled());
    EXPECT_EQ(clock_.sleepers(), 0u);
    EXPECT_EQ(s.available_permits(), 32u);
    auto m = s.node_metrics_for("n").value();
    EXPECT_EQ(m->executions.load(), 0u);
    EXPECT_EQ(m->failures.load(), 0u);
    EXPECT_EQ(m->consecutive_failures.load(), 0u);
    EXPECT_FALSE(m->breaker_open.load());
    EXPECT_EQ(m->breaker.failure_count(), 0u);
    EXPECT_EQ(m->latency->samples(), 0u);
    EXPECT_TRUE(s.stats().nodes.empty());
  }
}

TEST_F(SchedulerTest, ThrowingNodeFailsWithUnknownErrorAndStatsCanBeOff) {
  ExecutorConfig config;
  config.collect_stats = false;
  StreamingScheduler s(config, clock_);
  ScriptedNode::Script script;
  script.throws = true;
  ScriptedNode node(script, clock_);
  EXPECT_EQ(message(run(s, "n", false, node)),
            "Execution error: Node 'n' failed with unknown error");
  EXPECT_EQ(message(run(s, "n", true, node)),
            "Execution error: Node 'n' failed with unknown error");
  EXPECT_TRUE(s.stats().nodes.empty());
  EXPECT_EQ(s.node_metrics_for("n").value()->failures.load(), 2u);
}

TEST_F(SchedulerTest, FastPathLatencySummaryAndNormalPathHistogram) {
  StreamingScheduler s(ExecutorConfig{}, clock_);
  for (auto delay : {3ms, 1ms, 7ms}) {
    ScriptedNode::Script script;
    script.delay = delay;
    ScriptedNode node(script, clock_);
    auto fast = start(s, "f", true, node);
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(delay);
    EXPECT_EQ(fast.blocking_join().value()->latency_us, static_cast<std::uint64_t>(delay / 1us));
    auto normal = start(s, "n", false, node);
    ASSERT_TRUE(clock_.wait_for_sleepers(2));
    clock_.advance(delay);
    EXPECT_TRUE(normal.blocking_join().value());
  }
  auto f = s.node_metrics_for("f").value();
  EXPECT_EQ(f->fast_call_count.load(), 3u);
  EXPECT_EQ(f->fast_latency_sum_us.load(), 11000u);
  EXPECT_EQ(f->fast_min_latency_us.load(), 1000u);
  EXPECT_EQ(f->fast_max_latency_us.load(), 7000u);
  auto n = s.node_metrics_for("n").value();
  EXPECT_EQ(n->latency->samples(), 3u);
  EXPECT_NEAR(static_cast<double>(n->latency->summary().max), 7000.0, 7.0);  // 3 digits
  const auto stats = s.stats().nodes.at("n");
  EXPECT_EQ(stats.min_duration, 1ms);
  EXPECT_EQ(stats.max_duration, 7ms);
  EXPECT_EQ(stats.average_duration, base::Duration(11ms) / 3);
}

TEST_F(SchedulerTest, NodeMetricsAreCreatedOncePerNode) {
  StreamingScheduler s(ExecutorConfig{}, clock_);
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<NodeMetrics>> got(8);
  threads.reserve(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { got[i] = s.node_metrics_for("same").value(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& m : got) EXPECT_EQ(m, got[0]);
  EXPECT_EQ(got[0]->latency->name(), "same");
  EXPECT_NE(s.node_metrics_for("other").value(), got[0]);
}

}  // namespace
}  // namespace larkspindle::session
