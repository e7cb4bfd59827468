// g++ 12 reports a false mismatched-new-delete on asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "larkspindle/session/pipeline_executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "larkspindle/base/hash.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/sync.h"
#include "larkspindle/base/testing.h"
#include "larkspindle/base/time.h"
#include "larkspindle/control/session_recorder.h"
#include "larkspindle/manifest/manifest_json.h"
#include "larkspindle/node/inline_node_adapter.h"
#include "larkspindle/node/test_nodes.h"
#include "larkspindle/session/execution_graph.h"
#include "larkspindle/session/executor_testing.h"

namespace larkspindle::session {
namespace {

using base::eventually;
using namespace std::chrono_literals;
using manifest::ManifestPtr;
using testing::chain;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::id_number;
using testing::manifest_from;
using testing::text_of;
using types::Error;
using types::Result;
using types::RuntimeData;

// GoogleTest builds a new fixture object for each test, so each test starts with its own empty bus
// and an exact bus_->size() can be asserted. Session ids get no such fresh start: the tests
// compare an id with that of a session built earlier in the same test instead of expecting fixed
// numbers.
class ExecutorTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The manifests below name node types by string,
  // so builds depend on this registration having happened.
  static void SetUpTestSuite() { testing::register_test_node_types(); }

  // Blocks the test thread until the build has finished and keeps the error, for tests that expect
  // a refusal. built() wraps it for builds that must succeed.
  Result<StreamSessionHandlePtr> build(ManifestPtr m) {
    return base::block_on(executor_->build_session(std::move(m)));
  }
  StreamSessionHandlePtr built(ManifestPtr m) {
    auto r = build(std::move(m));
    // ADD_FAILURE records the failure but does not leave the test, so a null handle goes back and
    // callers must check it with ASSERT_TRUE before using it.
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return nullptr;
    }
    return std::move(*r);
  }
  // ASSERT_TRUE returns from this helper alone: a refused send marks the test as failed, yet the
  // test body carries on after the call.
  static void send(StreamSessionHandle& h, std::string text) {
    ASSERT_TRUE(base::block_on(h.send_input(TransportData::create(RuntimeData::text(text)))));
  }
  // Every output until the session's output ends.
  static std::vector<std::string> drain(StreamSessionHandle& h) {
    std::vector<std::string> out;
    for (;;) {
      // Two layers come back: the outer one is empty when the 10 s ran out, the inner one when the
      // output has ended. The limit applies to one receive, not to the whole drain, so a long but
      // steady output is fine.
      auto r = base::block_on(base::timeout(10s, h.recv_output()));
      if (!r) {
        ADD_FAILURE() << "output did not end";
        return out;
      }
      if (!*r) return out;
      out.push_back(text_of((*r)->data));
    }
  }
  static void close(StreamSessionHandle& h) { ASSERT_TRUE(base::block_on(h.close())); }

  // Must stay declared above executor_, whose initialiser reads it; members are initialised in
  // declaration order. A bus of its own keeps sessions of other tests out of the counts.
  std::shared_ptr<control::SessionControlBus> bus_ = control::SessionControlBus::create();
  std::shared_ptr<PipelineExecutor> executor_ =
      PipelineExecutor::create(PipelineExecutorSettings::defaults(), bus_);
};

// A straight line in which each text sent in is expected back once and in order. The recorder test
// also relies on there being exactly three nodes, one tap for each.
ManifestPtr three_nodes() {
  return chain({{"a", "TestPassThrough"}, {"b", "PassThrough"}, {"c", "TestPassThrough"}});
}

// ---- building -------------------------------------------------------------------------------

TEST_F(ExecutorTest, BuiltSessionIsRegisteredRoutesEverythingAndLeavesTheBusWhenDrained) {
  StreamSessionHandlePtr h = built(three_nodes());
  ASSERT_TRUE(h);
  EXPECT_THAT(std::string(h->session_id()), ::testing::StartsWith("session_"));
  EXPECT_TRUE(h->is_active());
  EXPECT_NE(bus_->get(h->session_id()), nullptr);
  // Holds as long as the environment of the test run does not itself switch the performance tap
  // on.
  EXPECT_EQ(h->perf(), nullptr);

  for (const char* t : {"one", "two", "three"}) send(*h, t);
  // Ends the input without closing the session: what is queued still flows through, and then the
  // output ends. Without this call drain() would wait out its 10 s and report a failure.
  base::block_on(h->end_input());
  EXPECT_THAT(drain(*h), ElementsAre("one", "two", "three"));

  // Polled because the session may turn inactive slightly after its output ends. The bus check
  // that follows is not polled, so the entry has to be gone by the time the session reads as
  // inactive.
  EXPECT_TRUE(eventually([&] { return !h->is_active(); }));
  EXPECT_EQ(bus_->get(h->session_id()), nullptr);
}

// The keys the telephony gateway attaches to every audio input of a call reach the nodes: the
// pass-through node answers what it was given.
TEST_F(ExecutorTest, NodesSeeTheTransportMetadataOfTheirInput) {
  StreamSessionHandlePtr h = built(chain({{"a", "TestPassThrough"}, {"b", "TestPassThrough"}}));
  ASSERT_TRUE(h);
  // 160 samples at 8000 Hz are 20 ms of mono audio.
  TransportData input =
      TransportData::create(RuntimeData::audio(std::vector<float>(160, 0.25f), 8000, 1))
          .with_metadata("telephony.call_id", "call-1")
          .with_metadata("telephony.leg_id", "leg-1")
          .with_metadata("telephony.participant_role", "caller")
          .with_metadata("telephony.codec", "pcmu")
          .with_metadata("telephony.sample_rate_hz", "8000")
          .with_metadata("telephony.rtp_timestamp", "160")
          .with_metadata("telephony.rtp_sequence", "2");
  // Copied now because send_input moves the input away two statements later.
  const auto expected = types::JsonValue(input.metadata);
  input.sequence = 2;
  ASSERT_TRUE(base::block_on(h->send_input(std::move(input))));
  auto out = base::block_on(base::timeout(10s, h->recv_output()));
  ASSERT_TRUE(out && *out);
  const auto* audio = (*out)->data.get_if<RuntimeData::Audio>();
  ASSERT_NE(audio, nullptr);
  // Compares the whole object, so a key that is missing, changed or added on the way to the node
  // fails the test, not just a lost one.
  EXPECT_EQ(audio->metadata, std::optional<types::JsonValue>(expected));
  close(*h);
}

