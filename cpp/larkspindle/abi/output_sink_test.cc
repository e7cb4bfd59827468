// The output sink's push rules: refusal once the receiver is gone, waiting for room on foreign
// threads, refusing on a current-thread runtime, queueing beyond the bound inside the drainer's
// own poll, and the order and ownership of frames.

#include "larkspindle/abi/output_sink.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "larkspindle/base/runtime.h"
#include "larkspindle/base/time.h"

namespace larkspindle::abi {
namespace {

using namespace std::chrono_literals;

// Frames the test made, with a release counter so leaks and double releases show.
std::atomic<int> g_released{0};
void counted_release(LkByteVec* v) noexcept {
  ++g_released;
  std::free(v->data);
  *v = LkByteVec{nullptr, 0, 0, v->owner};
}
const LkVecOwner kCountedOwner = {42, counted_release, nullptr, nullptr};

LkByteVec frame(uint8_t b) {
  auto* data = static_cast<uint8_t*>(std::malloc(1));
  *data = b;
  return LkByteVec{data, 1, 1, &kCountedOwner};
}

std::string answer(LkResultUnit r) {
  if (r.tag == LK_RESULT_OK) return "ok";
  return take_string(r.payload.err);
}

struct Fixture {
  WakeSignal signal = std::make_shared<base::Notify>();
  std::shared_ptr<LoadableOutputSink> queue = std::make_shared<LoadableOutputSink>(signal);
  LkOutputSink sender = LoadableOutputSink::new_sender(queue);

  std::string push(uint8_t b) { return answer(sender.vtable->push(sender.obj, frame(b))); }
  void release_sender() {
    if (sender.box != nullptr) sender.box->release(sender.obj);
    sender = LkOutputSink{};
  }
  void fill() {
    for (std::size_t i = 0; i < kSinkQueueCapacity; ++i) ASSERT_EQ(push(uint8_t(i)), "ok");
  }
  ~Fixture() { release_sender(); }
};

TEST(LoadableOutputSink, KeepsOrderAndEndsWhenEverySenderIsReleasedAndDrained) {
  Fixture f;
  EXPECT_EQ(f.sender.vtable->mask, 0x7u);
  LkOutputSink second = LoadableOutputSink::new_sender(f.queue);
  EXPECT_EQ(f.push(1), "ok");
  EXPECT_EQ(answer(second.vtable->push(second.obj, frame(2))), "ok");
  EXPECT_EQ(f.push(3), "ok");
  f.release_sender();
  EXPECT_FALSE(f.queue->ended()) << "one sender and three frames remain";
  second.box->release(second.obj);
  for (uint8_t expected : {1, 2, 3}) {
    auto got = f.queue->try_pop();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes()[0], expected);
  }
  EXPECT_TRUE(f.queue->ended());
}

TEST(LoadableOutputSink, RefusesAndReleasesFramesOnceTheReceiverIsGone) {
  Fixture f;
  EXPECT_EQ(f.push(1), "ok");
  const int before = g_released;
  f.queue->close_receiver();
  EXPECT_EQ(g_released, before + 1) << "the queued frame is released with the receiver";
  EXPECT_EQ(f.push(2), std::string(kSinkReceiverClosed));
  EXPECT_EQ(g_released, before + 2) << "the refused frame is released, not leaked";
}

TEST(LoadableOutputSink, AFullQueueRefusesAtOnceOnACurrentThreadRuntime) {
  Fixture f;
  f.fill();
  base::CurrentThreadRuntime rt;
  const std::string r =
      rt.block_on([](Fixture& f) -> base::Task<std::string> { co_return f.push(99); }(f));
  EXPECT_EQ(r, std::string(kSinkFullOnCurrentThread));
  EXPECT_EQ(f.queue->size(), kSinkQueueCapacity);
}

// On a thread outside any runtime a push into a full queue waits until the drainer takes one,
// then succeeds; when the receiver goes instead, it fails with its own text.
TEST(LoadableOutputSink, AFullQueueMakesAForeignThreadWaitForRoom) {
  {
    Fixture f;
    f.fill();
    auto pushed = std::async(std::launch::async, [&] { return f.push(100); });
    EXPECT_EQ(pushed.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(f.queue->blocked(), 1u);
    ASSERT_TRUE(f.queue->try_pop());
    EXPECT_EQ(pushed.get(), "ok");
    EXPECT_EQ(f.queue->size(), kSinkQueueCapacity);
  }
  {
    Fixture f;
    f.fill();
    auto pushed = std::async(std::launch::async, [&] { return f.push(100); });
    while (f.queue->blocked() == 0) std::this_thread::yield();
    f.queue->close_receiver();
    EXPECT_EQ(pushed.get(), std::string(kSinkClosedDuringBlockingSend));
  }
}

// A worker of the multi-thread runtime waits in place: other tasks keep running meanwhile, among
// them the one that makes room.
TEST(LoadableOutputSink, AFullQueueMakesAWorkerWaitInPlace) {
  Fixture f;
  f.fill();
  auto task = [](Fixture& f) -> base::Task<std::string> {
    auto drainer = base::spawn([](Fixture& f) -> base::Task<void> {
      while (f.queue->blocked() == 0) co_await base::sleep(1ms);
      f.queue->try_pop();
    }(f));
    std::string r = f.push(100);
    co_await drainer.join();
    co_return r;
  };
  EXPECT_EQ(base::block_on(task(f)), "ok");
}

// Inside the drainer's own poll no push may wait: nothing else would ever make room.
TEST(LoadableOutputSink, QueuesBeyondTheBoundInsideTheDrainersOwnPoll) {
  Fixture f;
  f.fill();
  {
    DrainScope scope(f.queue.get());
    EXPECT_EQ(f.push(200), "ok");
  }
  EXPECT_EQ(f.queue->size(), kSinkQueueCapacity + 1);
}

}  // namespace
}  // namespace larkspindle::abi
