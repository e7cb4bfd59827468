// SharedNodeAdapter: forwarding to an asynchronous node behind its shared handle, the answers it
// gives itself, and what happens to a call that is abandoned while the node waits.

#include "larkspindle/node/shared_node_adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "larkspindle/base/clock.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/testing.h"
#include "larkspindle/base/time.h"
#include "larkspindle/node/test_nodes.h"

namespace larkspindle::node {
namespace {

using base::run;
using namespace std::chrono_literals;

using ProbeAdapter = SharedNodeAdapter<test::ProbeNode>;

// Every forwarded operation reaches the node with its arguments; control messages and ticks get
// the sink's session id as an owned copy, or none when it is empty.
TEST(SharedNodeAdapter, ForwardsToTheNodeWithTheSinksSessionId) {
  for (std::string session : {"", "sess-1"}) {
    SCOPED_TRACE("sink session '" + session + "'");
    const std::optional<std::string> expected =
        session.empty() ? std::nullopt : std::optional<std::string>(session);
    ProbeAdapter adapter(std::make_shared<test::ProbeNode>(/*handles_control=*/true));
    BasicNodeContext context("ctx-session", "n1");
    BasicNodeSink sink(session, "n1");
    test::OutputCollector out;

    EXPECT_TRUE(run(adapter.initialize(context)).has_value());
    EXPECT_EQ(run(adapter.process(RuntimeData::text("p"))), RuntimeData::text("p"));
    InputMap inputs;
    inputs.emplace("z", RuntimeData::text("late"));
    inputs.emplace("a", RuntimeData::text("first"));
    EXPECT_EQ(run(adapter.process_multi(std::move(inputs))), RuntimeData::text("first"));
    EXPECT_EQ(run(adapter.process_streaming(RuntimeData::text("s"), sink, out.callback())),
              OutputCount{1});
    EXPECT_EQ(run(adapter.process_control_message(RuntimeData::text("c"), sink)),
              Result<bool>(true));
    EXPECT_TRUE(run(adapter.tick(Tick{"wall:30", 10, 5, 33343}, sink, out.callback())));

    const std::vector<test::ProbeNode::Seen> seen = adapter.node().seen();
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].operation, "initialize");
    EXPECT_EQ(seen[0].session_id, "ctx-session") << "the context itself reached the node";
    EXPECT_EQ(seen[1].operation, "process");
    EXPECT_EQ(seen[2].operation, "process");
    EXPECT_EQ(seen[2].value, RuntimeData::text("first"));
    EXPECT_EQ(seen[3].operation, "process_streaming");
    EXPECT_EQ(seen[3].session_id, expected);
    EXPECT_EQ(seen[4].operation, "control");
    EXPECT_EQ(seen[4].session_id, expected);
    EXPECT_EQ(seen[4].value, RuntimeData::text("c"));
    EXPECT_EQ(seen[5].operation, "tick");
    EXPECT_EQ(seen[5].session_id, expected);
    EXPECT_EQ(seen[5].tick, (Tick{"wall:30", 10, 5, 33343}));
    EXPECT_EQ(out.outputs(),
              (std::vector<RuntimeData>{RuntimeData::text("s"), RuntimeData::text("tick:5")}));
  }
}

// The node's errors come back exactly as the node made them, from every forwarded operation.
TEST(SharedNodeAdapter, PassesNodeErrorsUnchanged) {
  test::FailingNode::Options options;
  options.message = "exact failure text";
  options.fail_initialize = options.fail_control = options.fail_tick = true;
  StreamingNodePtr node = make_shared_node<test::FailingNode>(options);
  BasicNodeContext context("s1", "n1");
  BasicNodeSink sink("s1", "n1");
  test::OutputCollector out;
  const Error expected = Error::execution("exact failure text");

  EXPECT_EQ(run(node->initialize(context)).error(), expected);
  EXPECT_EQ(run(node->process(RuntimeData::text("a"))).error(), expected);
  EXPECT_EQ(run(node->process_multi({})).error(), Error::execution("No input data provided"));
  EXPECT_EQ(run(node->process_streaming(RuntimeData::text("a"), sink, out.callback())).error(),
            expected);
  EXPECT_EQ(run(node->process_control_message(RuntimeData::text("a"), sink)).error(), expected);
  EXPECT_EQ(run(node->tick(Tick{}, sink, out.callback())).error(), expected);
  EXPECT_EQ(out.calls(), 0u);
}

