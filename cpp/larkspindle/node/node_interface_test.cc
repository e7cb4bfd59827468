// The defaults of the two node interfaces: what a node type that supplies only node_type and
// process gets for free.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "larkspindle/base/runtime.h"
#include "larkspindle/base/testing.h"
#include "larkspindle/node/async_streaming_node.h"
#include "larkspindle/node/sync_streaming_node.h"
#include "larkspindle/node/test_nodes.h"

namespace larkspindle::node {
namespace {

using base::run;
using types::ErrorKind;

// Records which inputs reached `process`; answers Text "out:<text>", or fails on Text "fail".
class Recorder {
 public:
  // Takes Text inputs only, as the pointer from get_if is used unchecked. The input is noted
  // before the "fail" check, so seen() also lists inputs that were answered with an error.
  Result<RuntimeData> answer(RuntimeData input) const {
    const std::string text = input.get_if<RuntimeData::Text>()->text;
    {
      // The lock covers just the append; the answer is built from the local copy after it is
      // released.
      std::lock_guard lock(mu_);
      seen_.push_back(text);
    }
    if (text == "fail") return std::unexpected(Error::execution("echo refused"));
    return RuntimeData::text("out:" + text);
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Mutable because process is const in both interfaces, yet each call has to append to the list.
  mutable std::mutex mu_;
  mutable std::vector<std::string> seen_;
};

class EchoSync final : public SyncStreamingNode {
 public:
  std::string_view node_type() const override { return "EchoSync"; }
  Result<RuntimeData> process(RuntimeData input) const override {
    return recorder.answer(std::move(input));
  }
  Recorder recorder;
};

class EchoAsync final : public AsyncStreamingNode {
 public:
  std::string_view node_type() const override { return "EchoAsync"; }
  Task<Result<RuntimeData>> process(RuntimeData input) const override {
    co_return recorder.answer(std::move(input));
  }
  Recorder recorder;
};

// Drives either interface through the same questions, so each default is checked on both.
struct SyncDriver {
  EchoSync node;
  Result<RuntimeData> multi(InputMap inputs) { return node.process_multi(std::move(inputs)); }
  // The synchronous interface borrows the callback by reference, so the by-value parameter gives
  // it an object that lives through the call.
  Result<OutputCount> streaming(RuntimeData input, OutputCallback cb) {
    return node.process_streaming(std::move(input), "s1", cb);
  }
  std::vector<std::string> seen() const { return node.recorder.seen(); }
};
struct AsyncDriver {
  EchoAsync node;
  Result<RuntimeData> multi(InputMap inputs) { return run(node.process_multi(std::move(inputs))); }
  Result<OutputCount> streaming(RuntimeData input, OutputCallback cb) {
    // The coroutine takes the callback and the session id by value, so it owns them while
    // suspended; run drives it to its result, which gives this driver the same blocking signature
    // as SyncDriver.
    return run(node.process_streaming(std::move(input), "s1", std::move(cb)));
  }
  std::vector<std::string> seen() const { return node.recorder.seen(); }
};

// Each test gets a new driver, so the recorder starts empty. Tests write this->driver_ because the
// member sits in a base class that depends on the template parameter.
template <class Driver>
class NodeInterfaceDefaults : public ::testing::Test {
 protected:
  Driver driver_;
};
using Drivers = ::testing::Types<SyncDriver, AsyncDriver>;
// Registers each TYPED_TEST below once per driver, so a default that differs between the two
// interfaces fails for one of them.
TYPED_TEST_SUITE(NodeInterfaceDefaults, Drivers);

TYPED_TEST(NodeInterfaceDefaults, StreamingRunsProcessAndCallsTheCallbackOnce) {
  test::OutputCollector out;
  Result<OutputCount> count = this->driver_.streaming(RuntimeData::text("a"), out.callback());
  ASSERT_TRUE(count.has_value()) << count.error().message();
  EXPECT_EQ(*count, 1u);
  EXPECT_EQ(out.outputs(), std::vector<RuntimeData>{RuntimeData::text("out:a")});
}

TYPED_TEST(NodeInterfaceDefaults, StreamingAnswersProcessErrorWithoutCallingTheCallback) {
  test::OutputCollector out;
  Result<OutputCount> count = this->driver_.streaming(RuntimeData::text("fail"), out.callback());
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error(), Error::execution("echo refused"));
  // The default returns the error of process before it gets to the callback, so no call is made,
  // not even a refused one.
  EXPECT_EQ(out.calls(), 0u);
}

TYPED_TEST(NodeInterfaceDefaults, StreamingAnswersTheCallbacksErrorNotACount) {
  // The first argument is how many outputs the collector accepts before it answers with the given
  // error; 0 refuses the very first one.
  test::OutputCollector refusing(0, Error::execution("fan_tx receiver dropped"));
  Result<OutputCount> count = this->driver_.streaming(RuntimeData::text("a"), refusing.callback());
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().message(), "Execution error: fan_tx receiver dropped");
  // The output was offered once and not retried; the callback's error takes the place of the count
  // 1.
  EXPECT_EQ(refusing.calls(), 1u);
}

TYPED_TEST(NodeInterfaceDefaults, MultiWithAnEmptyMapAnswersNoInputDataProvided) {
  Result<RuntimeData> out = this->driver_.multi({});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), ErrorKind::kExecution);
  EXPECT_EQ(out.error().message(), "Execution error: No input data provided");
  // The empty map is caught ahead of process, so the recorder saw no input.
  EXPECT_TRUE(this->driver_.seen().empty());
}

