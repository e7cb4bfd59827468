// InlineNodeAdapter: what it forwards to a synchronous node, what it answers itself, and that it
// adds nothing of its own.

#include "larkspindle/node/inline_node_adapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "larkspindle/base/runtime.h"
#include "larkspindle/base/testing.h"
#include "larkspindle/node/test_nodes.h"

namespace larkspindle::node {
namespace {

using base::run;

// Records the session id each streaming call received; combines its inputs in process_multi.
class SessionRecorder final : public SyncStreamingNode {
 public:
  std::string_view node_type() const override { return "SessionRecorder"; }
  // Only this operation adds to the count, so calls() on its own says nothing about process_multi
  // or process_streaming; the latter is traced by session_ids().
  Result<RuntimeData> process(RuntimeData input) const override {
    calls_.fetch_add(1);
    return input;
  }
  // The result lists port names in the order the map iterates, each followed by a semicolon, and
  // ignores the values.
  Result<RuntimeData> process_multi(InputMap inputs) const override {
    std::string joined;
    for (const auto& [port, value] : inputs) joined += port + ";";
    return RuntimeData::text(joined);
  }
  // Notes the id, then hands the call to the base class's own streaming, so the adapter is
  // exercised against the behaviour a node inherits when it does not override this operation.
  Result<OutputCount> process_streaming(RuntimeData input,
                                        std::optional<std::string_view> session_id,
                                        OutputCallback& callback) const override {
    {
      // The inner block drops the lock before the base call, so the mutex is not held while the
      // output callback runs.
      std::lock_guard lock(mu_);
      // The view is only lent for the call, so its characters are copied into an owned string; an
      // absent id stays nullopt and is not turned into an empty string.
      session_ids_.emplace_back(session_id ? std::optional<std::string>(*session_id)
                                           : std::nullopt);
    }
    return SyncStreamingNode::process_streaming(std::move(input), session_id, callback);
  }
  bool is_multi_input() const override { return true; }

  // Returns a copy made under the lock, so the caller can go on reading it while other calls
  // append.
  std::vector<std::optional<std::string>> session_ids() const {
    std::lock_guard lock(mu_);
    return session_ids_;
  }
  std::uint64_t calls() const { return calls_.load(); }

