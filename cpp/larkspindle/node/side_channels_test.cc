// What passes between a host and a node besides data: the loading record, the sink's services
// (capabilities, snapshots, task state), barge-in delivery and the wall tick source.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "larkspindle/base/clock.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/testing.h"
#include "larkspindle/node/barge_in.h"
#include "larkspindle/node/inline_node_adapter.h"
#include "larkspindle/node/shared_node_adapter.h"
#include "larkspindle/node/test_nodes.h"
#include "larkspindle/node/tick_source.h"
#include "larkspindle/types/tagged_text.h"

namespace larkspindle::node {
namespace {

using base::run;
using namespace std::chrono_literals;

// Builds an exact wall-clock instant for a ManualClock. The cast is explicit so that it compiles
// for whatever resolution WallTime has, and negative input gives an instant before the epoch.
base::WallTime wall_at(std::chrono::milliseconds since_epoch) {
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(since_epoch));
}

// --- report_loading ---------------------------------------------------------------------------

TEST(ReportLoading, PublishesTheLoadingRecordOnTheSystemPort) {
  auto control = std::make_shared<test::RecordingControlPlane>();
  // The wall time is fixed so the record can be compared exactly; the odd 123 ms would be lost if
  // the timestamp were cut to whole seconds.
  base::ManualClock clock(std::chrono::steady_clock::now(), wall_at(1'700'000'000'123ms));
  BasicNodeContext context("s1", "llm-1", control, clock);

  context.report_loading("loading_node", "fetching weights");

  const auto emitted = control->emitted();
  // Fatal on purpose: the checks below index emitted[0], which an empty vector does not have.
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].node_id, "llm-1");
  EXPECT_EQ(emitted[0].port, "__system__");
  const auto* json = emitted[0].value.get_if<RuntimeData::Json>();
  ASSERT_NE(json, nullptr);
  // Comparing the whole dump also catches an extra, missing or renamed key. The expected keys
  // stand in alphabetical order, the order nlohmann::json gives object keys by default.
  EXPECT_EQ(json->value.dump(), R"({"kind":"loading","message":"fetching weights","node":"llm-1",)"
                                R"("status":"loading_node","ts_ms":1700000000123})");
}

TEST(ReportLoading, ClockBeforeTheEpochGivesZero) {
  auto control = std::make_shared<test::RecordingControlPlane>();
  // Five seconds before the epoch the plain count would be -5000; the record must carry 0, neither
  // a negative number nor a wrapped unsigned one.
  base::ManualClock clock(std::chrono::steady_clock::now(), wall_at(-5000ms));
  // The context is a temporary that ends with this statement, so the record must have reached the
  // control plane by then.
  BasicNodeContext("s1", "n1", control, clock).report_loading("ready", "");
  ASSERT_EQ(control->emitted().size(), 1u);
  EXPECT_EQ(control->emitted()[0].value.get_if<RuntimeData::Json>()->value["ts_ms"], 0);
}

TEST(ControlPlane, ReachedThroughTheContextInterface) {
  auto control = std::make_shared<test::RecordingControlPlane>();
  const BasicNodeContext with("s1", "n1", control);
  const BasicNodeContext without("s1", "n1");
  // The reads go through the base interface because that is how a node sees its context:
  // initialize and create_node_state take a const NodeContext&.
  const NodeContext& a = with;
  const NodeContext& b = without;
  EXPECT_EQ(a.control(), control);
  EXPECT_EQ(b.control(), nullptr);
}

TEST(ReportLoading, WithoutAControlPlaneDoesNothing) {
  BasicNodeContext context("s1", "n1");
  context.report_loading("loading_node", "x");  // must neither fail nor publish anywhere
  EXPECT_EQ(context.control(), nullptr);
}

// --- Downcasts ----------------------------------------------------------------------------------

// A host's own record, told apart from others by its dynamic type.
class HostSink final : public BasicNodeSink {
 public:
  using BasicNodeSink::BasicNodeSink;
  int protect_guards = 0;
};

