// g++ 12 reports a false mismatched-new-delete on asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "larkspindle/session/forwarding.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/runtime_borrow.h"
#include "larkspindle/base/testing.h"
#include "larkspindle/base/time.h"
#include "larkspindle/node/suspending_node.h"
#include "larkspindle/session/executor_testing.h"
#include "larkspindle/session/node_failure.h"

namespace larkspindle::session {
namespace {

using base::eventually;
using namespace std::chrono_literals;
using testing::text;
using types::RuntimeData;

// The call learns that nothing takes its outputs any more, so a node emitting in a loop stops.
TEST(SendWithBackpressure, ClosedChannelDropsWithWarningAndTellsTheCall) {
  base::LogCapture logs;
  auto ch = base::channel<RuntimeData>(1);
  { auto gone = std::move(ch.second); }
  auto result = send_with_backpressure(ch.first, text("x"), "n", false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(fmt::format("{}", result.error()), "Execution error: fan_tx receiver dropped");
  EXPECT_TRUE(logs.contains(base::LogLevel::kWarn, "node 'n' fan_tx closed; dropping output"));
}

TEST(SendWithBackpressure, FullChannelMakesACallOnAWorkerWaitWhileTheWorkerKeepsRunning) {
  // The emitting call and its consumer share one worker, as a session's tasks do: the call
  // waits for room without holding anything beyond the channel, and the consumer still runs.
  auto ch = base::channel<RuntimeData>(2);
  const base::Executor worker = base::Runtime::get().worker(0);
  std::atomic<int> returned{0};
  auto producer = base::spawn_on(
      worker, [](base::Sender<RuntimeData> tx, std::atomic<int>* done) -> base::Task<void> {
        for (int i = 0; i < 10; ++i) {
          EXPECT_TRUE(send_with_backpressure(tx, text(std::to_string(i)), "n", false));
          done->fetch_add(1);
        }
        co_return;
      }(ch.first, &returned));
  // Two fit; the third call waits.
  ASSERT_TRUE(eventually([&] { return ch.first.send_waiter_count() == 1; }));
  EXPECT_EQ(returned.load(), 2);
  auto consumer = base::spawn_on(
      worker, [](base::Receiver<RuntimeData>& rx) -> base::Task<std::vector<std::string>> {
        std::vector<std::string> out;
        out.reserve(10);
        for (int i = 0; i < 10; ++i)
          out.push_back((co_await rx.recv())->get_if<RuntimeData::Text>()->text);
        co_return out;
      }(ch.second));
  auto seen = consumer.blocking_join();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
  ASSERT_TRUE(producer.blocking_join().has_value());
  EXPECT_EQ(returned.load(), 10);
}

TEST(SendWithBackpressure, FullChannelOnCurrentThreadRuntimeRefusesInsteadOfDropping) {
  base::CurrentThreadRuntime rt;
  auto ch = base::channel<RuntimeData>(1);
  ASSERT_TRUE(ch.first.try_send(text("first")).has_value());
  auto result = rt.block_on([](base::Sender<RuntimeData>& tx) -> base::Task<types::Result<void>> {
    co_return send_with_backpressure(tx, text("second"), "n", false);
  }(ch.first));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(fmt::format("{}", result.error()),
            "Execution error: fan_tx full on current-thread runtime");
}

TEST(SendWithBackpressure, FullChannelBlocksAForeignThreadUntilThereIsRoom) {
  auto ch = base::channel<RuntimeData>(1);
  ASSERT_TRUE(ch.first.try_send(text("first")).has_value());
  std::atomic<bool> done{false};
  types::Result<void> result;
  std::thread node_thread([&] {
    result = send_with_backpressure(ch.first, text("second"), "n", false);
    done = true;
  });
  EXPECT_TRUE(eventually([&] { return ch.first.send_waiter_count() == 1; }));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(base::block_on(ch.second.recv()).value().get_if<RuntimeData::Text>()->text, "first");
  node_thread.join();
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(base::block_on(ch.second.recv()).value().get_if<RuntimeData::Text>()->text, "second");
}

TEST(SendWithBackpressure, ReceiverGoneWhileBlockedIsAnError) {
  base::LogCapture logs;
  auto ch = base::channel<RuntimeData>(1);
  ASSERT_TRUE(ch.first.try_send(text("first")).has_value());
  types::Result<void> result;
  std::thread retry_thread(
      [&] { result = send_with_backpressure(ch.first, text("x"), "n", true); });
  EXPECT_TRUE(eventually([&] { return ch.first.send_waiter_count() == 1; }));
  { auto gone = std::move(ch.second); }
  retry_thread.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(fmt::format("{}", result.error()), "Execution error: fan_tx receiver dropped");
  EXPECT_TRUE(logs.contains("node 'n' fan_tx receiver dropped during retry blocking send"));
}

TEST(SendWithBackpressure, FullChannelOnABorrowingThreadPlacesTheValueAndLeavesTheBorrow) {
  // The borrowing thread may be the consumer itself (a caller that runs its session's pass):
  // waiting there would never end. The output goes in past the bound, and the borrow ends
  // after the step, so the call goes on where waiting is safe.
  const std::size_t index = base::Runtime::get().worker_count() - 1;
  auto ch = base::channel<RuntimeData>(1);
  ASSERT_TRUE(ch.first.try_send(text("first")).has_value());
  std::optional<base::WorkerBorrow> borrow;
  ASSERT_TRUE(base::borrow_when_parked(borrow, index)) << "the worker never parked";
  types::Result<void> result = std::unexpected(types::Error::execution("not run"));
  bool leaving = false;
  asio::post(base::Runtime::get().worker(index), [&] {
    result = send_with_backpressure(ch.first, text("second"), "n", false);
    leaving = base::leaving_borrow();
  });
  EXPECT_TRUE(borrow->run(100, 30s));
  borrow.reset();
  EXPECT_TRUE(result.has_value());
  EXPECT_TRUE(leaving);
  EXPECT_EQ(ch.second.try_recv().value().get_if<RuntimeData::Text>()->text, "first");
  EXPECT_EQ(ch.second.try_recv().value().get_if<RuntimeData::Text>()->text, "second");
}

// A node that waits by suspending, as a second one beside the Python node would: it emits
// `count` texts per input, in a loop with nothing between them, and notes the thread each one
// left from.
class Repeater final : public node::WaitsBySuspending {
 public:
  explicit Repeater(int count) : count_(count) {}
  std::string_view node_type() const override { return "Repeater"; }
  node::Task<types::Result<RuntimeData>> process(RuntimeData input) const override {
    co_return input;
  }
  node::Task<types::Result<RuntimeData>> process_multi(node::InputMap) const override {
    co_return std::unexpected(types::Error::execution("single input"));
  }
  // Written by the one call in flight; read once it has ended or while it cannot run.
  mutable std::vector<std::thread::id> emitted_on;

 protected:
  node::Task<types::Result<node::OutputCount>> process_suspending(
      RuntimeData, const node::NodeSink&, node::SuspendingOutput output) const override {
    for (int i = 0; i < count_; ++i) {
      emitted_on.push_back(std::this_thread::get_id());
      auto emitting = output.emit(text(std::to_string(i)));
      auto sent = co_await std::move(emitting);
      if (!sent) co_return std::unexpected(std::move(sent.error()));
    }
    co_return static_cast<node::OutputCount>(count_);
  }

 private:
  int count_;
};

TEST(SuspendingNode, OnABorrowingThreadOverfillsAtMostOnceThenGoesOnOnTheWorker) {
  // The call starts on a thread lent to the worker. Its second output finds the channel full:
  // it goes in past the bound, once, and the call moves to the worker's own thread, where the
  // outputs after it wait for room instead of piling up.
  const std::size_t index = base::Runtime::get().worker_count() - 1;
  auto ch = base::channel<RuntimeData>(1);
  Repeater node(4);
  node::BasicNodeSink sink("s", "n");
  std::optional<base::WorkerBorrow> borrow;
  ASSERT_TRUE(base::borrow_when_parked(borrow, index)) << "the worker never parked";
  std::atomic<bool> done{false};
  types::Result<node::OutputCount> result = std::unexpected(types::Error::execution("not run"));
  node::OutputCallback emit = [&](RuntimeData v) {
    return send_with_backpressure(ch.first, std::move(v), "n", false);
  };
  auto call = node.process_streaming(text("in"), sink, std::move(emit));
  asio::co_spawn(base::Runtime::get().worker(index), std::move(call),
                 [&](const std::exception_ptr& e, types::Result<node::OutputCount> r) {
                   if (!e) result = std::move(r);
                   done.store(true);
                 });
  borrow->run(100, 30s);
  // The worker's own thread runs none of its work before the borrow is given back.
  const auto here = std::this_thread::get_id();
  EXPECT_EQ(ch.second.size(), 2u);
  EXPECT_EQ(node.emitted_on, (std::vector<std::thread::id>{here, here}));
  EXPECT_FALSE(done.load());
  borrow.reset();
  for (const char* expected : {"0", "1", "2", "3"}) {
    auto got = base::block_on(ch.second.recv());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->get_if<RuntimeData::Text>()->text, expected);
  }
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 4u);
  ASSERT_EQ(node.emitted_on.size(), 4u);
  EXPECT_NE(node.emitted_on[2], here);
  EXPECT_EQ(node.emitted_on[3], node.emitted_on[2]);
}

TEST(OutputEmitter, CountsOutputsPerInputFromOne) {
  auto ch = base::channel<RuntimeData>(8);
  EmitState state;
  state.start = base::system_clock().now();
  OutputEmitter emit("n", "s", &state, nullptr, ch.first, base::system_clock());
  EXPECT_TRUE(emit(text("a")).has_value());
  EXPECT_TRUE(emit(text("b")).has_value());
  EXPECT_EQ(state.outputs.load(), 2u);
  EXPECT_TRUE(state.first_emitted.load());
  EXPECT_EQ(ch.second.size(), 2u);
}

// forward_now goes as far as there is room and leaves the rest to forward_rest: whatever channel
// is full, every successor and the sink end up with the value exactly once, in wiring order, and
// nothing is lost when the value itself had to come back from a full channel.
TEST(ForwardNow, GoesAsFarAsThereIsRoomAndTheRestArrivesOnceEach) {
  struct Case {
    const char* name;
    bool sink;
    int full;  // the channel filled beforehand: a successor's index, 2 the sink, -1 none
    std::size_t stopped_at;  // what forward_now answers
  };
  const Case cases[] = {
      {"room everywhere", true, -1, ForwardNow::kDone},
      {"first successor full", true, 0, 0},
      {"second successor full (a copy)", true, 1, 1},
      {"sink full", true, 2, 2},
      {"last successor full, no sink (the value itself)", false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = base::channel<RuntimeData>(1);
    auto b = base::channel<RuntimeData>(1);
    auto audio = base::channel<RuntimeData>(1);
    auto video = base::channel<RuntimeData>(1);
    auto data = base::channel<RuntimeData>(1);
    ForwardTarget target{"n",     "s",          {a.first, b.first},    nullptr,
                         nullptr, std::nullopt, &base::system_clock(), std::nullopt};
    if (c.sink) target.sink = OutputSenders{audio.first, video.first, data.first};
    base::Sender<RuntimeData>* filled = c.full == 0   ? &a.first
                                        : c.full == 1 ? &b.first
                                        : c.full == 2 ? &data.first
                                                      : nullptr;
    if (filled != nullptr) {
      ASSERT_TRUE(filled->try_send(text("old")).has_value());
    }

    RuntimeData value = text("v");
    const ForwardNow stopped = forward_now(target, value);
    EXPECT_EQ(stopped.next, c.stopped_at);
    if (stopped.next != ForwardNow::kDone) {
      // What is left still carries the value, and goes on once the full channel has room.
      ASSERT_NE(value.get_if<RuntimeData::Text>(), nullptr);
      EXPECT_EQ(value.get_if<RuntimeData::Text>()->text, "v");
      base::Receiver<RuntimeData>& full_rx = c.full == 0   ? a.second
                                             : c.full == 1 ? b.second
                                                           : data.second;
      EXPECT_EQ(full_rx.try_recv()->get_if<RuntimeData::Text>()->text, "old");
      base::CurrentThreadRuntime rt;
      rt.block_on(forward_rest(target, std::move(value), stopped));
    }
    for (base::Receiver<RuntimeData>* rx : {&a.second, &b.second}) {
      auto got = rx->try_recv();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->get_if<RuntimeData::Text>()->text, "v");
      EXPECT_FALSE(rx->try_recv().has_value());  // once
    }
    auto at_sink = data.second.try_recv();
    EXPECT_EQ(at_sink.has_value(), c.sink);
    if (at_sink) {
      EXPECT_EQ(at_sink->get_if<RuntimeData::Text>()->text, "v");
    }
  }
}

TEST(ForwardNow, LeavesAFailureRecordWholeToTheTask) {
  auto a = base::channel<RuntimeData>(1);
  auto failures = base::channel<RuntimeData>(1);
  ForwardTarget target{
      "n", "s", {a.first}, nullptr, nullptr, std::nullopt, &base::system_clock(), failures.first};
  RuntimeData record = node_failure_record("n", types::Error::execution("boom"));
  EXPECT_EQ(forward_now(target, record).next, ForwardNow::kNotStarted);
  EXPECT_FALSE(a.second.try_recv().has_value());
  base::CurrentThreadRuntime rt;
  rt.block_on(forward_rest(target, std::move(record), ForwardNow{ForwardNow::kNotStarted}));
  EXPECT_TRUE(node_failure_of(*failures.second.try_recv()).has_value());  // the client's only
  EXPECT_FALSE(a.second.try_recv().has_value());
}

}  // namespace
}  // namespace larkspindle::session
