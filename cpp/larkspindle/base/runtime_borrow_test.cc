#include "larkspindle/base/runtime_borrow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "larkspindle/base/runtime.h"
#include "larkspindle/base/testing.h"
#include "larkspindle/base/time.h"

namespace larkspindle::base {
namespace {

using namespace std::chrono_literals;

// A hang guard only: every wait below ends on an event long before it.
constexpr auto kHangGuard = 30s;

// What one piece of work saw when it ran.
struct Seen {
  std::thread::id thread;
  RuntimeFlavor flavor = RuntimeFlavor::kNone;
  std::optional<std::size_t> worker;
};

// Records the steps of the tasks it is given, in the order they ran, and who ran them.
struct Log {
  std::mutex mu;
  std::vector<std::string> steps;
  std::vector<Seen> seen;
  void note(std::string step) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(step));
    seen.push_back(Seen{std::this_thread::get_id(), current_flavor(), current_worker_index()});
  }
};

Task<void> noting(Log& log, std::string name) {
  log.note(name + ".1");
  co_await yield_now();
  log.note(name + ".2");
}

// The last worker: the other tests of this file leave it alone between their own steps.
std::size_t quiet_worker() { return Runtime::get().worker_count() - 1; }

TEST(WorkerBorrow, RunsTheWorkersTasksOnTheCallingThreadInTheOrderPosted) {
  const std::size_t index = quiet_worker();
  Log log;
  std::vector<JoinHandle<void>> tasks;
  {
    std::optional<WorkerBorrow> borrow;
    ASSERT_TRUE(borrow_when_parked(borrow, index));
    // Posted during the borrow: queued for it, not for the worker's own thread.
    for (const char* name : {"a", "b", "c"}) {
      tasks.push_back(spawn_on(Runtime::get().worker(index), noting(log, name)));
    }
    EXPECT_TRUE(borrow->run(1000, kHangGuard)) << "nothing may be left after an unbounded run";
    EXPECT_EQ(current_flavor(), RuntimeFlavor::kMultiThread);
    EXPECT_EQ(current_worker_index(), index);
  }
  EXPECT_EQ(current_flavor(), RuntimeFlavor::kNone) << "the borrow must restore the thread's role";
  EXPECT_FALSE(current_worker_index().has_value());
  for (auto& t : tasks) EXPECT_TRUE(t.blocking_join());
  EXPECT_EQ(log.steps, (std::vector<std::string>{"a.1", "b.1", "c.1", "a.2", "b.2", "c.2"}));
  for (const Seen& s : log.seen) {
    EXPECT_EQ(s.thread, std::this_thread::get_id());
    EXPECT_EQ(s.flavor, RuntimeFlavor::kMultiThread);
    EXPECT_EQ(s.worker, index);
  }
}

TEST(WorkerBorrow, WorkLeftWhenTheBorrowEndsRunsOnTheWorkersOwnThread) {
  // Left over because the run was bounded, or posted from another thread (which the borrower
  // never runs): the worker's own thread takes it once the borrow ends, woken for it then.
  struct Case {
    const char* name;
    std::size_t max_steps;
    std::chrono::nanoseconds budget;
    bool post_from_another_thread;
  };
  const Case cases[] = {
      {"one step only", 1, kHangGuard, false},
      {"no time at all", 1000, 0ns, false},
      {"posted by another thread, no run", 0, kHangGuard, true},
      {"posted by another thread, then a run", 1000, kHangGuard, true},
  };
  const std::size_t index = quiet_worker();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    std::vector<JoinHandle<void>> tasks;
    {
      std::optional<WorkerBorrow> borrow;
      ASSERT_TRUE(borrow_when_parked(borrow, index));
      auto post = [&] {
        for (const char* name : {"a", "b"}) {
          tasks.push_back(spawn_on(Runtime::get().worker(index), noting(log, name)));
        }
      };
      if (c.post_from_another_thread) {
        std::thread(post).join();
      } else {
        post();
      }
      if (c.max_steps > 0) {
        EXPECT_FALSE(borrow->run(c.max_steps, c.budget)) << "work must be left over";
      }
    }
    for (auto& t : tasks) ASSERT_TRUE(t.blocking_join());
    ASSERT_EQ(log.steps, (std::vector<std::string>{"a.1", "b.1", "a.2", "b.2"}));
    // The last steps ran on the worker's own thread, never on this one; another thread's work
    // never ran here at all.
    EXPECT_NE(log.seen.back().thread, std::this_thread::get_id());
    EXPECT_EQ(log.seen.back().worker, index);
    if (c.post_from_another_thread) {
      for (const Seen& seen : log.seen) EXPECT_NE(seen.thread, std::this_thread::get_id());
    }
  }
}