// Large frames fill a session's byte bound long before its channels' counts: send_input waits
// after a handful of them instead of a few hundred, and every frame still arrives once the
// client reads.
TEST_F(ExecutorTest, SessionMemoryIsBoundedInBytes) {
  // Both bounds matter: the upper one shows that sends start to wait, the lower one that the limit
  // does not choke the session. Split evenly over ten channels, 256 MiB gives 25.6 MiB each, which
  // is 102 frames of 256 KiB; 1 MiB gives about 102 KiB each, less than one frame, yet a frame
  // must still pass.
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // the variable's text
    std::size_t at_most_accepted;      // sends that complete while nobody reads
    std::size_t at_least_accepted;
  };
  const std::size_t frame_samples = std::size_t{64} * 1024;  // 256 KiB of samples
  // Two nodes: ten channels. By count alone about 300 frames fit (8 + 16 + 16 + 256 + those in
  // the tasks' hands).
  const Case cases[] = {
      {"1 MiB for the session: one frame per channel", std::to_string(1u << 20), 12, 2},
      {"default 256 MiB: about 100 frames in the output channel", std::nullopt, 200, 100},
  };
  for (const Case& c : cases) {
    // Set before the build and put in place anew for each case. The case without a value covers
    // the default limit.
    testing::ScopedEnv env(std::string(kSessionBufferBytesEnv), c.bytes);
    StreamSessionHandlePtr h = built(chain({{"a", "TestPassThrough"}, {"b", "TestPassThrough"}}));
    ASSERT_TRUE(h) << c.name;
    std::size_t accepted = 0;
    // 400 lies above both upper bounds, so a session that takes everything still leaves the loop
    // and then fails the check on accepted instead of sending for ever.
    for (; accepted < 400; ++accepted) {
      TransportData frame = TransportData::create(
          RuntimeData::audio(std::vector<float>(frame_samples, float(accepted)), 48000, 1));
      // Nobody reads yet, so a send that takes longer than 1.5 s is taken to be waiting for room.
      // Its frame is not counted in accepted, and the read loop below asks for the counted frames
      // alone.
      auto sent = base::block_on(base::timeout(1500ms, h->send_input(std::move(frame))));
      if (!sent) break;  // waiting for room
      ASSERT_TRUE(*sent) << c.name;
    }
    EXPECT_LE(accepted, c.at_most_accepted) << c.name;
    EXPECT_GE(accepted, c.at_least_accepted) << c.name;
    // Nothing was lost: every accepted frame comes out, in order.
    for (std::size_t i = 0; i < accepted; ++i) {
      auto out = base::block_on(base::timeout(10s, h->recv_output()));
      ASSERT_TRUE(out && *out) << c.name << ": frame " << i;
      const auto* audio = (*out)->data.get_if<RuntimeData::Audio>();
      ASSERT_NE(audio, nullptr);
      EXPECT_EQ(audio->samples.len(), frame_samples);
    }
    // Closed within the iteration, so the next case starts with a session built under its own
    // limit.
    close(*h);
  }
}

TEST_F(ExecutorTest, FailedValidationIsReturnedUnchangedAndTakesNoId) {
  // Serves as the reference for the id check at the end: failed builds in between must leave no
  // gap after this number.
  StreamSessionHandlePtr first = built(chain({{"a", "TestPassThrough"}}));
  ASSERT_TRUE(first);

  // The edges a to b and b to a leave no node to start from, so no execution order exists.
  ManifestPtr cycle = manifest_from(R"({"version":"v1","metadata":{"name":"cycle"},"nodes":[
      {"id":"a","node_type":"TestPassThrough"},{"id":"b","node_type":"TestPassThrough"}],
      "connections":[{"from":"a","to":"b"},{"from":"b","to":"a"}]})");
  struct Case {
    const char* name;
    ManifestPtr manifest;
    std::string expected;
  };
  // The text expected for the cycle comes from calling build_execution_graph directly, which ties
  // the test to the executor passing that error on unchanged rather than to its wording. The call
  // has to fail, since error() is read without a check.
  const Case cases[] = {
      {"unknown type of the second node", chain({{"a", "TestPassThrough"}, {"b", "NoSuchType"}}),
       "Execution error: Unknown node type 'NoSuchType' for node 'b'"},
      {"graph with a cycle", cycle, build_execution_graph(*cycle).error().message()},
      {"repeated node id", manifest_from(R"({"version":"v1","metadata":{"name":"dup"},"nodes":[
          {"id":"a","node_type":"TestPassThrough"},{"id":"b","node_type":"TestPassThrough"},
          {"id":"a","node_type":"TestMultiOutput"}],"connections":[{"from":"a","to":"b"}]})"),
       "Manifest error: Duplicate node ID: a"},
      // Would otherwise take every input and never answer.
      {"no nodes", manifest_from(R"({"version":"v1","metadata":{},"nodes":[],"connections":[]})"),
       "Manifest error: Manifest must contain at least one node"},
  };
  for (const Case& c : cases) {
    auto r = build(c.manifest);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.expected) << c.name;
  }
  // Index 3 is the manifest without nodes, so the order of the table matters here. The one-shot
  // path must refuse it with the same text as a session build.
  auto one_shot = base::block_on(executor_->execute_with_input(
      cases[3].manifest, TransportData::create(RuntimeData::text("x"))));
  ASSERT_FALSE(one_shot);
  EXPECT_EQ(one_shot.error().message(), cases[3].expected);

  StreamSessionHandlePtr next = built(chain({{"a", "TestPassThrough"}}));
  ASSERT_TRUE(next);
  // Four failed builds and one failed one-shot call lie between the two sessions, and none may use
  // up a number: if first is session_7, next is session_8.
  EXPECT_EQ(id_number(next->session_id()), id_number(first->session_id()) + 1);
  // Counts first and next, both still open; a failed build that had registered itself would show
  // up here.
  EXPECT_EQ(bus_->size(), 2u);
  close(*first);
  close(*next);
}

