// g++ 12 inlines asio's awaitable frame allocation and then mistakes its recycling operator
// delete for a mismatch with the global operator new (a false positive); set before the includes
// so it also covers the coroutine templates of base/ instantiated here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "larkspindle/control/session_control_bus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/control/plugin_control_hook.h"

namespace larkspindle::control {
namespace {

using namespace std::chrono_literals;
using types::JsonValue;

// Drives the session bus with raw plugin payloads and timeline events, then checks what comes out:
// log lines, retained system records, tap values and items on a router input channel. The global
// bus is installed once and then shared by the tests that follow, which stay apart by registering
// controls under their own session ids and unregistering them at the end. The test without a bus
// therefore has to run before the first call of installed_bus().
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The handler takes a span, which owns nothing, so the bytes are kept in a local that lives until
// the handler has returned.
void deliver(const SessionControlBus::HookState& state, std::string_view session,
             std::string_view node, std::string_view payload) {
  auto b = bytes(payload);
  SessionControlBus::handle_plugin_control_message(state, session, node, b);
}

// The process-wide bus, installed once for this test binary from inside the runtime.
std::shared_ptr<SessionControlBus> installed_bus() {
  // A function-local static runs its initializer once, so later callers get the same pointer and
  // no second installation is tried.
  static std::shared_ptr<SessionControlBus> bus = [] {
    auto b = SessionControlBus::create();
    // Installing from a coroutine under block_on gives install_global a running runtime to
    // capture. The bus comes in as a parameter, so the coroutine frame holds its own reference.
    base::block_on([](std::shared_ptr<SessionControlBus> b) -> base::Task<void> {
      SessionControlBus::install_global(std::move(b));
      co_return;
    }(b));
    // Returns what is really installed rather than `b`: had another bus come first, the tests
    // would still register on the one the handler looks at.
    return SessionControlBus::global();
  }();
  return bus;
}

// Direct handler calls bypass the state captured at installation, so this supplies an executor for
// PUBLISH sends to run on.
SessionControlBus::HookState hook_state() {
  return SessionControlBus::HookState{base::Runtime::get().next_worker()};
}

TEST(SessionControlBusTest, RegisterReplacesAndUnregisterIsForgiving) {
  auto bus = SessionControlBus::create();
  auto first = SessionControl::create("s");
  auto second = SessionControl::create("s");
  bus->register_control(first);
  bus->register_control(second);
  EXPECT_EQ(bus->get("s"), second);
  // Both controls have the id "s", so a size of one shows that the second took the first one's
  // place.
  EXPECT_EQ(bus->size(), 1u);
  // Only the registered control itself removes its entry.
  bus->unregister_if("s", first.get());
  // The id matches but the pointer does not, so the entry stays. This lets an old owner clean up
  // late without removing its successor.
  EXPECT_EQ(bus->get("s"), second);
  bus->unregister_if("s", second.get());
  EXPECT_EQ(bus->get("s"), nullptr);
  // Puts an entry back so that unregister("s") below has something to remove; the absent id before
  // it just has to return quietly.
  bus->register_control(first);
  bus->unregister("absent");
  bus->unregister("s");
  EXPECT_EQ(bus->get("s"), nullptr);
}

// Runs first: nothing is installed yet.
TEST(SessionControlBusGlobalTest, WithoutABusMessagesAndTimelineEventsGoNowhere) {
  // Stops the test at once if a bus is already there, for instance because the tests were run in
  // shuffled order; the checks below would then mean nothing.
  ASSERT_EQ(SessionControlBus::global(), nullptr);
  base::LogCapture logs;
  publish_timeline_event("s", "label", std::nullopt, "src");
  // A state without an executor is enough here, because the message is dropped for want of a bus.
  deliver({}, "s", "plug", "PROGRESS:{}");
  EXPECT_TRUE(
      logs.contains("[plugin-ctrl] node plug payload dropped \u2014 no global "
                    "SessionControlBus installed"));
  EXPECT_EQ(SessionControlBus::get_global("s"), nullptr);
}

TEST(SessionControlBusGlobalTest, FirstInstalledBusStays) {
  auto first = installed_bus();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(control_message_hook_installed());

  auto second = SessionControlBus::create();
  // Registered on the losing bus alone, so a global lookup that found it would prove that the
  // second bus had been taken.
  auto on_second = SessionControl::create("only-on-second");
  second->register_control(on_second);
  // Taken before the move, since `second` is empty afterwards; the weak reference shows whether
  // install_global kept the rejected bus alive.
  std::weak_ptr<SessionControlBus> weak_second = second;
  SessionControlBus::install_global(std::move(second));
  EXPECT_EQ(SessionControlBus::global(), first);
  EXPECT_TRUE(weak_second.expired());  // released: nobody else held it
  EXPECT_EQ(SessionControlBus::get_global("only-on-second"), nullptr);

  auto control = SessionControl::create("g1");
  first->register_control(control);
  EXPECT_EQ(SessionControlBus::get_global("g1"), control);
  first->unregister("g1");
}

TEST(SessionControlBusGlobalTest, TimelineEventsReachTheSessionsTimelineTap) {
  auto bus = installed_bus();
  auto control = SessionControl::create("t1");
  bus->register_control(control);
  // The subscription has to exist before the event is published: a timeline tap replays nothing to
  // those who come later.
  auto rx = *control->subscribe(ControlAddress::out(std::string(kTimelineNode)));
  publish_timeline_event("t1", "speech_start", "hello", "vad");
  // Addressed to a session that is not registered. The final try_recv shows that it did not end up
  // on t1's tap.
  publish_timeline_event("unknown", "x", std::nullopt, "vad");
  auto ev = rx.try_recv();
  ASSERT_TRUE(ev);
  const JsonValue& j = ev->get_if<RuntimeData::Json>()->value;
  EXPECT_EQ(j["kind"], "timeline_event");
  EXPECT_EQ(j["label"], "speech_start");
  EXPECT_EQ(j["text"], "hello");
  EXPECT_EQ(j["source"], "vad");
  EXPECT_FALSE(rx.try_recv());
  bus->unregister("t1");
}

TEST(SessionControlBusGlobalTest, ProgressMessagesBecomeRetainedLoadingRecords) {
  auto bus = installed_bus();
  // Retention is given explicitly so that the replay-disabling environment variable, which
  // `create` reads, cannot empty the replay this test counts.
  auto control = SessionControl::create_with_retention("p1", 256);
  bus->register_control(control);
  base::LogCapture logs;

  // Without a `record` the payload must be refused and `log` is the line expected; with one, `log`
  // is not looked at.
  struct Case {
    std::string payload;
    std::optional<std::pair<std::string, std::string>> record;  // status, message
    std::string log;
  };
  // Valid JSON always yields a record, with defaults for what is absent or of the wrong type:
  // status 3 is no string, so it becomes "loading", while the message "m" is kept. An empty body
  // is a JSON error, and without the colon the prefix itself is not recognised.
  const std::vector<Case> cases = {
      {"PROGRESS:{\"status\":\"downloading\"}", std::make_pair("downloading", ""), ""},
      {"PROGRESS:[1,2]", std::make_pair("loading", ""), ""},
      {"PROGRESS:{\"status\":3,\"message\":\"m\"}", std::make_pair("loading", "m"), ""},
      {"PROGRESS:", std::nullopt, "[plugin-ctrl] node plug PROGRESS: payload was not valid JSON: "},
      {"PROGRESS", std::nullopt, "[plugin-ctrl] node plug unknown payload prefix"},
      {"HELLO:{}", std::nullopt, "[plugin-ctrl] node plug unknown payload prefix"},
  };
  for (const Case& c : cases) {
    logs.clear();
    // Records pile up on the one control, so each case compares with the count just before it: the
    // three good payloads take it from 0 to 3, and the refused ones leave it at 3.
    const std::size_t before = control->subscribe_system().replay.size();
    deliver(hook_state(), "p1", "plug", c.payload);
    auto replay = control->subscribe_system().replay;
    if (c.record) {
      ASSERT_EQ(replay.size(), before + 1) << c.payload;
      const JsonValue& rec = replay.back().get_if<RuntimeData::Json>()->value;
      EXPECT_EQ(rec["kind"], "loading");
      EXPECT_EQ(rec["node"], "plug");
      EXPECT_EQ(rec["status"], c.record->first) << c.payload;
      EXPECT_EQ(rec["message"], c.record->second) << c.payload;
      EXPECT_TRUE(logs.contains("[p1] Plugin node plug runtime progress: "));
    } else {
      EXPECT_EQ(replay.size(), before) << c.payload;
      EXPECT_TRUE(logs.contains(c.log)) << c.payload;
    }
  }

  logs.clear();
  deliver(hook_state(), "nope", "plug", "PROGRESS:{}");
  EXPECT_TRUE(
      logs.contains("[plugin-ctrl] node plug payload dropped \u2014 no SessionControl for "
                    "session nope"));
  bus->unregister("p1");
}

TEST(SessionControlBusGlobalTest, PublishMessagesReachTheTargetInputPort) {
  auto bus = installed_bus();
  auto control = SessionControl::create("u1");
  bus->register_control(control);
  auto [tx, rx] = base::channel<RouterInput>(8);
  // Attached before the first message, as a publish on a control without a router input fails.
  base::block_on(control->attach_router_input(std::move(tx)));
  base::LogCapture logs;

  // Dropped without a log after the first line: missing port, empty target, non-UTF-8 text.
  for (std::string_view p : {"PUBLISH:{\"target\":\"tts\"}",
                             "PUBLISH:{\"target\":\"\",\"port\":\"a\"}", "PUBLISH:\xff\xfe"}) {
    logs.clear();
    deliver(hook_state(), "u1", "plug", p);
    EXPECT_EQ(logs.records().size(), 1u) << p;
  }
  logs.clear();
  deliver(hook_state(), "u1", "plug", "PUBLISH:");
  EXPECT_TRUE(logs.contains("[plugin-ctrl] node plug PUBLISH: payload was not valid JSON: "));

  deliver(hook_state(), "u1", "plug", R"(PUBLISH:{"target":"tts","port":"text","payload":"hi"})");
  EXPECT_TRUE(
      logs.contains("[plugin-ctrl] node plug PUBLISH -> tts.in.text (spawning router send)"));
  // The send runs as a separate task, so the handler may return before the item is queued. Waiting
  // for the "delivered" line makes the try_recv below, which does not wait, reliable.
  ASSERT_TRUE(
      logs.wait_for_message("[plugin-ctrl] node plug PUBLISH -> tts.in.text delivered", 5s));
  auto item = rx.try_recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->target_node, "tts");
  EXPECT_EQ(item->data.get_if<RuntimeData::Json>()->value,
            (JsonValue{{"__aux_port__", "text"}, {"payload", "hi"}}));

