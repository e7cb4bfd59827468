// g++ 12 reports a false mismatched-new-delete on asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "larkspindle/session/forwarding.h"

#include <gtest/gtest.h>

#include <thread>

#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/time.h"

namespace larkspindle::session {
namespace {

using namespace std::chrono_literals;
using types::RuntimeData;

RuntimeData text(std::string s) { return RuntimeData::text(std::move(s)); }

TEST(SendWithBackpressure, ClosedChannelDropsWithWarningAndSucceeds) {
  base::LogCapture logs;
  auto ch = base::channel<RuntimeData>(1);
  { auto gone = std::move(ch.second); }
  EXPECT_TRUE(send_with_backpressure(ch.first, text("x"), "n", false).has_value());
  EXPECT_TRUE(logs.contains(base::LogLevel::kWarn, "node 'n' fan_tx closed; dropping output"));
}

TEST(SendWithBackpressure, FullChannelOnARuntimeThreadHoldsOutputsInOrder) {
  base::CurrentThreadRuntime rt;
  auto ch = base::channel<RuntimeData>(2);
  ASSERT_TRUE(ch.first.try_send(text("0")).has_value());
  PendingOutputs pending;
  rt.block_on([](base::Sender<RuntimeData>& tx, PendingOutputs& held) -> base::Task<void> {
    for (int i = 1; i <= 4; ++i) {
      EXPECT_TRUE(send_with_backpressure(tx, text(std::to_string(i)), "n", false, &held));
    }
    co_return;
  }(ch.first, pending));
  // "1" fitted; "2" found the channel full and "3", "4" queue behind it.
  EXPECT_EQ(pending.take().size(), 3u);

  // Once something is held, later outputs join it even when the channel has room again.
  PendingOutputs second;
  auto ch2 = base::channel<RuntimeData>(1);
  std::vector<std::string> seen;
  rt.block_on([](base::Sender<RuntimeData>& tx, base::Receiver<RuntimeData>& rx,
                 PendingOutputs& held, std::vector<std::string>& out) -> base::Task<void> {
    EXPECT_TRUE(send_with_backpressure(tx, text("a"), "n", false, &held));
    EXPECT_TRUE(send_with_backpressure(tx, text("b"), "n", false, &held));  // held
    out.push_back((co_await rx.recv())->get_if<RuntimeData::Text>()->text);
    EXPECT_TRUE(send_with_backpressure(tx, text("c"), "n", false, &held));  // behind "b"
    auto flusher = base::spawn(flush_pending_outputs(held, tx, "n"));
    for (int i = 0; i < 2; ++i) out.push_back((co_await rx.recv())->get_if<RuntimeData::Text>()->text);
    (void)co_await flusher.join();
  }(ch2.first, ch2.second, second, seen));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(second.empty());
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
  std::this_thread::sleep_for(30ms);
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
  std::thread retry_thread([&] { result = send_with_backpressure(ch.first, text("x"), "n", true); });
  std::this_thread::sleep_for(30ms);
  { auto gone = std::move(ch.second); }
  retry_thread.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(fmt::format("{}", result.error()), "Execution error: fan_tx receiver dropped");
  EXPECT_TRUE(logs.contains("node 'n' fan_tx receiver dropped during retry blocking send"));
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

}  // namespace
}  // namespace larkspindle::session