TEST_F(ExecutorTest, FailingStartLeavesNoBusEntryAndItsIdIsNotReused) {
  StreamSessionHandlePtr first = built(chain({{"a", "TestPassThrough"}}));
  ASSERT_TRUE(first);
  // The first node can start and the second refuses, so the build fails after validation has
  // passed, at a point where the id is already drawn.
  auto failed = build(chain({{"a", "TestPassThrough"}, {"b", "TestFailInit"}}));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("init refused"));
  const std::uint64_t n = id_number(first->session_id());
  // n + 1 is the number the failed build drew. Looking it up directly shows that this very entry
  // was taken back.
  EXPECT_EQ(bus_->get(fmt::format("session_{}", n + 1)), nullptr);
  EXPECT_EQ(bus_->size(), 1u);

  StreamSessionHandlePtr next = built(chain({{"a", "TestPassThrough"}}));
  ASSERT_TRUE(next);
  // In contrast to a validation failure, the number is spent: with first at session_7, the failed
  // build took 8 and next gets 9.
  EXPECT_EQ(id_number(next->session_id()), n + 2);
  close(*first);
  close(*next);
}

// A node type whose initialisation is told by the test: it throws, or waits for ever (counting
// calls that started and calls abandoned while waiting).
struct InitProbe {
  std::atomic<int> started{0};
  std::atomic<int> abandoned{0};
  // Starts without permits and is never released, so acquire() cannot complete. A waiting
  // initialisation can end only by having its coroutine destroyed.
  base::Semaphore never{0};
};

// Reports through a shared probe instead of its own fields, because the executor owns the nodes
// and the test has no access to them. The shared pointer also lets the const methods update the
// counters.
class ProbedInitNode final : public node::StreamingNode {
 public:
  enum class Mode { kThrow, kHang };
  ProbedInitNode(Mode mode, std::shared_ptr<InitProbe> probe)
      : mode_(mode), probe_(std::move(probe)) {}
  std::string_view node_type() const override { return "ProbedInit"; }
  node::Task<Result<void>> initialize(const node::NodeContext&) const override {
    // Counted before the mode is looked at, so started covers calls that throw as well as calls
    // that hang.
    probe_->started.fetch_add(1);
    // Thrown out of the coroutine instead of returned as an error, so the build has to turn an
    // exception into a failed result.
    if (mode_ == Mode::kThrow) throw std::runtime_error("weights file is corrupt");
    // The destructor runs when the suspended coroutine frame is destroyed, which is how an
    // abandoned wait becomes visible. As acquire() never completes, normal completion cannot add
    // to the count.
    struct Abandon {
      InitProbe* p;
      ~Abandon() { p->abandoned.fetch_add(1); }
    } abandon{probe_.get()};
    auto permit = co_await probe_->never.acquire();
    co_return types::ok();
  }
  node::Task<Result<RuntimeData>> process(RuntimeData input) const override { co_return input; }
  node::Task<Result<RuntimeData>> process_multi(node::InputMap) const override {
    co_return std::unexpected(Error::execution("unused"));
  }

 private:
  Mode mode_;
  std::shared_ptr<InitProbe> probe_;
};

// A node type whose nodes are ProbedInitNodes of `mode` reporting to `probe`.
std::shared_ptr<testing::NodeFactory> probed_init_type(std::string type, ProbedInitNode::Mode mode,
                                                       std::shared_ptr<InitProbe> probe) {
  // Each create call makes a new node, but all of them share the one probe, so the counters add up
  // over a pipeline: two nodes of this type bring started to 2.
  return std::make_shared<testing::NodeFactory>(
      std::move(type), [mode, probe](const std::string&) -> Result<node::StreamingNodePtr> {
        return std::make_unique<ProbedInitNode>(mode, probe);
      });
}

TEST_F(ExecutorTest, FailingOrThrowingInitializeFailsTheBuildAndLeavesTheBus) {
  auto probe = std::make_shared<InitProbe>();
  base::block_on(executor_->register_factory(
      probed_init_type("ThrowInit", ProbedInitNode::Mode::kThrow, probe)));
  // Both ways to fail must end in the same form: for ThrowInit the exception's what() text appears
  // behind the prefix "Execution error: ".
  struct Case {
    const char* type;
    const char* expected;
  } cases[] = {
      {"TestFailInit", "Execution error: init refused"},
      {"ThrowInit", "Execution error: weights file is corrupt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // A new capture for each case, so the log line of the first case cannot satisfy the check of
    // the second.
    base::LogCapture logs;
    auto r = base::block_on(base::timeout(
        10s, executor_->build_session(chain({{"a", "TestPassThrough"}, {"b", c.type}}))));
    // The outer result belongs to the timeout and the inner one to the build, so a hang is told
    // apart from the expected failure.
    ASSERT_TRUE(r.has_value()) << "session creation hung";
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().message(), c.expected);
    // Read once without polling: the bus entry must already be gone when the build returns its
    // error.
    EXPECT_EQ(bus_->size(), 0u);
    EXPECT_TRUE(logs.contains(base::LogLevel::kError,
                              "Node initialization failed; aborting session startup"));
  }
}