// The interface defaults of a node that keeps them, reached through the adapter.
TEST(SharedNodeAdapter, NodeDefaultsForControlAndTick) {
  StreamingNodePtr node = make_shared_node<test::FailingNode>();
  BasicNodeSink sink("s1", "n1");
  auto token = std::make_shared<int>(0);
  EXPECT_EQ(run(node->process_control_message(RuntimeData::text("a"), sink)), Result<bool>(false));
  EXPECT_TRUE(run(node->tick(Tick{}, sink, test::callback_owning(token))).has_value());
  EXPECT_EQ(token.use_count(), 1);
}

TEST(SharedNodeAdapter, AnswersTheFixedValuesItself) {
  StreamingNodePtr node = make_shared_node<test::ProbeNode>();
  EXPECT_EQ(node->node_type(), "TestProbe");
  EXPECT_EQ(node->node_id(), "");
  EXPECT_FALSE(node->reserved_flag());
  EXPECT_FALSE(node->is_multi_input());
  EXPECT_EQ(node->pacing_mode(), PacingMode::reactive());
  EXPECT_EQ(node->wire_clock_binding(), std::nullopt);
  EXPECT_EQ(node->fallback_pacer_hz(), 30u);
  EXPECT_EQ(node->capability_behavior(), CapabilityBehavior::kPassthrough);
  EXPECT_EQ(node->potential_capabilities(), nullptr);
  EXPECT_TRUE(node->snapshot_producers().empty());
}

// The adapter holds the only reference for the node's whole life; calls do not copy it, and
// releasing the node object destroys the node.
TEST(SharedNodeAdapter, HoldsTheOnlyReference) {
  auto probe = std::make_shared<test::ProbeNode>();
  std::weak_ptr<test::ProbeNode> weak = probe;
  auto adapter = std::make_unique<ProbeAdapter>(std::move(probe));
  BasicNodeSink sink("s1", "n1");
  test::OutputCollector out;

  Task<Result<OutputCount>> pending =
      adapter->process_streaming(RuntimeData::text("a"), sink, out.callback());
  EXPECT_EQ(weak.use_count(), 1) << "a task in flight borrows the adapter, not the handle";
  EXPECT_EQ(run(std::move(pending)), OutputCount{1});
  EXPECT_EQ(weak.use_count(), 1);

  adapter.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(SharedNodeAdapter, DroppedTaskNeverReachesTheNode) {
  ProbeAdapter adapter(std::make_shared<test::ProbeNode>());
  BasicNodeSink sink("s1", "n1");
  auto buffer = std::make_shared<const std::vector<float>>(4, 1.0f);
  auto token = std::make_shared<int>(0);
  {
    auto task =
        adapter.process_streaming(test::shared_audio(buffer), sink, test::callback_owning(token));
    auto tick = adapter.tick(Tick{}, sink, test::callback_owning(token));
    EXPECT_EQ(token.use_count(), 3);
  }
  EXPECT_EQ(buffer.use_count(), 1);
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_TRUE(adapter.node().seen().empty());
}

// --- Calls that wait --------------------------------------------------------------------------

class SlowCalls : public ::testing::Test {
 protected:
  base::ManualClock clock_;
  SharedNodeAdapter<test::SlowNode> adapter_{std::make_shared<test::SlowNode>(1s, clock_)};
  BasicNodeSink sink_{"s1", "n1"};
  std::shared_ptr<const std::vector<float>> buffer_ =
      std::make_shared<const std::vector<float>>(960, 0.25f);
  std::shared_ptr<int> token_ = std::make_shared<int>(0);
  base::Executor worker_ = base::Runtime::get().next_worker();

  const test::SlowNode& node() const { return adapter_.node(); }
};

// While the node waits, the adapter's task is pending; it completes with the node's result once
// the node's wait is over.
TEST_F(SlowCalls, PendingUntilTheNodeIsReady) {
  auto handle = base::spawn_on(worker_, adapter_.process(RuntimeData::text("slow")));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_FALSE(handle.is_finished());
  EXPECT_EQ(node().started(), 1u);

  clock_.advance(1s);
  base::JoinResult<Result<RuntimeData>> result = handle.blocking_join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, RuntimeData::text("slow"));
  EXPECT_EQ(node().finished(), 1u);
}