TEST(AsAny, ReachesTheExactConcreteRecordOnly) {
  HostSink host("s1", "n1");
  // Seen through the interface, so the answers below depend on the object's dynamic type and not
  // on the declared type of the variable.
  const NodeSink& sink = host;
  EXPECT_EQ(sink.as_any().downcast<HostSink>(), &host);
  // The match is exact, unlike dynamic_cast: the object is a HostSink, so asking for its base
  // class BasicNodeSink gives nullptr. A caller has to name the concrete class.
  EXPECT_EQ(sink.as_any().downcast<BasicNodeSink>(), nullptr);

  BasicNodeContext context("s1", "n1");
  const NodeContext& base_context = context;
  EXPECT_EQ(base_context.as_any().downcast<BasicNodeContext>(), &context);
  EXPECT_EQ(base_context.as_any().downcast<HostSink>(), nullptr);
}

// A state type as a node would define it. The counter is atomic because calls of one node may
// overlap, a tick beside a data call for instance, and they share this object.
struct CounterState final : NodeTaskState {
  std::atomic<int> calls{0};
};

TEST(TaskState, TheSinkHandsOutTheStateTheNodeCreated) {
  auto state = std::make_shared<CounterState>();
  BasicNodeSink sink("s1", "n1", nullptr, {}, state);
  EXPECT_EQ(sink.task_state(), state);
  EXPECT_EQ(sink.task_state_shared(), state);
  // Asked through the NodeTaskState pointer, yet it answers the derived type, although
  // CounterState defines nothing for it.
  EXPECT_EQ(sink.task_state()->type_id(), std::type_index(typeid(CounterState)));
  // The cast shares ownership with the sink's pointer and gives nullptr for a state of another
  // type, hence the fatal check before it is used.
  std::shared_ptr<CounterState> counter =
      std::dynamic_pointer_cast<CounterState>(sink.task_state());
  ASSERT_NE(counter, nullptr);
  counter->calls.fetch_add(1);
  // An increment made through the sink's pointer shows in the test's own one, so the sink holds
  // the same object and not a copy.
  EXPECT_EQ(state->calls.load(), 1);

  // Without a state argument the sink still hands out an object, an EmptyNodeTaskState, rather
  // than nullptr.
  BasicNodeSink plain("s1", "n1");
  ASSERT_NE(plain.task_state(), nullptr);
  EXPECT_EQ(plain.task_state()->type_id(), std::type_index(typeid(EmptyNodeTaskState)));
}

// --- Capabilities kept in the sink --------------------------------------------------------------

MediaCapabilitiesPtr fake_caps() {
  // Uses shared_ptr's aliasing constructor: the result owns the int but points at its address
  // under the capabilities type. No MediaCapabilities object exists there, so tests may compare or
  // count these pointers but must not read through them.
  auto owner = std::make_shared<int>(0);
  return MediaCapabilitiesPtr(owner,
                              reinterpret_cast<const manifest::MediaCapabilities*>(owner.get()));
}

// Capability update tasks write while data calls and ticks read; each reader gets a whole value
// that some writer stored.
TEST(SinkCapabilities, ConcurrentUpdatesAndReads) {
  BasicNodeSink sink("s1", "n1");
  std::vector<MediaCapabilitiesPtr> values;
  values.reserve(4);
  // Each value has its own allocation and all four stay alive, so their addresses differ and
  // pointer comparison is enough to recognise a stored value.
  for (int i = 0; i < 4; ++i) values.push_back(fake_caps());
  std::atomic<bool> stray{false};

  std::vector<std::thread> threads;
  threads.reserve(2);
  for (int w = 0; w < 2; ++w) {
    // `w` is copied because the loop changes it while the thread runs; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, w] {
      for (int i = 0; i < 5000; ++i) {
        // Writer 0 only touches "audio" and writer 1 only "video", so different names are updated
        // at the same time in one sink. The index wraps within 0 to 3: for w = 1 and i = 3 it is
        // (3 + 1) % 4 = 0.
        sink.set_capabilities(w == 0 ? "audio" : "video", values[(i + w) % values.size()]);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 5000; ++i) {
      MediaCapabilitiesPtr got = sink.capabilities("audio");
      // Null is legal here, as the reader may run before the first "audio" write. Anything else
      // must be one of the four stored pointers.
      if (got && std::find(values.begin(), values.end(), got) == values.end()) stray = true;
    }
  });
  // Joining first means both writers have finished, so the two names must hold a value below,
  // while "text", which nobody wrote, must still be empty.
  for (auto& t : threads) t.join();
  EXPECT_FALSE(stray.load());
  EXPECT_NE(sink.capabilities("audio"), nullptr);
  EXPECT_NE(sink.capabilities("video"), nullptr);
  EXPECT_EQ(sink.capabilities("text"), nullptr);
}

