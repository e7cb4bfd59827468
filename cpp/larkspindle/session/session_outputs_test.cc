// g++ 12 reports a false mismatched-new-delete on asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "larkspindle/session/session_outputs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "larkspindle/base/runtime.h"
#include "larkspindle/base/time.h"
#include "larkspindle/session/executor_testing.h"
#include "larkspindle/session/forwarding.h"

namespace larkspindle::session {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::text_of;
using types::RuntimeData;
using Found = SessionOutputs::Found;

const KeepCheck kTake = [] { return true; };
const KeepCheck kDecline = [] { return false; };

// Outputs over channels whose sending ends the test holds.
struct Rig {
  std::optional<OutputSenders> senders;
  std::shared_ptr<SessionOutputs> outputs;

  explicit Rig(std::size_t capacity = 8) {
    auto [tx, rx] = create_output_channels(capacity);
    senders.emplace(std::move(tx));
    outputs = std::make_shared<SessionOutputs>(std::move(rx));
  }
  base::Sender<RuntimeData>& sender(OutputKind kind) {
    switch (kind) {
      case OutputKind::kAudio:
        return senders->audio;
      case OutputKind::kVideo:
        return senders->video;
      case OutputKind::kData:
        break;
    }
    return senders->data;
  }
  void put(OutputKind kind, const std::string& text) {
    ASSERT_TRUE(sender(kind).try_send(RuntimeData::text(text)).has_value());
  }
  std::optional<std::string> recv(OutputKind kind, const KeepCheck& keep = kTake) {
    auto v = base::block_on(outputs->recv(kind, keep));
    if (!v) return std::nullopt;
    return text_of(*v);
  }
  // "kind:text", or "none".
  std::string recv_any(const KeepCheck& keep = kTake) {
    auto v = base::block_on(outputs->recv_any(keep));
    if (!v) return "none";
    return std::string(output_kind_name(v->first)) + ":" + text_of(v->second);
  }
};

TEST(PutBack, DeclinedValuesComeBackFirstInTheirOrder) {
  PutBack<int> kept;
  EXPECT_EQ(kept.hand_over(1, kTake), 1);
  EXPECT_TRUE(kept.empty());
  // Two receives whose callers went away, the later one taken first from the front.
  EXPECT_EQ(kept.hand_over(3, kDecline), std::nullopt);
  EXPECT_EQ(kept.hand_over(2, kDecline), std::nullopt);
  EXPECT_EQ(kept.take(), 2);
  EXPECT_EQ(kept.take(), 3);
  EXPECT_EQ(kept.take(), std::nullopt);
  EXPECT_EQ(kept.hand_over(4, nullptr), 4);  // no check: the value is always handed over
}

// A value taken for a caller that cancelled is not lost: the next receive of that kind gets it,
// ahead of what is still in the channel.
TEST(SessionOutputs, DeclinedValueGoesToTheNextReceive) {
  for (OutputKind kind : {OutputKind::kAudio, OutputKind::kVideo, OutputKind::kData}) {
    SCOPED_TRACE(output_kind_name(kind));
    Rig rig;
    rig.put(kind, "a");
    rig.put(kind, "b");
    EXPECT_EQ(rig.recv(kind, kDecline), std::nullopt);
    EXPECT_EQ(rig.recv(kind), "a");
    EXPECT_EQ(rig.recv(kind, kDecline), std::nullopt);
    auto peek = rig.outputs->try_take(kind);
    ASSERT_EQ(peek.found, Found::kValue);
    EXPECT_EQ(text_of(*peek.value), "b");
  }
}

TEST(SessionOutputs, RecvAnyTakesAudioThenVideoThenDataAndKeptValuesFirst) {
  Rig rig;
  rig.put(OutputKind::kData, "d1");
  rig.put(OutputKind::kVideo, "v1");
  rig.put(OutputKind::kAudio, "a1");
  rig.put(OutputKind::kAudio, "a2");
  EXPECT_EQ(rig.recv_any(), "audio:a1");
  // A data value declined by a single-kind receive comes before the audio still buffered.
  EXPECT_EQ(rig.recv(OutputKind::kData, kDecline), std::nullopt);
  EXPECT_EQ(rig.recv_any(), "data:d1");
  EXPECT_EQ(rig.recv_any(kDecline), "none");  // a2 declined: kept
  EXPECT_EQ(rig.recv_any(), "audio:a2");
  EXPECT_EQ(rig.recv_any(), "video:v1");
  // try_take_any follows the same order.
  rig.put(OutputKind::kData, "d2");
  rig.put(OutputKind::kVideo, "v2");
  auto now = rig.outputs->try_take_any();
  ASSERT_EQ(now.found, Found::kValue);
  EXPECT_EQ(now.kind, OutputKind::kVideo);
  EXPECT_EQ(rig.outputs->try_take_any().found, Found::kValue);
  EXPECT_EQ(rig.outputs->try_take_any().found, Found::kEmpty);
}

TEST(SessionOutputs, EndsOnlyOnceEveryChannelHasEndedAndDelivered) {
  Rig rig;
  rig.put(OutputKind::kData, "last");
  rig.senders.reset();  // the session let go of its outputs
  EXPECT_EQ(rig.outputs->try_take(OutputKind::kAudio).found, Found::kEnded);
  EXPECT_EQ(rig.recv(OutputKind::kVideo), std::nullopt);
  EXPECT_EQ(rig.recv_any(), "data:last");
  EXPECT_EQ(rig.recv_any(), "none");
  EXPECT_EQ(rig.outputs->try_take_any().found, Found::kEnded);
  EXPECT_EQ(rig.outputs->try_recv(OutputKind::kData), std::nullopt);
}

// A receive waiting for a value holds its kind: non-waiting takes report busy instead of
// overtaking it, and raising closing makes it give up.
TEST(SessionOutputs, ClosingEndsPendingReceivesAndLaterOnes) {
  Rig rig;
  auto pending = base::spawn(rig.outputs->recv(OutputKind::kAudio, kTake));
  auto pending_any = base::spawn(rig.outputs->recv_any(kTake));
  ASSERT_TRUE(
      eventually([&] { return rig.outputs->try_take(OutputKind::kAudio).found == Found::kBusy; }));
  EXPECT_EQ(rig.outputs->try_take_any().found, Found::kBusy);
  EXPECT_FALSE(rig.outputs->closing());
  rig.outputs->raise_closing();
  EXPECT_TRUE(rig.outputs->closing());
  EXPECT_TRUE(rig.outputs->closing_watch().get());
  auto first = pending.blocking_join();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, std::nullopt);
  auto second = pending_any.blocking_join();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, std::nullopt);
  // The receive that gave up let go of every channel: the session's sends now fail.
  EXPECT_EQ(rig.outputs->try_take(OutputKind::kVideo).found, Found::kEnded);
  EXPECT_FALSE(rig.sender(OutputKind::kVideo).try_send(RuntimeData::text("after")).has_value());
}

