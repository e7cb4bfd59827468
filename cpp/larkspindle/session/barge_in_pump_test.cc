#include "larkspindle/session/barge_in_pump.h"

#include <gtest/gtest.h>

// g++ 12 reports a false mismatched-new-delete on asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <string>
#include <vector>

#include "larkspindle/base/runtime.h"
#include "larkspindle/base/time.h"
#include "larkspindle/node/barge_in_gate.h"
#include "larkspindle/session/executor_testing.h"

namespace larkspindle::session {
namespace {

using testing::text;
using testing::text_of;
using types::RuntimeData;

RuntimeData barge_in_envelope() {
  return RuntimeData::json({{"__aux_port__", "barge_in"}, {"reason", "user spoke"}});
}

// What the router does with each value for a node it alone feeds.
base::Task<void> deliver(PumpBypass& bypass, base::Sender<RuntimeData>& input, RuntimeData value) {
  if (bypass.pass_or_count(value)) co_return;
  auto sent = co_await input.send(std::move(value));
  if (!sent) bypass.not_sent();
}

// The pump, one slot of node queue and the way past the pump, all on one thread, so that the
// test decides what runs when.
struct PumpFixture {
  base::CurrentThreadRuntime rt;
  std::pair<base::Sender<RuntimeData>, base::Receiver<RuntimeData>> input =
      base::channel<RuntimeData>(4);
  std::pair<base::Sender<RuntimeData>, base::Receiver<RuntimeData>> queue =
      base::channel<RuntimeData>(1);
  PumpBypass bypass{queue.first};
  std::shared_ptr<node::CancelGate> gate = std::make_shared<node::CancelGate>();
};

// Values pass the pump only while it holds nothing sent earlier: behind a value the full node
// queue sent through the pump, the next goes the same way; once the pump has moved everything
// on, the next passes again. Envelopes always go through the pump (it cancels the call in
// flight), and data sent right after one, with room in the queue, stays behind it.
TEST(PumpBypass, NothingOvertakesAValueSentEarlier) {
  PumpFixture f;
  std::vector<std::string> order;
  f.rt.block_on([&]() -> base::Task<void> {
    auto pump =
        base::spawn_on(f.rt.executor(), barge_in_task("s", "n", std::move(f.input.second), f.gate,
                                                      f.queue.first, f.bypass.in_pump));
    auto take = [&]() -> base::Task<void> {
      auto v = co_await f.queue.second.recv();
      order.push_back(v ? text_of(*v) : "<end>");
    };
    co_await deliver(f.bypass, f.input.first, text("1"));  // passes: the queue is empty
    EXPECT_EQ(f.bypass.in_pump->load(), 0U);
    co_await deliver(f.bypass, f.input.first, text("2"));  // the queue is full: the pump's
    EXPECT_EQ(f.bypass.in_pump->load(), 1U);
    co_await base::yield_now();                            // the pump takes "2" and waits for room
    co_await take();                                       // "1"
    co_await deliver(f.bypass, f.input.first, text("3"));  // behind "2"
    EXPECT_EQ(f.bypass.in_pump->load(), 2U);
    co_await take();
    co_await take();
    EXPECT_EQ(f.bypass.in_pump->load(), 0U);
    co_await deliver(f.bypass, f.input.first, text("4"));  // nothing in the pump: passes
    EXPECT_EQ(f.bypass.in_pump->load(), 0U);
    co_await take();

    co_await deliver(f.bypass, f.input.first, barge_in_envelope());
    EXPECT_EQ(f.bypass.in_pump->load(), 1U);  // the pump's, though the queue had room
    co_await deliver(f.bypass, f.input.first, text("5"));
    auto envelope = co_await f.queue.second.recv();
    EXPECT_TRUE(envelope.has_value() && envelope->is<RuntimeData::Json>());
    co_await take();

    f.input.first.reset();  // the input ends: so does the pump
    f.bypass.node_queue.reset();
    f.queue.first.reset();
    (void)co_await pump.join();
    co_await take();
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "3", "4", "5", "<end>"}));
}

}  // namespace
}  // namespace larkspindle::session
