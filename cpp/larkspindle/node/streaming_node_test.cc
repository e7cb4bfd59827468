// The node object's defaults and the tick source a node task derives from its pacing answers.

#include "larkspindle/node/streaming_node.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "larkspindle/base/runtime.h"
#include "larkspindle/base/testing.h"
#include "larkspindle/node/inline_node_adapter.h"
#include "larkspindle/node/shared_node_adapter.h"
#include "larkspindle/node/test_nodes.h"
#include "larkspindle/node/tick_plan.h"

namespace larkspindle::node {
namespace {

using base::run;

// Capability declarations are opaque to the node contract; identity is all these tests need.
MediaCapabilitiesPtr fake_caps() {
  // Only the pointer's identity and use count mean anything: every call gives a new address with a
  // single owner, and nothing may be read through it.
  auto owner = std::make_shared<int>(0);
  return MediaCapabilitiesPtr(owner,
                              reinterpret_cast<const manifest::MediaCapabilities*>(owner.get()));
}

// States nothing but the three operations without a default.
class Minimal final : public StreamingNode {
 public:
  std::string_view node_type() const override { return "Minimal"; }
  Task<Result<RuntimeData>> process(RuntimeData input) const override {
    if (input == RuntimeData::text("fail")) co_return std::unexpected(Error::execution("nope"));
    // The answer does not depend on the input, so a test that sends "a" and receives "processed"
    // knows that process ran and that the input was not just passed through.
    co_return RuntimeData::text("processed");
  }
  Task<Result<RuntimeData>> process_multi(InputMap) const override {
    co_return RuntimeData::text("multi");
  }
};

// Node objects state only what differs, so a changed default would silently change every node that
// leaves the operation out. This test pins the plain answers.
TEST(StreamingNodeDefaults, DescriptiveOperations) {
  Minimal node;
  BasicNodeContext context("s1", "n1");
  EXPECT_EQ(node.node_id(), "");
  EXPECT_FALSE(node.reserved_flag());
  EXPECT_FALSE(node.is_multi_input());
  EXPECT_EQ(node.pacing_mode(), PacingMode::reactive());
  EXPECT_TRUE(node.capability_subscriptions().empty());
  EXPECT_EQ(node.wire_clock_binding(), std::nullopt);
  EXPECT_EQ(node.fallback_pacer_hz(), 30u);
  EXPECT_EQ(node.media_capabilities(), nullptr);
  EXPECT_EQ(node.capability_behavior(), CapabilityBehavior::kPassthrough);
  EXPECT_EQ(node.potential_capabilities(), nullptr);
  EXPECT_EQ(node.actual_capabilities(), nullptr);
  EXPECT_TRUE(node.snapshot_producers().empty());
  EXPECT_TRUE(run(node.initialize(context)).has_value());
}

TEST(StreamingNodeDefaults, ApplyResolvedCapabilitiesSucceeds) {
  Minimal node;
  MediaCapabilitiesPtr upstream = fake_caps();
  // The default ignores its argument, so the reference is bound but nothing is read through it.
  EXPECT_TRUE(node.apply_resolved_capabilities(*upstream).has_value());
}

TEST(StreamingNodeDefaults, CreateNodeStateGivesAFreshEmptyStateEachTime) {
  Minimal node;
  BasicNodeContext context("s1", "n1");
  std::shared_ptr<NodeTaskState> a = node.create_node_state(context);
  std::shared_ptr<NodeTaskState> b = node.create_node_state(context);
  ASSERT_NE(a, nullptr);
  // Both states are alive here, so different addresses really mean two objects; two node tasks
  // must not end up sharing one state.
  EXPECT_NE(a, b);
  EXPECT_EQ(a->type_id(), std::type_index(typeid(EmptyNodeTaskState)));
}

TEST(StreamingNodeDefaults, StreamingRunsProcessThenOneCallback) {
  Minimal node;
  BasicNodeSink sink("s1", "n1");
  test::OutputCollector out;
  // Comparing the result with a plain OutputCount holds only if it carries a value and that value
  // is 1, so an error fails the check as well.
  EXPECT_EQ(run(node.process_streaming(RuntimeData::text("a"), sink, out.callback())),
            OutputCount{1});
  EXPECT_EQ(out.outputs(), std::vector<RuntimeData>{RuntimeData::text("processed")});

  // This collector accepts no output and answers the given error. The streaming call must return
  // that error unchanged instead of a count, so the caller learns that its output was not taken.
  test::OutputCollector refusing(0, Error::execution("fan_tx receiver dropped"));
  EXPECT_EQ(run(node.process_streaming(RuntimeData::text("a"), sink, refusing.callback())).error(),
            Error::execution("fan_tx receiver dropped"));
}

// A tick-driven node refuses data; the default streaming path answers that refusal and never
// calls the callback.
TEST(StreamingNodeDefaults, StreamingOfARefusingNodeAnswersTheRefusal) {
  test::PacedNode node;
  BasicNodeSink sink("s1", "n1");
  test::OutputCollector out;
  Result<OutputCount> count =
      run(node.process_streaming(RuntimeData::text("a"), sink, out.callback()));
  EXPECT_EQ(count.error().message(),
            "Execution error: TestPaced is tick-driven; does not consume reactive inputs");
  // Zero calls show that the refusal is returned before the callback is touched: a failed process
  // yields an error and no output.
  EXPECT_EQ(out.calls(), 0u);
}

TEST(StreamingNodeDefaults, ControlMessageAndTickReleaseTheirArguments) {
  Minimal node;
  BasicNodeSink sink("s1", "n1");
  // The use counts of these two objects reveal leaks: the message holds the buffer and the
  // callback holds the token, so a count back at 1 proves that the default let go of its argument.
  auto buffer = std::make_shared<const std::vector<float>>(8, 0.0f);
  auto token = std::make_shared<int>(0);

  Result<bool> handled = run(node.process_control_message(test::shared_audio(buffer), sink));
  // Compared as a whole result, because false has to be the value: testing the result as a bool
  // would only ask whether it succeeded.
  EXPECT_EQ(handled, Result<bool>(false));
  EXPECT_EQ(buffer.use_count(), 1);

  EXPECT_TRUE(
      run(node.tick(Tick{"wall:30", 0, 0, 33333}, sink, test::callback_owning(token))).has_value());
  EXPECT_EQ(token.use_count(), 1);
}

// End of stream: a node that holds nothing needs no code. The default hands over nothing and
// releases the callback, through the object and through both adapters; an adapter reaches the
// node's own flush with the session id of the sink.
TEST(StreamingNodeDefaults, FlushEmitsNothingAndTheAdaptersReachTheNodesOwn) {
  BasicNodeSink sink("s1", "n1");
  auto token = std::make_shared<int>(0);
  Minimal minimal;
  EXPECT_EQ(run(minimal.flush(sink, test::callback_owning(token))), OutputCount{0});
  EXPECT_EQ(token.use_count(), 1);
  // The same check through the inline adapter, with a node type that has no flush of its own.
  StreamingNodePtr sync_default = make_inline_node<test::PassThroughNode>();
  EXPECT_EQ(run(sync_default->flush(sink, test::callback_owning(token))), OutputCount{0});
  EXPECT_EQ(token.use_count(), 1);

  // Emits the session id it was given, which lets the test read from the output what the adapter
  // passed on; "-" stands for no id.
  struct Holding final : SyncStreamingNode {
    std::string_view node_type() const override { return "Holding"; }
    Result<RuntimeData> process(RuntimeData input) const override { return input; }
    Result<OutputCount> flush(std::optional<std::string_view> session_id,
                              OutputCallback& callback) const override {
      if (Result<void> sent = callback(RuntimeData::text(std::string(session_id.value_or("-"))));
          !sent) {
        // A refused output ends the flush with the callback's own error, and no count is reported.
        return std::unexpected(std::move(sent).error());
      }
      return OutputCount{1};
    }
  };
  // The asynchronous twin owns its arguments, a string and a callback by value, where the
  // synchronous one borrows them: a coroutine can be suspended, and a view might not last that
  // long.
  struct AsyncHolding final : AsyncStreamingNode {
    std::string_view node_type() const override { return "AsyncHolding"; }
    Task<Result<RuntimeData>> process(RuntimeData input) const override { co_return input; }
    Task<Result<OutputCount>> flush(std::optional<std::string> session_id,
                                    OutputCallback callback) const override {
      if (Result<void> sent = callback(RuntimeData::text(session_id.value_or("-"))); !sent) {
        co_return std::unexpected(std::move(sent).error());
      }
      co_return OutputCount{1};
    }
  };
  // The loop takes the nodes by const reference because the elements of an initializer list are
  // const and a unique_ptr cannot be copied. The list, and with it both nodes, lives until the
  // loop ends.
  for (const StreamingNodePtr& node :
       {make_inline_node<Holding>(), make_shared_node<AsyncHolding>()}) {
    test::OutputCollector out;
    EXPECT_EQ(run(node->flush(sink, out.callback())), OutputCount{1}) << node->node_type();
    EXPECT_EQ(out.outputs(), std::vector<RuntimeData>{RuntimeData::text("s1")});
    // A sink with an empty session id must reach the node as no id at all: the output is "-", not
    // an empty text.
    BasicNodeSink no_session("", "n1");
    test::OutputCollector unnamed;
    EXPECT_EQ(run(node->flush(no_session, unnamed.callback())), OutputCount{1});
    EXPECT_EQ(unnamed.outputs(), std::vector<RuntimeData>{RuntimeData::text("-")});
    test::OutputCollector refusing(0, Error::execution("fan_tx receiver dropped"));
    // The callback's error has to come through the adapter unchanged too.
    EXPECT_EQ(run(node->flush(sink, refusing.callback())).error(),
              Error::execution("fan_tx receiver dropped"));
  }
}

// The default capability update stores the value in the sink; later updates under the same
// name replace it; other names stay empty.
TEST(StreamingNodeDefaults, CapabilityUpdateIsStoredInTheSink) {
  Minimal node;
  BasicNodeSink sink("s1", "n1");
  MediaCapabilitiesPtr first = fake_caps();
  MediaCapabilitiesPtr second = fake_caps();

  EXPECT_TRUE(run(node.on_capability_update("audio_out", first, sink)).has_value());
  EXPECT_EQ(sink.capabilities("audio_out"), first);
  EXPECT_TRUE(run(node.on_capability_update("audio_out", second, sink)).has_value());
  EXPECT_EQ(sink.capabilities("audio_out"), second);
  // A count of 1 leaves only the local variable as owner, so neither the sink nor the finished
  // update task still holds the old value.
  EXPECT_EQ(first.use_count(), 1) << "the replaced value is released";
  EXPECT_EQ(sink.capabilities("video_out"), nullptr);
}

// --- Tick source of a node task ---------------------------------------------------------------

TEST(PlanTicks, FollowsThePacingAnswers) {
  using Kind = TickPlan::Kind;
  struct Case {
    const char* name;
    test::PacedNode::Options options;
    TickPlan expected;
  };
  // Builds the node's pacing answers for one row. The defaults, no wire clock and 30 Hz, match
  // those of StreamingNode, so a row names only what it changes.
  auto paced = [](PacingMode mode, std::optional<std::string> wire = std::nullopt,
                  std::uint32_t fallback = 30) {
    test::PacedNode::Options o;
    o.pacing = mode;
    o.wire_clock = std::move(wire);
    o.fallback_hz = fallback;
    return o;
  };
  // The expected plan lists the kind, the wall rate, the wire clock's name and whether the rate
  // came from the fallback. Zero is treated in two ways: source_wall(0) means no ticks, while a
  // fallback of 0 is raised to 1 Hz, so an unbound clocked node still ticks.
  const Case cases[] = {
      {"reactive", paced(PacingMode::reactive()), TickPlan{}},
      {"source wall 0 Hz never ticks", paced(PacingMode::source_wall(0)), TickPlan{}},
      {"source wall 25 Hz", paced(PacingMode::source_wall(25)),
       TickPlan{Kind::kWall, 25, {}, false}},
      {"source wall at the highest rate", paced(PacingMode::source_wall(1'000'000)),
       TickPlan{Kind::kWall, 1'000'000, {}, false}},
      {"clocked with a wire clock", paced(PacingMode::clocked_to_outbound_media(), "audio:out"),
       TickPlan{Kind::kWireClock, 0, "audio:out", false}},
      {"clocked without binding, default fallback", paced(PacingMode::clocked_to_outbound_media()),
       TickPlan{Kind::kWall, 30, {}, true}},
      {"clocked without binding, fallback 0 ticks once a second",
       paced(PacingMode::clocked_to_outbound_media(), std::nullopt, 0),
       TickPlan{Kind::kWall, 1, {}, true}},
  };
  for (const Case& c : cases) {
    // The plan depends only on what the node answers about its pacing; no session, sink or clock
    // is involved.
    test::PacedNode node(c.options);
    Result<TickPlan> plan = plan_ticks(node);
    // The error text is only evaluated when the check fails, which is the one case in which the
    // result holds an error.
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error().message();
    EXPECT_EQ(*plan, c.expected) << c.name;
  }
}

// A rate above 1,000,000 Hz would give a period of zero microseconds: refused as a
// configuration error instead of being run.
TEST(PlanTicks, RefusesWallRatesWhosePeriodWouldBeZero) {
  test::PacedNode::Options wall;
  // One more than the highest rate accepted in the table above, so the two tests together fix the
  // exact limit.
  wall.pacing = PacingMode::source_wall(1'000'001);
  Result<TickPlan> plan = plan_ticks(test::PacedNode(wall));
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().message(),
            "Configuration error: TestPaced asks for a wall tick rate of 1000001 Hz (SourceWall); "
            "the highest supported rate is 1000000 Hz");