TEST(WorkerBorrow, AWorkerThatIsRunningOrVetoedIsNotLent) {
  const std::size_t index = quiet_worker();

  // Busy inside a task: the borrow is refused at once, without waiting for the task.
  {
    HeldWorker held(index);
    EXPECT_FALSE(WorkerBorrow(index));
  }

  // Parked but vetoed: refused for as long as a veto lives; vetoes nest.
  std::optional<WorkerBorrow> borrow;
  ASSERT_TRUE(borrow_when_parked(borrow, index));
  borrow.reset();
  {
    std::optional<BorrowVeto> outer(std::in_place, index);
    {
      BorrowVeto inner(index);
      EXPECT_FALSE(WorkerBorrow(index));
    }
    EXPECT_FALSE(WorkerBorrow(index)) << "the outer veto still holds";
    outer.reset();
    ASSERT_TRUE(borrow_when_parked(borrow, index)) << "lent again once every veto is gone";
  }
  EXPECT_FALSE(WorkerBorrow(index)) << "a borrowed worker is not lent twice";
}

TEST(WorkerBorrow, AVetoTakenByAStepEndsTheRunBeforeTheNextStep) {
  // A step that starts work which may block (a session with such a node) vetoes the worker:
  // the borrow stops at once, and what follows runs on the worker's own thread.
  Runtime& rt = Runtime::get();
  const std::size_t index = quiet_worker();
  Log log;
  std::optional<BorrowVeto> veto;
  std::promise<void> second_ran;
  {
    std::optional<WorkerBorrow> borrow;
    ASSERT_TRUE(borrow_when_parked(borrow, index));
    asio::post(rt.worker(index), [&] {
      log.note("vetoes");
      veto.emplace(index);
    });
    asio::post(rt.worker(index), [&] {
      log.note("after");
      second_ran.set_value();
    });
    EXPECT_FALSE(borrow->run(1000, kHangGuard));
    std::lock_guard lock(log.mu);
    EXPECT_EQ(log.steps, std::vector<std::string>{"vetoes"});
  }
  ASSERT_EQ(second_ran.get_future().wait_for(kHangGuard), std::future_status::ready);
  std::lock_guard lock(log.mu);
  ASSERT_EQ(log.seen.size(), 2U);
  EXPECT_EQ(log.seen[0].thread, std::this_thread::get_id());
  EXPECT_NE(log.seen[1].thread, std::this_thread::get_id());
  EXPECT_FALSE(WorkerBorrow(index)) << "vetoed";
  veto.reset();
}