TYPED_TEST(NodeInterfaceDefaults, MultiWithOneEntryAnswersProcessOfIt) {
  InputMap inputs;
  inputs.emplace("audio", RuntimeData::text("x"));
  EXPECT_EQ(this->driver_.multi(std::move(inputs)), RuntimeData::text("out:x"));
}

// Several inputs: exactly one is processed, and always the one on the lowest port name, however
// the map was filled.
TYPED_TEST(NodeInterfaceDefaults, MultiWithSeveralEntriesProcessesTheLowestPortOnly) {
  for (int round = 0; round < 2; ++round) {
    InputMap inputs;
    if (round == 0) {
      inputs.emplace("video", RuntimeData::text("v"));
      inputs.emplace("audio", RuntimeData::text("a"));
    } else {
      inputs.emplace("audio", RuntimeData::text("a"));
      inputs.emplace("video", RuntimeData::text("v"));
    }
    // Comparing the Result with a plain value also checks success, since a Result that holds an
    // error is unequal to any value.
    EXPECT_EQ(this->driver_.multi(std::move(inputs)), RuntimeData::text("out:a"));
  }
  // One driver serves both rounds, so two entries mean one process call per round, and "v" never
  // got there.
  EXPECT_EQ(this->driver_.seen(), (std::vector<std::string>{"a", "a"}));
}

TYPED_TEST(NodeInterfaceDefaults, MultiPassesProcessErrorsUnchanged) {
  InputMap inputs;
  inputs.emplace("in", RuntimeData::text("fail"));
  EXPECT_EQ(this->driver_.multi(std::move(inputs)).error(), Error::execution("echo refused"));
}

TEST(SyncStreamingNodeDefaults, IsNotMultiInput) { EXPECT_FALSE(EchoSync{}.is_multi_input()); }

TEST(AsyncStreamingNodeDefaults, InitializeSucceeds) {
  EchoAsync node;
  BasicNodeContext context("s1", "n1");
  EXPECT_TRUE(run(node.initialize(context)).has_value());
}