  test::PacedNode::Options fallback;
  fallback.pacing = PacingMode::clocked_to_outbound_media();
  // Far above the limit yet still within 32 unsigned bits, whose maximum is 4,294,967,295; a
  // signed 32-bit value could not hold it.
  fallback.fallback_hz = 4'000'000'000u;
  plan = plan_ticks(test::PacedNode(fallback));
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().kind(), types::ErrorKind::kConfigError);
  // The message has to name the operation that gave the bad rate, so that it can be told apart
  // from a SourceWall rate refused above.
  EXPECT_NE(plan.error().message().find("fallback_pacer_hz"), std::string::npos);

  // A bound wire clock does not use the fallback rate at all.
  fallback.wire_clock = "audio:out";
  // The rate is still 4,000,000,000 here, so success shows that it is not even checked once a wire
  // clock is bound.
  EXPECT_TRUE(plan_ticks(test::PacedNode(fallback)).has_value());
}

TEST(PacingMode, NamesForLogs) {
  EXPECT_EQ(to_string(PacingMode::reactive()), "Reactive");
  EXPECT_EQ(to_string(PacingMode::clocked_to_outbound_media()), "ClockedToOutboundMedia");
  // Only the wall mode has a rate of its own, and its log name carries it in brackets.
  EXPECT_EQ(to_string(PacingMode::source_wall(25)), "SourceWall(25)");
  EXPECT_EQ(to_string(CapabilityBehavior::kRuntimeDiscovered), "RuntimeDiscovered");
}

}  // namespace
}  // namespace larkspindle::node