TEST_F(ExecutorTest, CancelledBuildLeavesTheBusAndStopsInitialisations) {
  auto probe = std::make_shared<InitProbe>();
  base::block_on(executor_->register_factory(
      probed_init_type("HangInit", ProbedInitNode::Mode::kHang, probe)));
  // Started as a separate task because this build never finishes by itself; block_on would hang
  // the test thread, which is needed to abort it.
  auto building =
      base::spawn_on(base::Runtime::get().worker(0),
                     executor_->build_session(chain({{"a", "HangInit"}, {"b", "HangInit"}})));
  // Neither initialisation can finish, so reaching 2 shows that both nodes initialise at the same
  // time. Run one after the other, the count would stay at 1 and this wait would fail.
  ASSERT_TRUE(eventually([&] { return probe->started.load() == 2; }));
  EXPECT_EQ(bus_->size(), 1u);  // registered before the nodes initialise
  building.abort();
  auto joined = building.blocking_join();
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().kind, base::JoinError::Kind::kCancelled);
  // Polled, as clean-up may go on after the join has reported the cancellation. The entry and both
  // waiting initialisations have to disappear.
  EXPECT_TRUE(eventually([&] { return bus_->size() == 0u; }));
  EXPECT_TRUE(eventually([&] { return probe->abandoned.load() == 2; }));
}

// Builds `n` one-node sessions one after the other, in one task.
base::Task<std::vector<StreamSessionHandlePtr>> build_many(std::shared_ptr<PipelineExecutor> ex,
                                                           std::size_t n) {
  // The executor is taken by value, so the coroutine frame keeps it alive across the suspensions.
  std::vector<StreamSessionHandlePtr> out;
  for (std::size_t i = 0; i < n; ++i) {
    ManifestPtr m = chain({{"a", "TestPassThrough"}});
    auto building = ex->build_session(std::move(m));
    auto made = co_await std::move(building);
    // A failed build is left out without an error, so the caller has to compare the number of
    // handles with n.
    if (made) out.push_back(std::move(*made));
  }
  co_return out;
}

TEST_F(ExecutorTest, SessionsBuiltFromOneTaskSpreadOverEveryWorker) {
  base::Runtime& rt = base::Runtime::get();
  const std::size_t workers = rt.worker_count();
  // One task builds them all, as an accept loop or a warm-pool refill does.
  auto building = base::spawn_on(rt.worker(0), build_many(executor_, 3 * workers));
  auto handles = building.blocking_join();
  ASSERT_TRUE(handles.has_value());
  // build_many skips failed builds, so this is the check that notices one.
  ASSERT_EQ(handles->size(), 3 * workers);
  std::vector<std::size_t> per_worker(workers, 0);
  for (const auto& h : *handles) {
    ASSERT_TRUE(h->worker_index().has_value());
    // at() throws on an index outside the worker count, so a wrong index fails the test instead of
    // writing past the vector.
    ++per_worker.at(*h->worker_index());
  }
  // The average is three sessions per worker, and some unevenness is allowed. With four workers
  // and twelve sessions, 2, 3, 3, 4 passes with a spread of 2, while 1, 3, 4, 4 fails with a
  // spread of 3.
  const auto [lo, hi] = std::minmax_element(per_worker.begin(), per_worker.end());
  EXPECT_GE(*lo, 1u) << "a worker got no session";
  EXPECT_LE(*hi - *lo, 2u);
  // A session's tasks stay on its worker: a value sent in comes back out.
  send(*handles->front(), "hello");
  auto out = base::block_on(base::timeout(10s, handles->front()->recv_output()));
  ASSERT_TRUE(out.has_value() && out->has_value());
  EXPECT_EQ(text_of((*out)->data), "hello");
  // All sessions are closed before the first wait, so they wind down side by side instead of one
  // after the other.
  for (auto& h : *handles) close(*h);
  for (auto& h : *handles) EXPECT_TRUE(eventually([&] { return h->router_task().is_finished(); }));
}

TEST_F(ExecutorTest, ClosedSessionRefusesInputAndEnds) {
  StreamSessionHandlePtr h = built(three_nodes());
  ASSERT_TRUE(h);
  send(*h, "before");
  close(*h);
  // Not polled: close() makes the session inactive at once, even though its earlier input is still
  // to be read.
  EXPECT_FALSE(h->is_active());
  auto late = base::block_on(h->send_input(TransportData::create(RuntimeData::text("late"))));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "Execution error: Session is closed");
  // What was sent before close still flows out; then the output ends.
  EXPECT_THAT(drain(*h), ElementsAre("before"));
  // The bus check below comes after this wait because the entry goes when the router ends, not
  // necessarily when close() returns.
  EXPECT_TRUE(eventually([&] { return h->router_task().is_finished(); }));
  EXPECT_EQ(bus_->size(), 0u);
}

