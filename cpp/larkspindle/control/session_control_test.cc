// g++ 12 inlines asio's awaitable frame allocation and then mistakes its recycling operator
// delete for a mismatch with the global operator new (a false positive); set before the includes
// so it also covers the coroutine templates of base/ instantiated here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "larkspindle/control/session_control.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/testing.h"
#include "larkspindle/base/time.h"

namespace larkspindle::control {
namespace {

using base::run;
using namespace std::chrono_literals;
using types::JsonValue;

// Exercises one session's control object: taps with their replay, publishing into the router,
// intercepts that hold a node's output until someone decides, node states and the end of the
// session. Small numbers wrapped as JSON serve as values, so that order and loss can be read off
// directly. Where values are already queued, the tests use try_recv; where one side must wait for
// another, as with intercepts, they spawn a task and answer it or end the intercept from outside.
RuntimeData num(int i) { return RuntimeData::json(i); }
// Meant for JSON numbers alone: the result of get_if is used unchecked, so text or another kind
// must be taken off a receiver before this is called.
int as_num(const RuntimeData& v) { return v.get_if<RuntimeData::Json>()->value.get<int>(); }

// Stops at the first failed try_recv, whatever the reason: empty, lagged or closed. A test that
// expects a lag has to read that report itself before draining.
std::vector<int> drain(base::BroadcastReceiver<RuntimeData>& rx) {
  std::vector<int> out;
  while (auto v = rx.try_recv()) out.push_back(as_num(*v));
  return out;
}

// ---- taps and retention ---------------------------------------------------------------------

TEST(SessionControlTapsTest, SystemReplayKeepsTheLast256InOrderThenLiveValues) {
  // `create` takes its retention from the environment, so a variable left over from outside would
  // change the limit under test.
  unsetenv(SessionControl::kDisableReplayEnv);
  auto control = SessionControl::create("s1");
  EXPECT_EQ(control->system_retention(), 256u);
  for (int i = 0; i < 300; ++i) control->emit(kSystemNode, std::nullopt, num(i));
  control->emit(kSystemNode, "x", num(-1));  // a port: not retained

  SystemSubscription sub = control->subscribe_system();
  ASSERT_EQ(sub.replay.size(), 256u);
  // Of the 300 values 0 to 299 the oldest 44 have been pushed out, so the replay starts at 44 and
  // ends at 299. The -1 sent on a port has taken no place.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(as_num(sub.replay[i]), 44 + i);

  control->emit(kSystemNode, std::nullopt, num(300));
  // The live part begins exactly where the replay ends: 300 comes once, and nothing already
  // replayed is repeated.
  EXPECT_EQ(drain(sub.live), std::vector<int>{300});
}

TEST(SessionControlTapsTest, EmptyDisableReplayValueTurnsRetentionOff) {
  // The variable being set is what counts, even with an empty value.
  setenv(SessionControl::kDisableReplayEnv, "", 1);
  auto control = SessionControl::create("s1");
  // Unset straight after creation, because the environment is shared by the whole process. The
  // control keeps the limit it read, as the next check shows.
  unsetenv(SessionControl::kDisableReplayEnv);
  EXPECT_EQ(control->system_retention(), 0u);
  for (int i = 0; i < 20; ++i) control->emit(kSystemNode, std::nullopt, num(i));

  SystemSubscription sub = control->subscribe_system();
  EXPECT_TRUE(sub.replay.empty());
  control->emit(kSystemNode, std::nullopt, num(20));
  // Zero retention affects the replay alone; live subscribers still get new values.
  EXPECT_EQ(drain(sub.live), std::vector<int>{20});
}

TEST(SessionControlTapsTest, RetentionLimitCanBeChangedAtRunTime) {
  auto control = SessionControl::create_with_retention("s1", 256);
  for (int i = 0; i < 5; ++i) control->emit(kSystemNode, std::nullopt, num(i));
  // Lowering the limit also discards what is already held, so the five values are gone at once,
  // not just at the next emit.
  control->set_system_retention(0);
  EXPECT_TRUE(control->subscribe_system().replay.empty());
  control->emit(kSystemNode, std::nullopt, num(99));
  EXPECT_TRUE(control->subscribe_system().replay.empty());

  // Raising the limit brings nothing back: 99 was sent while it was 0 and is lost. Of the 15
  // values that follow, the last ten, 5 to 14, remain.
  control->set_system_retention(10);
  for (int i = 0; i < 15; ++i) control->emit(kSystemNode, std::nullopt, num(i));
  auto replay = control->subscribe_system().replay;
  ASSERT_EQ(replay.size(), 10u);
  EXPECT_EQ(as_num(replay.front()), 5);
  EXPECT_EQ(as_num(replay.back()), 14);
}

TEST(SessionControlTapsTest, TapsAreKeyedByNodeAndPortNotDirection) {
  auto control = SessionControl::create("s1");
  // subscribe_any accepts an input address, which subscribe refuses below; both lead to the same
  // tap.
  auto via_in = control->subscribe_any(ControlAddress::in("n", "p"));
  auto via_out = *control->subscribe(ControlAddress::out("n", "p"));
  auto other_port = *control->subscribe(ControlAddress::out("n"));
  control->emit("n", "p", num(1));
  EXPECT_EQ(drain(via_in), std::vector<int>{1});
  EXPECT_EQ(drain(via_out), std::vector<int>{1});
  // Having no port is a key of its own, not a wildcard, so a value on "p" does not reach this
  // receiver.
  EXPECT_TRUE(drain(other_port).empty());

  auto refused = control->subscribe(ControlAddress::in("n"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Execution error: subscribe requires Direction::Out");
}

TEST(SessionControlTapsTest, SubscriberCountDoesNotCreateTaps) {
  auto control = SessionControl::create("s1");
  EXPECT_EQ(control->subscriber_count("n", std::nullopt), 0u);
  control->emit("n", std::nullopt, num(1));  // emit creates the tap; nobody listens
  EXPECT_EQ(control->subscriber_count("n", std::nullopt), 0u);
  {
    auto rx = *control->subscribe(ControlAddress::out("n"));
    EXPECT_EQ(control->subscriber_count("n", std::nullopt), 1u);
    // The count belongs to one node and port pair; the listener on the main output does not show
    // up under "p".
    EXPECT_EQ(control->subscriber_count("n", "p"), 0u);
  }
  // The receiver went out of scope with the block, and its destruction alone takes it off the
  // count.
  EXPECT_EQ(control->subscriber_count("n", std::nullopt), 0u);
}

TEST(SessionControlTapsTest, IdleReceiverLagsThenGetsTheNewest1024) {
  auto control = SessionControl::create("s1");
  auto rx = *control->subscribe(ControlAddress::out("n"));
  // The tap buffers 1024 values, so 1030 sends overwrite the oldest six, 0 to 5.
  for (int i = 0; i < 1030; ++i) control->emit("n", std::nullopt, num(i));
  // The loss is reported first, as an error carrying the number of values missed. After that the
  // receiver goes on from the oldest value still held, which is 6.
  auto first = rx.try_recv();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is_lagged());
  EXPECT_EQ(first.error().lagged, 6u);
  std::vector<int> rest = drain(rx);
  ASSERT_EQ(rest.size(), 1024u);
  EXPECT_EQ(rest.front(), 6);
  EXPECT_EQ(rest.back(), 1029);
}

TEST(SessionControlTapsTest, RouterTapOutputFeedsExistingTapsAndTheAuxPort) {
  auto control = SessionControl::create("s1");
  control->tap_output("n", std::nullopt, num(0));  // no tap yet: nothing is created
  EXPECT_EQ(control->subscriber_count("n", std::nullopt), 0u);

  auto main = *control->subscribe(ControlAddress::out("n"));
  auto aux = *control->subscribe(ControlAddress::out("n", "ctrl"));
  // An enveloped value goes to the node's main tap and also to the tap of the port named inside
  // it.
  control->tap_output("n", std::nullopt, aux_port_envelope("ctrl", RuntimeData::text("x")));
  control->tap_output("n", std::nullopt, num(2));
  // The envelope is taken off separately because it is no number and drain() could not convert it.
  EXPECT_EQ(main.try_recv().has_value(), true);
  EXPECT_EQ(drain(main), std::vector<int>{2});
  EXPECT_TRUE(aux.try_recv().has_value());
  // The plain 2 names no port, so the aux tap got nothing beyond the envelope's value.
  EXPECT_FALSE(aux.try_recv().has_value());
}

TEST(SessionControlTapsTest, SnapshotSlotsStartEmpty) {
  auto control = SessionControl::create("s1");
  EXPECT_FALSE(control->snapshot_value("caps"));
  // Subscribing may come before the first store; it must not make an empty slot look as if it held
  // a value.
  auto rx = control->subscribe_snapshot("caps");
  EXPECT_FALSE(control->snapshot_value("caps"));
  control->store_snapshot("caps", node::SharedAny::of(std::make_shared<const int>(7)));
  auto latest = control->snapshot_value("caps");
  ASSERT_TRUE(latest);
  // The store both fills the slot for later readers and notifies a receiver that subscribed
  // earlier.
  EXPECT_TRUE(rx.try_recv().has_value());
}

// ---- publish --------------------------------------------------------------------------------

TEST(SessionControlPublishTest, ErrorsBeforeAttachAfterCloseAndForOutputs) {
  auto control = SessionControl::create("sess-7");
  // No router is attached yet, but the error is about the direction: that check comes first.
  auto out = run(control->publish(ControlAddress::out("n"), num(1)));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "Execution error: publish requires Direction::In");

  auto early = run(control->publish(ControlAddress::in("n"), num(1)));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "Execution error: session control not yet attached to router");

