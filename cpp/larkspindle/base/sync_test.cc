#include "larkspindle/base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "larkspindle/base/runtime.h"
#include "larkspindle/base/select.h"
#include "larkspindle/base/spin.h"
#include "larkspindle/base/testing.h"
#include "larkspindle/base/time.h"

namespace larkspindle::base {
namespace {

using namespace std::chrono_literals;

// ---- ShortMutex (the lock under these primitives) ---------------------------------------------

TEST(ShortMutex, KeepsOthersOutAndWakesTheThreadsItPutToSleep) {
  ShortMutex m;
  ASSERT_TRUE(m.try_lock());
  EXPECT_FALSE(m.try_lock()) << "a held lock must refuse";
  m.unlock();
  EXPECT_TRUE(m.try_lock());
  m.unlock();

  // Now and then a holder keeps the lock far longer than the waiters poll, so they go to sleep:
  // a lost wake-up would hang here, a broken exclusion would lose increments.
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  long counter = 0;  // guarded by m, deliberately not atomic
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard lock(m);
        const long seen = counter;
        if (i % 2000 == 0) std::this_thread::sleep_for(200us);
        counter = seen + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

// ---- Notify ---------------------------------------------------------------------------------

TEST(Notify, NotifyWaitersWakesEveryRegisteredWaiterAndStoresNothing) {
  Notify n;
  n.notify_waiters();  // nobody waits: lost
  auto lost = block_on(timeout(2ms, n.notified()));
  EXPECT_FALSE(lost) << "notify_waiters must not store a permit";

  std::vector<JoinHandle<void>> hs;
  hs.reserve(3);
  for (std::size_t i = 0; i < 3; ++i)
    hs.push_back(spawn_on(Runtime::get().worker(i),
                          [](Notify& x) -> Task<void> { co_await x.notified(); }(n)));
  while (n.waiter_count() < 3) std::this_thread::yield();
  n.notify_waiters();
  for (auto& h : hs) EXPECT_TRUE(h.blocking_join());
  EXPECT_EQ(n.waiter_count(), 0u);
}

TEST(Notify, WaitersCancelledWhileBeingNotifiedAreNotFreedUnderTheNotifier) {
  // notify_waiters wakes its parked waiters after letting go of its lock; a waiter cancelled in
  // that window used to unlink itself from the Notify's list (it no longer was in it) and free
  // its node while the notifier still walked to it. Under the sanitizers this showed as a use
  // after free; the cancel now waits for the wake-up that is on its way.
  for (int round = 0; round < 200; ++round) {
    Notify n;
    std::vector<JoinHandle<void>> hs;
    hs.reserve(4);
    for (std::size_t i = 0; i < 4; ++i) {
      hs.push_back(spawn_on(Runtime::get().worker(i),
                            [](Notify& x) -> Task<void> { co_await x.notified(); }(n)));
    }
    while (n.waiter_count() < 4) std::this_thread::yield();
    std::thread notifier([&n] { n.notify_waiters(); });
    for (auto& h : hs) h.abort();
    notifier.join();
    for (auto& h : hs) (void)h.blocking_join();
  }
}

TEST(Notify, NotifyOneStoresOnePermit) {
  Notify n;
  n.notify_one();
  n.notify_one();  // still one permit
  EXPECT_TRUE(block_on(timeout(1s, n.notified())));
  EXPECT_FALSE(block_on(timeout(2ms, n.notified())));
}

TEST(Notify, AWaiterRegisteredBeforeTheSignalIsNotMissed) {
  // The cancel gate's pattern: register, start the call, then race the two. A signal sent after
  // registration but before the co_await still counts.
  Notify gate;
  auto r = block_on([](Notify& g) -> Task<std::size_t> {
    Notify::Waiter armed(g);
    g.notify_waiters();  // arrives before anyone awaits
    EXPECT_TRUE(armed.is_notified());
    auto out = co_await select(armed.wait(), sleep(10s));
    co_return out.index();
  }(gate));
  EXPECT_EQ(r, 0u);
}

TEST(Notify, ANotifyOneMeantForACancelledWaiterPassesOn) {
  Notify n;
  JoinHandle<void> second;
  {
    // This waiter gets the notification but goes away without consuming it.
    Notify::Waiter first(n);
    second = spawn([](Notify& x) -> Task<void> { co_await x.notified(); }(n));
    while (n.waiter_count() < 2) std::this_thread::yield();
    n.notify_one();
    EXPECT_TRUE(first.is_notified());
    EXPECT_FALSE(second.is_finished());
  }
  // `first` is gone: its notification went on to the other waiter.
  EXPECT_TRUE(second.blocking_join());
  EXPECT_FALSE(block_on(timeout(2ms, n.notified()))) << "passed on, not stored twice";
}

// ---- Semaphore ------------------------------------------------------------------------------

TEST(Semaphore, PermitsAreHeldUntilDroppedAndServedInOrder) {
  Semaphore sem(2);
  auto a = sem.try_acquire(2);
  ASSERT_TRUE(a);
  EXPECT_EQ(sem.available_permits(), 0u);
  EXPECT_EQ(sem.try_acquire().error(), TryAcquireError::kNoPermits);

  std::mutex m;
  std::vector<int> order;
  auto acquirer = [](Semaphore s, std::size_t n, int id, std::mutex& mu,
                     std::vector<int>& out) -> Task<void> {
    auto p = co_await s.acquire(n);
    std::lock_guard lock(mu);
    out.push_back(id);
  };
  Executor ex = Runtime::get().worker(0);
  // A big request at the head holds back a small one behind it (FIFO, no barging).
  auto big = spawn_on(ex, acquirer(sem, 2, 1, m, order));
  ASSERT_TRUE(eventually([&] { return sem.waiter_count() == 1; }));
  auto small = spawn_on(ex, acquirer(sem, 1, 2, m, order));
  ASSERT_TRUE(eventually([&] { return sem.waiter_count() == 2; }));
  a->release();
  EXPECT_TRUE(big.blocking_join());
  EXPECT_TRUE(small.blocking_join());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(sem.available_permits(), 2u);
}

TEST(Semaphore, ACancelledHeadLetsTheOthersThrough) {
  Semaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  Executor ex = Runtime::get().worker(0);
  auto big = spawn_on(ex, [](Semaphore s) -> Task<void> { (void)co_await s.acquire(5); }(sem));
  ASSERT_TRUE(eventually([&] { return sem.waiter_count() == 1; }));
  auto small = spawn_on(
      ex, [](Semaphore s) -> Task<bool> { co_return (co_await s.acquire(1)).has_value(); }(sem));
  ASSERT_TRUE(eventually([&] { return sem.waiter_count() == 2; }));
  held->release();
  EXPECT_FALSE(small.is_finished()) << "waits behind the big request";
  big.abort();
  EXPECT_TRUE(big.blocking_join().error().is_cancelled());
  EXPECT_TRUE(small.blocking_join().value());
  EXPECT_EQ(sem.available_permits(), 1u) << "no permit leaked through the cancelled request";
}

TEST(Semaphore, CloseFailsWaitersAndLaterAcquires) {
  Semaphore sem(0);
  auto waiter = spawn([](Semaphore s) -> Task<bool> {
    auto r = co_await s.acquire();
    co_return !r && r.error() == AcquireError::kClosed;
  }(sem));
  ASSERT_TRUE(eventually([&] { return sem.waiter_count() == 1; }));
  sem.close();
  EXPECT_TRUE(waiter.blocking_join().value());
  EXPECT_EQ(sem.try_acquire().error(), TryAcquireError::kClosed);
}

// ---- Mutex and RwLock -----------------------------------------------------------------------

TEST(Mutex, ExcludesAcrossWorkersAndIsHeldAcrossSuspension) {
  Mutex<long> counter(0);
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<JoinHandle<void>> hs;
  hs.reserve(4);
  for (std::size_t w = 0; w < 4; ++w) {
    hs.push_back(
        spawn_on(Runtime::get().worker(w),
                 [](Mutex<long>& c, std::atomic<int>& in, std::atomic<bool>& bad) -> Task<void> {
                   for (int i = 0; i < 200; ++i) {
                     auto g = co_await c.lock();
                     if (in.fetch_add(1) != 0) bad = true;
                     long v = *g;
                     if (i % 50 == 0) co_await yield_now();  // suspended while holding the lock
                     *g = v + 1;
                     in.fetch_sub(1);
                   }
                 }(counter, inside, overlap)));
  }
  for (auto& h : hs) EXPECT_TRUE(h.blocking_join());
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(**counter.try_lock(), 800);
}

TEST(Mutex, WaitersGetTheLockInArrivalOrder) {
  Mutex<std::vector<int>> log;
  auto first = log.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(log.try_lock());
  // One worker runs its tasks in the order they were spawned, each up to its wait, so the four
  // waiters arrive in order however loaded the machine is.
  std::vector<JoinHandle<void>> hs;
  for (int id = 1; id <= 4; ++id) {
    hs.push_back(
        spawn_on(Runtime::get().worker(0), [](Mutex<std::vector<int>>& l, int i) -> Task<void> {
          auto g = co_await l.lock();
          g->push_back(i);
        }(log, id)));
  }
  ASSERT_TRUE(eventually([&] { return log.waiter_count() == 4; }));
  first->unlock();
  for (auto& h : hs) EXPECT_TRUE(h.blocking_join());
  EXPECT_EQ(**log.try_lock(), (std::vector<int>{1, 2, 3, 4}));
}

TEST(RwLock, ManyReadersOrOneWriterAndAWaitingWriterHoldsBackNewReaders) {
  RwLock<int> lock(1);
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(lock.try_write());

  auto writer = spawn([](RwLock<int>& l) -> Task<void> {
    auto w = co_await l.write();
    *w = 2;
  }(lock));
  ASSERT_TRUE(eventually([&] { return lock.waiter_count() == 1; }));
  EXPECT_FALSE(lock.try_read()) << "a reader arriving after a waiting writer must wait";
  auto reader = spawn([](RwLock<int>& l) -> Task<int> { co_return *(co_await l.read()); }(lock));
  ASSERT_TRUE(eventually([&] { return lock.waiter_count() == 2; }));
  EXPECT_FALSE(reader.is_finished());
  r1.reset();
  r2.reset();
  EXPECT_TRUE(writer.blocking_join());
  EXPECT_EQ(reader.blocking_join().value(), 2) << "the reader ran after the writer";
}

}  // namespace
}  // namespace larkspindle::base