TEST_F(ExecutorTest, EndingRouterRemovesOnlyItsOwnBusEntry) {
  StreamSessionHandlePtr h = built(chain({{"a", "TestPassThrough"}}));
  ASSERT_TRUE(h);
  // An own copy of the id, as it is still needed for the bus after the session has ended.
  const std::string id(h->session_id());
  // Someone else's control now sits under the id: the ending session must leave it there.
  auto replacement = control::SessionControl::create(id);
  // Registering under an id already in use replaces the entry, so the session's own control is no
  // longer the one on the bus.
  bus_->register_control(replacement);
  close(*h);
  ASSERT_TRUE(eventually([&] { return h->router_task().is_finished(); }));
  // Compares the pointers. A session that unregistered by id alone would have removed the
  // replacement, and get() would return null.
  EXPECT_EQ(bus_->get(id), replacement);
  // No session stands behind the replacement, so nothing else would take it off the bus.
  bus_->unregister(id);
}

TEST_F(ExecutorTest, TwoExecutorsNeverIssueTheSameId) {
  // Shares the bus with the fixture's executor. Entries are found by id, so a repeated id would
  // let one session displace the other and leave a size of 1 instead of 2.
  auto other = PipelineExecutor::create(PipelineExecutorSettings::defaults(), bus_);
  StreamSessionHandlePtr a = built(chain({{"a", "TestPassThrough"}}));
  auto b = base::block_on(other->build_session(chain({{"a", "TestPassThrough"}})));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->session_id(), (*b)->session_id());
  EXPECT_EQ(bus_->size(), 2u);
  close(*a);
  close(**b);
}

TEST_F(ExecutorTest, DefaultBusIsTheProcessWideOne) {
  auto executor = PipelineExecutor::create();
  // Checked first, because two null pointers would pass the comparisons below.
  ASSERT_NE(executor->control_bus(), nullptr);
  EXPECT_EQ(executor->control_bus(), control::SessionControlBus::global());
  EXPECT_EQ(PipelineExecutor::create()->control_bus(), executor->control_bus());
}

TEST_F(ExecutorTest, RegisteredFactoryServesLaterBuilds) {
  ManifestPtr m = chain({{"late", "LateType"}});
  // The same manifest is built before and after the registration, which shows that types are
  // looked up at build time and that an earlier failure is not remembered.
  auto before = build(m);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(),
            "Execution error: Unknown node type 'LateType' for node 'late'");
  base::block_on(executor_->register_factory(std::make_shared<testing::NodeFactory>(
      "LateType", [](const std::string&) -> Result<node::StreamingNodePtr> {
        // std::in_place makes the adapter construct the wrapped node inside itself, so no node has
        // to be made first and moved in.
        return std::make_unique<node::InlineNodeAdapter<node::test::PassThroughNode>>(
            std::in_place);
      })));
  StreamSessionHandlePtr h = built(m);
  ASSERT_TRUE(h);
  close(*h);
}

// A pass-through node type declaring fixed media capabilities.
class CapsFactory final : public registry::StreamingNodeFactory {
 public:
  CapsFactory(std::string type, std::string_view caps_json) : type_(std::move(type)) {
    auto read = manifest::read_media_capabilities_text(caps_json);
    // A JSON text that cannot be read marks the test as failed but still leaves a factory with
    // default capabilities. The streamed message is evaluated only when the check fails, so
    // error() is not touched on success.
    EXPECT_TRUE(read) << read.error().to_string();
    if (read) caps_ = std::move(*read);
  }
  Result<node::StreamingNodePtr> create(std::string, const nlohmann::json&,
                                        std::optional<std::string>) const override {
    return std::make_unique<node::InlineNodeAdapter<node::test::PassThroughNode>>(std::in_place);
  }
  std::string_view node_type() const override { return type_; }
  // The parameters play no part: each node of the type reports the same capabilities.
  std::optional<manifest::MediaCapabilities> media_capabilities(
      const nlohmann::json&) const override {
    return caps_;
  }

 private:
  std::string type_;
  manifest::MediaCapabilities caps_;
};

TEST_F(ExecutorTest, CapabilityNegotiationRunsBeforeTheIdIsDrawn) {
  base::block_on(executor_->register_factory(std::make_shared<CapsFactory>(
      "TestMic48k", R"({"outputs":{"default":{"type":"audio","sample_rate":48000}}})")));
  base::block_on(executor_->register_factory(std::make_shared<CapsFactory>(
      "TestVad16k", R"({"inputs":{"default":{"type":"audio","sample_rate":16000}}})")));
  // The doubled braces are fmt's escape for literal ones; the single pair after "metadata": takes
  // the argument, which has to be a complete JSON object.
  auto manifest_with = [](std::string_view metadata) {
    return manifest_from(fmt::format(
        R"({{"version":"v1","metadata":{},"nodes":[{{"id":"mic","node_type":"TestMic48k"}},
        {{"id":"vad","node_type":"TestVad16k"}}],"connections":[{{"from":"mic","to":"vad"}}]}})",
        metadata));
  };
  // Clears the variable for the whole test, so a strict setting in the surrounding environment
  // cannot turn the two lenient builds into failures.
  testing::ScopedEnv no_strict_env("LARKSPINDLE_STRICT_CAPS", std::nullopt);
  constexpr std::string_view kTarget = "larkspindle_core::transport::executor";

  // Gives the id to compare with. Closing it does not free its number, so later builds count on
  // from here.
  StreamSessionHandlePtr first = built(chain({{"a", "TestPassThrough"}}));
  ASSERT_TRUE(first);
  close(*first);

  // Strict: the build fails with the mismatch and draws no id.
  auto strict = build(manifest_with(R"({"name":"s","strict_capabilities":true})"));
  ASSERT_FALSE(strict);
  EXPECT_THAT(strict.error().message(),
              ::testing::StartsWith("Execution error: Capability validation failed (strict mode): "
                                    "Capability mismatch: mic"));

  // Not strict: one warning from the executor and a running session.
  {
    // The inner scope ends this capture before the next one starts, so the negotiating build is
    // judged by its own log lines.
    base::LogCapture logs;
    StreamSessionHandlePtr h = built(manifest_with(R"({"name":"w"})"));
    ASSERT_TRUE(h);
    // One more than the first session, although the strict build came in between: it was refused
    // before an id was drawn.
    EXPECT_EQ(id_number(h->session_id()), id_number(first->session_id()) + 1);
    // There is a single connection, and it joins a 48000 Hz output to a 16000 Hz input, hence one
    // mismatch.
    auto warn = logs.find("Capability validation reported 1 unresolved mismatch(es)");
    ASSERT_TRUE(warn.has_value());
    EXPECT_EQ(warn->target, kTarget);
    EXPECT_FALSE(logs.contains("Capability negotiation inserted"));
    close(*h);
  }

  // Negotiating: a resampler goes in between, and the log names it.
  base::LogCapture logs;
  // The same two nodes as before; the added metadata flag alone makes the difference between a
  // warning and an inserted converter.
  StreamSessionHandlePtr h = built(manifest_with(R"({"name":"n","auto_negotiate":true})"));
  ASSERT_TRUE(h);
  auto inserted = logs.find("Capability negotiation inserted 1 conversion node(s): ");
  ASSERT_TRUE(inserted.has_value());
  EXPECT_EQ(inserted->target, kTarget);
  EXPECT_THAT(inserted->message,
              HasSubstr("FastResampleNode(_auto_convert_1 between mic\u2192vad)"));
  close(*h);
}

