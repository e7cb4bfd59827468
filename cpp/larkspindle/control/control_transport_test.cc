// g++ 12 inlines asio's awaitable frame allocation and then mistakes its recycling operator
// delete for a mismatch with the global operator new (a false positive); set before the includes
// so it also covers the coroutine templates of base/ instantiated here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "larkspindle/control/control_transport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "larkspindle/base/runtime.h"
#include "larkspindle/base/time.h"

namespace larkspindle::control {
namespace {

using namespace std::chrono_literals;

RuntimeData num(int i) { return RuntimeData::json(i); }
// Works only on values made by num or other JSON integers: get_if gives null for any other kind,
// and the pointer is dereferenced unchecked.
int as_num(const RuntimeData& v) { return v.get_if<RuntimeData::Json>()->value.get<int>(); }

// On the process-wide runtime: the forwarding tasks the transport starts outlive each call and
// must find their executor still alive when the control plane closes their channels.
template <class T>
T run(base::Task<T> task) {
  // Blocks the test thread until the task is done, so a task may hold references to locals of the
  // calling test.
  return base::block_on(std::move(task));
}

// Collects one failure per row and compares the whole message. The prefix "Execution error: "
// appears twice because the transport puts the full message of the inner error, prefix included,
// into a new execution error.
TEST(InProcControlTransportTest, ErrorsAreWrappedWithTheOperationWord) {
  auto transport = InProcControlTransport(SessionControl::create("s1"));
  struct Case {
    Result<void> result;
    std::string message;
  };
  // Drops the subscription type so that subscribe failures fit the same table as publish failures.
  // An unexpected success becomes an empty success, which the loop below then reports.
  auto sub_err = [](Result<Subscription> r) -> Result<void> {
    if (r) return {};
    return std::unexpected(r.error());
  };
  std::vector<Case> cases;
  cases.push_back({run(transport.publish(ControlAddress::out("n"), num(1))),
                   "Execution error: publish failed: Execution error: publish requires "
                   "Direction::In"});
  // The direction is right this time, so the call gets as far as the missing router, which this
  // test never attaches.
  cases.push_back({run(transport.publish(ControlAddress::in("n"), num(1))),
                   "Execution error: publish failed: Execution error: session control not yet "
                   "attached to router"});
  cases.push_back({run(transport.publish_out(ControlAddress::in("n"), num(1))),
                   "Execution error: publish failed: Execution error: publish_out requires "
                   "Direction::Out (use publish for Direction::In)"});
  cases.push_back({sub_err(run(transport.subscribe(ControlAddress::in("n")))),
                   "Execution error: subscribe failed: Execution error: subscribe requires "
                   "Direction::Out"});
  cases.push_back({sub_err(run(transport.subscribe_in(ControlAddress::out("n")))),
                   "Execution error: subscribe failed: Execution error: subscribe_in requires "
                   "Direction::In (use subscribe for Direction::Out)"});
  auto intercepted = run(transport.intercept(ControlAddress::in("n"), std::nullopt));
  // Checked before error() is read below, which is not allowed on a result that holds a value.
  ASSERT_FALSE(intercepted);
  cases.push_back({std::unexpected(intercepted.error()),
                   "Execution error: intercept failed: Execution error: intercept requires "
                   "Direction::Out"});
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result);
    EXPECT_TRUE(c.result.error().is(types::ErrorKind::kExecution));
    EXPECT_EQ(c.result.error().message(), c.message);
  }
}

// A value sent with publish_out must show up on the tap for subscribers of either direction, since
// taps are keyed by node and port alone, and must not reach the router.
TEST(InProcControlTransportTest, PublishOutIsASideChannelToBothDirections) {
  auto control = SessionControl::create("s1");
  InProcControlTransport transport(control);
  // The test keeps the receiving end in place of a router, so anything routed as node input would
  // be visible in rx.
  auto [tx, rx] = base::channel<RouterInput>(8);
  run(control->attach_router_input(std::move(tx)));

  auto via_out = *run(transport.subscribe(ControlAddress::out("ext", "cmd")));
  auto via_in = *run(transport.subscribe_in(ControlAddress::in("ext", "cmd")));
  ASSERT_TRUE(run(transport.publish_out(ControlAddress::out("ext", "cmd"), num(4))));
  // No waiting is needed: these subscriptions read the tap directly, without a forwarding task in
  // between, and publish_out has already put the value there.
  EXPECT_EQ(as_num(*via_out.try_recv()), 4);
  EXPECT_EQ(as_num(*via_in.try_recv()), 4);
  EXPECT_EQ(rx.try_recv().error(), base::TryRecvError::kEmpty);  // no node sees it as input

  ASSERT_TRUE(run(transport.set_node_state("a", NodeState::kBypass)));
  EXPECT_EQ(control->node_state("a"), NodeState::kBypass);
  ASSERT_TRUE(run(transport.clear_node_state("a")));
  // Clearing does not leave the node without a state; it reads as enabled again.
  EXPECT_EQ(control->node_state("a"), NodeState::kEnabled);
}

