#include "larkspindle/nodes/video/codec_calls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "larkspindle/base/runtime.h"

namespace larkspindle::nodes::video {
namespace {

using std::chrono::microseconds;

// The rule alone: whether the next call may run inline, after each recorded duration.
TEST(CallPlacement, InlineOnlyAfterARunOfShortCalls) {
  constexpr microseconds kLimit{1000};
  constexpr microseconds kShort{999}, kLong{1000};  // the limit itself counts as long
  struct Case {
    const char* what;
    std::vector<microseconds> calls;
    bool inline_next;
    bool started_inline = false;  // CallPlacement::start_inline
  };
  const std::vector<Case> cases = {
      {"nothing known yet", {}, false},
      {"one short call short of the run", {kShort, kShort, kShort}, false},
      {"a full run of short calls", {kShort, kShort, kShort, kShort}, true},
      {"a long call ends the run", {kShort, kShort, kShort, kShort, kLong}, false},
      {"a long call needs a full run again",
       {kShort, kShort, kShort, kShort, kShort, kShort, kLong, kShort, kShort, kShort},
       false},
      {"and gets it", {kLong, kShort, kShort, kShort, kShort}, true},
      {"only long calls", {kLong, kLong, kLong, kLong, kLong}, false},
      {"started inline", {}, true, true},
      {"started inline, short calls keep it", {kShort, kShort}, true, true},
      {"started inline, a long first call ends it", {kLong}, false, true},
      {"started inline, then a long call and a short run",
       {kLong, kShort, kShort, kShort},
       false,
       true},
  };
  static_assert(CallPlacement::kShortRun == 4, "the cases are written for runs of four");
  for (const auto& c : cases) {
    CallPlacement placement(kLimit);
    if (c.started_inline) placement.start_inline();
    for (auto took : c.calls) placement.record(took);
    EXPECT_EQ(placement.run_inline(), c.inline_next) << c.what;
  }
  CallPlacement never(microseconds{0});
  for (int i = 0; i < 10; ++i) never.record(microseconds{0});
  EXPECT_FALSE(never.run_inline()) << "a zero limit keeps every call on the lane";
}

// A stand-in for an FFmpeg object: which thread ran each call, in call order.
struct Probe {
  std::vector<std::thread::id> threads;
};

struct Placed {
  bool on_caller;  // ran on the calling worker's thread
  int index;       // the call's number in the object's order
};

// One call from a task on a worker, as a node calls its object.
Placed call(const std::shared_ptr<Locked<Probe>>& locked) {
  auto on_worker = [](std::shared_ptr<Locked<Probe>> l) -> base::Task<Placed> {
    const auto me = std::this_thread::get_id();
    auto got = co_await run_locked(l, [](Probe& p) {
      p.threads.push_back(std::this_thread::get_id());
      return static_cast<int>(p.threads.size()) - 1;
    });
    if (!got) throw std::runtime_error(got.error().message);
    co_return Placed{l->value.threads.at(*got) == me, *got};
  };
  return base::block_on(on_worker(locked));
}

TEST(RunLocked, ShortCallsMoveToTheWorkerAfterARunOnTheLane) {
  auto locked = std::make_shared<Locked<Probe>>();
  locked->placement.set_limit(std::chrono::hours(1));
  for (int i = 0; i < CallPlacement::kShortRun; ++i) {
    const Placed p = call(locked);
    EXPECT_FALSE(p.on_caller) << "call " << i << " ran before the rule knew the object";
    EXPECT_EQ(p.index, i);
  }
  for (int i = CallPlacement::kShortRun; i < 2 * CallPlacement::kShortRun; ++i) {
    const Placed p = call(locked);
    EXPECT_TRUE(p.on_caller) << "call " << i << " after a run of short calls";
    EXPECT_EQ(p.index, i);
  }
  // The lane calls ran on one thread, the lane's.
  const auto& t = locked->value.threads;
  for (int i = 1; i < CallPlacement::kShortRun; ++i) EXPECT_EQ(t[i], t[0]);
}

TEST(RunLocked, AZeroLimitKeepsEveryCallOnTheLane) {
  auto locked = std::make_shared<Locked<Probe>>();
  locked->placement.set_limit(std::chrono::nanoseconds(0));
  for (int i = 0; i < 3 * CallPlacement::kShortRun; ++i)
    EXPECT_FALSE(call(locked).on_caller) << "call " << i;
}

// A call still pending on the lane (posted by a caller that gave up on it, say) must run
// before the next one: the next goes to the lane behind it even when the rule says inline.
TEST(RunLocked, NoInlineCallWhileALaneCallIsPending) {
  auto locked = std::make_shared<Locked<Probe>>();
  locked->placement.set_limit(std::chrono::hours(1));
  for (int i = 0; i < CallPlacement::kShortRun; ++i) (void)call(locked);
  ASSERT_TRUE(locked->placement.run_inline());
  {
    detail::LaneTicket<Probe> pending(locked);
    EXPECT_FALSE(call(locked).on_caller);
    EXPECT_FALSE(call(locked).on_caller);
  }
  EXPECT_EQ(locked->lane_calls.load(), 0);
  EXPECT_TRUE(call(locked).on_caller) << "once nothing is pending, inline again";
}

// Inline or on the lane, an exception that escapes the call becomes the same failed result, and
// the object stays usable.
TEST(RunLocked, AThrowingCallFailsWithItsTextWhereverItRuns) {
  for (bool inline_ready : {false, true}) {
    auto locked = std::make_shared<Locked<Probe>>();
    locked->placement.set_limit(std::chrono::hours(1));
    if (inline_ready)
      for (int i = 0; i < CallPlacement::kShortRun; ++i) (void)call(locked);
    ASSERT_EQ(locked->placement.run_inline(), inline_ready);
    auto got = base::block_on(
        run_locked(locked, [](Probe&) -> int { throw std::invalid_argument("bad frame"); }));
    ASSERT_FALSE(got.has_value()) << "inline " << inline_ready;
    EXPECT_EQ(got.error().kind, base::JoinError::Kind::kFailed);
    EXPECT_EQ(got.error().message, "bad frame");
    auto again = base::block_on(run_locked(locked, [](Probe&) { return 7; }));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, 7);
  }
}

}  // namespace
}  // namespace larkspindle::nodes::video