// --- Snapshots ----------------------------------------------------------------------------------

TEST(Snapshots, ConsumerReadsTheProducersLatestRecord) {
  StreamingNodePtr producer_object = std::make_unique<test::SnapshotProducerNode>();
  SnapshotProducers producers = producer_object->snapshot_producers();
  ASSERT_EQ(producers.size(), 1u);
  // Checked before producers["value"] is used below, since operator[] on a map would quietly
  // insert a null source for a missing name.
  ASSERT_TRUE(producers.contains("value"));

  BasicNodeSink consumer("s1", "consumer", nullptr, SnapshotInputs{{"value", producers["value"]}});
  using Record = test::SnapshotProducerNode::Record;
  // Three different situations give the same empty answer: a connected source without a record, an
  // unknown input name, and a sink built without snapshot inputs.
  EXPECT_FALSE(consumer.read_snapshot("value")) << "nothing published yet";
  EXPECT_FALSE(consumer.read_snapshot("other")) << "not connected";
  EXPECT_FALSE(BasicNodeSink("s1", "n").read_snapshot("value")) << "no snapshot inputs";

  ASSERT_TRUE(run(producer_object->process(RuntimeData::text("first"))));
  std::shared_ptr<const Record> first = consumer.read_snapshot("value").downcast<Record>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->payload, RuntimeData::text("first"));
  EXPECT_EQ(first->seq, 0u);

  ASSERT_TRUE(run(producer_object->process(RuntimeData::text("second"))));
  std::shared_ptr<const Record> second = consumer.read_snapshot("value").downcast<Record>();
  EXPECT_EQ(second->seq, 1u);
  // Publishing swaps in a new record instead of overwriting the old one, so `first` still owns and
  // shows the old payload.
  EXPECT_EQ(first->payload, RuntimeData::text("first")) << "a reader keeps the record it got";
  // A consumer that names the wrong record type gets the same nullptr as before the first
  // publication, so the pointer alone does not tell it which of the two happened.
  EXPECT_EQ(consumer.read_snapshot("value").downcast<int>(), nullptr)
      << "a value of another type counts as none";
}

// A paced consumer reads its snapshot input on every tick, beside the producer's publications.
TEST(Snapshots, TickingConsumerSeesTheLatestPublication) {
  test::SnapshotProducerNode producer;
  test::PacedNode consumer;
  BasicNodeSink sink("s1", "avatar", nullptr, SnapshotInputs{{"value", producer.cell()}});
  test::OutputCollector out;

  // Ticks before anything is published: the output is just "tick:0", without a record number.
  ASSERT_TRUE(run(consumer.tick(Tick{"wall:30", 0, 0, 33333}, sink, out.callback())));
  ASSERT_TRUE(run(producer.process(RuntimeData::text("a"))));
  ASSERT_TRUE(run(producer.process(RuntimeData::text("b"))));
  // Both publications fall between the two ticks, so the record of "a" (sequence 0) is never seen.
  // The output "tick:1:1" is tick 1 with sequence 1, the record of "b".
  ASSERT_TRUE(run(consumer.tick(Tick{"wall:30", 33333, 1, 66666}, sink, out.callback())));
  EXPECT_EQ(out.outputs(),
            (std::vector<RuntimeData>{RuntimeData::text("tick:0"), RuntimeData::text("tick:1:1")}));
}

// Readers on other threads never see a torn record, nor one older than a record they saw.
TEST(Snapshots, ConcurrentPublishAndLoad) {
  struct Counter {
    std::uint64_t seq;
    std::uint64_t twice;  // always 2 * seq: a torn record would break it
  };
  auto cell = std::make_shared<LatestValueCell<Counter>>();
  // Also the readers' stop value. Readers may miss any number of records, but the last one stays
  // in the cell, so each of them reaches it.
  constexpr std::uint64_t kPublications = 20000;
  std::atomic<bool> failed{false};

  std::vector<std::thread> readers;
  readers.reserve(3);
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      std::uint64_t last = 0;
      while (true) {
        std::shared_ptr<const Counter> c = cell->load().downcast<Counter>();
        if (!c) continue;
        // Reading the same record twice is fine, as readers can be faster than the producer; only
        // a step back, such as 7 after 8, counts as a failure.
        if (c->twice != 2 * c->seq || c->seq < last) failed = true;
        last = c->seq;
        if (c->seq == kPublications) return;
      }
    });
  }
  // The upper bound is inclusive: stopping one short would leave the readers looping and the join
  // below waiting for ever.
  for (std::uint64_t i = 1; i <= kPublications; ++i) cell->publish(Counter{i, 2 * i});
  for (auto& t : readers) t.join();
  EXPECT_FALSE(failed.load());
}