// Records emitted before the subscription must arrive first, followed by the live one, with none
// lost or repeated at the seam.
TEST(InProcControlTransportTest, SystemSubscribersGetRetainedRecordsThenLiveOnes) {
  // Both directions must work, because the transport tests for the system node before it looks at
  // the direction.
  for (Direction direction : {Direction::kIn, Direction::kOut}) {
    auto control = SessionControl::create_with_retention("s1", 256);
    InProcControlTransport transport(control);
    // Emitted while nobody is subscribed, so only retention can deliver these three.
    for (int i = 0; i < 3; ++i) control->emit(kSystemNode, std::nullopt, num(i));
    auto body = [](InProcControlTransport& t, std::shared_ptr<SessionControl> c,
                   Direction d) -> base::Task<std::vector<int>> {
      // Arguments are built before the co_await: g++ 12 may destroy temporaries of an awaited
      // expression twice.
      ControlAddress address{std::string(kSystemNode), std::nullopt, d};
      auto sub = co_await t.subscribe(std::move(address));
      // The forwarding task may not have run yet. The value is still not lost, because the live
      // receiver was taken inside subscribe, before this emit.
      c->emit(kSystemNode, std::nullopt, num(3));
      std::vector<int> got;
      got.reserve(4);
      for (int i = 0; i < 4; ++i) got.push_back(as_num(*co_await sub->recv()));
      co_return got;
    };
    EXPECT_EQ(run(body(transport, control, direction)), (std::vector<int>{0, 1, 2, 3}));
  }
}

// Overruns the upstream tap and checks that the subscriber is told how many values it missed,
// still gets the ones that were kept, and sees the close last.
TEST(InProcControlTransportTest, SystemSubscriberLearnsOfUpstreamLagAndTheEnd) {
  auto control = SessionControl::create_with_retention("s1", 0);
  InProcControlTransport transport(control);
  auto body = [](InProcControlTransport& t,
                 std::shared_ptr<SessionControl> c) -> base::Task<std::vector<Subscription::Item>> {
    auto sub = co_await t.subscribe(ControlAddress::out(std::string(kSystemNode)));
    co_await base::yield_now();  // the forwarder now waits on the tap
    // There is no suspension point between these emits and the end of the session, so the
    // forwarder is expected to find the tap already overrun. The tap keeps the newest 1024 of 1030
    // values, so 1030 - 1024 = 6 are lost, numbers 0 to 5.
    for (int i = 0; i < 1030; ++i) c->emit(kSystemNode, std::nullopt, num(i));
    c->end_session();
    std::vector<Subscription::Item> items;
    for (;;) {
      auto item = co_await sub->recv();
      // A lag is an error item too, but the stream goes on after it; only a close ends the loop.
      const bool closed = !item && item.error().is_closed();
      items.push_back(std::move(item));
      if (closed) break;
    }
    co_return items;
  };
  auto items = run(body(transport, control));
  // One lag notice, 1024 values and the close. No second lag may appear although the forwarding
  // channel holds only 64 items, because the forwarder yields after each one and lets this reader
  // keep up. Values 6 to 1029 therefore sit at indexes 1 to 1024.
  ASSERT_EQ(items.size(), 1 + 1024 + 1u);
  ASSERT_FALSE(items.front());
  EXPECT_TRUE(items.front().error().is_lagged());
  EXPECT_EQ(items.front().error().lagged, 6u);
  EXPECT_EQ(as_num(*items[1]), 6);
  EXPECT_EQ(as_num(*items[1024]), 1029);
  EXPECT_TRUE(items.back().error().is_closed());
}