// ---- environment: performance tap and recorder -------------------------------------------------

TEST(PerfTapTest, OnlyTheFiveAcceptedTextsTurnItOn) {
  struct Case {
    std::optional<std::string_view> text;
    bool on;
  };
  // The match is exact in case and spacing: "TRUE" counts but "True" does not, and a blank before
  // or after an accepted word turns it off.
  const Case cases[] = {{"1", true},          {"on", true},    {"yes", true}, {"true", true},
                        {"TRUE", true},       {"True", false}, {"ON", false}, {"YES", false},
                        {"0", false},         {"", false},     {" 1", false}, {"true ", false},
                        {std::nullopt, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(perf_tap_enabled(c.text), c.on) << (c.text ? *c.text : "<unset>");
  }
}

TEST_F(ExecutorTest, PerfTapIsReadAtEveryBuild) {
  {
    // The scope ends before the next value is set, so each setting covers one build. The same
    // executor must give one session a tap and the next none, which rules out reading the variable
    // once and keeping it.
    testing::ScopedEnv env(std::string(kPerfTapEnv), "1");
    StreamSessionHandlePtr h = built(chain({{"a", "TestPassThrough"}}));
    ASSERT_TRUE(h);
    EXPECT_NE(h->perf(), nullptr);
    close(*h);
  }
  testing::ScopedEnv env(std::string(kPerfTapEnv), "ON");
  StreamSessionHandlePtr h = built(chain({{"a", "TestPassThrough"}}));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->perf(), nullptr);
  close(*h);
}

// A file that does not exist yet gives an empty list instead of an error, so the recorder test can
// poll before the writer has created it.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(ExecutorTest, RecorderCapturesEveryNodeIntoTheSessionsFile) {
  testing::TempDir dir("exec-record");
  // Neither nested nor records exists beforehand, so attaching the recorder has to create the
  // whole path.
  const std::filesystem::path record_dir = dir.path() / "nested" / "records";
  testing::ScopedEnv env(std::string(kRecordDirEnv), record_dir.string());
  base::LogCapture logs;

  StreamSessionHandlePtr h = built(three_nodes());
  ASSERT_TRUE(h);
  const std::string id(h->session_id());
  ASSERT_NE(h->recorder(), nullptr);
  const std::filesystem::path file = record_dir / control::recording_file_name(id);
  EXPECT_EQ(h->recorder()->path(), file.string());
  EXPECT_EQ(h->recorder()->tap_count(), 3u);
  EXPECT_TRUE(logs.contains(
      base::LogLevel::kInfo,
      fmt::format("[recorder] capturing session {} to {} (3 taps)", id, file.string())));

  send(*h, "x");
  base::block_on(h->end_input());
  EXPECT_THAT(drain(*h), ElementsAre("x"));
  h.reset();  // the recorder's own sender goes; the writer flushes once the taps have ended
  // One input through three nodes makes three lines. Polled because the writer finishes by itself
  // after the handle has gone.
  EXPECT_TRUE(eventually([&] { return lines_of(file).size() == 3; }));
  std::vector<std::string> sources;
  for (const std::string& line : lines_of(file)) {
    sources.push_back(nlohmann::json::parse(line).at("source").get<std::string>());
  }
  // The order is checked too: a node's output is recorded before that of the node it feeds.
  EXPECT_THAT(sources, ElementsAre("a.out", "b.out", "c.out"));
}