// --- Barge-in delivery --------------------------------------------------------------------------

TEST(AuxPort, ReadsTheEnvelopeKeyOfJsonAndJsonText) {
  struct Case {
    const char* name;
    RuntimeData value;
    std::optional<std::string> port;
  };
  // The key counts only at the top level of an object and only with a string value. Text qualifies
  // when the object starts at its first character, so one leading space is enough to make it plain
  // data; a tagged text is judged by the text inside the tag.
  const Case cases[] = {
      {"json envelope", RuntimeData::json({{"__aux_port__", "barge_in"}, {"text", "stop"}}),
       "barge_in"},
      {"json other port", RuntimeData::json({{"__aux_port__", "hints"}}), "hints"},
      {"json without the key", RuntimeData::json({{"text", "hi"}}), std::nullopt},
      {"json key not a string", RuntimeData::json({{"__aux_port__", 1}}), std::nullopt},
      {"json nested key does not count", RuntimeData::json({{"a", {{"__aux_port__", "barge_in"}}}}),
       std::nullopt},
      {"json array", RuntimeData::json(nlohmann::json::array({"__aux_port__"})), std::nullopt},
      {"text holding the object", RuntimeData::text(R"({"__aux_port__": "barge_in"})"), "barge_in"},
      {"text with a leading space", RuntimeData::text(R"( {"__aux_port__": "barge_in"})"),
       std::nullopt},
      {"text not json", RuntimeData::text("{not json"), std::nullopt},
      {"tagged text holding the object",
       RuntimeData::text(types::encode_tagged_text(R"({"__aux_port__":"barge_in"})", "ui")),
       "barge_in"},
      {"control message is data", RuntimeData(RuntimeData::ControlMessage{}), std::nullopt},
      {"binary", RuntimeData::binary({'{', '}'}), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(aux_port_of(c.value), c.port) << c.name;
    // The same table checks is_barge_in: the "hints" row has a port but is no barge-in, so the two
    // functions must differ there.
    EXPECT_EQ(is_barge_in(c.value), c.port == std::optional<std::string>("barge_in")) << c.name;
  }
}

const RuntimeData kEnvelope = RuntimeData::json({{"__aux_port__", "barge_in"}});

TEST(BargeInDelivery, ReachesAnAsynchronousNodesControlHandler) {
  SharedNodeAdapter<test::ProbeNode> node(std::make_shared<test::ProbeNode>());
  BasicNodeSink sink("s1", "n1");
  run(deliver_barge_in(node, kEnvelope, sink));
  // Fatal because seen()[0] is read next; that entry must be the envelope itself, passed on
  // unchanged.
  ASSERT_EQ(node.node().count("control"), 1u);
  EXPECT_EQ(node.node().seen()[0].value, kEnvelope);
  EXPECT_EQ(node.node().count("process_streaming"), 0u) << "not the data path";
}

TEST(BargeInDelivery, InlineHeldNodeDropsItSilently) {
  base::LogCapture logs;
  InlineNodeAdapter<test::PassThroughNode> node(std::in_place);
  BasicNodeSink sink("s1", "n1");
  run(deliver_barge_in(node, kEnvelope, sink));
  EXPECT_EQ(node.node().calls(), 0u);
  // The error test below finds its log line by this very name, so its absence here shows that the
  // drop leaves no such line.
  EXPECT_FALSE(logs.contains("process_control_message"));
}

TEST(BargeInDelivery, ErrorIsLoggedAtDebugAndReleased) {
  base::LogCapture logs;
  test::FailingNode::Options options;
  options.message = "boom";
  options.fail_control = true;
  StreamingNodePtr node = make_shared_node<test::FailingNode>(options);
  BasicNodeSink sink("s1", "tts-1");
  // Delivery hands no result back to the caller, so the log record is the only place where the
  // node's error can be observed.
  run(deliver_barge_in(*node, kEnvelope, sink));

  std::optional<base::LogRecord> record =
      logs.find("process_control_message(barge_in) error (ignored): ");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->level, base::LogLevel::kDebug);
  EXPECT_EQ(record->message,
            "process_control_message(barge_in) error (ignored): Execution error: boom");
  // The id comes from the sink, the only object here that was given "tts-1".
  EXPECT_EQ(record->field("node_id"), "tts-1");
}

