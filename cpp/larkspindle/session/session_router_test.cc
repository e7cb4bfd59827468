// g++ 12 reports a false mismatched-new-delete on asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "larkspindle/session/session_router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/sync.h"
#include "larkspindle/base/testing.h"
#include "larkspindle/base/time.h"
#include "larkspindle/control/session_control.h"
#include "larkspindle/node/barge_in.h"
#include "larkspindle/node/inline_node_adapter.h"
#include "larkspindle/node/shared_node_adapter.h"
#include "larkspindle/node/test_nodes.h"
#include "larkspindle/registry/streaming_node_factory.h"
#include "larkspindle/session/executor_testing.h"
#include "larkspindle/session/node_failure.h"
#include "larkspindle/session/router_node_context.h"
#include "larkspindle/session/system_status.h"

namespace larkspindle::session {
namespace {

using base::eventually;
using namespace std::chrono_literals;
using control::RouterInput;
using control::SessionControl;
using testing::text;
using testing::text_of;
using types::Error;
using types::Result;
using types::RuntimeData;

// ---- fixtures ---------------------------------------------------------------------------------

RuntimeData barge_in_envelope() {
  // The `__aux_port__` key with the value `barge_in` is what makes this JSON value a control
  // message. A plain JSON value such as `{"k": 1}` passes through a pipeline as data. No test here
  // checks `reason`.
  return RuntimeData::json({{"__aux_port__", "barge_in"}, {"reason", "user spoke"}});
}

// Answers every input unchanged (or with `suffix` appended to a Text) and counts its calls.
class PassNode final : public node::StreamingNode {
 public:
  // The counter is shared because the router takes ownership of the node, while the test goes on
  // reading the count through its own pointer. An empty suffix leaves texts unchanged.
  explicit PassNode(std::shared_ptr<std::atomic<int>> calls, std::string suffix = {})
      : calls_(std::move(calls)), suffix_(std::move(suffix)) {}
  std::string_view node_type() const override { return "Pass"; }
  node::Task<Result<RuntimeData>> process(RuntimeData input) const override {
    // Counting comes first, so a value that the router bypasses or drops shows up as a missing
    // call.
    calls_->fetch_add(1);
    if (!suffix_.empty()) {
      // The input is held by value, so it can be edited in place. Audio, video and JSON pass
      // unchanged even when a suffix is set.
      if (auto* t = input.get_if<RuntimeData::Text>()) t->text += suffix_;
    }
    co_return input;
  }
  // The fan-in test relies on a node with two predecessors getting one `process` call per value. A
  // call that arrived here instead would fail and its output would be missing.
  node::Task<Result<RuntimeData>> process_multi(node::InputMap) const override {
    co_return std::unexpected(Error::execution("unused"));
  }

 private:
  std::shared_ptr<std::atomic<int>> calls_;
  std::string suffix_;
};

// PassNode as a synchronous node type: the router gives such a node one relay (its node task)
// instead of three.
class SyncPassNode final : public node::SyncStreamingNode {
 public:
  // Takes the same arguments as PassNode, so `Pipeline::pass_type` can build either kind from one
  // counter and one suffix and the parameterised tests can expect identical outputs.
  SyncPassNode(std::shared_ptr<std::atomic<int>> calls, std::string suffix)
      : calls_(std::move(calls)), suffix_(std::move(suffix)) {}
  std::string_view node_type() const override { return "SyncPass"; }
  // A plain function, not a coroutine: the result is ready when the call returns.
  // `make_inline_node` wraps the class so that it fits the asynchronous node interface.
  Result<RuntimeData> process(RuntimeData input) const override {
    calls_->fetch_add(1);
    if (!suffix_.empty()) {
      if (auto* t = input.get_if<RuntimeData::Text>()) t->text += suffix_;
    }
    return input;
  }

 private:
  std::shared_ptr<std::atomic<int>> calls_;
  std::string suffix_;
};

// Holds every call until the test releases a permit; counts what happened to its calls and the
// barge-in envelopes it was handed. A Text input "protected" takes a ProtectGuard for the call.
struct GateState {
  // Starts empty, so a call parks until the test adds a permit. Permits may also be added
  // beforehand when the gate should not stall, as the synchronous barge-in test does with 10.
  base::Semaphore permits{0};
  // Raised before the call parks: `started` at 1 with `finished` at 0 means one call is in flight
  // and held.
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  // Calls whose coroutine was destroyed before they got past the permit, which is how a
  // cancellation becomes visible to a test.
  std::atomic<int> abandoned{0};
  // Raised by the control handler and not by data calls, so a test can tell on which of the two
  // paths an envelope arrived.
  std::atomic<int> controls{0};
};

// The tests watch this node through `process_streaming`, which records its progress in the shared
// GateState. `process` merely echoes its input and touches no counter.
class GateNode final : public node::StreamingNode {
 public:
  explicit GateNode(std::shared_ptr<GateState> state) : state_(std::move(state)) {}
  std::string_view node_type() const override { return "Gate"; }
  node::Task<Result<RuntimeData>> process(RuntimeData input) const override { co_return input; }
  node::Task<Result<RuntimeData>> process_multi(node::InputMap) const override {
    co_return std::unexpected(Error::execution("unused"));
  }
  node::Task<Result<node::OutputCount>> process_streaming(
      RuntimeData input, const node::NodeSink& sink, node::OutputCallback callback) const override {
    state_->started.fetch_add(1);
    // A cancelled call does not resume after its `co_await`; its frame is destroyed. The
    // destructor of this local still runs then, which makes it the place to notice the
    // cancellation. `done` tells that case from a normal return.
    struct Abandon {
      GateState* s;
      bool done = false;
      ~Abandon() {
        if (!done) s->abandoned.fetch_add(1);
      }
    } abandon{state_.get()};
    // Declared outside the `if` so that a guard taken for "protected" lives until the call ends.
    // Inside the branch it would be released before the call parks, and a barge-in could then
    // cancel it.
    node::ProtectGuard guard;
    if (text_of(input) == "protected") guard = sink.protect_from_barge_in();
    auto permit = co_await state_->permits.acquire();
    // `forget` uses the permit up. Without it the permit would go back to the semaphore when the
    // call ends and let the next call through, so `add_permits(1)` would no longer release exactly
    // one call.
    if (permit) permit->forget();
    // Set as soon as the wait is over, before the output is emitted, so an emission that fails is
    // reported as an error and not counted as an abandoned call.
    abandon.done = true;
    state_->finished.fetch_add(1);
    Result<void> sent = callback(std::move(input));
    if (!sent) co_return std::unexpected(sent.error());
    co_return node::OutputCount{1};
  }
  node::Task<Result<bool>> process_control_message(RuntimeData,
                                                   const node::NodeSink&) const override {
    // Takes no permit, so an envelope is handled at once when it is handed over, even if the test
    // has released no further data calls.
    state_->controls.fetch_add(1);
    co_return true;
  }

 private:
  std::shared_ptr<GateState> state_;
};

// A manifest and a registry built up by a test.
struct Pipeline {
  // Passed to `SessionRouter::create` as a shared pointer. The factories in it run during `start`,
  // not when a type is registered.
  std::shared_ptr<registry::StreamingNodeRegistry> registry =
      std::make_shared<registry::StreamingNodeRegistry>();
  // `launch` and the tests that build a router by hand give the router a copy of this manifest, so
  // changing a Pipeline afterwards has no effect on a router already made.
  manifest::Manifest manifest;
  // pass_type makes synchronous nodes (SyncPassNode) instead of PassNode.
  bool inline_nodes = false;
  Pipeline() { manifest.version = "v1"; }

