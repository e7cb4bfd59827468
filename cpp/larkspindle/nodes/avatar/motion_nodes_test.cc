/*
 * Tests the pose player and the gate by streaming values into them and checking the returned
 * counts, the collected outputs and the log events. Outputs supplies the callback and notes the
 * clock time of each value. Unpaced calls run directly through stream(); paced ones go through
 * stream_paced(), which runs the node on a worker and moves a manual clock from deadline to
 * deadline. That makes the time differences exact, so they are compared for equality. Node state
 * carries over between the calls within a test, so their order matters.
 */
#include "larkspindle/nodes/avatar/motion_nodes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/node/shared_node_adapter.h"
#include "larkspindle/nodes/avatar/envelope.h"

namespace larkspindle::nodes::avatar {
namespace {

using ::testing::HasSubstr;
using types::RuntimeData;

// Dereferences the parse result unchecked, so the text must be valid JSON.
nlohmann::json params(const char* text) { return *base::parse_json(text); }
RuntimeData json(const char* text) { return RuntimeData::json(params(text)); }

// Collects a streaming call's outputs (thread-safe: paced calls run on a worker).
struct Outputs {
  std::mutex mu;
  std::vector<RuntimeData> values;
  std::vector<base::MonoTime> at;
  // The callback keeps a pointer to this object and a reference to the clock, so both must outlive
  // the streaming call.
  node::OutputCallback callback(const base::Clock& clock) {
    return [this, &clock](RuntimeData v) -> types::Result<void> {
      std::lock_guard lock(mu);
      values.push_back(std::move(v));
      at.push_back(clock.now());
      return {};
    };
  }
  // Writes each value as kind:time followed by a space, with "?" for a missing kind and -1 for a
  // missing time, so one string comparison checks both content and order.
  std::string kinds() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& v : values)
      out +=
          std::string(envelope_kind(v).value_or("?")) + ":" + std::to_string(trace_pts_ms(v)) + " ";
    return out;
  }
};

// Whether a "timing" event of `stage` with that pts_ms and field value was logged.
bool has_trace(const base::LogCapture& logs, std::string_view stage, std::string_view pts,
               std::string_view name, std::string_view value) {
  // Fields are compared in their logged text form, hence "true" and "50" in the calls. The message
  // must be empty, as the timing events carry fields only.
  for (const auto& r : logs.records()) {
    if (r.target == "timing" && r.message.empty() && r.field("stage") == stage &&
        r.field("pts_ms") == pts && r.field(name) == value)
      return true;
  }
  return false;
}

template <class Node>
types::Result<node::OutputCount> stream(const Node& node, RuntimeData v, Outputs& out,
                                        const base::Clock& clock = base::system_clock()) {
  return base::block_on(node.process_streaming(std::move(v), std::nullopt, out.callback(clock)));
}

// Runs one paced call on a worker while this thread moves the manual clock to each deadline.
template <class Node>
types::Result<node::OutputCount> stream_paced(const Node& node, RuntimeData v, Outputs& out,
                                              base::ManualClock& clock) {
  auto handle =
      base::spawn(node.process_streaming(std::move(v), std::nullopt, out.callback(clock)));
  while (!handle.is_finished()) {
    // The timeout is real time. It lets the loop look at is_finished() again when the call ends
    // without sleeping, as an unpaced envelope does.
    if (clock.wait_for_sleepers(1, std::chrono::milliseconds(20))) {
      // Moves exactly to the next deadline and no further, so the times recorded by the callback
      // equal the deadlines.
      if (auto next = clock.next_deadline()) clock.advance_to(*next);
    }
  }
  auto joined = handle.blocking_join();
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one. A failed join therefore falls back to a count of 0.
  EXPECT_TRUE(joined.has_value());
  return joined ? std::move(*joined) : types::Result<node::OutputCount>(0);
}