 private:
  // The node operations are const, so the recorded state has to be mutable, and it guards itself
  // because the adapter adds no lock.
  mutable std::mutex mu_;
  mutable std::vector<std::optional<std::string>> session_ids_;
  mutable std::atomic<std::uint64_t> calls_{0};
};

TEST(InlineNodeAdapter, ForwardsTypeDataOperationsAndMultiInputFlag) {
  // The recorder holds a mutex and an atomic, which cannot be moved, so it has to be built in
  // place; the constructor taking a node by value would not compile for it.
  InlineNodeAdapter<SessionRecorder> adapter(std::in_place);
  EXPECT_EQ(adapter.node_type(), "SessionRecorder");
  EXPECT_TRUE(adapter.is_multi_input());
  EXPECT_EQ(run(adapter.process(RuntimeData::text("x"))), RuntimeData::text("x"));

  // Inserted as b then a but expected back as "a;b;", so the check relies on the map iterating in
  // key order as well as on both entries arriving.
  InputMap inputs;
  inputs.emplace("b", RuntimeData::text("1"));
  inputs.emplace("a", RuntimeData::text("2"));
  EXPECT_EQ(run(adapter.process_multi(std::move(inputs))), RuntimeData::text("a;b;"))
      << "the whole map reaches the node";

  // A second node type answering false shows that the flag is the node's answer and not a constant
  // of the adapter.
  EXPECT_FALSE(InlineNodeAdapter<test::PassThroughNode>(std::in_place).is_multi_input());
}

TEST(InlineNodeAdapter, PassThroughStreamsItsInputOnceUnchanged) {
  StreamingNodePtr node = make_inline_node<test::PassThroughNode>();
  BasicNodeSink sink("s1", "n1");
  test::OutputCollector out;
  RuntimeData input = RuntimeData::json({{"k", 1}});
  // The input is passed as a copy, not moved, because the next check compares the output with it.
  EXPECT_EQ(run(node->process_streaming(input, sink, out.callback())), OutputCount{1});
  EXPECT_EQ(out.outputs(), std::vector<RuntimeData>{input});
}

TEST(InlineNodeAdapter, StreamingPassesErrorsUnchanged) {
  BasicNodeSink sink("s1", "n1");
  // The node's own error (a streaming-only refusal on the multi-output path is not involved:
  // the node streams; the callback refuses).
  StreamingNodePtr multi = make_inline_node<test::MultiOutputNode>(3);
  test::OutputCollector refusing(1, Error::execution("fan_tx receiver dropped"));
  EXPECT_EQ(run(multi->process_streaming(RuntimeData::text("a"), sink, refusing.callback())),
            Result<OutputCount>(std::unexpected(Error::execution("fan_tx receiver dropped"))));
  // One output was collected before the refusal, yet the call answers the callback's error and not
  // a count of 1.
  EXPECT_EQ(refusing.size(), 1u);

  // A streaming-only node reached through process and process_multi.
  const Error refusal =
      Error::execution("TestMultiOutput requires streaming mode (use process_streaming)");
  EXPECT_EQ(run(multi->process(RuntimeData::text("a"))).error(), refusal);
  InputMap one;
  one.emplace("default", RuntimeData::text("a"));
  EXPECT_EQ(run(multi->process_multi(std::move(one))).error(), refusal);
  // An empty map gets a different error from the one-entry map above: missing input is reported
  // ahead of the streaming refusal.
  EXPECT_EQ(run(multi->process_multi({})).error().message(),
            "Execution error: No input data provided");
}

TEST(InlineNodeAdapter, SessionIdComesFromTheSinkAbsentWhenEmpty) {
  InlineNodeAdapter<SessionRecorder> adapter(std::in_place);
  test::OutputCollector out;
  BasicNodeSink empty("", "n1");
  BasicNodeSink named("session-7", "n1");
  ASSERT_TRUE(run(adapter.process_streaming(RuntimeData::text("a"), empty, out.callback())));
  ASSERT_TRUE(run(adapter.process_streaming(RuntimeData::text("b"), named, out.callback())));
  // The entries follow call order: the sink with an empty id gives nullopt, the named one its
  // text.
  EXPECT_EQ(adapter.node().session_ids(),
            (std::vector<std::optional<std::string>>{std::nullopt, "session-7"}));
}

// Synchronous nodes are never initialised, never see control messages and never tick through
// the object: those answers are the object defaults, and their arguments are released.
TEST(InlineNodeAdapter, InitializeControlAndTickNeverReachTheNode) {
  InlineNodeAdapter<SessionRecorder> adapter(std::in_place);
  BasicNodeContext context("s1", "n1");
  BasicNodeSink sink("s1", "n1");
  // The use counts of buffer and token act as probes: a count back at 1 means that no copy handed
  // to a call is still held.
  auto buffer = std::make_shared<const std::vector<float>>(4, 1.0f);
  auto token = std::make_shared<int>(0);

  EXPECT_TRUE(run(adapter.initialize(context)).has_value());
  // The expected result is a success holding false, not an error.
  EXPECT_EQ(run(adapter.process_control_message(test::shared_audio(buffer), sink)),
            Result<bool>(false));
  EXPECT_EQ(buffer.use_count(), 1);
  EXPECT_TRUE(run(adapter.tick(Tick{"wall:30", 0, 0, 33333}, sink, test::callback_owning(token)))
                  .has_value());
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(adapter.node().calls(), 0u);
  EXPECT_TRUE(adapter.node().session_ids().empty());
}

// The adapter overrides none of these, so the values pinned here belong to StreamingNode, and
// changing a default there fails this test.
TEST(InlineNodeAdapter, OtherOperationsAreTheObjectDefaults) {
  StreamingNodePtr node = make_inline_node<test::PassThroughNode>();
  EXPECT_EQ(node->node_id(), "");
  EXPECT_FALSE(node->reserved_flag());
  EXPECT_EQ(node->pacing_mode(), PacingMode::reactive());
  EXPECT_TRUE(node->capability_subscriptions().empty());
  EXPECT_EQ(node->wire_clock_binding(), std::nullopt);
  EXPECT_EQ(node->fallback_pacer_hz(), 30u);
  EXPECT_EQ(node->media_capabilities(), nullptr);
  EXPECT_EQ(node->capability_behavior(), CapabilityBehavior::kPassthrough);
  EXPECT_EQ(node->actual_capabilities(), nullptr);
  EXPECT_TRUE(node->snapshot_producers().empty());
}

// A task that is never awaited releases its input and callback and never reaches the node.
TEST(InlineNodeAdapter, DroppedTaskReleasesItsArgumentsWithoutCallingTheNode) {
  InlineNodeAdapter<test::PassThroughNode> adapter(std::in_place);
  BasicNodeSink sink("s1", "n1");
  auto buffer = std::make_shared<const std::vector<float>>(4, 1.0f);
  auto token = std::make_shared<int>(0);
  {
    // The task is created but not run, and the block's end destroys it. The sink stays outside the
    // block because the call takes it by reference, so the task does not own it.
    Task<Result<OutputCount>> task =
        adapter.process_streaming(test::shared_audio(buffer), sink, test::callback_owning(token));
    EXPECT_GT(buffer.use_count(), 1) << "the task owns the input";
    // Exactly two owners: the local token and the callback inside the task. The buffer check above
    // sets only a lower bound.
    EXPECT_EQ(token.use_count(), 2) << "the task owns the callback";
  }
  EXPECT_EQ(buffer.use_count(), 1);
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(adapter.node().calls(), 0u);
}

}  // namespace
}  // namespace larkspindle::node