  // Makes a type name known to the registry. `inputs` describes the input ports; the snapshot test
  // is the one that passes it, and other types leave it empty.
  void type(std::string name, testing::NodeFactory::Make make, registry::PortMap inputs = {}) {
    registry->register_factory(std::make_shared<testing::NodeFactory>(
        std::move(name), std::move(make), std::move(inputs)));
  }
  // The order of these calls is the manifest order, which the start-up tests expect in the status
  // records. The type name is not checked here: an unregistered one surfaces as an error from
  // `start`.
  void node(std::string id, std::string type) {
    manifest::NodeManifest n;
    n.id = std::move(id);
    n.node_type = std::move(type);
    manifest.nodes.push_back(std::move(n));
  }
  // Without port names this is an ordinary data edge. The snapshot test names the port "value" on
  // both ends to get a latest-value connection instead.
  void connect(std::string from, std::string to, std::optional<std::string> from_port = {},
               std::optional<std::string> to_port = {}) {
    manifest.connections.push_back(manifest::Connection{std::move(from), std::move(to),
                                                        std::move(from_port), std::move(to_port)});
  }
  // a (type A, appends "+a") -> b (type B, appends "+b").
  static Pipeline a_to_b(bool inline_nodes = false) {
    Pipeline p;
    // Must come before `pass_type`, which copies the flag when it registers the type. Setting it
    // later would leave both types asynchronous.
    p.inline_nodes = inline_nodes;
    p.pass_type("A", "+a");
    p.pass_type("B", "+b");
    p.node("a", "A");
    p.node("b", "B");
    p.connect("a", "b");
    return p;
  }
  // A type "Pass" (optionally appending a suffix) counting calls in `calls`.
  std::shared_ptr<std::atomic<int>> pass_type(std::string name = "Pass", std::string suffix = {}) {
    // One counter per registered type: two manifest nodes of the same type add to the same number.
    auto calls = std::make_shared<std::atomic<int>>(0);
    // Copied into a local for the factory to capture by value. The factory runs later, during
    // `start`; capturing `this` would tie it to a Pipeline object that `a_to_b` may since have
    // moved out of.
    const bool sync = inline_nodes;
    type(std::move(name),
         [calls, suffix, sync](const std::string&) -> Result<node::StreamingNodePtr> {
           if (sync) return node::make_inline_node<SyncPassNode>(calls, suffix);
           return std::make_unique<PassNode>(calls, suffix);
         });
    return calls;
  }
  std::shared_ptr<GateState> gate_type(std::string name = "Gate") {
    // Nodes of this type share one state, so the permits and counters cover them together. The
    // tests here use one gate node per pipeline.
    auto state = std::make_shared<GateState>();
    type(std::move(name), [state](const std::string&) -> Result<node::StreamingNodePtr> {
      return std::make_unique<GateNode>(state);
    });
    return state;
  }
};

// A router that has been started and is running in its own task.
struct Running {
  // Null when `launch` was told to run without a control, so such a test must not use it.
  std::shared_ptr<SessionControl> control;
  base::Sender<RouterInput> input;
  base::Sender<ShutdownMessage> shutdown;
  OutputReceivers out;
  // This table, the probe and the gate are shared with the router and fetched before the router
  // moves into its own task. They stay valid after `run` has destroyed it.
  std::shared_ptr<SessionRouter::DriftTable> drift;
  std::shared_ptr<RtProbe> probe;
  std::shared_ptr<OutputGate> gate;
  // Finishes when `SessionRouter::run` returns. Its result has two layers: whether the task itself
  // completed, and the router's own Result.
  base::JoinHandle<Result<void>> run;