  // Through the installed hook, the way plugin processes reach it.
  auto payload = bytes(R"(PUBLISH:{"target":"llm","port":"p"})");
  // This path uses the executor captured by install_global, not the one from hook_state(), so it
  // also checks that the installation ran inside a runtime.
  invoke_control_message_hook("u1", "plug", payload);
  ASSERT_TRUE(logs.wait_for_message("[plugin-ctrl] node plug PUBLISH -> llm.in.p delivered", 5s));
  auto second = rx.try_recv();
  ASSERT_TRUE(second);
  // A missing payload is sent on as null, whereas a missing port drops the message.
  EXPECT_EQ(second->data.get_if<RuntimeData::Json>()->value,
            (JsonValue{{"__aux_port__", "p"}, {"payload", nullptr}}));

  // With the receiver closed the spawned send fails. The handler has no caller to tell by then, so
  // the error is looked for in the log.
  rx.close();
  deliver(hook_state(), "u1", "plug", R"(PUBLISH:{"target":"llm","port":"p"})");
  EXPECT_TRUE(logs.wait_for_message(
      "[plugin-ctrl] node plug PUBLISH -> llm.in.p failed: Execution error: session u1 router "
      "input closed",
      5s));
  bus->unregister("u1");
}

}  // namespace
}  // namespace larkspindle::control