  {
    // The receiver dies with this block while the control still holds the sender, so the publish
    // below meets a closed channel rather than the "not yet attached" error.
    auto [tx, rx] = base::channel<RouterInput>(8);
    run(control->attach_router_input(std::move(tx)));
  }  // the router's receiver is gone
  auto late = run(control->publish(ControlAddress::in("n"), num(1)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "Execution error: session sess-7 router input closed");
}

TEST(SessionControlPublishTest, ItemsCarrySequenceSourceTargetAndEnvelope) {
  auto control = SessionControl::create("s1");
  auto [tx, rx] = base::channel<RouterInput>(8);
  run(control->attach_router_input(std::move(tx)));
  ASSERT_TRUE(run(control->publish(ControlAddress::in("tts"), RuntimeData::text("a"))));
  ASSERT_TRUE(run(control->publish(ControlAddress::in("tts", "p"), RuntimeData::text("b"))));

  auto first = rx.try_recv();
  auto second = rx.try_recv();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->sequence, 0u);
  // Sequence numbers start at 0 and go up by one per published item, whether or not it names a
  // port.
  EXPECT_EQ(second->sequence, 1u);
  EXPECT_EQ(first->source, "__control__:s1");
  EXPECT_EQ(first->session_id, "s1");
  EXPECT_EQ(first->target_node, "tts");
  EXPECT_EQ(first->data, RuntimeData::text("a"));
  // Naming a port wraps the value in an envelope that carries the port, and the text turns into
  // its JSON form {"text": "b"}. Without a port the value travels as it is, like the first item.
  EXPECT_EQ(second->data.get_if<RuntimeData::Json>()->value,
            (JsonValue{{"__aux_port__", "p"}, {"payload", {{"text", "b"}}}}));
}

// ---- intercepts ------------------------------------------------------------------------------

TEST(SessionControlInterceptTest, PassReplaceDropWhileTapsSeeEverything) {
  auto control = SessionControl::create("s1");
  auto tap = *control->subscribe(ControlAddress::out("n"));
  auto reg = control->open_intercept(ControlAddress::out("n"), 10s);
  ASSERT_TRUE(reg);
  auto requests = std::move(reg->requests);

  // Plays the router: it shows each value to the taps and then waits for the intercept's decision.
  // That order is why the tap still sees a value that is replaced or dropped afterwards.
  auto router =
      [](std::shared_ptr<SessionControl> c) -> base::Task<std::vector<std::optional<RuntimeData>>> {
    std::vector<std::optional<RuntimeData>> out;
    for (int i = 0; i < 3; ++i) {
      c->tap_output("n", std::nullopt, num(i));
      out.push_back(co_await c->intercept_output("n", std::nullopt, num(i)));
    }
    co_return out;
  };
  // Answers three requests in order with pass, replace and drop, matching each answer to its
  // request by correlation id. The receiver is taken by reference, so it has to outlive the
  // coroutine; the test's local does, since run() blocks until the end.
  auto replier =
      [](std::shared_ptr<SessionControl> c,
         base::Receiver<InterceptRequest>& rq) -> base::Task<std::vector<std::uint64_t>> {
    std::vector<std::uint64_t> ids;
    std::vector<InterceptDecision> decisions = {InterceptDecision::pass_through(),
                                                InterceptDecision::replace(RuntimeData::text("x")),
                                                InterceptDecision::drop()};
    for (auto& d : decisions) {
      auto req = co_await rq.recv();
      ids.push_back(req->correlation_id);
      EXPECT_EQ(req->address, ControlAddress::out("n"));
      c->deliver_intercept(req->correlation_id, std::move(d));
    }
    co_return ids;
  };
  auto both = [](std::shared_ptr<SessionControl> c, base::Receiver<InterceptRequest>& rq,
                 decltype(router) r, decltype(replier) p)
      -> base::Task<std::pair<std::vector<std::uint64_t>,
                              base::JoinResult<std::vector<std::optional<RuntimeData>>>>> {
    // The router side must run as its own task. Awaited in place, it would stop at the first value
    // until the 10 s deadline, as the replier that answers it would not have started.
    auto handle = base::spawn(r(c));
    auto c2 = c;
    auto ids = co_await p(std::move(c2), rq);
    co_return std::make_pair(std::move(ids), co_await handle.join());
  };
  auto [ids, results] = run(both(control, requests, router, replier));
  // Correlation ids count up from 0 within a control.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{0, 1, 2}));
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 3u);
  EXPECT_EQ((*results)[0], num(0));
  EXPECT_EQ((*results)[1], RuntimeData::text("x"));
  // A dropped output comes back as an empty optional, not as an error.
  EXPECT_FALSE((*results)[2].has_value());
  EXPECT_EQ(drain(tap), (std::vector<int>{0, 1, 2}));
}