  // Blocks until the session input has room, so a test that fills a stalled pipeline from its own
  // thread would hang here; SlowSinkStallsProducer uses a separate thread for that reason. Without
  // a target the value goes to every source node. A failed assertion leaves this helper but not
  // the calling test.
  void send(RuntimeData v, std::optional<std::string> target = std::nullopt) {
    RouterInput in{std::move(v), "client", "s1", std::move(target), 0, 0};
    ASSERT_TRUE(base::block_on(input.send(std::move(in))).has_value());
  }
  // Returns nothing in two cases: the wait ran out, or all three client channels have ended. Tests
  // use a short wait to show that no value comes, and a call after the close to show that the
  // session's outputs are over.
  std::optional<RuntimeData> recv(base::Duration wait = 5s) {
    // The outer result tells whether the time-out struck; the optional inside tells whether the
    // channels have ended.
    auto r = base::block_on(base::timeout(wait, recv_client_output(out)));
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  // The result of the send is ignored because the router may already have ended by itself; `join`
  // then reports how it went.
  Result<void> close() {
    (void)base::block_on(shutdown.send(ShutdownMessage{}));
    return join();
  }
  Result<void> join() {
    auto r = run.blocking_join();
    // Reached when the task did not complete normally, for instance because an exception left it.
    // Turning that into an Error lets callers check one Result.
    if (!r) return std::unexpected(Error::execution("router task failed"));
    return std::move(*r);
  }
};

// Builds, attaches a control (unless `with_control` is false), starts and runs a router.
Result<Running> launch(Pipeline& p, bool with_control = true,
                       std::optional<ExecutorConfig> config = std::nullopt) {
  // Room for 256 values per channel lets a test join the router before reading anything. The drain
  // test, for example, leaves 30 outputs here and collects them after the router has gone.
  auto channels = create_output_channels(256);
  auto made = SessionRouter::create("s1", std::make_shared<manifest::Manifest>(p.manifest),
                                    p.registry, std::move(channels.first), std::move(config));
  if (!made) return std::unexpected(made.error());
  Running r;
  std::unique_ptr<SessionRouter> router = std::move(made->router);
  r.shutdown = std::move(made->shutdown_tx);
  r.out = std::move(channels.second);
  if (with_control) {
    r.control = SessionControl::create("s1");
    // Attached before `start`, so that the start-up records are published to this control, and
    // before `run`, which `attach_control` requires.
    base::block_on(router->attach_control(r.control));
  }
  // Has to be taken before `run`; asking for a sender later stops the process.
  r.input = router->input_sender();
  // Blocks until every node is initialised, so a Running returned from here has its complete
  // start-up status history. On an error the router is destroyed with this frame and the test gets
  // just the error.
  Result<void> started = base::block_on(router->start());
  if (!started) return std::unexpected(started.error());
  // The shared parts are copied out now because the `run` call below takes the router away.
  r.drift = router->drift_metrics();
  r.probe = router->probe();
  r.gate = router->output_gate();
  // `run` takes ownership, so the router lives inside its task and is destroyed there. The task
  // runs on a runtime worker, which leaves the test thread free to block in `send` and `recv`.
  r.run = base::spawn_on(base::Runtime::get().next_worker(), SessionRouter::run(std::move(router)));
  return r;
}

// ---- settings and status records --------------------------------------------------------------

TEST(RouterInputCapacity, ParsesUnsignedDecimalElseDefault) {
  // The rejected texts cover each rule once or more: "0" is a number but not above 0, " 16" and
  // "16 " contain a blank, "-16" has a sign that is not accepted, and 99999999999999999999 exceeds
  // the 64-bit maximum of 18446744073709551615. Each gives 8, the same as an unset variable.
  struct Case {
    std::optional<std::string_view> text;
    std::size_t expected;
  } cases[] = {
      {std::nullopt, 8}, {"", 8},     {"0", 8},   {"+", 8},   {"-", 8},
      {"-16", 8},        {" 16", 8},  {"16 ", 8}, {"abc", 8}, {"99999999999999999999", 8},
      {"16", 16},        {"+16", 16}, {"1", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(router_input_capacity_from(c.text), c.expected) << (c.text ? *c.text : "<unset>");
  }
}

TEST(SystemStatusRecord, KeysInByteOrderNodeOptionalMessageNullable) {
  RuntimeData with_node = system_status_record("node_ready", "a", "Node 'a' (Pass) ready", 1234);
  // Comparing the dumped text fixes the key order as well as the values. The two optional fields
  // differ: a missing node leaves the key out, while a missing message is written as null, as the
  // second record shows.
  EXPECT_EQ(
      with_node.get_if<RuntimeData::Json>()->value.dump(),
      R"({"kind":"loading","message":"Node 'a' (Pass) ready","node":"a","status":"node_ready","ts_ms":1234})");
  RuntimeData bare = system_status_record("ready", std::nullopt, std::nullopt, 0);
  EXPECT_EQ(bare.get_if<RuntimeData::Json>()->value.dump(),
            R"({"kind":"loading","message":null,"status":"ready","ts_ms":0})");
}

// ---- start-up ---------------------------------------------------------------------------------

std::vector<std::string> system_statuses(SessionControl& control) {
  // Flattens each record kept for late subscribers to "status[:node][ message]". For example,
  // status "loading_node", node "a" and message "Loading a (Pass)" become "loading_node:a Loading
  // a (Pass)". Because the replay is read, this can be called after `start` has returned.
  std::vector<std::string> out;
  for (const RuntimeData& v : control.subscribe_system().replay) {
    const auto& j = v.get_if<RuntimeData::Json>()->value;
    std::string line = j.at("status").get<std::string>();
    // The two optional fields need different tests: "node" may be absent, so its presence is
    // checked, whereas "message" is present but may be null, so its type is checked.
    if (j.contains("node")) line += ":" + j.at("node").get<std::string>();
    if (j.at("message").is_string()) line += " " + j.at("message").get<std::string>();
    out.push_back(line);
  }
  return out;
}

// The strict list also fails on a repeated or extra record. It shows that both nodes are announced
// as loading before the first one is reported ready, and that "ready" comes last.
TEST(SessionRouterStart, AnnouncesEveryNodeThenReady) {
  Pipeline p;
  p.pass_type();
  p.node("a", "Pass");
  p.node("b", "Pass");
  p.connect("a", "b");
  auto r = launch(p);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_THAT(system_statuses(*r->control),
              ::testing::ElementsAre(
                  "initializing Starting 2 nodes", "loading_node:a Loading a (Pass)",
                  "loading_node:b Loading b (Pass)", "node_ready:a Node 'a' (Pass) ready",
                  "node_ready:b Node 'b' (Pass) ready", "ready Pipeline ready"));
  EXPECT_TRUE(r->close().has_value());
}

class FailInitNode final : public node::StreamingNode {
 public:
  std::string_view node_type() const override { return "FailInit"; }
  // Fails without waiting, so start-up reaches its error path while the other nodes succeed at
  // once.
  node::Task<Result<void>> initialize(const node::NodeContext&) const override {
    co_return std::unexpected(Error::execution("model missing"));
  }
  node::Task<Result<RuntimeData>> process(RuntimeData input) const override { co_return input; }
  node::Task<Result<RuntimeData>> process_multi(node::InputMap) const override {
    co_return std::unexpected(Error::execution("unused"));
  }
};

TEST(SessionRouterStart, FailingInitializeReportsErrorStatusAndNoReady) {
  Pipeline p;
  p.pass_type();
  p.type("FailInit", [](const std::string&) -> Result<node::StreamingNodePtr> {
    return std::make_unique<FailInitNode>();
  });
  p.node("a", "Pass");
  p.node("b", "FailInit");
  p.node("c", "Pass");
  base::LogCapture logs;
  // Built by hand because `launch` returns just the error when `start` fails, and this test still
  // needs the control for the status records and the router for its node count.
  auto control = SessionControl::create("s1");
  auto channels = create_output_channels(4);
  auto made = SessionRouter::create("s1", std::make_shared<manifest::Manifest>(p.manifest),
                                    p.registry, std::move(channels.first));
  ASSERT_TRUE(made.has_value());
  base::block_on(made->router->attach_control(control));
  Result<void> started = base::block_on(made->router->start());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(fmt::format("{}", started.error()), "Execution error: model missing");
  EXPECT_THAT(system_statuses(*control),
              ::testing::ElementsAre(
                  "initializing Starting 3 nodes", "loading_node:a Loading a (Pass)",
                  "loading_node:b Loading b (FailInit)", "loading_node:c Loading c (Pass)",
                  "error:b Node 'b' (FailInit) failed to initialize: Execution "
                  "error: model missing"));
  EXPECT_TRUE(logs.contains(base::LogLevel::kError,
                            "Node initialization failed; aborting session startup"));
  // Nodes a and c could initialise, yet the router keeps none of the three: a failed start leaves
  // it without nodes.
  EXPECT_EQ(made->router->node_count(), 0u);
}

TEST(SessionRouterStart, UnknownTypeFailsBeforeAnyLoadingStatus) {
  Pipeline p;
  p.node("a", "Nope");
  auto control = SessionControl::create("s1");
  auto made = SessionRouter::create("s1", std::make_shared<manifest::Manifest>(p.manifest),
                                    p.registry, create_output_channels(4).first);
  // `create` succeeds although the type is unknown, since it checks the graph and not the
  // registry. The error appears when `start` tries to create the node, before any "loading_node"
  // record.
  ASSERT_TRUE(made.has_value());
  base::block_on(made->router->attach_control(control));
  Result<void> started = base::block_on(made->router->start());
  ASSERT_FALSE(started.has_value());
  EXPECT_THAT(fmt::format("{}", started.error()),
              ::testing::HasSubstr("No streaming node factory registered for type 'Nope'"));
  EXPECT_THAT(system_statuses(*control), ::testing::ElementsAre("initializing Starting 1 nodes"));
}

// Initialises after a permit when its id is "n00"; fails at once when its id is `failing_id`.
// Every other node counts itself in `settled` as its initialisation ends.
class InitOrderNode final : public node::StreamingNode {
 public:
  InitOrderNode(std::string id, std::string failing_id, std::shared_ptr<base::Semaphore> slow,
                std::shared_ptr<std::atomic<int>> settled)
      : id_(std::move(id)),
        failing_id_(std::move(failing_id)),
        slow_(std::move(slow)),
        settled_(std::move(settled)) {}
  std::string_view node_type() const override { return "InitOrder"; }
  node::Task<Result<void>> initialize(const node::NodeContext&) const override {
    // The slow node leaves `settled` alone, so the counter reaches count - 1 exactly when all the
    // others have reached the end of their initialisation.
    if (id_ == "n00") {
      auto permit = co_await slow_->acquire();
      if (permit) permit->forget();
      co_return types::ok();
    }
    // Raised before the result is returned: a full count means the bodies have run, not that the
    // router has seen their results. The test therefore still polls for the end of `start`.
    settled_->fetch_add(1);
    if (id_ == failing_id_) co_return std::unexpected(Error::execution("failed " + id_));
    co_return types::ok();
  }
  node::Task<Result<RuntimeData>> process(RuntimeData input) const override { co_return input; }
  node::Task<Result<RuntimeData>> process_multi(node::InputMap) const override {
    co_return std::unexpected(Error::execution("unused"));
  }

 private:
  std::string id_, failing_id_;
  std::shared_ptr<base::Semaphore> slow_;
  std::shared_ptr<std::atomic<int>> settled_;
};

TEST(SessionRouterStart, ManyNodesReportFailuresInListOrderFewReportAtOnce) {
  // The two counts lie on either side of kOrderedInitThreshold: 30 is not above it and 31 is. In
  // both, the first node is slow and the last one fails, so the order of reporting decides whether
  // `start` can end early.
  for (int count : {30, 31}) {
    SCOPED_TRACE(count);
    // Two digits keep the ids distinct and in list order: the failing node is "n29" for 30 nodes
    // and "n30" for 31, while the slow one is "n00".
    const std::string last = fmt::format("n{:02}", count - 1);
    auto slow = std::make_shared<base::Semaphore>(0);
    auto settled = std::make_shared<std::atomic<int>>(0);
    Pipeline p;
    p.type("InitOrder",
           [last, slow, settled](const std::string& id) -> Result<node::StreamingNodePtr> {
             return std::make_unique<InitOrderNode>(id, last, slow, settled);
           });
    for (int i = 0; i < count; ++i) p.node(fmt::format("n{:02}", i), "InitOrder");
    auto made = SessionRouter::create("s1", std::make_shared<manifest::Manifest>(p.manifest),
                                      p.registry, create_output_channels(4).first);
    ASSERT_TRUE(made.has_value());
    std::shared_ptr<SessionRouter> router = std::move(made->router);
    // `start` runs in its own task because with 31 nodes it cannot finish until this thread adds a
    // permit. The lambda takes the router as a parameter, not a capture: parameters are kept in
    // the coroutine's frame, while captures would go with the temporary lambda.
    auto started = base::spawn_on(base::Runtime::get().next_worker(),
                                  [](std::shared_ptr<SessionRouter> r) -> base::Task<Result<void>> {
                                    co_return co_await r->start();
                                  }(router));
    // Every node but the slow first one has initialised, the last one failing.
    ASSERT_TRUE(eventually([&] { return settled->load() == count - 1; }));
    if (count == 30) {
      // With 30 nodes the failure of the last ends start-up at once (the slow one is stopped).
      EXPECT_TRUE(eventually([&] { return started.is_finished(); }));
    } else {
      // With 31 the slow first node, parked on its permit, holds back the report.
      ASSERT_TRUE(eventually([&] { return slow->waiter_count() == 1; }));
      // Checked once the first node is known to be parked and all others have settled, so an
      // unfinished `start` shows that the ready failure is being held back.
      EXPECT_FALSE(started.is_finished());
    }
    // Lets the 31-node start-up finish. With 30 nodes `start` has already ended and the permit
    // changes nothing.
    slow->add_permits(1);
    auto result = started.blocking_join();
    // The outer check is that the task completed; the inner one is that `start` returned an error.
    // The same error is expected for both counts, since just its timing differs.
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(fmt::format("{}", result->error()), "Execution error: failed " + last);
  }
}

// The type "Pass" is not registered here, so the refusal has to come from building the graph,
// before any node type is looked up.
TEST(SessionRouterCreate, CycleIsRefusedByGraph) {
  Pipeline p;
  p.node("a", "Pass");
  p.node("b", "Pass");
  p.connect("a", "b");
  p.connect("b", "a");
  auto made = SessionRouter::create("s1", std::make_shared<manifest::Manifest>(p.manifest),
                                    p.registry, create_output_channels(4).first);
  ASSERT_FALSE(made.has_value());
  EXPECT_THAT(fmt::format("{}", made.error()), ::testing::HasSubstr("cycle"));
}

// ---- routing ----------------------------------------------------------------------------------

// Each of these runs twice: with nodes that get three relays (input pump, node task, forward
// task) and with synchronous nodes that get one (their node task).
class SessionRouterRelays : public ::testing::TestWithParam<bool> {};
// The parameter goes into `Pipeline::inline_nodes`: false gives PassNode and the ThreeRelays
// names, true gives SyncPassNode and OneRelay. Gate nodes stay asynchronous in both runs.
INSTANTIATE_TEST_SUITE_P(Relays, SessionRouterRelays, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "OneRelay" : "ThreeRelays");
                         });

TEST_P(SessionRouterRelays, ChainDeliversInOrderToDataChannel) {
  Pipeline p = Pipeline::a_to_b(GetParam());
  auto r = launch(p);
  ASSERT_TRUE(r.has_value());
  for (int i = 0; i < 20; ++i) r->send(text(std::to_string(i)));
  for (int i = 0; i < 20; ++i) {
    auto v = r->recv();
    ASSERT_TRUE(v.has_value()) << i;
    // One text checks two things: the number shows that the order was kept, and the suffixes show
    // that the value passed a first and b second.
    EXPECT_EQ(text_of(*v), std::to_string(i) + "+a+b");
  }
  EXPECT_TRUE(r->close().has_value());
  // Once the router is gone every client channel has ended.
  EXPECT_FALSE(r->recv(1s).has_value());
}

TEST(SessionRouterRouting, UntargetedInputGoesToEverySourceTargetedToOneNode) {
  Pipeline p;
  p.pass_type("A", "+a");
  p.pass_type("B", "+b");
  p.node("a", "A");
  p.node("b", "B");  // two unconnected nodes: both sources and sinks
  auto r = launch(p);
  ASSERT_TRUE(r.has_value());
  r->send(text("x"));
  // A multiset, because a and b run in separate tasks and their two outputs may arrive in either
  // order.
  std::multiset<std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto v = r->recv();
    ASSERT_TRUE(v.has_value());
    got.insert(text_of(*v));
  }
  EXPECT_EQ(got, (std::multiset<std::string>{"x+a", "x+b"}));