// Two intercepts on different ports of one node have equal correlation ids pending, so a reply has
// to find its request by the slot it came from and not by the id alone.
TEST(InProcControlTransportTest, DecisionsReachOnlyTheInterceptThatAsked) {
  auto control = SessionControl::create("s1");
  InProcControlTransport transport(control);
  auto body = [](InProcControlTransport& t, std::shared_ptr<SessionControl> c)
      -> base::Task<std::pair<std::optional<RuntimeData>, std::optional<RuntimeData>>> {
    // Moving a session leaves the old object without its control pointer, so destroying the
    // temporary does not remove the intercept.
    auto a = std::move(*co_await t.intercept(ControlAddress::out("n", "a"), 10s));
    auto b = std::move(*co_await t.intercept(ControlAddress::out("n", "b"), 10s));
    // Run as separate tasks because intercept_output waits for a decision; awaiting it here would
    // stop the body before it could receive and answer the request.
    auto out_a = base::spawn(c->intercept_output("n", "a", num(1)));
    auto out_b = base::spawn(c->intercept_output("n", "b", num(2)));
    auto req_a = co_await a.recv();
    auto req_b = co_await b.recv();
    // Each intercept counts its ids on its own, so both start at 0.
    EXPECT_EQ(req_a->first, 0u);
    EXPECT_EQ(req_b->first, 0u);
    // Both ports have id 0 pending; the drop answered through b must not hit a's frame.
    co_await b.reply(0, InterceptDecision::drop());
    auto b_result = co_await out_b.join();
    // The frame on port a must still be waiting after the drop on port b; its 10 second deadline
    // is far off.
    EXPECT_FALSE(out_a.is_finished());
    // Answers through the detached hook rather than reply, which covers the second way to decide.
    // The replacement must come out in place of the original 1.
    co_await (*a.reply_hook())(0, InterceptDecision::replace(RuntimeData::text("x")));
    auto a_result = co_await out_a.join();
    co_return std::make_pair(std::move(*a_result), std::move(*b_result));
  };
  auto [a, b] = run(body(transport, control));
  EXPECT_EQ(a, RuntimeData::text("x"));
  // An empty optional is how a dropped frame comes back.
  EXPECT_FALSE(b.has_value());
}

// Goes through three stages: a session that leaves scope, an older session dropped after its
// replacement, and a session dropped while it still holds a value.
TEST(InProcControlTransportTest, DroppingAnInterceptSessionRemovesOnlyItsOwnIntercept) {
  auto control = SessionControl::create("s1");
  InProcControlTransport transport(control);
  auto body = [](InProcControlTransport& t, std::shared_ptr<SessionControl> c) -> base::Task<void> {
    {
      auto session = co_await t.intercept(ControlAddress::out("n"), std::nullopt);
      EXPECT_TRUE(c->has_intercept("n", std::nullopt));
    }
    EXPECT_FALSE(c->has_intercept("n", std::nullopt));
    // Awaited directly, since nobody is left to answer: if the removed intercept still caught the
    // value, it would not pass straight through.
    auto out = co_await c->intercept_output("n", std::nullopt, num(3));  // no wait at all
    EXPECT_EQ(out, num(3));

    // An older session dropped after a newer intercept replaced it leaves the newer one alone.
    auto older = std::make_unique<InterceptSession>(
        std::move(*co_await t.intercept(ControlAddress::out("n"), std::nullopt)));
    // Same address as the older session, so this one takes its place. The deadline of an hour
    // makes sure that no value below is released by a timeout.
    auto newer = co_await t.intercept(ControlAddress::out("n"), 1h);
    older.reset();
    EXPECT_TRUE(c->has_intercept("n", std::nullopt));
    auto held = base::spawn(c->intercept_output("n", std::nullopt, num(4)));
    auto offered = co_await newer->recv();
    // EXPECT with an if, not ASSERT, because ASSERT leaves by a plain return, which a coroutine
    // may not contain.
    EXPECT_TRUE(offered.has_value());
    if (offered) {
      EXPECT_EQ(offered->second, num(4));
    }

    // Dropping the newer one releases the value it holds at once, not after its hour.
    { InterceptSession dropped = std::move(*newer); }
    EXPECT_FALSE(c->has_intercept("n", std::nullopt));
    // Five seconds is far below the one hour deadline, so a value that arrives in time was
    // released by the removal. The result is layered: the timeout outside, then the join, then the
    // optional frame.
    auto released = co_await base::timeout(5s, held.join());
    EXPECT_TRUE(released && *released) << "the held value was not released";
    if (released && *released) {
      // Compares the optional frame with the value, so a frame that was dropped instead of passed
      // on fails as well.
      EXPECT_EQ(**released, num(4));
    }
  };
  run(body(transport, control));
}

}  // namespace
}  // namespace larkspindle::control