TEST(SessionControlInterceptTest, DefaultDeadlinePassesAfter50Milliseconds) {
  // Time moves just when the test advances it, so the 50 ms limit can be checked exactly and
  // without real waiting.
  base::ManualClock clock;
  base::LogCapture logs;
  auto control = SessionControl::create("s1", clock);
  auto requests = *control->intercept(ControlAddress::out("n"), std::nullopt);

  auto handle = base::spawn_on(base::Runtime::get().next_worker(),
                               control->intercept_output("n", std::nullopt, num(5)));
  // The task must be asleep on the clock before time moves; otherwise its deadline would be
  // counted from the advanced time and the two steps below would not reach it.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // 49 ms must leave the value held and one more must release it, which places the default at 50
  // ms.
  clock.advance(49ms);
  EXPECT_FALSE(handle.is_finished());
  clock.advance(1ms);
  auto result = handle.blocking_join();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, num(5));
  auto warning = logs.find("intercept deadline exceeded; passing through");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->field("deadline_ms"), "50");

  // The late answer finds nothing pending and changes nothing.
  auto req = requests.try_recv();
  // The request was queued when the value was held and nobody has read it since, so its id is
  // still there to answer with.
  ASSERT_TRUE(req);
  control->deliver_intercept(req->correlation_id, InterceptDecision::drop());
  // One value was intercepted, so id 10 was never handed out; an unknown id is ignored just like a
  // late one.
  control->deliver_intercept(10, InterceptDecision::drop());
}