  base::LogCapture logs;
  // Node a is a source too, so if the target were ignored "only-b+a" could turn up. The value sent
  // to "ghost" must be logged and dropped without ending the session.
  r->send(text("only-b"), "b");
  r->send(text("lost"), "ghost");
  auto v = r->recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(text_of(*v), "only-b+b");
  EXPECT_TRUE(eventually(
      [&] { return logs.contains("Session s1: input routed to unknown node 'ghost'"); }));
  EXPECT_TRUE(r->close().has_value());
}

TEST_P(SessionRouterRelays, FanOutAndFanInDeliverEveryCopy) {
  // a -> b, a -> c, b -> d, c -> d: each input reaches d twice, once through each branch.
  Pipeline p;
  p.inline_nodes = GetParam();
  p.pass_type("A");
  p.pass_type("B", "+b");
  p.pass_type("C", "+c");
  auto d_calls = p.pass_type("D", "+d");
  p.node("a", "A");
  p.node("b", "B");
  p.node("c", "C");
  p.node("d", "D");
  p.connect("a", "b");
  p.connect("a", "c");
  p.connect("b", "d");
  p.connect("c", "d");
  auto r = launch(p);
  ASSERT_TRUE(r.has_value());
  for (int i = 0; i < 10; ++i) r->send(text(std::to_string(i)));
  std::vector<std::string> via_b, via_c;
  // Ten inputs give twenty outputs, one per branch. The branches may interleave, so outputs are
  // sorted by the branch suffix before their order is checked.
  for (int i = 0; i < 20; ++i) {
    auto v = r->recv();
    ASSERT_TRUE(v.has_value());
    std::string s = text_of(*v);
    (s.find("+b") != std::string::npos ? via_b : via_c).push_back(s);
  }
  ASSERT_EQ(via_b.size(), 10u);
  ASSERT_EQ(via_c.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    // Per branch the order of the inputs is kept.
    EXPECT_EQ(via_b[i], std::to_string(i) + "+b+d");
    EXPECT_EQ(via_c[i], std::to_string(i) + "+c+d");
  }
  // Twenty calls for ten inputs: the node with two predecessors handles each arriving copy
  // separately and does not join the pair into one call.
  EXPECT_EQ(d_calls->load(), 20);
  EXPECT_TRUE(r->close().has_value());
}

TEST(SessionRouterRouting, SinkOutputsGoToTheChannelOfTheirKind) {
  Pipeline p;
  p.pass_type();
  p.node("a", "Pass");
  auto r = launch(p);
  ASSERT_TRUE(r.has_value());
  RuntimeData audio =
      RuntimeData::audio(types::AudioSamples(std::vector<float>{0.5f, -0.5f}), 16000, 1);
  RuntimeData::Video frame;
  frame.width = 2;
  frame.height = 2;
  frame.timestamp_us = 40;
  r->send(audio);
  r->send(RuntimeData(frame));
  r->send(RuntimeData::json({{"k", 1}}));
  r->send(text("t"));

  // Reads each channel directly. `recv_client_output` draws from all three and would hide which
  // channel a value was put on.
  auto a = base::block_on(base::timeout(5s, r->out.audio.recv()));
  ASSERT_TRUE(a && *a);
  ASSERT_TRUE((*a)->is<RuntimeData::Audio>());
  // The router stamps the arrival time of media on the way in.
  EXPECT_TRUE((*a)->get_if<RuntimeData::Audio>()->arrival_ts_us.has_value());
  auto v = base::block_on(base::timeout(5s, r->out.video.recv()));
  ASSERT_TRUE(v && *v);
  EXPECT_TRUE((*v)->is<RuntimeData::Video>());
  // JSON and text share the data channel. Both went through the same node, so they come out in the
  // order they were sent.
  auto d1 = base::block_on(base::timeout(5s, r->out.data.recv()));
  auto d2 = base::block_on(base::timeout(5s, r->out.data.recv()));
  ASSERT_TRUE(d1 && *d1 && d2 && *d2);
  EXPECT_TRUE((*d1)->is<RuntimeData::Json>());
  EXPECT_EQ(text_of(**d2), "t");
  EXPECT_TRUE(r->close().has_value());
}

TEST(SessionRouterRouting, DriftIsTrackedPerStreamForMediaWithTimestamps) {
  Pipeline p;
  p.pass_type();
  p.node("a", "Pass");
  auto r = launch(p);
  ASSERT_TRUE(r.has_value());
  RuntimeData::Video cam;
  cam.timestamp_us = 1000;
  cam.stream_id = "cam";
  RuntimeData::Video plain;
  plain.timestamp_us = 2000;
  RuntimeData untimed = RuntimeData::audio(types::AudioSamples(std::vector<float>{0.f}), 16000, 1);
  r->send(RuntimeData(cam));
  r->send(RuntimeData(plain));
  r->send(untimed);  // no timestamp: routed, not observed
  // Three outputs prove that the run loop has taken all three inputs before the table is
  // inspected.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(r->recv().has_value());
  {
    // The router is still running and may change the map, so it is read under the table's own
    // mutex. The mutex inside an entry protects that entry's metrics and is not needed for the
    // keys.
    std::lock_guard lock(r->drift->mu);
    ASSERT_EQ(r->drift->entries.size(), 2u);
    EXPECT_TRUE(r->drift->entries.contains("cam"));
    EXPECT_TRUE(r->drift->entries.contains("default"));
  }
  EXPECT_TRUE(r->close().has_value());
}

TEST(SessionRouterRouting, DriftMonitorsAreCappedEvictingTheLeastRecentlySeenStream) {
  Pipeline p;
  p.pass_type();
  p.node("a", "Pass");
  base::LogCapture logs;
  auto r = launch(p);
  ASSERT_TRUE(r.has_value());
  // With the cap of 64, s0 to s63 fill the table, the second s0 adds no entry, and the ten fresh
  // streams push out s1 to s10. What stays is s0, the 53 streams s11 to s63 and the ten fresh
  // ones: 64 again.
  constexpr std::size_t kCap = SessionRouter::kMaxDriftStreams;
  auto video = [](std::string stream, std::uint64_t ts) {
    RuntimeData::Video v;
    v.timestamp_us = ts;
    v.stream_id = std::move(stream);
    return RuntimeData(v);
  };
  // kCap streams, then "s0" seen again, then ten fresh ones: s1 .. s10 are the least recent.
  for (std::size_t i = 0; i < kCap; ++i) r->send(video("s" + std::to_string(i), 1000));
  r->send(video("s0", 2000));
  for (std::size_t i = 0; i < 10; ++i) r->send(video("fresh" + std::to_string(i), 1000));
  // 64 first values, one repeat and ten fresh streams make 75 outputs. Collecting them all ensures
  // the last input has been taken before the table is checked.
  for (std::size_t i = 0; i < kCap + 11; ++i) ASSERT_TRUE(r->recv().has_value());
  {
    std::lock_guard lock(r->drift->mu);
    EXPECT_EQ(r->drift->entries.size(), kCap);
    EXPECT_TRUE(r->drift->entries.contains("s0"));
    EXPECT_TRUE(r->drift->entries.contains("fresh9"));
    EXPECT_TRUE(r->drift->entries.contains("s11"));
    for (int i = 1; i <= 10; ++i)
      EXPECT_FALSE(r->drift->entries.contains("s" + std::to_string(i))) << i;
  }
  // Ten evictions took place, but the warning is given once per session.
  EXPECT_EQ(logs.count(base::LogLevel::kWarn, "drift monitoring keeps the"), 1u);
  EXPECT_TRUE(r->close().has_value());
}

TEST(SessionRouterRouting, ControlPublishReachesTheAddressedNodeOnly) {
  Pipeline p = Pipeline::a_to_b();
  auto r = launch(p);
  ASSERT_TRUE(r.has_value());
  // The address names b, so the value enters the pipeline there. "v+b" is the proof; going through
  // a first would give "v+a+b".
  auto published = base::block_on(r->control->publish(control::ControlAddress::in("b"), text("v")));
  ASSERT_TRUE(published.has_value()) << published.error();
  auto v = r->recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(text_of(*v), "v+b");
  EXPECT_TRUE(r->close().has_value());
}

// Emits "seen:<seq>" of the snapshot record on its "value" input, or "none".
class SnapshotReaderNode final : public node::StreamingNode {
 public:
  std::string_view node_type() const override { return "Reader"; }
  node::Task<Result<RuntimeData>> process(RuntimeData input) const override { co_return input; }
  node::Task<Result<RuntimeData>> process_multi(node::InputMap) const override {
    co_return std::unexpected(Error::execution("unused"));
  }
  node::Task<Result<node::OutputCount>> process_streaming(
      RuntimeData, const node::NodeSink& sink, node::OutputCallback callback) const override {
    // The record comes out empty as long as nothing has been published on the port, and the node
    // then answers "none". The data input serves just as a trigger and its content is ignored.
    auto record = sink.read_snapshot("value").downcast<node::test::SnapshotProducerNode::Record>();
    std::string out = record ? "seen:" + std::to_string(record->seq) : "none";
    Result<void> sent = callback(text(out));
    if (!sent) co_return std::unexpected(sent.error());
    co_return node::OutputCount{1};
  }
};

TEST(SessionRouterRouting, SnapshotConnectionWiresLatestValueInsteadOfDataFlow) {
  Pipeline p;
  // The factory runs inside `start` and stores a plain pointer here so that the test can watch the
  // node's cell. The router owns the node, so the pointer may be used only while the session is
  // running.
  auto producer = std::make_shared<std::atomic<const node::test::SnapshotProducerNode*>>(nullptr);
  auto reader_calls = std::make_shared<std::atomic<int>>(0);
  p.type("Producer", [producer](const std::string&) -> Result<node::StreamingNodePtr> {
    auto n = std::make_unique<node::test::SnapshotProducerNode>();
    producer->store(n.get());
    return n;
  });
  p.type(
      "Reader",
      [](const std::string&) -> Result<node::StreamingNodePtr> {
        return std::make_unique<SnapshotReaderNode>();
      },
      registry::PortMap{{"value", true}, {"default", false}});
  p.node("prod", "Producer");
  p.node("read", "Reader");
  // Port "value" is named on both sides and marked true in the reader's port map, which is what
  // sets this edge apart from a data edge.
  p.connect("prod", "read", "value", "value");
  auto r = launch(p);
  ASSERT_TRUE(r.has_value());

  // Addressed to the reader directly, because an untargeted input goes to the source nodes. The
  // producer has not run yet, so the reader has to answer "none".
  r->send(text("q"), "read");
  auto v = r->recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(text_of(*v), "none");

  r->send(text("p"));  // the only source is the producer
  // The producer publishes from its own task, some time after `send` has returned. Waiting for the
  // cell to fill keeps the next question from overtaking the first record.
  ASSERT_TRUE(eventually([&] { return producer->load()->cell()->load_typed() != nullptr; }));
  r->send(text("q"), "read");
  v = r->recv();
  ASSERT_TRUE(v.has_value());
  // The producer's own output went nowhere: the snapshot edge carries no data.
  EXPECT_EQ(text_of(*v), "seen:0");
  // Silence shows that no further value followed, such as an echo of "p" from the producer or a
  // reader call caused by it.
  EXPECT_FALSE(r->recv(100ms).has_value());
  EXPECT_TRUE(r->close().has_value());
}

TEST(SessionRouterRouting, WallPacedNodeTicksIntoItsOutputs) {
  Pipeline p;
  p.type("Paced", [](const std::string&) -> Result<node::StreamingNodePtr> {
    node::test::PacedNode::Options options;
    // 200 Hz means one tick every 5 ms. The test sends no input, so the outputs it receives come
    // from the pacer alone, numbered from 0.
    options.pacing = node::PacingMode::source_wall(200);
    return std::make_unique<node::test::PacedNode>(options);
  });
  p.node("t", "Paced");
  auto r = launch(p);
  ASSERT_TRUE(r.has_value());
  for (int i = 0; i < 3; ++i) {
    auto v = r->recv();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(text_of(*v), "tick:" + std::to_string(i));
  }
  EXPECT_TRUE(r->close().has_value());
}

// One tick per microsecond, 1000000 Hz, is the last rate accepted and 1000001 the first refused.
// The third case is a value near the top of the 32-bit range, to show that large rates are refused
// too and do not wrap into valid ones.
TEST(SessionRouterStart, TickRateThePacerCannotRunRefusesTheNodeAtCreation) {
  struct Case {
    std::uint32_t hz;
    bool refused;
  } cases[] = {{1'000'000, false}, {1'000'001, true}, {4'000'000'000u, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hz);
    Pipeline p;
    p.type("Paced", [&c](const std::string&) -> Result<node::StreamingNodePtr> {
      node::test::PacedNode::Options options;
      options.pacing = node::PacingMode::source_wall(c.hz);
      return std::make_unique<node::test::PacedNode>(options);
    });
    p.node("t", "Paced");
    auto control = SessionControl::create("s1");
    auto made = SessionRouter::create("s1", std::make_shared<manifest::Manifest>(p.manifest),
                                      p.registry, create_output_channels(4).first);
    ASSERT_TRUE(made.has_value());
    base::block_on(made->router->attach_control(control));
    // The accepted case is started but not run, so no pacer has to keep up with a million ticks
    // per second here.
    Result<void> started = base::block_on(made->router->start());
    EXPECT_EQ(started.has_value(), !c.refused);
    if (c.refused) {
      EXPECT_EQ(started.error().kind(), types::ErrorKind::kConfigError);
      EXPECT_THAT(started.error().message(),
                  ::testing::HasSubstr("highest supported rate is 1000000 Hz"));
      // The refusal comes while the node is being created, so no "loading_node" record has been
      // published, the same as for an unknown type.
      EXPECT_THAT(system_statuses(*control),
                  ::testing::ElementsAre("initializing Starting 1 nodes"));
    }
  }
}

TEST(SessionRouterRouting, RouterPacerDropsWhatAnOverrunningTickEmitsLater) {
  // Ticks at 1000 Hz (a 1 ms budget) that take 5 ms each: the router's pacer uses the "drop"
  // policy.
  Pipeline p;
  p.type("Paced", [](const std::string&) -> Result<node::StreamingNodePtr> {
    node::test::PacedNode::Options options;
    options.pacing = node::PacingMode::source_wall(1000);
    options.tick_work = 5ms;
    options.clock = &base::system_clock();
    return std::make_unique<node::test::PacedNode>(options);
  });
  p.node("t", "Paced");
  // In place before the launch, because the pacer may overrun on its very first tick.
  base::LogCapture logs;
  auto r = launch(p);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(logs.wait_for(
      [](const base::LogRecord& rec) {
        return rec.message.starts_with("Pacer: tick overran deadline");
      },
      10s));
  const std::optional<base::LogRecord> overrun = logs.find("Pacer: tick overran deadline");
  ASSERT_TRUE(overrun.has_value());
  EXPECT_EQ(overrun->message, "Pacer: tick overran deadline");
  EXPECT_EQ(overrun->field("policy"), "drop");
  EXPECT_TRUE(r->close().has_value());
}

// Follows the capability channel "caps" and reports how many output ports the latest record
// it was given declares ("caps:<n>"), or "caps:none".
class CapsFollowerNode final : public node::StreamingNode {
 public:
  std::string_view node_type() const override { return "Follower"; }
  // This name has to match the one given to `store_snapshot` and the one `process_streaming` asks
  // its sink for.
  std::vector<std::string> capability_subscriptions() const override { return {"caps"}; }
  node::Task<Result<RuntimeData>> process(RuntimeData input) const override { co_return input; }
  node::Task<Result<RuntimeData>> process_multi(node::InputMap) const override {
    co_return std::unexpected(Error::execution("unused"));
  }
  node::Task<Result<node::OutputCount>> process_streaming(
      RuntimeData, const node::NodeSink& sink, node::OutputCallback callback) const override {
    // Null while no record has been delivered for the channel. The node answers with the number of
    // declared outputs, which lets a test tell one record from another.
    node::MediaCapabilitiesPtr caps = sink.capabilities("caps");
    Result<void> sent =
        callback(text(caps ? "caps:" + std::to_string(caps->outputs.size()) : "caps:none"));
    if (!sent) co_return std::unexpected(sent.error());
    co_return node::OutputCount{1};
  }
};

// Builds a record with output ports "o0" to "o(n-1)" and default constraints. The count acts as a
// version mark: 1 for the first record, 2 for its successor.
std::shared_ptr<const manifest::MediaCapabilities> caps_with_outputs(int n) {
  auto caps = std::make_shared<manifest::MediaCapabilities>();
  for (int i = 0; i < n; ++i) caps->outputs["o" + std::to_string(i)] = manifest::MediaConstraints{};
  return caps;
}

TEST(SessionRouterNodeTask, CapabilityChannelDeliversCurrentThenLaterValues) {
  Pipeline p;
  p.type("Follower", [](const std::string&) -> Result<node::StreamingNodePtr> {
    return std::make_unique<CapsFollowerNode>();
  });
  p.node("f", "Follower");
  // Published before the session runs: delivered at node-task start.
  auto control = SessionControl::create("s1");
  // Built by hand from here on, since `launch` creates its own control and this test needs one
  // that already holds a record.
  control->store_snapshot("caps", node::SharedAny::of(caps_with_outputs(1)));

  auto channels = create_output_channels(16);
  auto made = SessionRouter::create("s1", std::make_shared<manifest::Manifest>(p.manifest),
                                    p.registry, std::move(channels.first));
  ASSERT_TRUE(made.has_value());
  base::block_on(made->router->attach_control(control));
  // Filled in part: drift, probe and gate stay null, so this test must not touch them.
  Running r;
  r.control = control;
  r.input = made->router->input_sender();
  r.shutdown = std::move(made->shutdown_tx);
  r.out = std::move(channels.second);
  ASSERT_TRUE(base::block_on(made->router->start()).has_value());
  r.run = base::spawn_on(base::Runtime::get().next_worker(),
                         SessionRouter::run(std::move(made->router)));

  r.send(text("?"));
  auto v = r.recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(text_of(*v), "caps:1");

  control->store_snapshot("caps", node::SharedAny::of(caps_with_outputs(2)));
  std::string last;
  // The new record reaches the node through its own channel, not in step with the data, so the
  // first answers may still say "caps:1". Each round sends one question and takes one answer,
  // which leaves no stray outputs behind.
  ASSERT_TRUE(eventually([&] {
    r.send(text("?"));
    auto got = r.recv();
    last = got ? text_of(*got) : "";
    return last == "caps:2";
  })) << last;
  EXPECT_TRUE(r.close().has_value());
}

// ---- back-pressure and shutdown -----------------------------------------------------------------

TEST_P(SessionRouterRelays, SlowSinkStallsProducerAndNothingIsLost) {
  Pipeline p;
  p.inline_nodes = GetParam();
  auto producer_calls = p.pass_type("P");
  auto gate = p.gate_type("S");
  p.node("p", "P");
  p.node("s", "S");
  p.connect("p", "s");
  auto r = launch(p);
  ASSERT_TRUE(r.has_value());

  // More than every buffer between the session input and the stalled sink can hold.
  constexpr int kTotal = 4000;
  std::atomic<int> accepted{0};
  // Sends from a second thread because the session input is meant to fill up and block the sender
  // while this thread observes the stall.
  std::thread feeder([&] {
    for (int i = 0; i < kTotal; ++i) {
      RouterInput in{text(std::to_string(i)), "client", "s1", std::nullopt, 0, 0};
      if (!r->input.blocking_send(std::move(in))) return;
      // Counted after the send has returned, so the value on which the feeder is blocked is not
      // included.
      accepted.fetch_add(1);
    }
  });

  // The pipeline fills up: the feeder is held back on the full session input, the producer stops.
  ASSERT_TRUE(eventually([&] { return r->input.send_waiter_count() == 1; }));
  ASSERT_TRUE(eventually([&] { return gate->started.load() >= 1; }));
  // With the default capacities the longer route holds 8 (session input) + 16 + 1024 + 1024
  // (producer) + 16 + 1024 (sink) = 3112 values, plus a few in the hands of the relays. That is
  // below 4000, so the feeder cannot have finished.
  EXPECT_LT(accepted.load(), kTotal);
  EXPECT_LT(producer_calls->load(), kTotal);
  // A node takes one call at a time: the sink has thousands of values waiting, yet started just
  // one.
  EXPECT_EQ(gate->started.load(), 1);

  gate->permits.add_permits(kTotal);
  for (int i = 0; i < kTotal; ++i) {
    auto v = r->recv();
    if (!v) {
      // The four counts narrow down where a value went missing: before the producer, between the
      // producer and the sink, or after the sink.
      ADD_FAILURE() << "lost output " << i << " accepted=" << accepted.load()
                    << " producer=" << producer_calls->load()
                    << " sink_started=" << gate->started.load()
                    << " sink_finished=" << gate->finished.load();
      r->input.reset();
      feeder.detach();
      return;
    }
    ASSERT_EQ(text_of(*v), std::to_string(i));
  }
  // With all 4000 outputs received, the feeder has no send left to wait for, so the join returns
  // promptly.
  feeder.join();
  EXPECT_EQ(accepted.load(), kTotal);
  EXPECT_TRUE(r->close().has_value());
}

TEST(SessionRouterBackPressure, OneCallEmittingMoreThanTheFanOutHoldsLosesNothing) {
  // One input makes the source emit 3000 outputs in a single call while its consumer is
  // stalled: more than its fan-out (1024) and the consumer's buffers can take.
  Pipeline p;
  // The node answers one input with 3000 copies of it, all from a single call.
  p.type("Burst", [](const std::string&) -> Result<node::StreamingNodePtr> {
    return node::make_inline_node<node::test::MultiOutputNode>(3000);
  });
  auto gate = p.gate_type("S");
  p.node("m", "Burst");
  p.node("s", "S");
  p.connect("m", "s");
  auto r = launch(p);
  ASSERT_TRUE(r.has_value());
  r->send(text("x"));
  r->send(text("y"));
  ASSERT_TRUE(eventually([&] { return gate->started.load() == 1; }));
  // One permit for each output of the two inputs: 2 x 3000.
  gate->permits.add_permits(6000);
  for (int i = 0; i < 6000; ++i) {
    auto v = r->recv();
    ASSERT_TRUE(v.has_value()) << "lost output " << i;
    // The first 3000 outputs belong to "x" and the rest to "y": the second call's outputs may not
    // mix with those of the first, even though the first call overfills its fan-out.
    ASSERT_EQ(text_of(*v), i < 3000 ? "x" : "y") << i;
  }
  EXPECT_TRUE(r->close().has_value());
}

// Emits `count` numbered Text outputs in one call and counts the emissions that returned, so a
// test can see whether the call is held back while its consumer is stalled.
class BurstNode final : public node::StreamingNode {
 public:
  struct State {
    std::atomic<int> emitted{0};
    std::atomic<bool> finished{false};
  };
  BurstNode(int count, std::shared_ptr<State> state) : count_(count), state_(std::move(state)) {}
  std::string_view node_type() const override { return "Burst"; }
  node::Task<Result<RuntimeData>> process(RuntimeData input) const override { co_return input; }
  node::Task<Result<RuntimeData>> process_multi(node::InputMap) const override {
    co_return std::unexpected(Error::execution("unused"));
  }
  node::Task<Result<node::OutputCount>> process_streaming(
      RuntimeData, const node::NodeSink&, node::OutputCallback emit) const override {
    for (int i = 0; i < count_; ++i) {
      Result<void> sent = emit(text(std::to_string(i)));
      if (!sent) co_return std::unexpected(sent.error());
      // Raised after `emit` has returned. An emission that is still waiting for room is left out,
      // so the counter stands still while the call is held back.
      state_->emitted.fetch_add(1);
    }
    // Reached once every emission has been accepted; a test that finds it false knows the call is
    // still inside its loop.
    state_->finished = true;
    co_return node::OutputCount(count_);
  }

 private:
  int count_;
  std::shared_ptr<State> state_;
};

TEST(SessionRouterBackPressure, EmittingCallWaitsWhileItsConsumerIsStalled) {
  // A single call emits far more than every channel between it and its stalled consumer can
  // hold: the call itself must wait (memory bounded by the channel capacities), then deliver
  // everything in order once the consumer moves.
  constexpr int kTotal = 5000;
  auto burst = std::make_shared<BurstNode::State>();
  Pipeline p;
  p.type("Burst", [burst, total = kTotal](const std::string&) -> Result<node::StreamingNodePtr> {
    return std::make_unique<BurstNode>(total, burst);
  });
  auto gate = p.gate_type("S");
  p.node("m", "Burst");
  p.node("s", "S");
  p.connect("m", "s");
  auto r = launch(p);
  ASSERT_TRUE(r.has_value());
  r->send(text("go"));
  ASSERT_TRUE(eventually([&] { return gate->started.load() == 1; }));
  int last = -1;
  // Waits for the producer to come to rest: 40 readings in a row with the same count, 5 ms apart,
  // so about 200 ms without progress. A change sets the run back to 0, and the start value -1
  // keeps the first reading from counting as a repeat.
  for (int stable = 0; stable < 40;) {
    std::this_thread::sleep_for(5ms);
    const int now = burst->emitted.load();
    stable = now == last ? stable + 1 : 0;
    last = now;
  }
  // Fan-out, the forward task's value in hand, the consumer's input channel, its pump's value
  // in hand, its node queue and the value of its stalled call: nothing more is taken from the
  // emitting call.
  EXPECT_LE(burst->emitted.load(), static_cast<int>(kFanOutCapacity + 1 + kNodeInputCapacity + 1 +
                                                    kNodeQueueCapacity + 1));
  // The bound just checked is 1024 + 1 + 16 + 1 + 1024 + 1 = 2067, so at least 2933 of the 5000
  // emissions are still to come and the call cannot have ended.
  EXPECT_FALSE(burst->finished.load());

  gate->permits.add_permits(kTotal);
  for (int i = 0; i < kTotal; ++i) {
    auto v = r->recv();
    ASSERT_TRUE(v.has_value()) << "lost output " << i;
    ASSERT_EQ(text_of(*v), std::to_string(i));
  }
  EXPECT_TRUE(burst->finished.load());
  EXPECT_TRUE(r->close().has_value());
}

// Throws from one operation outside the data call, as told; paced at 100 Hz so that a pacer
// runs beside it (a pacer left running would keep the session's outputs open for ever).
class ThrowingNode final : public node::StreamingNode {
 public:
  // Selects the one operation that throws; the other two behave normally, so each case tests a
  // single failure path.
  enum class Where { kNodeState, kBargeIn, kCapabilityUpdate };
  explicit ThrowingNode(Where where) : where_(where) {}
  std::string_view node_type() const override { return "Throwing"; }
  node::PacingMode pacing_mode() const override { return node::PacingMode::source_wall(100); }
  // Ticks emit nothing, so the pacer adds no values to the client channels and the failure notice
  // is the first thing the test receives.
  node::Task<Result<void>> tick(node::Tick, const node::NodeSink&,
                                node::OutputCallback) const override {
    co_return types::ok();
  }
  std::shared_ptr<node::NodeTaskState> create_node_state(
      const node::NodeContext& c) const override {
    if (where_ == Where::kNodeState) throw std::runtime_error("state exploded");
    // In the other cases the default state is created, so the node task gets past its start and
    // reaches the operation that is to fail.
    return StreamingNode::create_node_state(c);
  }
  node::Task<Result<bool>> process_control_message(RuntimeData,
                                                   const node::NodeSink&) const override {
    if (where_ == Where::kBargeIn) throw std::runtime_error("barge-in exploded");
    co_return true;
  }
  // Subscribed whatever `where_` is; the capability case then just needs a record stored under
  // "caps" to trigger the update.
  std::vector<std::string> capability_subscriptions() const override { return {"caps"}; }
  node::Task<Result<void>> on_capability_update(std::string_view, node::MediaCapabilitiesPtr,
                                                const node::NodeSink&) const override {
    if (where_ == Where::kCapabilityUpdate) throw std::runtime_error("update exploded");
    co_return types::ok();
  }
  node::Task<Result<RuntimeData>> process(RuntimeData input) const override { co_return input; }
  node::Task<Result<RuntimeData>> process_multi(node::InputMap) const override {
    co_return std::unexpected(Error::execution("unused"));
  }

 private:
  Where where_;
};

TEST(SessionRouterNodeTask, FailureOutsideTheDataCallIsLoggedAndEndsTheSessionsOutputs) {
  struct Case {
    const char* name;
    ThrowingNode::Where where;
    const char* cause;
  } cases[] = {
      {"node state", ThrowingNode::Where::kNodeState, "state exploded"},
      {"barge-in delivery", ThrowingNode::Where::kBargeIn, "barge-in exploded"},
      {"capability update", ThrowingNode::Where::kCapabilityUpdate, "update exploded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    // Copied out so that the factory holds the value itself and does not depend on the loop's
    // table entry.
    const ThrowingNode::Where where = c.where;
    p.type("Throwing", [where](const std::string&) -> Result<node::StreamingNodePtr> {
      return std::make_unique<ThrowingNode>(where);
    });
    p.pass_type();
    p.node("x", "Throwing");
    p.node("y", "Pass");
    p.connect("x", "y");
    base::LogCapture logs;
    auto r = launch(p);
    ASSERT_TRUE(r.has_value());
    // The node-state case needs no trigger, because that failure happens as the node task starts.
    // The other two need an envelope or a capability record to reach the throwing operation.
    if (c.where == ThrowingNode::Where::kBargeIn) r->send(barge_in_envelope(), "x");
    if (c.where == ThrowingNode::Where::kCapabilityUpdate) {
      r->control->store_snapshot("caps", node::SharedAny::of(caps_with_outputs(1)));
    }
    ASSERT_TRUE(logs.wait_for(
        [&](const base::LogRecord& rec) {
          return rec.level == base::LogLevel::kError && rec.field("node_id") == "x" &&
                 rec.message.find(c.cause) != std::string::npos;
        },
        10s));
    // The client learns which node failed and why, then sees the end without closing: nothing
    // waits for the failed node.
    auto told = r->recv(10s);
    ASSERT_TRUE(told.has_value());
    auto failure = node_failure_of(*told);
    ASSERT_TRUE(failure.has_value()) << told->debug();
    EXPECT_EQ(failure->node_id, "x");
    EXPECT_NE(failure->error.find(c.cause), std::string::npos) << failure->error;
    EXPECT_FALSE(r->recv(10s).has_value());
    // No shutdown message has been sent: the session must end by itself once its single source has
    // failed.
    ASSERT_TRUE(r->run.is_finished() || eventually([&] { return r->run.is_finished(); }));
    // A failed node is reported to the client as a value and in the log. The router's own result
    // stays a success, because the pipeline was shut down in order.
    EXPECT_TRUE(r->join().has_value());
  }
}

TEST_P(SessionRouterRelays, InFlightDataIsDrainedBeforeTheSessionEnds) {
  Pipeline p;
  p.inline_nodes = GetParam();
  p.pass_type("A", "+a");
  auto gate = p.gate_type("G");
  p.node("a", "A");
  p.node("g", "G");
  p.connect("a", "g");
  auto r = launch(p);
  ASSERT_TRUE(r.has_value());
  for (int i = 0; i < 30; ++i) r->send(text(std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return gate->started.load() == 1; }));

  // Shutdown while 30 values are still held inside the pipeline: once the router has taken the
  // signal it waits for the stalled node instead of ending.
  base::LogCapture logs;
  (void)base::block_on(r->shutdown.send(ShutdownMessage{}));
  ASSERT_TRUE(eventually(
      [&] { return logs.contains("Session s1: Shutdown signal received, closing pipeline"); }));
  // The output gate has been left open, so no grace period limits the wait, in contrast to the
  // test of a close with a grace. The router has to wait for the gate node for as long as the test
  // holds it.
  EXPECT_FALSE(r->run.is_finished());
  gate->permits.add_permits(30);
  ASSERT_TRUE(r->join().has_value());

  // Read after the router has gone: values already in a client channel remain available when its
  // senders have been dropped, and the end is reported after the last of them.
  for (int i = 0; i < 30; ++i) {
    auto v = r->recv();
    ASSERT_TRUE(v.has_value()) << i;
    EXPECT_EQ(text_of(*v), std::to_string(i) + "+a");
  }
  EXPECT_FALSE(r->recv(1s).has_value());
  // The control plane saw the end of the session.
  EXPECT_TRUE(r->control->is_ended());
}

TEST_P(SessionRouterRelays, WithoutControlEndsWhenEveryInputSenderIsGone) {
  Pipeline p;
  p.inline_nodes = GetParam();
  p.pass_type();
  p.node("a", "Pass");
  base::LogCapture logs;
  auto r = launch(p, /*with_control=*/false);
  ASSERT_TRUE(r.has_value());
  r->send(text("last"));
  // This is the last input sender because no control is attached. An attached control would hold
  // another one, and the session would go on until a shutdown message.
  r->input.reset();
  ASSERT_TRUE(r->join().has_value());
  EXPECT_TRUE(logs.contains(
      "Session s1: Input channel closed (all senders dropped), shutting down pipeline"));
  auto v = r->recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(text_of(*v), "last");
}

TEST(SessionRouterShutdown, QueuedInputsAreRoutedBeforeAQueuedShutdown) {
  Pipeline p;
  p.pass_type();
  p.node("a", "Pass");
  auto r = launch(p);
  ASSERT_TRUE(r.has_value());
  // Five values fit into the default session input of 8, so none of these sends has to wait and
  // some may still be queued when the shutdown message arrives.
  for (int i = 0; i < 5; ++i) r->send(text(std::to_string(i)));
  ASSERT_TRUE(r->close().has_value());
  for (int i = 0; i < 5; ++i) {
    auto v = r->recv();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(text_of(*v), std::to_string(i));
  }
}

TEST(SessionRouterShutdown, ACloseLetsCallsFinishWithinItsGraceThenCancelsTheRest) {
  Pipeline p;
  auto gate = p.gate_type();
  p.node("g", "Gate");
  auto r = launch(p);
  ASSERT_TRUE(r.has_value());
  r->send(text("finishes"));
  r->send(text("never returns"));
  // The first call is parked in the gate, so the second input is still waiting inside the pipeline
  // when the close begins.
  ASSERT_TRUE(eventually([&] { return gate->started.load() == 1; }));

  // The client closes (here with a short grace), then the call in flight ends within it, and
  // the input still queued is taken: its call never returns and is cancelled at the grace's end.
  const auto closed_at = std::chrono::steady_clock::now();
  // Sets the end of the grace 400 ms from now. Without this the shutdown message alone would let
  // the router wait for the second call without limit.
  r->gate->refuse_from(base::system_clock().now() + 400ms);
  (void)base::block_on(r->shutdown.send(ShutdownMessage{}));
  // Gives the router time to take the shutdown message first, so that the permit is released
  // during the grace and not before it.
  base::block_on(base::sleep(50ms));
  gate->permits.add_permits(1);
  // A second start shows that inputs already accepted are still processed during the grace, not
  // thrown away at the close.
  ASSERT_TRUE(eventually([&] { return gate->started.load() == 2; }));
  ASSERT_TRUE(r->join().has_value());
  // Well above the 400 ms grace, to allow for a slow machine, but enough to catch a router that
  // keeps waiting for the call that does not return.
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 3s);
  // Counted by the gate's destructor: the second call's frame was destroyed while parked. The
  // first call had finished, so its output is still delivered.
  EXPECT_EQ(gate->abandoned.load(), 1);
  auto v = r->recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(text_of(*v), "finishes");
  EXPECT_FALSE(r->recv(100ms).has_value());
}

// ---- node calls -------------------------------------------------------------------------------

TEST(SessionRouterNodeTask, BargeInCancelsTheInFlightCallAndReachesControlHandler) {
  Pipeline p;
  auto gate = p.gate_type();
  p.node("g", "Gate");
  auto r = launch(p);
  ASSERT_TRUE(r.has_value());
  base::LogCapture logs;
  r->send(text("long answer"));
  r->send(text("next"));
  ASSERT_TRUE(eventually([&] { return gate->started.load() == 1; }));

  // The envelope acts twice. It cancels the call in flight at once, ahead of the queued input, and
  // it is also handed to the control handler when its turn in the queue comes.
  r->send(barge_in_envelope(), "g");
  ASSERT_TRUE(eventually([&] { return gate->abandoned.load() == 1; }));
  EXPECT_TRUE(
      eventually([&] { return logs.contains("Runtime: in-flight call cancelled by barge_in"); }));
  // The input queued before the envelope is still processed, then the envelope is handed over.
  ASSERT_TRUE(eventually([&] { return gate->started.load() == 2; }));
  // One permit is enough, because the cancelled call was still waiting and used none up; this one
  // goes to "next".
  gate->permits.add_permits(1);
  auto v = r->recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(text_of(*v), "next");
  EXPECT_TRUE(eventually([&] { return gate->controls.load() == 1; }));
  // The envelope never travels downstream as data.
  EXPECT_FALSE(r->recv(100ms).has_value());
  // Two calls started and one finished, which leaves "long answer" as the cancelled one.
  EXPECT_EQ(gate->finished.load(), 1);
  EXPECT_TRUE(r->close().has_value());
}

TEST(SessionRouterNodeTask, BargeInToASynchronousNodeIsControlNeverData) {
  // A synchronous node runs with its node task as its only relay, which then reads barge-in
  // envelopes itself: the envelope goes to the node's control handler, not to a data call, and
  // does not travel on.
  Pipeline p;
  p.inline_nodes = true;
  auto calls = p.pass_type("A", "+a");
  auto gate = p.gate_type("G");
  p.node("a", "A");
  p.node("g", "G");
  p.connect("a", "g");
  // Released in advance, so the gate node does not hold anything back and just counts what reaches
  // it.
  gate->permits.add_permits(10);
  auto r = launch(p);
  ASSERT_TRUE(r.has_value());
  r->send(barge_in_envelope(), "a");
  r->send(text("x"));
  auto v = r->recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(text_of(*v), "x+a");
  // One data call for two inputs: the envelope was not passed to `process`.
  EXPECT_EQ(calls->load(), 1);
  // Nothing of the envelope reached the successor, neither as control nor, as the single started
  // call below shows, as data.
  EXPECT_EQ(gate->controls.load(), 0);
  EXPECT_EQ(gate->started.load(), 1);
  EXPECT_FALSE(r->recv(100ms).has_value());
  EXPECT_TRUE(r->close().has_value());
}

TEST(SessionRouterNodeTask, ProtectGuardKeepsTheCallRunningThroughBargeIn) {
  Pipeline p;
  auto gate = p.gate_type();
  p.node("g", "Gate");
  auto r = launch(p);
  ASSERT_TRUE(r.has_value());
  base::LogCapture logs;
  r->send(text("protected"));
  ASSERT_TRUE(eventually([&] { return gate->started.load() == 1; }));
  r->send(barge_in_envelope(), "g");
  // Wait for the suppression to be logged before releasing the permit; otherwise the call could
  // end before the envelope arrives and the guard would not be tested.
  ASSERT_TRUE(
      eventually([&] { return logs.contains("barge_in suppressed by active ProtectGuard"); }));
  gate->permits.add_permits(1);
  auto v = r->recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(text_of(*v), "protected");
  EXPECT_EQ(gate->abandoned.load(), 0);
  // The guard prevents the cancellation, not the delivery: the control handler still gets the
  // envelope.
  EXPECT_TRUE(eventually([&] { return gate->controls.load() == 1; }));
  EXPECT_TRUE(r->close().has_value());
}

TEST(SessionRouterNodeTask, ExecutionErrorIsLoggedAndTheNextInputStillRuns) {
  Pipeline p;
  // The first call succeeds and later ones fail with "bad frame". The test keeps this pointer for
  // the call count, while the router owns an adapter around the same node.
  auto failing = std::make_shared<node::test::FailingNode>(
      node::test::FailingNode::Options{.message = "bad frame", .succeed_first = 1});
  p.type("Flaky", [failing](const std::string&) -> Result<node::StreamingNodePtr> {
    return std::make_unique<node::SharedNodeAdapter<node::test::FailingNode>>(failing);
  });
  p.node("f", "Flaky");
  base::LogCapture logs;
  auto r = launch(p);
  ASSERT_TRUE(r.has_value());
  r->send(text("ok"));
  auto v = r->recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(text_of(*v), "ok");
  r->send(text("boom"));
  EXPECT_TRUE(eventually([&] {
    return logs.contains(base::LogLevel::kError,
                         "Session s1: node 'f' execution error: Execution error: bad frame");
  }));
  r->send(text("again"));
  // The third input fails as well, so there is no output to wait for. The call count is the
  // evidence that the node went on after an error; 3 also means one call per input.
  EXPECT_TRUE(eventually([&] { return failing->process_calls() == 3; }));
  EXPECT_TRUE(r->close().has_value());
}

TEST_P(SessionRouterRelays, BypassForwardsUnchangedAndDisabledDrops) {
  Pipeline p;
  p.inline_nodes = GetParam();
  auto calls = p.pass_type("A", "+a");
  p.node("a", "A");
  auto r = launch(p);
  ASSERT_TRUE(r.has_value());
  // The state is set before the value is sent, so the value already meets the new state when it
  // reaches the node.
  r->control->set_node_state("a", control::NodeState::kBypass);
  r->send(text("by"));
  auto v = r->recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(text_of(*v), "by");
  r->control->set_node_state("a", control::NodeState::kDisabled);
  r->send(text("gone"));
  // Give the node task time to take (and drop) it before the node is enabled again.
  EXPECT_FALSE(r->recv(300ms).has_value());
  r->control->set_node_state("a", control::NodeState::kEnabled);
  r->send(text("on"));
  v = r->recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(text_of(*v), "on+a");
  // Of the three inputs only "on" was processed: "by" went around the node and "gone" was dropped
  // before a call.
  EXPECT_EQ(calls->load(), 1);
  EXPECT_TRUE(r->close().has_value());
}

// ---- control plane on the forwarding path -------------------------------------------------------

TEST_P(SessionRouterRelays, TapSeesOriginalWhileInterceptReplacesDownstream) {
  Pipeline p = Pipeline::a_to_b(GetParam());
  auto r = launch(p);
  ASSERT_TRUE(r.has_value());
  // Opened before the first value is sent, so that the tap cannot miss it.
  auto tap = r->control->subscribe(control::ControlAddress::out("a"));
  ASSERT_TRUE(tap.has_value());
  auto reg = r->control->open_intercept(control::ControlAddress::out("a"), 5s);
  ASSERT_TRUE(reg.has_value());

  r->send(text("x"));
  auto request = base::block_on(base::timeout(5s, reg->requests.recv()));
  ASSERT_TRUE(request && *request);
  // The interceptor sees what a has produced, before b gets it. Forwarding of this value waits for
  // the decision sent next, which is matched to the request by its correlation id.
  EXPECT_EQ(text_of((*request)->value), "x+a");
  SessionControl::deliver_intercept_to(reg->slot, (*request)->correlation_id,
                                       control::InterceptDecision::replace(text("swapped")));
  auto v = r->recv();
  ASSERT_TRUE(v.has_value());
  // The suffix "+b" shows that b ran on the replacement, so the exchange took place between the
  // two nodes and not at the client output.
  EXPECT_EQ(text_of(*v), "swapped+b");
  // No waiting is needed, as the output of b has already arrived and the tap was served earlier,
  // when a's output was forwarded. It holds the value as it was before the replacement.
  auto tapped = tap->try_recv();
  ASSERT_TRUE(tapped.has_value());
  EXPECT_EQ(text_of(*tapped), "x+a");

  r->send(text("y"));
  request = base::block_on(base::timeout(5s, reg->requests.recv()));
  ASSERT_TRUE(request && *request);
  SessionControl::deliver_intercept_to(reg->slot, (*request)->correlation_id,
                                       control::InterceptDecision::drop());
  // After a drop decision b gets no value at all, so nothing comes out; the wait is short because
  // silence is the expected result.
  EXPECT_FALSE(r->recv(200ms).has_value());
  EXPECT_TRUE(r->close().has_value());
}

// ---- client outputs ---------------------------------------------------------------------------

TEST(ClientOutput, EndedChannelIsSkippedWhileAnotherStillHoldsValues) {
  auto channels = create_output_channels(4);
  OutputSenders tx = std::move(channels.first);
  OutputReceivers rx = std::move(channels.second);
  // Placed before the other two channels end, so that from the start exactly one channel has
  // something to deliver.
  ASSERT_TRUE(tx.data.try_send(text("kept")).has_value());
  tx.audio.reset();  // audio is over, data is not
  tx.video.reset();
  // Each wait starts at a random channel, so one attempt might miss the case of starting at an
  // ended one. If the three are equally likely, a given channel is not chosen in 20 attempts about
  // 3 times in 10000.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Whatever the random start, the data value is found.
    auto first = base::block_on(recv_client_output(rx));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(text_of(*first), "kept");
    // Puts the value back so that the next attempt again finds a single value on the one open
    // channel, and leaves one queued after the loop.
    ASSERT_TRUE(tx.data.try_send(text("kept")).has_value());
  }
  // The sender goes while one value is still queued: the next receive has to return that value,
  // and just the one after it may report the end.
  tx.data.reset();
  EXPECT_EQ(text_of(*base::block_on(recv_client_output(rx))), "kept");
  EXPECT_FALSE(base::block_on(recv_client_output(rx)).has_value());
}

}  // namespace
}  // namespace larkspindle::session