TEST_F(ExecutorTest, RecorderProblemsNeverStopTheSession) {
  {
    testing::ScopedEnv env(std::string(kRecordDirEnv), std::nullopt);
    base::LogCapture logs;
    StreamSessionHandlePtr h = built(chain({{"a", "TestPassThrough"}}));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->recorder(), nullptr);
    // With no directory set, recording is off rather than failing, so the log must not mention the
    // recorder at all.
    EXPECT_FALSE(logs.contains("[recorder]"));
    close(*h);
  }
  testing::TempDir dir("exec-record-bad");
  // The temporary stream closes at the end of the statement, leaving a regular file. A directory
  // below it, file/sub, cannot be created, which forces the attach to fail.
  std::ofstream(dir.path() / "file") << "not a directory";
  testing::ScopedEnv env(std::string(kRecordDirEnv), (dir.path() / "file" / "sub").string());
  base::LogCapture logs;
  StreamSessionHandlePtr h = built(chain({{"a", "TestPassThrough"}}));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->recorder(), nullptr);
  EXPECT_TRUE(logs.contains(base::LogLevel::kWarn, "[recorder] attach failed: "));
  // Sends real input through, since a session that was built but left unable to pass data would
  // also satisfy the checks above.
  send(*h, "still works");
  base::block_on(h->end_input());
  EXPECT_THAT(drain(*h), ElementsAre("still works"));
}

// ---- one-shot execution
// ---------------------------------------------------------------------------

TEST_F(ExecutorTest, ExecuteWithInputAnswersTheFirstOutputOrFails) {
  struct Case {
    const char* name;
    ManifestPtr manifest;
    std::optional<std::string> output;  // else the error text
    std::string error;
  };
  // A case without an output expects an error. An empty error text, as in the last row, selects
  // the check for "init refused" instead of an exact comparison.
  const Case cases[] = {
      {"three outputs give the first", chain({{"m", "TestMultiOutput"}}), "hi", ""},
      {"through a chain", three_nodes(), "hi", ""},
      {"a pipeline that produces nothing", chain({{"s", "TestSilent"}}), std::nullopt,
       "Execution error: No output from pipeline"},
      {"unknown node type", chain({{"a", "TestPassThrough"}, {"b", "Nope"}}), std::nullopt,
       "Execution error: Unknown node type 'Nope' for node 'b'"},
      {"failing start", chain({{"f", "TestFailInit"}}), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // The input carries metadata and a sequence number so that the checks below can show that the
    // answer brings back neither.
    TransportData input = TransportData::create(RuntimeData::text("hi")).with_metadata("k", "v");
    input.sequence = 4;
    // The timeout matters most for the pipeline that produces nothing: it has to end with an error
    // of its own instead of waiting for an output.
    auto r = base::block_on(base::timeout(20s, executor_->execute_with_input(c.manifest, input)));
    ASSERT_TRUE(r.has_value()) << c.name << ": did not finish";
    if (c.output) {
      ASSERT_TRUE(r->has_value()) << c.name << ": " << r->error().message();
      EXPECT_EQ(text_of((*r)->data), *c.output) << c.name;
      EXPECT_FALSE((*r)->sequence.has_value()) << c.name;
      EXPECT_TRUE((*r)->metadata.empty()) << c.name;
    } else {
      ASSERT_FALSE(r->has_value()) << c.name;
      if (!c.error.empty()) {
        EXPECT_EQ(r->error().message(), c.error) << c.name;
      } else {
        EXPECT_THAT(r->error().message(), HasSubstr("init refused")) << c.name;
      }
    }
  }
  // Every session of the calls has ended.
  EXPECT_TRUE(eventually([&] { return bus_->size() == 0; }));
}

// ---- warm pool
// --------------------------------------------------------------------------------------

constexpr std::string_view kPooled = R"({"version":"v1",
  "metadata":{"name":"pooled","description":"d"},
  "nodes":[{"id":"a","node_type":"TestPassThrough","params":{"x":1,"y":{"p":2,"q":[1,2]}}}],
  "connections":[]})";
// The same manifest with every object's members in another order.
constexpr std::string_view kPooledReordered = R"({
  "nodes":[{"params":{"y":{"q":[1,2],"p":2},"x":1},"node_type":"TestPassThrough","id":"a"}],
  "connections":[],"metadata":{"description":"d","name":"pooled"},"version":"v1"})";

TEST(ManifestKeyTest, MemberOrderDoesNotMatterButArrayOrderDoes) {
  // Takes the same way as a real pool lookup, through pool_manifest and then manifest_hash, so the
  // keys compared are those a pool would use.
  auto key = [](std::string_view text) {
    return manifest_hash(PipelineExecutor::pool_manifest(manifest_from(text))->value);
  };
  const ManifestHash a = key(kPooled);
  const ManifestHash b = key(kPooledReordered);
  EXPECT_EQ(a.hash, b.hash);
  EXPECT_EQ(a.canonical, b.canonical);
  // The canonical text is the manifest's own compact text, hashed with a zero key.
  EXPECT_EQ(a.canonical, manifest::manifest_to_text(*manifest_from(kPooled)));
  EXPECT_EQ(a.hash, base::siphash13(0, 0, a.canonical));

  std::string swapped(kPooled);
  // Replaces the five characters of the one array in the text. If kPooled lost that array, find
  // would return npos and replace would throw, so the test could not pass unnoticed.
  swapped.replace(swapped.find("[1,2]"), 5, "[2,1]");
  const ManifestHash c = key(swapped);
  EXPECT_NE(c.hash, a.hash);
  EXPECT_NE(c.canonical, a.canonical);
}