TEST(AsyncStreamingNodeDefaults, ControlMessageIsNotHandledAndReleased) {
  EchoAsync node;
  // The test keeps one reference, so a use count of 1 after the call shows that the message and
  // its share of the buffer were released with the finished task.
  auto buffer = std::make_shared<const std::vector<float>>(4, 0.5f);
  Result<bool> handled = run(node.process_control_message(test::shared_audio(buffer), "s1"));
  ASSERT_TRUE(handled.has_value());
  EXPECT_FALSE(*handled);
  EXPECT_EQ(buffer.use_count(), 1);
  EXPECT_TRUE(node.recorder.seen().empty());
}

TEST(AsyncStreamingNodeDefaults, TickSucceedsWithoutOutputAndReleasesTheCallback) {
  EchoAsync node;
  // The callback owns a share of the token; a count of 1 after the tick shows that the callback
  // was destroyed and not kept by the node.
  auto token = std::make_shared<int>(0);
  Result<void> ticked =
      run(node.tick(Tick{"wall:30", 0, 0, 33333}, std::nullopt, test::callback_owning(token)));
  EXPECT_TRUE(ticked.has_value());
  EXPECT_EQ(token.use_count(), 1);
}

// process_streaming_with_sink hands the sink's session id on: absent for the empty text, an
// exact copy otherwise.
TEST(AsyncStreamingNodeDefaults, StreamingWithSinkDerivesTheSessionId) {
  struct Case {
    std::string sink_session;
    std::optional<std::string> expected;
  };
  // Only the empty text means no session. A single space is a real id and must arrive unchanged,
  // so trimming the text would fail here.
  for (const Case& c : {Case{"", std::nullopt}, Case{"sess-42", "sess-42"}, Case{" ", " "}}) {
    test::ProbeNode node;
    BasicNodeSink sink(c.sink_session, "n1");
    test::OutputCollector out;
    Result<OutputCount> count =
        run(node.process_streaming_with_sink(RuntimeData::text("a"), sink, out.callback()));
    ASSERT_TRUE(count.has_value());
    // Stops the test before seen()[0] is read if the probe recorded nothing.
    ASSERT_EQ(node.seen().size(), 1u);
    EXPECT_EQ(node.seen()[0].session_id, c.expected) << "sink session '" << c.sink_session << "'";
  }
}

// A streaming-only node type keeps the default process_multi: empty map -> "No input data
// provided", anything else -> its own streaming-only refusal. process_streaming works.
TEST(StreamingOnlyNode, RefusesProcessButStreams) {
  test::MultiOutputNode node(2);
  const std::string refusal = "TestMultiOutput requires streaming mode (use process_streaming)";
  EXPECT_EQ(node.process(RuntimeData::text("a")).error(), Error::execution(refusal));
  // The empty check comes before process, so this error differs from the refusal that a filled map
  // gets below.
  EXPECT_EQ(node.process_multi({}).error(), Error::execution("No input data provided"));
  InputMap one;
  one.emplace("default", RuntimeData::text("a"));
  EXPECT_EQ(node.process_multi(std::move(one)).error(), Error::execution(refusal));

  test::OutputCollector out;
  // Needs a named variable, as the synchronous process_streaming takes the callback by non-const
  // reference.
  OutputCallback cb = out.callback();
  EXPECT_EQ(node.process_streaming(RuntimeData::text("a"), std::nullopt, cb), OutputCount{2});
  EXPECT_EQ(out.size(), 2u);
}

// A node that stops at a refused output keeps what was delivered before it.
TEST(StreamingOnlyNode, StopsAtTheFirstRefusedOutput) {
  test::MultiOutputNode node(5);
  // Accepts two outputs and refuses the third. Of the node's five outputs, two are kept and three
  // calls are made; a node that carried on after the error would make five.
  test::OutputCollector out(2, Error::execution("gone"));
  OutputCallback cb = out.callback();
  EXPECT_EQ(node.process_streaming(RuntimeData::text("a"), std::nullopt, cb).error(),
            Error::execution("gone"));
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(out.calls(), 3u);
}

}  // namespace
}  // namespace larkspindle::node