// Close drains every channel together until the session has let go of its senders: a router
// blocked on a full channel gets room and can finish.
TEST(SessionOutputs, FinishCloseDrainsUntilTheSessionHasEnded) {
  Rig rig(1);
  auto senders = std::move(*rig.senders);
  rig.senders.reset();
  auto router = [](OutputSenders s) -> base::Task<void> {
    for (int i = 0; i < 20; ++i) {
      (void)co_await s.data.send(RuntimeData::text("d"));
      (void)co_await s.audio.send(RuntimeData::text("a"));
    }
  };
  auto routing = base::spawn(router(std::move(senders)));
  rig.outputs->raise_closing();
  const auto deadline = base::deadline_after(base::system_clock(), std::chrono::hours(1));
  base::block_on(rig.outputs->finish_close(deadline, true));
  EXPECT_TRUE(routing.blocking_join().has_value());  // every send got through
  EXPECT_EQ(rig.outputs->try_recv(OutputKind::kData), std::nullopt);
}

TEST(SessionOutputs, FinishCloseIsBoundedForASessionThatNeverEnds) {
  Rig rig;
  rig.put(OutputKind::kAudio, "left");
  rig.outputs->raise_closing();
  // The senders stay alive: only the deadline ends the drain.
  const auto deadline = base::deadline_after(base::system_clock(), 20ms);
  base::block_on(rig.outputs->finish_close(deadline, true));
  EXPECT_EQ(rig.outputs->try_recv(OutputKind::kAudio), std::nullopt);  // emptied
  EXPECT_FALSE(rig.sender(OutputKind::kAudio).try_send(RuntimeData::text("late")).has_value());
  // Without draining nothing is waited for at all.
  Rig other;
  base::block_on(other.outputs->finish_close(base::MonoTime{}, false));
}

}  // namespace
}  // namespace larkspindle::session