// Closes the first session it builds before the pool parks it, to play a session that died
// while it waited; later builds are left alone.
class ClosingBuilder final : public WarmSessionBuilder {
 public:
  // Wraps the real builder: builds and look-ups go through to it, and the pool sees an ordinary
  // builder.
  explicit ClosingBuilder(std::shared_ptr<WarmSessionBuilder> inner) : inner_(std::move(inner)) {}
  control::Task<control::Result<WarmSessionPtr>> build_session(PoolManifestPtr manifest) override {
    auto building = inner_->build_session(std::move(manifest));
    control::Result<WarmSessionPtr> r = co_await std::move(building);
    // The result is tested before the exchange, so a failed build does not use up the flag. The
    // exchange itself lets one build through and clears the flag for those that follow.
    if (r && close_next.exchange(false)) {
      // The pool works with the WarmSession interface, while close() is called on the concrete
      // handle, hence the cast.
      auto* handle = dynamic_cast<StreamSessionHandle*>(r->get());
      if (handle != nullptr) (void)co_await handle->close();
      closed_id = std::string((*r)->session_id());
    }
    // The closed session is returned as a success, which leaves it to the pool to notice that it
    // is no longer active.
    co_return r;
  }
  std::shared_ptr<control::SessionControl> find_control(std::string_view id) override {
    return inner_->find_control(id);
  }
  std::atomic<bool> close_next{true};
  std::string closed_id;

 private:
  std::shared_ptr<WarmSessionBuilder> inner_;
};

TEST_F(ExecutorTest, DefaultPoolHandsOutThePrewarmedSession) {
  // The id the prewarm will draw is the one after this probe's (nothing else builds meanwhile).
  StreamSessionHandlePtr probe = built(chain({{"a", "TestPassThrough"}}));
  ASSERT_TRUE(probe);
  const std::uint64_t n = id_number(probe->session_id());
  close(*probe);

  auto pool = WarmSessionPool::create(executor_->pool_builder());
  // The executor does not keep the pool alive: the local pointer is the owner, as the reset near
  // the end of this test shows.
  executor_->set_default_pool(pool);
  EXPECT_EQ(executor_->default_pool(), pool);
  ASSERT_TRUE(
      base::block_on(pool->prewarm(PipelineExecutor::pool_manifest(manifest_from(kPooled)))));
  // Computed from kPooled, while the request below uses the reordered text; the session is found
  // only if both lead to the same key.
  const std::uint64_t hash =
      manifest_hash(PipelineExecutor::pool_manifest(manifest_from(kPooled))->value).hash;
  EXPECT_EQ(base::block_on(pool->warm_count(hash)), 1u);

  // Asked with the members in another order: the same key, so the parked session comes out.
  auto got = base::block_on(executor_->create_session(manifest_from(kPooledReordered)));
  ASSERT_TRUE(got) << got.error().message();
  StreamSessionHandlePtr h = std::move(*got);
  // The prewarm drew n + 1, so this id proves that the parked session was handed out and not a new
  // one built.
  EXPECT_EQ(h->session_id(), fmt::format("session_{}", n + 1));
  EXPECT_EQ(base::block_on(pool->warm_count(hash)), 0u);
  send(*h, "warm");
  base::block_on(h->end_input());
  EXPECT_THAT(drain(*h), ElementsAre("warm"));

  // Empty queue: built cold, on a new id.
  auto cold = base::block_on(executor_->create_session(manifest_from(kPooled)));
  ASSERT_TRUE(cold);
  // An exact number, so taking the parked session must not have started a refill in the
  // background: that build would have drawn n + 2 first.
  EXPECT_EQ(id_number((*cold)->session_id()), n + 2);
  close(**cold);

  // A pool that is gone counts as none.
  pool.reset();
  EXPECT_EQ(executor_->default_pool(), nullptr);
  auto direct = base::block_on(executor_->create_session(manifest_from(kPooled)));
  ASSERT_TRUE(direct);
  EXPECT_EQ(id_number((*direct)->session_id()), n + 3);
  close(**direct);
}

// Parked sessions belong to nobody but their pool: when it goes, they end (router, nodes and
// the bus entry) instead of running for the life of the process.
TEST_F(ExecutorTest, DroppingAPoolEndsTheSessionsParkedInIt) {
  auto pool = WarmSessionPool::create(executor_->pool_builder());
  const std::size_t before = bus_->size();
  // Asks for two parked sessions, which are built in the background; that is why the count is
  // polled below.
  base::block_on(pool->set_target(PipelineExecutor::pool_manifest(manifest_from(kPooled)), 2));
  const std::uint64_t hash =
      manifest_hash(PipelineExecutor::pool_manifest(manifest_from(kPooled))->value).hash;
  ASSERT_TRUE(eventually([&] { return base::block_on(pool->warm_count(hash)) == 2; }));
  // Waits for the filling to finish as well, so no build is under way when the entries are counted
  // and the pool is dropped.
  ASSERT_TRUE(eventually([&] { return !base::block_on(pool->is_in_flight(hash)); }));
  EXPECT_EQ(bus_->size(), before + 2);

  // This test never makes the pool the executor's default and holds the one pointer to it here, so
  // the reset has to end both parked sessions.
  pool.reset();
  EXPECT_TRUE(eventually([&] { return bus_->size() == before; }));
}

TEST_F(ExecutorTest, PoolNeverHandsOutAnInactiveSession) {
  auto builder = std::make_shared<ClosingBuilder>(executor_->pool_builder());
  auto pool = WarmSessionPool::create(builder);
  executor_->set_default_pool(pool);
  ASSERT_TRUE(
      base::block_on(pool->prewarm(PipelineExecutor::pool_manifest(manifest_from(kPooled)))));
  // A non-empty id shows that the builder really closed a session; otherwise the comparison below
  // would prove nothing.
  const std::string parked = builder->closed_id;
  ASSERT_FALSE(parked.empty());

  // The pool has to pass over the closed session and provide another. The builder's flag is
  // already cleared, so that replacement stays open.
  auto got = base::block_on(executor_->create_session(manifest_from(kPooled)));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_NE((*got)->session_id(), parked);
  EXPECT_TRUE((*got)->is_active());
  close(**got);
  executor_->set_default_pool(nullptr);
}

}  // namespace
}  // namespace larkspindle::session