TEST(SessionControlInterceptTest, ZeroDeadlinePassesAtOnceUnlessAnsweredFirst) {
  base::LogCapture logs;
  auto control = SessionControl::create("s1");
  // The receiver is kept although nothing reads it: dropping it would close the request channel,
  // and the test would no longer be about the deadline.
  auto requests = *control->intercept(ControlAddress::out("n"), 0ms);
  auto out = run(control->intercept_output("n", std::nullopt, num(1)));
  EXPECT_EQ(out, num(1));
  EXPECT_TRUE(logs.contains("intercept deadline exceeded; passing through"));
}

TEST(SessionControlInterceptTest, SaturatedRequestChannelPassesAtOnce) {
  base::LogCapture logs;
  // This switch is process-wide, so the last line of the test turns it back on for the tests that
  // follow.
  base::set_log_stderr(false);  // 1024 deadline warnings are expected here
  auto control = SessionControl::create("s1");
  auto reg = *control->open_intercept(ControlAddress::out("n"), 0ms);
  // The registration hands out a weak reference; locking it lets the test look at the pending
  // count later.
  auto slot = reg.slot.lock();
  // Nobody reads the requests, so they stay queued after their zero deadline has passed, and 1024
  // of them fill the channel exactly. The next value, 7, is the first to find it full.
  for (int i = 0; i < 1024; ++i) (void)run(control->intercept_output("n", std::nullopt, num(i)));
  EXPECT_EQ(logs.count("intercept event channel saturated"), 0u);
  auto out = run(control->intercept_output("n", std::nullopt, num(7)));
  EXPECT_EQ(out, num(7));
  EXPECT_EQ(logs.count("intercept event channel saturated; passing through"), 1u);
  // Neither the timed-out requests nor the refused one may leave a pending entry behind, or the
  // table would grow with each unanswered value.
  EXPECT_EQ(slot->pending_count(), 0u);
  base::set_log_stderr(true);
}