TEST(WorkerBorrow, AnEventThatWakesTheWorkerDuringABorrowWaitsForTheBorrowToEnd) {
  // A timer of the worker fires while the borrow holds it: the worker's thread is woken by its
  // io_context, but it must not run the task the timer resumes in parallel with the borrower,
  // and the borrower leaves that step (not its own work) to the worker.
  const std::size_t index = quiet_worker();
  Log log;
  std::optional<WorkerBorrow> borrow;
  ASSERT_TRUE(borrow_when_parked(borrow, index));
  JoinHandle<void> task = spawn_on(Runtime::get().worker(index), [](Log& l) -> Task<void> {
    l.note("before");
    co_await sleep(1ms);
    l.note("after");
  }(log));
  // True while nothing is queued; false once the timer's step waits in the queue.
  const auto until = std::chrono::steady_clock::now() + kHangGuard;
  while (borrow->run(1000, kHangGuard)) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the timer never fired";
    std::this_thread::yield();
  }
  EXPECT_FALSE(task.is_finished()) << "the worker ran a step while the borrow held it";
  borrow.reset();
  EXPECT_TRUE(task.blocking_join());
  std::lock_guard lock(log.mu);
  ASSERT_EQ(log.steps, (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(log.seen[0].thread, std::this_thread::get_id());
  EXPECT_NE(log.seen[1].thread, std::this_thread::get_id());
  EXPECT_EQ(log.seen[1].worker, index);
}

TEST(WorkerBorrow, TasksOfOneWorkerNeverRunInParallelWhileBorrowsComeAndGo) {
  // Tasks post one another from the worker and from other threads while this thread borrows the
  // worker whenever it is parked: at no time do two of them run at once, and every one ends.
  Runtime& rt = Runtime::get();
  const std::size_t index = quiet_worker();
  std::atomic<int> inside{0};
  std::atomic<int> worst{0};
  auto body = [](std::atomic<int>* in, std::atomic<int>* w) -> Task<void> {
    for (int i = 0; i < 40; ++i) {
      const int now = in->fetch_add(1) + 1;
      int prev = w->load();
      while (now > prev && !w->compare_exchange_weak(prev, now)) {
      }
      std::this_thread::sleep_for(5us);
      in->fetch_sub(1);
      if (i % 5 == 0) {
        co_await sleep(100us);
      } else {
        co_await yield_now();
      }
    }
  };
  std::vector<JoinHandle<void>> tasks;
  std::atomic<bool> posting{true};
  std::thread poster([&] {
    for (int t = 0; t < 8; ++t) tasks.push_back(spawn_on(rt.worker(index), body(&inside, &worst)));
    posting.store(false);
  });
  std::size_t borrowed = 0;
  const auto until = std::chrono::steady_clock::now() + kHangGuard;
  for (;;) {
    if (!posting.load()) {
      bool all = true;
      for (auto& t : tasks) all = all && t.is_finished();
      if (all) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the tasks never ended";
    WorkerBorrow borrow(index);
    if (borrow) {
      ++borrowed;
      (void)borrow.run(3, kHangGuard);
    }
    std::this_thread::yield();
  }
  poster.join();
  for (auto& t : tasks) EXPECT_TRUE(t.blocking_join());
  EXPECT_EQ(worst.load(), 1);
  RecordProperty("borrows", static_cast<int>(borrowed));
}

Task<void> leaving(Log& log) {
  log.note("leaves");
  leave_borrow();
  EXPECT_TRUE(leaving_borrow());
  co_await yield_now();
  log.note("goes on");
}

TEST(WorkerBorrow, AStepThatLeavesTheBorrowGoesOnOnTheWorkersOwnThread) {
  // A step that must not go on on the borrowing thread (an output that found no room) leaves the
  // borrow and yields: the run stops after it, and the rest of it, like everything queued
  // behind it, runs on the worker's own thread, in order.
  const std::size_t index = quiet_worker();
  EXPECT_FALSE(in_borrow());
  Log log;
  std::vector<JoinHandle<void>> tasks;
  {
    std::optional<WorkerBorrow> borrow;
    ASSERT_TRUE(borrow_when_parked(borrow, index));
    EXPECT_TRUE(in_borrow());
    EXPECT_FALSE(leaving_borrow());
    tasks.push_back(spawn_on(Runtime::get().worker(index), leaving(log)));
    tasks.push_back(spawn_on(Runtime::get().worker(index), noting(log, "b")));
    EXPECT_FALSE(borrow->run(1000, kHangGuard));
  }
  EXPECT_FALSE(in_borrow());
  EXPECT_FALSE(leaving_borrow());
  for (auto& t : tasks) ASSERT_TRUE(t.blocking_join());
  ASSERT_EQ(log.steps, (std::vector<std::string>{"leaves", "b.1", "goes on", "b.2"}));
  EXPECT_EQ(log.seen[0].thread, std::this_thread::get_id());
  for (std::size_t i = 1; i < log.seen.size(); ++i) {
    EXPECT_NE(log.seen[i].thread, std::this_thread::get_id()) << log.steps[i];
    EXPECT_EQ(log.seen[i].worker, index) << log.steps[i];
  }

  // The next borrow starts afresh: it runs its work to the end.
  std::optional<WorkerBorrow> borrow;
  ASSERT_TRUE(borrow_when_parked(borrow, index));
  EXPECT_FALSE(leaving_borrow());
  auto after = spawn_on(Runtime::get().worker(index), noting(log, "c"));
  EXPECT_TRUE(borrow->run(1000, kHangGuard));
  borrow.reset();
  ASSERT_TRUE(after.blocking_join());
  EXPECT_EQ(log.seen.back().thread, std::this_thread::get_id());
}

TEST(WorkerBorrow, AWaitForAPeerCountsForTheBorrowingThreadAndMarksTheWorker) {
  // Polling for another process inside a borrow is the borrowing thread's waiting time, and
  // tells that the worker's passes wait on peers; outside any worker it counts for nothing.
  const std::size_t index = quiet_worker();
  const std::chrono::nanoseconds before = borrowed_wait();
  note_peer_wait(5us);
  EXPECT_EQ(borrowed_wait(), before);
  std::optional<WorkerBorrow> borrow;
  ASSERT_TRUE(borrow_when_parked(borrow, index));
  asio::post(Runtime::get().worker(index), [] { note_peer_wait(7us); });
  EXPECT_TRUE(borrow->run(1000, kHangGuard));
  borrow.reset();
  EXPECT_EQ(borrowed_wait() - before, 7us);
  EXPECT_TRUE(FedWorker::of(Runtime::get().worker(index))->passes_wait_on_peers());
}

TEST(BorrowBudget, FillsAtItsShareUpToTheBurstAndEmptiesByWhatPassesTook) {
  using std::chrono::microseconds;
  BorrowBudget budget(0.25, microseconds(2000));
  EXPECT_TRUE(budget.allows(microseconds(0)));  // starts full: 2000
  budget.spend(microseconds(1500));
  EXPECT_TRUE(budget.allows(microseconds(0)));
  budget.spend(microseconds(600));                 // a burst of passes ends here
  EXPECT_FALSE(budget.allows(microseconds(0)));    // -100
  EXPECT_FALSE(budget.allows(microseconds(200)));  // -50
  EXPECT_FALSE(budget.allows(microseconds(400)));  // 0: empty
  EXPECT_TRUE(budget.allows(microseconds(404)));   // 1 earned
  // A long quiet stretch fills it only up to the burst: one pass of 2 ms empties it again.
  EXPECT_TRUE(budget.allows(microseconds(1'000'000)));
  budget.spend(microseconds(2001));
  EXPECT_FALSE(budget.allows(microseconds(1'000'000)));
  // A clock read that goes back earns nothing.
  EXPECT_FALSE(budget.allows(microseconds(999'000)));
}

}  // namespace
}  // namespace larkspindle::base