// --- Wall tick source ---------------------------------------------------------------------------

class WallTicks : public ::testing::Test {
 protected:
  // The next tick, taken on a runtime worker while this thread plays the clock.
  Tick next_after(WallTickSource& source, base::Duration advance) {
    // next() runs on another thread because it may sleep on the manual clock, which only this
    // thread advances; awaiting it here would block for good.
    auto handle = base::spawn_on(base::Runtime::get().next_worker(), source.next());
    if (advance > base::Duration::zero()) {
      // The clock may move only once the source is asleep on it. Advancing earlier would race with
      // next() reading the time. A zero advance skips this, for ticks that are already due.
      EXPECT_TRUE(clock_.wait_for_sleepers(1));
      clock_.advance(advance);
    }
    base::JoinResult<std::optional<Tick>> tick = handle.blocking_join();
    // Two layers are checked: the join result and the optional tick inside it. EXPECT is used
    // because gtest's ASSERT macros need a function returning void.
    EXPECT_TRUE(tick.has_value() && tick->has_value());
    return **tick;
  }

  // gtest builds a new fixture for each test, so every test starts with its own clock, and as a
  // member it outlives the sources created in the test bodies.
  base::ManualClock clock_;
};

TEST_F(WallTicks, ThirtyPerSecond) {
  auto source = WallTickSource::create(30, clock_);
  ASSERT_TRUE(source.has_value());
  // 1,000,000 / 30 is 33333.3, cut to whole microseconds.
  EXPECT_EQ((*source)->period_us(), 33333u);

  EXPECT_EQ(next_after(**source, {}), (Tick{"wall:30", 0, 0, 33333})) << "the first comes at once";
  EXPECT_EQ(next_after(**source, 33333us), (Tick{"wall:30", 33333, 1, 66666}));
  // The cut period adds up: the third tick is at 2 * 33333 = 66666 and due at 99999, not at
  // 100000.
  EXPECT_EQ(next_after(**source, 33333us), (Tick{"wall:30", 66666, 2, 99999}));
}

// A consumer that was busy past several periods gets one late tick, then the source goes back to
// its own grid: the missed ticks are not delivered in a burst.
TEST_F(WallTicks, MissedTicksAreSkipped) {
  auto source = std::move(WallTickSource::create(30, clock_).value());
  next_after(*source, {});
  clock_.advance(100ms);  // the consumer took three periods
  // This tick belonged at 33333 but is taken at 100000 and carries that real time. Its number is
  // 1, not 3, as skipped periods are not counted, and it is due one period later, at 133333.
  EXPECT_EQ(next_after(*source, {}), (Tick{"wall:30", 100000, 1, 133333}));
  // The next grid point after 100000 is 4 * 33333 = 133332, so 33332 us are just enough. A source
  // counting a full period from the late tick would still sleep until 133333 and the join would
  // not return.
  EXPECT_EQ(next_after(*source, 33332us), (Tick{"wall:30", 133332, 2, 166665}))
      << "back on the grid of the source's creation";
}

TEST_F(WallTicks, OnePerSecondHasAOneSecondBudget) {
  auto source = std::move(WallTickSource::create(1, clock_).value());
  Tick first = next_after(*source, {});
  EXPECT_EQ(first.due_us - first.ts_us, 1'000'000u);
  EXPECT_EQ(first.clock, "wall:1");
}

TEST(WallTickSource, RefusesRatesItCannotRun) {
  auto zero = WallTickSource::create(0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "Configuration error: WallTickSource requires hz > 0");

  // One above the limit: 1,000,000 / 1,000,001 is 0 in whole microseconds, which would leave no
  // time between ticks. The limit itself, tried below, still gives 1 us.
  auto too_fast = WallTickSource::create(1'000'001);
  ASSERT_FALSE(too_fast.has_value());
  EXPECT_EQ(too_fast.error().message(),
            "Configuration error: WallTickSource requires hz <= 1000000 (got 1000001)");

  auto fastest = WallTickSource::create(1'000'000);
  ASSERT_TRUE(fastest.has_value());
  EXPECT_EQ((*fastest)->period_us(), 1u);
}

}  // namespace
}  // namespace larkspindle::node