TEST(MotionPlayer, ReadsPosesOnceAndPlaysThemPerInput) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("lk_motion_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "poses.jsonl";
  {
    std::ofstream f(path);
    f << R"({"kind":"skeletal_pose","pts_ms":0,"frame_idx":0})"
      << "\n"
      << "\n"
      << "not json\r\n"
      << R"({"kind":"blendshapes","pts_ms":5})"
      << "\n"
      << R"(  {"kind":"skeletal_pose","pts_ms":"12"}  )"
      << "\n"
      << R"({"kind":"skeletal_pose","pts_ms":100})";
  }
  auto created = create_motion_player(
      "mp",
      params(fmt::format(R"({{"jsonlPath":"{}","paceRealtime":false}})", path.string()).c_str()),
      std::nullopt);
  ASSERT_TRUE(created.has_value());
  // The factory returns a general node pointer; the cast reaches the player inside its adapter and
  // throws if the type is not the expected one.
  const auto& player = dynamic_cast<node::SharedNodeAdapter<MotionPlayerNode>&>(**created).node();
  base::LogCapture logs;
  Outputs out;
  EXPECT_EQ(stream(player, RuntimeData::text("go"), out), types::Result<node::OutputCount>(3));
  // The string "12" is not accepted as a number, so the second pose plays with time -1 and is not
  // rejected.
  EXPECT_EQ(out.kinds(), "skeletal_pose:0 skeletal_pose:-1 skeletal_pose:100 ");
  EXPECT_TRUE(logs.contains(base::LogLevel::kWarn, "skipping malformed JSONL line 3 ("));
  EXPECT_TRUE(logs.contains(base::LogLevel::kWarn, "skipping line 4 — kind != skeletal_pose"));
  EXPECT_TRUE(logs.contains(base::LogLevel::kInfo, "loaded 3 poses from "));
  EXPECT_TRUE(has_trace(logs, "motion_player_emit", "-1", "kind", "skeletal_pose"));
  // The file is not read again, even when it changes.
  std::filesystem::remove(path);
  // The count is per call, so it is 3 again although out now holds six values.
  EXPECT_EQ(stream(player, RuntimeData::text("again"), out), types::Result<node::OutputCount>(3));

  // Paced at 10 fps: pose i is due 100 ms after pose i-1.
  {
    std::ofstream f(path);
    // These poses have no pts_ms, which shows that the player's pacing depends on fps and not on
    // the envelopes' times.
    for (int i = 0; i < 5; ++i)
      f << R"({"kind":"skeletal_pose"})"
        << "\n";
  }
  base::ManualClock clock;
  // A new node is needed, because the first one has already cached its poses.
  MotionPlayerNode paced(MotionPlayerConfig{path.string(), 10, false, true}, clock);
  Outputs timed;
  EXPECT_EQ(stream_paced(paced, RuntimeData::text("go"), timed, clock),
            types::Result<node::OutputCount>(5));
  ASSERT_EQ(timed.at.size(), 5u);
  // Five poses have four gaps of 100 ms; the first one is sent without waiting.
  EXPECT_EQ(timed.at[4] - timed.at[0], std::chrono::milliseconds(400));

  // A missing file fails every call until it exists; snake_case params do not read.
  MotionPlayerNode missing(MotionPlayerConfig{(dir / "none.jsonl").string(), 30, false, false});
  auto failed = stream(missing, RuntimeData::text("go"), out);
  ASSERT_FALSE(failed.has_value());
  // Only the prefix is checked, since the system's error text after it varies by platform.
  EXPECT_THAT(failed.error().message(),
              HasSubstr("MotionPlayerNode: read " + (dir / "none.jsonl").string() + ": "));
  auto bad = create_motion_player("mp", params(R"({"jsonl_path":"x"})"), std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "Invalid data: MotionPlayerNode 'mp' params invalid: missing field `jsonlPath` (need "
            "jsonl_path)");
  std::filesystem::remove_all(dir);
}