TEST(SessionControlInterceptTest, ReplacingClosesTheFirstOpenersChannel) {
  base::LogCapture logs;
  auto control = SessionControl::create("s1");
  auto first = *control->intercept(ControlAddress::out("n"), std::nullopt);
  auto second = *control->intercept(ControlAddress::out("n"), std::nullopt);
  EXPECT_TRUE(logs.contains("replaced existing intercept"));
  // Disconnected tells the first opener that it has been replaced; empty, for the second, means
  // that its channel is open with nothing in it yet.
  EXPECT_EQ(first.try_recv().error(), base::TryRecvError::kDisconnected);
  EXPECT_EQ(second.try_recv().error(), base::TryRecvError::kEmpty);

  auto refused = control->intercept(ControlAddress::in("n"), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Execution error: intercept requires Direction::Out");

  control->remove_intercept(ControlAddress::in("n"));  // direction is not looked at
  EXPECT_FALSE(control->has_intercept("n", std::nullopt));
  EXPECT_EQ(second.try_recv().error(), base::TryRecvError::kDisconnected);
}

// However an intercept goes, the value it holds goes on unchanged at once: with an hour's deadline
// a forgotten one would otherwise hold the node's outputs, and the session's end, for an hour.
TEST(SessionControlInterceptTest, AnInterceptThatGoesReleasesWhatItHolds) {
  // `end` gets the control and the weak slot, so that a case can take the intercept away by
  // address alone or as its owner.
  struct Case {
    const char* name;
    std::function<void(SessionControl&, const std::weak_ptr<InterceptSlot>&)> end;
    bool still_registered;  // an intercept replaced it
  };
  // The replacing case throws away its new receiver at once, yet the registration stays, so
  // has_intercept is still expected to be true there.
  const Case cases[] = {
      {"removed", [](SessionControl& c, auto&) { c.remove_intercept(ControlAddress::out("n")); },
       false},
      {"removed by its owner",
       [](SessionControl& c, auto& slot) { c.remove_intercept(ControlAddress::out("n"), slot); },
       false},
      {"replaced",
       [](SessionControl& c, auto&) { (void)c.intercept(ControlAddress::out("n"), 1h); }, true},
      {"session ended", [](SessionControl& c, auto&) { c.end_session(std::nullopt); }, false},
  };
  for (const Case& c : cases) {
    base::LogCapture logs;
    auto control = SessionControl::create("s1");
    auto reg = *control->open_intercept(ControlAddress::out("n"), 1h);
    auto held = base::spawn_on(base::Runtime::get().next_worker(),
                               control->intercept_output("n", std::nullopt, num(5)));
    // Waits until the value is really held; ending the intercept earlier would test nothing. It
    // also takes the request off the channel, so that the later try_recv can see the
    // disconnection.
    ASSERT_TRUE(base::eventually([&] { return reg.requests.try_recv().has_value(); })) << c.name;
    // A strong reference keeps the slot alive after its removal, so that its pending count can
    // still be read.
    std::shared_ptr<InterceptSlot> slot = reg.slot.lock();
    ASSERT_EQ(slot->pending_count(), 1u) << c.name;

    c.end(*control, reg.slot);
    // Five seconds is ample for a release at once and far below the hour's deadline, so a
    // forgotten value fails the test instead of stalling it. The result is nested: first the
    // timeout, then the join, then the optional output.
    auto result = run(base::timeout(5s, held.join()));
    ASSERT_TRUE(result && *result) << c.name << ": the held value was not released";
    EXPECT_EQ(**result, num(5)) << c.name;
    EXPECT_EQ(slot->pending_count(), 0u) << c.name;
    // The waiting side must be released by a proper answer, not by noticing that its reply channel
    // has gone away.
    EXPECT_FALSE(logs.contains("intercept reply channel dropped")) << c.name;
    EXPECT_EQ(reg.requests.try_recv().error(), base::TryRecvError::kDisconnected) << c.name;
    EXPECT_EQ(control->has_intercept("n", std::nullopt), c.still_registered) << c.name;
  }
}

TEST(SessionControlInterceptTest, AnOlderOwnerNeverRemovesTheInterceptThatReplacedIt) {
  auto control = SessionControl::create("s1");
  auto older = *control->open_intercept(ControlAddress::out("n"), 1h);
  auto newer = *control->open_intercept(ControlAddress::out("n"), 0ms);
  // The address matches but the slot is the replaced one, so nothing is removed and the newer
  // channel stays open.
  control->remove_intercept(ControlAddress::out("n"), older.slot);
  EXPECT_TRUE(control->has_intercept("n", std::nullopt));
  EXPECT_EQ(newer.requests.try_recv().error(), base::TryRecvError::kEmpty);
  control->remove_intercept(ControlAddress::out("n"), newer.slot);
  EXPECT_FALSE(control->has_intercept("n", std::nullopt));
}

// ---- node states and session end --------------------------------------------------------------

TEST(SessionControlStateTest, NodeStatesDefaultToEnabled) {
  auto control = SessionControl::create("s1");
  EXPECT_EQ(control->node_state("a"), NodeState::kEnabled);
  control->set_node_state("a", NodeState::kDisabled);
  // The last state set wins; there is no stacking, so one clear below brings the node back to
  // enabled.
  control->set_node_state("a", NodeState::kBypass);
  EXPECT_EQ(control->node_state("a"), NodeState::kBypass);
  control->clear_node_state("a");
  control->clear_node_state("never-set");
  EXPECT_EQ(control->node_state("a"), NodeState::kEnabled);
}

TEST(SessionControlStateTest, SessionEndClosesTapsInterceptsAndWireClocks) {
  auto control = SessionControl::create("s1");
  // Sent before the end so that a retained record exists for the late system subscriber at the
  // bottom.
  control->emit(kSystemNode, std::nullopt, num(1));
  auto tap = *control->subscribe(ControlAddress::out("n"));
  auto requests = *control->intercept(ControlAddress::out("n"), std::nullopt);
  auto clock_rx = control->subscribe_wire_clock("audio:1");
  // Subscribed before end_session so that the notice is waiting when the test looks for it.
  auto end_rx = control->subscribe_session_end();
  control->emit("n", std::nullopt, num(2));

  control->end_session();
  // What the tap held is still delivered, then the end instead of a wait that never returns.
  EXPECT_EQ(as_num(*tap.try_recv()), 2);
  EXPECT_TRUE(tap.try_recv().error().is_closed());
  EXPECT_EQ(requests.try_recv().error(), base::TryRecvError::kDisconnected);
  EXPECT_TRUE(clock_rx.try_recv().error().is_closed());
  auto notice = end_rx.try_recv();
  ASSERT_TRUE(notice);
  // Two layers: the notice itself has arrived, and the optional inside it is empty because the
  // session ended without a reason being passed.
  EXPECT_FALSE(notice->has_value());

  // Later subscriptions end at once; the retained start-up records are still replayed.
  auto late = *control->subscribe(ControlAddress::out("n"));
  EXPECT_TRUE(late.try_recv().error().is_closed());
  auto sys = control->subscribe_system();
  EXPECT_EQ(sys.replay.size(), 1u);
  EXPECT_TRUE(sys.live.try_recv().error().is_closed());
}

TEST(SessionControlStateTest, NodeControlPlaneSendsLoadingRecordsToTheSystemPort) {
  auto control = SessionControl::create("s1");
  std::shared_ptr<node::ControlPlane> plane = control->control_plane();
  // Nodes see the abstract control plane; the way back must give the same object, not a copy with
  // taps of its own.
  EXPECT_EQ(SessionControl::from_control_plane(plane), control);

  node::BasicNodeContext ctx("s1", "asr", plane);
  ctx.report_loading("loading_model", "50%");
  // An ordinary output of the node goes out through the same plane but is not retained on the
  // system port, so the replay below holds the loading record alone.
  plane->emit("asr", "", num(3));
  auto replay = control->subscribe_system().replay;
  ASSERT_EQ(replay.size(), 1u);
  const JsonValue& rec = replay[0].get_if<RuntimeData::Json>()->value;
  EXPECT_EQ(rec["node"], "asr");
  EXPECT_EQ(rec["status"], "loading_model");
  EXPECT_EQ(rec["kind"], "loading");
}

TEST(SessionControlStateTest, BargeSignalNeedsAnInstalledSender) {
  auto control = SessionControl::create("s1");
  EXPECT_FALSE(run(control->raise_signal()));
  // Room for one signal: the first raise fills it, and the second returns false rather than
  // waiting for a reader.
  auto [tx, rx] = base::channel<std::monostate>(1);
  run(control->install_signal_sender(std::move(tx)));
  EXPECT_TRUE(run(control->raise_signal()));
  EXPECT_FALSE(run(control->raise_signal()));  // full: not waited for
  // The refused second raise has not disturbed the signal already queued.
  EXPECT_TRUE(rx.try_recv().has_value());
}

}  // namespace
}  // namespace larkspindle::control