// Aborting the task (as the router does on barge-in) cancels the node's call where it waits:
// the node never finishes it, and the input and the callback are released.
TEST_F(SlowCalls, AbortCancelsTheInFlightCallAtItsSuspensionPoint) {
  auto handle =
      base::spawn_on(worker_, adapter_.process_streaming(test::shared_audio(buffer_), sink_,
                                                         test::callback_owning(token_)));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  handle.abort();
  base::JoinResult<Result<OutputCount>> result = handle.blocking_join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());

  EXPECT_EQ(node().started(), 1u);
  EXPECT_EQ(node().abandoned(), 1u);
  EXPECT_EQ(node().finished(), 0u);
  EXPECT_EQ(clock_.sleepers(), 0u) << "the node's wait was withdrawn";
  EXPECT_EQ(buffer_.use_count(), 1);
  EXPECT_EQ(token_.use_count(), 1);
}

// A timeout that fires first (a select race) cancels the call the same way.
TEST_F(SlowCalls, TimeoutCancelsTheInFlightCall) {
  auto handle = base::spawn_on(
      worker_, base::timeout(50ms,
                             adapter_.process_streaming(test::shared_audio(buffer_), sink_,
                                                        test::callback_owning(token_)),
                             clock_));
  ASSERT_TRUE(clock_.wait_for_sleepers(2));  // the node's wait and the deadline
  clock_.advance(50ms);
  base::JoinResult<base::TimeoutResult<Result<OutputCount>>> result = handle.blocking_join();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value()) << "the deadline won";

  EXPECT_EQ(node().abandoned(), 1u);
  EXPECT_EQ(node().finished(), 0u);
  EXPECT_EQ(buffer_.use_count(), 1);
  EXPECT_EQ(token_.use_count(), 1);

  // The node object stays usable after an abandoned call.
  auto again = base::spawn_on(worker_, adapter_.process(RuntimeData::text("next")));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(1s);
  EXPECT_EQ(*again.blocking_join(), RuntimeData::text("next"));
}

// --- Overlapping calls --------------------------------------------------------------------------

// The router overlaps data calls, control messages and ticks on one node object without any
// lock of the adapter's; the node guards its own state. Run on several workers (and under
// ThreadSanitizer) this must be free of races and lose nothing.
TEST(SharedNodeAdapter, OverlappingCallsFromSeveralWorkers) {
  ProbeAdapter adapter(std::make_shared<test::ProbeNode>());
  BasicNodeSink sink("s1", "n1");
  test::OutputCollector out;
  constexpr int kCalls = 64;

  std::vector<base::JoinHandle<Result<OutputCount>>> data;
  std::vector<base::JoinHandle<Result<void>>> ticks;
  std::vector<base::JoinHandle<Result<bool>>> controls;
  base::Runtime& rt = base::Runtime::get();
  for (int i = 0; i < kCalls; ++i) {
    data.push_back(base::spawn_on(
        rt.worker(i), adapter.process_streaming(RuntimeData::text("d"), sink, out.callback())));
    ticks.push_back(base::spawn_on(
        rt.worker(i + 1),
        adapter.tick(Tick{"wall:30", 0, static_cast<std::uint64_t>(i), 0}, sink, out.callback())));
    controls.push_back(base::spawn_on(
        rt.worker(i + 2), adapter.process_control_message(RuntimeData::text("c"), sink)));
  }
  for (auto& h : data) EXPECT_EQ(*h.blocking_join(), OutputCount{1});
  for (auto& h : ticks) EXPECT_TRUE(h.blocking_join()->has_value());
  for (auto& h : controls) EXPECT_EQ(*h.blocking_join(), Result<bool>(false));

  EXPECT_EQ(out.size(), 2u * kCalls);
  EXPECT_EQ(adapter.node().count("process_streaming"), std::size_t{kCalls});
  EXPECT_EQ(adapter.node().count("tick"), std::size_t{kCalls});
  EXPECT_EQ(adapter.node().count("control"), std::size_t{kCalls});
}

}  // namespace
}  // namespace larkspindle::node