TEST(RenderReadyGate, BuffersUntilOpenThenDrainsInPresentationOrder) {
  // Pacing is off, so the drain runs through on the calling thread without a clock to move.
  RenderReadyGateNode gate(
      RenderReadyGateConfig{{"blendshapes", "skeletal_pose"}, "render_ready", false, 4096});
  Outputs out;
  EXPECT_EQ(stream(gate, json(R"({"kind":"skeletal_pose","pts_ms":30})"), out),
            types::Result<node::OutputCount>(0));
  EXPECT_EQ(stream(gate, json(R"({"kind":"blendshapes"})"), out),
            types::Result<node::OutputCount>(0));
  EXPECT_EQ(stream(gate, json(R"({"kind":"skeletal_pose","pts_ms":10})"), out),
            types::Result<node::OutputCount>(0));
  // Not gated: straight through while closed.
  EXPECT_EQ(stream(gate, json(R"({"kind":"weights"})"), out), types::Result<node::OutputCount>(1));
  // The same JSON as a text value has no envelope kind, so it passes through and leaves the gate
  // closed.
  EXPECT_EQ(stream(gate, RuntimeData::text(R"({"kind":"render_ready"})"), out),
            types::Result<node::OutputCount>(1));
  base::LogCapture logs;
  EXPECT_EQ(stream(gate, json(R"({"kind":"render_ready"})"), out),
            types::Result<node::OutputCount>(3));
  // The two ungated values come first, as they were sent while the gate was closed. In the drain
  // the envelope without a time sorts as 0, ahead of 10 and 30, although it arrived between them.
  EXPECT_EQ(out.kinds(), "weights:-1 ?:-1 blendshapes:-1 skeletal_pose:10 skeletal_pose:30 ");
  EXPECT_TRUE(
      logs.contains("open: draining 3 buffered envelopes (pace_realtime=false, sorted_by_pts)"));
  // The gate is already open, so a second signal drains nothing and is not forwarded.
  EXPECT_EQ(stream(gate, json(R"({"kind":"render_ready"})"), out),
            types::Result<node::OutputCount>(0));
  // Once the gate is open, a gated kind goes straight to the callback and is counted in the same
  // call.
  EXPECT_EQ(stream(gate, json(R"({"kind":"blendshapes","pts_ms":50})"), out),
            types::Result<node::OutputCount>(1));
  EXPECT_TRUE(has_trace(logs, "gate_emit", "50", "phase", "live"));
  EXPECT_TRUE(has_trace(logs, "gate_recv", "50", "open", "true"));

  // Capacity: the oldest goes; zero buffers nothing.
  for (std::uint64_t cap : {2u, 0u}) {
    RenderReadyGateNode small(RenderReadyGateConfig{{"skeletal_pose"}, "render_ready", false, cap});
    Outputs o;
    // With capacity 2 the third envelope pushes out the first, leaving times 2 and 3. With
    // capacity 0 each one is dropped on arrival.
    for (int i = 1; i <= 3; ++i)
      (void)stream(small, json(fmt::format(R"({{"kind":"skeletal_pose","pts_ms":{}}})", i).c_str()),
                   o);
    EXPECT_EQ(small.buffered(), cap);
    EXPECT_EQ(stream(small, json(R"({"kind":"render_ready"})"), o),
              types::Result<node::OutputCount>(cap));
    EXPECT_EQ(o.kinds(), cap == 2 ? "skeletal_pose:2 skeletal_pose:3 " : "");
  }

  // Null is not an object and is refused, while the empty object below reads because every gate
  // setting is optional.
  auto bad = create_render_ready_gate("g", nlohmann::json(nullptr), std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(
      bad.error().message(),
      HasSubstr("Invalid data: RenderReadyGateNode 'g' params invalid: invalid type: null"));
  EXPECT_TRUE(create_render_ready_gate("g", params("{}"), std::nullopt).has_value());
}

TEST(RenderReadyGate, PacesDrainedEnvelopesByTheirPresentationTimes) {
  base::ManualClock clock;
  RenderReadyGateNode gate(RenderReadyGateConfig{}, clock);
  Outputs out;
  // Sent out of order while the gate is closed. Buffering never reaches the pacing code, so these
  // calls cannot sleep on the manual clock and may run on this thread.
  for (int pts : {300, 100, 200})
    (void)stream(gate, json(fmt::format(R"({{"kind":"blendshapes","pts_ms":{}}})", pts).c_str()),
                 out, clock);
  (void)stream(gate, json(R"({"kind":"blendshapes"})"), out, clock);
  EXPECT_EQ(stream_paced(gate, json(R"({"kind":"render_ready"})"), out, clock),
            types::Result<node::OutputCount>(4));
  EXPECT_EQ(out.kinds(), "blendshapes:-1 blendshapes:100 blendshapes:200 blendshapes:300 ");
  EXPECT_EQ(out.at[0], out.at[1]);  // no time, not delayed
  // After sorting, 100 is the first envelope with a time and becomes the anchor. The one at 200 is
  // then due 100 ms later and the one at 300 is due 200 ms later.
  EXPECT_EQ(out.at[2] - out.at[1], std::chrono::milliseconds(100));
  EXPECT_EQ(out.at[3] - out.at[1], std::chrono::milliseconds(200));
}

// Far-future presentation times (a bad clock, a foreign epoch, a value past the clock's range)
// go out at once; times within the pacing horizon still wait their turn.
TEST(RenderReadyGate, FarFuturePresentationTimesAreNotWaitedFor) {
  // The clock moves only when stream_paced advances it, so an unchanged reading proves that no
  // deadline was waited for.
  base::ManualClock clock;
  RenderReadyGateNode gate(RenderReadyGateConfig{}, clock);
  Outputs out;
  (void)stream(gate, json(R"({"kind":"render_ready"})"), out, clock);
  (void)stream(gate, json(R"({"kind":"blendshapes","pts_ms":1000})"), out, clock);  // the anchor
  const base::MonoTime start = clock.now();
  // The list covers a very large time, the largest 64-bit value and the first one past the limit:
  // 6001 - 1000 = 5001 ms, just over 5000.
  for (const char* pts : {"1000000000000", "18446744073709551615", "6001"}) {
    EXPECT_EQ(stream_paced(
                  gate, json(fmt::format(R"({{"kind":"blendshapes","pts_ms":{}}})", pts).c_str()),
                  out, clock),
              types::Result<node::OutputCount>(1))
        << pts;
    EXPECT_EQ(clock.now(), start) << pts;  // not a single sleep
  }
  // 5900 - 1000 = 4900 ms lies within the limit, so this envelope sleeps. The wait also shows that
  // the far-off times before it did not replace the anchor at 1000.
  EXPECT_EQ(stream_paced(gate, json(R"({"kind":"blendshapes","pts_ms":5900})"), out, clock),
            types::Result<node::OutputCount>(1));
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(4900));
}

}  // namespace
}  // namespace larkspindle::nodes::avatar
