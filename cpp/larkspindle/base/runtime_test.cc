#include "larkspindle/base/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "larkspindle/base/channel.h"
#include "larkspindle/base/runtime_borrow.h"
#include "larkspindle/base/spin.h"
#include "larkspindle/base/sync.h"
#include "larkspindle/base/testing.h"
#include "larkspindle/base/time.h"

namespace larkspindle::base {
namespace {

using namespace std::chrono_literals;

Task<RuntimeFlavor> flavor_inside() { co_return current_flavor(); }

TEST(Runtime, TellsWhichKindOfThreadIsAsking) {
  EXPECT_EQ(current_flavor(), RuntimeFlavor::kNone);
  EXPECT_FALSE(current_worker_index().has_value());
  EXPECT_EQ(block_on(flavor_inside()), RuntimeFlavor::kMultiThread);

  CurrentThreadRuntime local;
  EXPECT_EQ(local.block_on(flavor_inside()), RuntimeFlavor::kCurrentThread);
  EXPECT_EQ(current_flavor(), RuntimeFlavor::kNone) << "block_on must restore the thread's role";

  // The blocking pool is not a runtime thread.
  EXPECT_EQ(spawn_blocking([] { return current_flavor(); }).blocking_join().value(),
            RuntimeFlavor::kNone);
}

TEST(Runtime, SpawnOnAWorkerStaysThereAndSpawnFromATaskStaysLocal) {
  auto& rt = Runtime::get();
  ASSERT_GE(rt.worker_count(), 1u);
  std::size_t last = rt.worker_count() - 1;
  auto h = spawn_on(rt.worker(last), []() -> Task<std::pair<std::size_t, std::size_t>> {
    std::size_t before = current_worker_index().value();
    co_await yield_now();
    co_await sleep(1ms);
    // A task spawned from a worker lands on the same worker.
    auto inner = spawn([]() -> Task<std::size_t> { co_return current_worker_index().value(); }());
    std::size_t child = (co_await inner.join()).value();
    EXPECT_EQ(current_worker_index().value(), before);
    co_return std::pair{before, child};
  }());
  auto r = h.blocking_join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, last);
  EXPECT_EQ(r->second, last);
}

TEST(Runtime, PlacementTakesTheLeastLoadedWorkerAndALeaseGivesItsSlotBack) {
  Runtime& rt = Runtime::get();
  const std::size_t n = rt.worker_count();
  std::vector<std::size_t> before(n);
  for (std::size_t i = 0; i < n; ++i) before[i] = rt.worker_load(i);
  // Three rounds' worth of placements, however the round-robin cursor stands: every worker
  // ends up with three more.
  std::vector<WorkerLease> leases;
  leases.reserve(3 * n);
  for (std::size_t k = 0; k < 3 * n; ++k) leases.push_back(rt.place());
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(rt.worker_load(i), before[i] + 3) << i;

  // A worker whose sessions ended is the first to get the next one.
  const std::size_t freed = leases[1].index();
  WorkerLease moved = std::move(leases[1]);
  EXPECT_FALSE(leases[1].valid());
  moved.reset();
  EXPECT_EQ(rt.worker_load(freed), before[freed] + 2);
  WorkerLease next = rt.place();
  EXPECT_EQ(next.index(), freed);
  leases.clear();
  next.reset();
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(rt.worker_load(i), before[i]) << i;
}

TEST(Runtime, PlacementFromAWorkerKeepsTheUnitThereWhileNoOtherWorkerHoldsFewer) {
  Runtime& rt = Runtime::get();
  const std::size_t n = rt.worker_count();
  if (n < 2) GTEST_SKIP() << "needs two workers";
  // Even out the loads first (whatever earlier tests left), then place twice from worker 1.
  std::vector<WorkerLease> leases;
  std::size_t top = 0;
  for (std::size_t i = 0; i < n; ++i) top = std::max(top, rt.worker_load(i));
  auto uneven = [&] {
    for (std::size_t i = 0; i < n; ++i) {
      if (rt.worker_load(i) < top) return true;
    }
    return false;
  };
  while (uneven()) leases.push_back(rt.place());  // the least loaded first, never above `top`
  auto placed = spawn_on(rt.worker(1), []() -> Task<std::pair<std::size_t, std::size_t>> {
    WorkerLease first = Runtime::get().place();
    WorkerLease second = Runtime::get().place();
    co_return std::pair{first.index(), second.index()};
  }());
  auto got = placed.blocking_join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, 1u);   // the calling worker, among equals
  EXPECT_NE(got->second, 1u);  // now it holds more than the others: the burst spreads
}

// The index of the worker `e` runs on.
std::size_t index_of(const Executor& e) {
  Runtime& rt = Runtime::get();
  for (std::size_t i = 0; i < rt.worker_count(); ++i) {
    if (e == rt.worker(i)) return i;
  }
  ADD_FAILURE() << "not an executor of the runtime's workers";
  return rt.worker_count();
}

TEST(Runtime, AShortJobGoesToTheWorkerThatParkedLastThenRoundEveryWorker) {
  Runtime& rt = Runtime::get();
  const std::size_t n = rt.worker_count();
  const std::size_t last = n - 1;
  // Quiet until every worker has parked, one job on the last worker, quiet again: that one
  // parked last.
  std::this_thread::sleep_for(20ms);
  (void)spawn_on(rt.worker(last), flavor_inside()).blocking_join();
  std::this_thread::sleep_for(20ms);
  // Asking runs nothing on a worker, so the answers are taken first and matched up afterwards.
  std::vector<Executor> picked;
  for (std::size_t k = 0; k <= n; ++k) picked.push_back(rt.awake_worker());
  EXPECT_EQ(index_of(picked[0]), last);
  // Taken once: a burst of jobs still spreads over every worker.
  std::set<std::size_t> seen;
  for (std::size_t k = 1; k <= n; ++k) seen.insert(index_of(picked[k]));
  EXPECT_EQ(seen.size(), n);
}

TEST(Runtime, BlockOnGivesTheValueOrRethrows) {
  EXPECT_EQ(block_on([]() -> Task<int> { co_return 41 + 1; }()), 42);
  EXPECT_THROW(block_on([]() -> Task<void> {
                 co_await yield_now();
                 throw std::runtime_error("boom");
               }()),
               std::runtime_error);
}

TEST(JoinHandle, ReportsValueFailureAndCancellation) {
  auto ok = spawn([]() -> Task<std::string> { co_return "done"; }());
  EXPECT_EQ(ok.blocking_join().value(), "done");

  auto failed = spawn([]() -> Task<int> {
    co_await yield_now();
    throw std::runtime_error("node exploded");
  }());
  auto f = failed.blocking_join();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, JoinError::Kind::kFailed);
  EXPECT_EQ(f.error().message, "node exploded");

  // abort() stops a task parked at a suspension point at once.
  auto [tx, rx] = channel<int>(1);
  auto parked = spawn([](Receiver<int> r) -> Task<int> {
    co_return (co_await r.recv()).value_or(-1);
  }(std::move(rx)));
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(parked.is_finished());
  parked.abort();
  auto c = parked.blocking_join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is_cancelled());
  EXPECT_TRUE(parked.is_finished());
  // The aborted task released its receiver: the channel is closed for senders.
  EXPECT_TRUE(tx.is_closed());
}

TEST(JoinHandle, AbortStopsARunningTaskAtItsNextSuspensionPoint) {
  std::atomic<int> steps{0};
  auto h = spawn([](std::atomic<int>& n) -> Task<void> {
    for (;;) {
      n.fetch_add(1);
      co_await yield_now();
    }
  }(steps));
  while (steps.load() < 10) std::this_thread::yield();
  h.abort();
  EXPECT_TRUE(h.blocking_join().error().is_cancelled());
  int after = steps.load();
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(steps.load(), after) << "the task kept running after abort";
}

TEST(JoinHandle, AbortBeforeTheFirstStepMeansItNeverRuns) {
  std::atomic<bool> ran{false};
  // Occupy worker 0 (deliberately blocking it, until released after abort()) so the new task
  // cannot start before abort().
  std::atomic<bool> busy{false};
  std::atomic<bool> release{false};
  auto blocker = spawn_on(Runtime::get().worker(0),
                          [](std::atomic<bool>& b, std::atomic<bool>& go) -> Task<void> {
                            b = true;
                            while (!go.load()) std::this_thread::sleep_for(100us);
                            co_return;
                          }(busy, release));
  while (!busy.load()) std::this_thread::yield();
  auto h = spawn_on(Runtime::get().worker(0), [](std::atomic<bool>& r) -> Task<void> {
    r = true;
    co_return;
  }(ran));
  h.abort();
  release = true;
  EXPECT_TRUE(h.blocking_join().error().is_cancelled());
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(blocker.blocking_join());
}

TEST(JoinHandle, DroppingTheHandleDetaches) {
  std::atomic<bool> finished{false};
  {
    auto h = spawn([](std::atomic<bool>& f) -> Task<void> {
      co_await sleep(2ms);
      f = true;
    }(finished));
  }
  EXPECT_TRUE(eventually([&] { return finished.load(); }));
}

TEST(SpawnBlocking, RunsOffTheWorkersAndJoinsFromATask) {
  auto r = block_on([]() -> Task<int> {
    auto h = spawn_blocking([] {
      std::this_thread::sleep_for(5ms);
      return 7;
    });
    co_return (co_await h.join()).value();
  }());
  EXPECT_EQ(r, 7);
  auto thrown =
      spawn_blocking([]() -> int { throw std::runtime_error("io failed"); }).blocking_join();
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message, "io failed");
}

TEST(SpawnBlocking, ThePoolGrowsSoBlockedJobsDoNotStarveOthers) {
  // Every job waits until all have started: a pool with fewer threads than jobs would hang.
  constexpr int kJobs = 24;
  std::atomic<int> started{0};
  std::vector<JoinHandle<bool>> jobs;
  jobs.reserve(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    jobs.push_back(spawn_blocking([&started] {
      started.fetch_add(1);
      auto until = std::chrono::steady_clock::now() + 10s;
      while (started.load() < kJobs && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(100us);
      return started.load() == kJobs;
    }));
  }
  for (auto& j : jobs) EXPECT_TRUE(j.blocking_join().value());
}

// One lane's jobs run in the order posted, one at a time, on one thread, also across a pause
// between them and past a job that throws.
TEST(BlockingLane, RunsItsJobsInOrderOnOneThread) {
  BlockingLane lane;
  std::mutex mu;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto job = [&](int i) {
    return [&, i] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      std::this_thread::sleep_for(std::chrono::microseconds(i % 3 * 50));
      {
        std::lock_guard lock(mu);
        order.push_back(i);
        threads.insert(std::this_thread::get_id());
      }
      inside.fetch_sub(1);
      if (i == 50) throw std::runtime_error("job 50 failed");
      return i;
    };
  };
  std::vector<JoinHandle<int>> first;
  first.reserve(100);
  for (int i = 0; i < 100; ++i) first.push_back(spawn_blocking_on(lane, job(i)));
  for (int i = 0; i < 100; ++i) {
    auto r = first[static_cast<std::size_t>(i)].blocking_join();
    if (i == 50) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "job 50 failed");
    } else {
      EXPECT_EQ(r.value(), i);
    }
  }
  std::this_thread::sleep_for(20ms);  // the lane waits idle, then takes the next job
  // From tasks on the workers, as a node calls it.
  auto later = block_on([&]() -> Task<int> {
    int sum = 0;
    for (int i = 100; i < 110; ++i) {
      // A named handle: g++ 12 destroys temporaries inside a co_await expression twice.
      auto handle = spawn_blocking_on(lane, job(i));
      auto joined = co_await handle.join();
      sum += joined.value();
    }
    co_return sum;
  }());
  EXPECT_EQ(later, 1045);
  std::vector<int> expected(110);
  for (int i = 0; i < 110; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
  EXPECT_FALSE(overlapped.load());
}

// Two lanes run at the same time: each lane's job waits until the other's has started.
TEST(BlockingLane, LanesRunInParallel) {
  BlockingLane a, b;
  std::atomic<int> started{0};
  auto meet = [&started] {
    started.fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (started.load() < 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(100us);
    return std::make_pair(started.load() == 2, std::this_thread::get_id());
  };
  auto ja = spawn_blocking_on(a, meet);
  auto jb = spawn_blocking_on(b, meet);
  auto ra = ja.blocking_join().value();
  auto rb = jb.blocking_join().value();
  EXPECT_TRUE(ra.first && rb.first);
  EXPECT_NE(ra.second, rb.second);
}

// Dropping a lane, even from inside its own job, still runs what was posted to it.
TEST(BlockingLane, DroppingTheLaneRunsWhatWasPosted) {
  auto lane = std::make_shared<BlockingLane>();
  std::atomic<int> ran{0};
  std::vector<JoinHandle<void>> jobs;
  // The first job holds the last reference when the lane is dropped below.
  jobs.push_back(spawn_blocking_on(*lane, [&ran, keep = lane] {
    std::this_thread::sleep_for(20ms);
    ran.fetch_add(1);
  }));
  for (int i = 0; i < 3; ++i)
    jobs.push_back(spawn_blocking_on(*lane, [&ran] { ran.fetch_add(1); }));
  lane.reset();
  for (auto& j : jobs) EXPECT_TRUE(j.blocking_join());
  EXPECT_EQ(ran.load(), 4);
}

TEST(BlockInPlace, OtherTasksOfTheSameWorkerKeepRunning) {
  // A task blocks its worker thread while waiting for a value that only another task of the
  // SAME worker produces: without a hand-over this deadlocks.
  Executor ex = Runtime::get().worker(0);
  auto [tx, rx] = channel<int>(1);
  auto producer = spawn_on(ex, [](Sender<int> s) -> Task<void> {
    co_await sleep(5ms);
    (void)co_await s.send(9);
  }(std::move(tx)));
  auto blocker = spawn_on(ex, [](Receiver<int> r) -> Task<int> {
    // blocking_recv blocks in place on a multi-thread worker.
    co_return r.blocking_recv().value_or(-1);
  }(std::move(rx)));
  EXPECT_EQ(blocker.blocking_join().value(), 9);
  EXPECT_TRUE(producer.blocking_join());
}

TEST(BlockInPlace, InterleavedWaitsOnOneWorkerMayEndInAnyOrder) {
  // A blocks first, B blocks second on the same worker; A's wait ends first, and B's wait can
  // only end after A has gone on. Joining B's helper before A may go on would deadlock.
  Executor ex = Runtime::get().worker(0);
  auto [to_a, a_rx] = channel<int>(1);
  auto [to_b, b_rx] = channel<int>(1);
  std::atomic<bool> a_blocking{false};
  std::atomic<bool> b_blocking{false};
  auto a = spawn_on(ex, [](Receiver<int> r, Sender<int> b, std::atomic<bool>* flag) -> Task<int> {
    flag->store(true);
    int v = r.blocking_recv().value_or(-1);
    (void)co_await b.send(v + 1);
    co_return v;
  }(std::move(a_rx), std::move(to_b), &a_blocking));
  while (!a_blocking.load()) std::this_thread::sleep_for(100us);
  auto b = spawn_on(ex, [](Receiver<int> r, std::atomic<bool>* flag) -> Task<int> {
    flag->store(true);
    co_return r.blocking_recv().value_or(-1);
  }(std::move(b_rx), &b_blocking));
  while (!b_blocking.load()) std::this_thread::sleep_for(100us);
  std::this_thread::sleep_for(2ms);  // let B settle into its wait
  ASSERT_TRUE(to_a.blocking_send(1));
  EXPECT_EQ(a.blocking_join().value(), 1);
  EXPECT_EQ(b.blocking_join().value(), 2);
}

TEST(BlockInPlace, HelperThreadsAreReused) {
  // Each wait hands the worker to a helper, which runs a task spawned meanwhile; the helpers'
  // kernel thread ids (never reused soon, unlike std::thread ids) show how many threads served
  // twenty waits in a row.
  Executor ex = Runtime::get().worker(2);
  auto waits = spawn_on(ex, []() -> Task<std::set<pid_t>> {
    std::set<pid_t> helpers;
    for (int i = 0; i < 20; ++i) {
      std::atomic<pid_t> ran_on{0};
      spawn([](std::atomic<pid_t>* out) -> Task<void> {
        out->store(gettid());
        out->notify_all();
        co_return;
      }(&ran_on))
          .detach();
      block_in_place([&ran_on] { ran_on.wait(0); });
      helpers.insert(ran_on.load());
    }
    co_return helpers;
  }());
  const std::set<pid_t> helpers = waits.blocking_join().value();
  EXPECT_FALSE(helpers.contains(0));
  EXPECT_LT(helpers.size(), 5u) << "a new helper thread per wait";
}

TEST(BlockInPlace, TasksOfOneWorkerNeverRunInParallel) {
  // Tasks of one worker may keep unsynchronised state: while some of them block in place,
  // the others must still run one at a time.
  Executor ex = Runtime::get().worker(0);
  std::atomic<int> inside{0};
  std::atomic<int> worst{0};
  std::vector<JoinHandle<void>> tasks;
  tasks.reserve(8);
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(
        spawn_on(ex, [](int t, std::atomic<int>* in, std::atomic<int>* w) -> Task<void> {
          for (int i = 0; i < 50; ++i) {
            int now = in->fetch_add(1) + 1;
            int prev = w->load();
            while (now > prev && !w->compare_exchange_weak(prev, now)) {
            }
            std::this_thread::sleep_for(20us);
            in->fetch_sub(1);
            if ((i + t) % 7 == 0) block_in_place([] { std::this_thread::sleep_for(200us); });
            co_await yield_now();
          }
        }(t, &inside, &worst)));
  }
  for (auto& h : tasks) EXPECT_TRUE(h.blocking_join());
  EXPECT_EQ(worst.load(), 1);
}

TEST(SpinAdvice, BacksOffAfterMissesInARowAndStartsOverAfterASuccess) {
  SpinAdvice advice;
  EXPECT_TRUE(advice.worth_spinning());
  EXPECT_TRUE(advice.worth_spinning());  // asking is not spinning: still worth it
  // One miss is forgiven; each further one in a row skips twice as many chances as the one
  // before (2, 4, 8, ...), up to 64.
  std::vector<int> skipped;
  for (int miss = 0; miss < 9; ++miss) {
    advice.spun(false);
    int skips = 0;
    while (!advice.worth_spinning()) ++skips;
    skipped.push_back(skips);
  }
  EXPECT_EQ(skipped, (std::vector<int>{0, 2, 4, 8, 16, 32, 64, 64, 64}));
  // A spin that paid off starts the count over.
  advice.spun(true);
  advice.spun(false);
  EXPECT_TRUE(advice.worth_spinning());
  advice.spun(false);
  int skips = 0;
  while (!advice.worth_spinning()) ++skips;
  EXPECT_EQ(skips, 2);
  // A skipped chance whose work came soon enough (reported as a spin that paid off) ends the
  // skipping at once: the very next chance spins.
  for (int miss = 0; miss < 5; ++miss) advice.spun(false);
  EXPECT_FALSE(advice.worth_spinning());
  advice.spun(true);
  EXPECT_TRUE(advice.worth_spinning());
  advice.spun(false);
  EXPECT_TRUE(advice.worth_spinning());  // and the first miss after it is forgiven again
}

TEST(SpinUntil, EndsWhenReadyOrWhenTheBudgetIsSpent) {
  int polls = 0;
  EXPECT_TRUE(spin_until([&] { return ++polls == 3; }, std::chrono::seconds(10)));
  EXPECT_EQ(polls, 3);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(spin_until([] { return false; }, std::chrono::milliseconds(2)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2));
}

// A thread that waits for a worker's run sleeps until the worker has run out of work
// (FedWorker::wait_idle), the way a paced receive waits for a pass.
TEST(WorkerIdleWait, EndsOnlyOnceTheWorkerRanOutOfWork) {
  Runtime& rt = Runtime::get();
  const std::size_t index = 1 % rt.worker_count();
  const FedWorker fed = *FedWorker::of(rt.worker(index));
  HeldWorker held(index);
  const std::uint32_t epoch = fed.idle_epoch();
  // Inside a handler the worker cannot run out of work: the wait runs to its limit.
  EXPECT_FALSE(fed.wait_idle(epoch, 2ms));
  held.release();
  EXPECT_TRUE(fed.wait_idle(epoch, 5s));
  // An epoch that is over already ends the wait at once, however long its limit.
  EXPECT_TRUE(fed.wait_idle(epoch, 1h));
}

TEST(WorkerIdleWait, LosesNoWakeUpWhenJobsComeFromAnotherThread) {
  // Epoch, look, sleep, until the job's result is there: a wake-up lost between the look and
  // the sleep would leave the wait to its limit, which it answers with false.
  Runtime& rt = Runtime::get();
  const std::size_t index = 2 % rt.worker_count();
  const FedWorker fed = *FedWorker::of(rt.worker(index));
  int round = 0;
  bool timed_out = false;
  for (; round < 2000 && !timed_out; ++round) {
    std::atomic<bool> done{false};
    asio::post(rt.worker(index), [&done] { done.store(true, std::memory_order_release); });
    for (;;) {
      const std::uint32_t epoch = fed.idle_epoch();
      if (done.load(std::memory_order_acquire)) break;
      if (!fed.wait_idle(epoch, 2s)) {
        timed_out = true;
        break;
      }
    }
  }
  EXPECT_FALSE(timed_out) << "in round " << round;
}

// Two processors this process may run on, or none when it may run on only one.
std::optional<std::pair<int, int>> two_cpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::nullopt;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  if (cpus.size() < 2) return std::nullopt;
  return std::pair{cpus[0], cpus[1]};
}

void pin_calling_thread(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
}

// Runs `fn` on a new thread that may run only on `cpu`; returns what it returns.
template <class F>
auto on_cpu(int cpu, F fn) {
  std::invoke_result_t<F&> out{};
  std::thread([&] {
    pin_calling_thread(cpu);
    out = fn();
  }).join();
  return out;
}

TEST(CpuMark, TellsWhetherTheMarkedThreadLastRanOnTheAskingProcessor) {
  const auto cpus = two_cpus();
  if (!cpus) GTEST_SKIP() << "needs two processors";
  const auto [a, b] = *cpus;
  CpuMark mark;
  EXPECT_FALSE(on_cpu(a, [&] { return mark.here(); })) << "nothing marked yet";
  on_cpu(a, [&] {
    mark.note();
    return 0;
  });
  EXPECT_TRUE(on_cpu(a, [&] { return mark.here(); }));
  EXPECT_FALSE(on_cpu(b, [&] { return mark.here(); }));
  // The thread moved: the mark follows it.
  on_cpu(b, [&] {
    mark.note();
    return 0;
  });
  EXPECT_FALSE(on_cpu(a, [&] { return mark.here(); }));
  EXPECT_TRUE(on_cpu(b, [&] { return mark.here(); }));
}

TEST(Runtime, MarksWhereAWorkerAndTheThreadFeedingItRun) {
  Runtime& rt = Runtime::get();
  for (std::size_t i = 0; i < rt.worker_count(); ++i) {
    const std::optional<FedWorker> fed = FedWorker::of(rt.worker(i));
    ASSERT_TRUE(fed.has_value());
    EXPECT_EQ(fed->index(), i);
  }
  CurrentThreadRuntime local;
  EXPECT_FALSE(FedWorker::of(local.executor()).has_value()) << "not one of its workers";

  const auto cpus = two_cpus();
  if (!cpus) GTEST_SKIP() << "needs two processors";
  const auto [a, b] = *cpus;
  const std::size_t w = rt.worker_count() - 1;
  FedWorker fed = *FedWorker::of(rt.worker(w));
  cpu_set_t before;
  CPU_ZERO(&before);
  // Keeps the worker's thread on `a` across a step, so that the worker marks `a`.
  EXPECT_TRUE(spawn_on(rt.worker(w),
                       [](int cpu, cpu_set_t* saved) -> Task<void> {
                         pthread_getaffinity_np(pthread_self(), sizeof *saved, saved);
                         pin_calling_thread(cpu);
                         co_await yield_now();
                       }(a, &before))
                  .blocking_join());
  EXPECT_TRUE(on_cpu(a, [&] { return fed.cpu().here(); }));
  EXPECT_FALSE(on_cpu(b, [&] { return fed.cpu().here(); }));
  EXPECT_TRUE(spawn_on(rt.worker(w),
                       [](cpu_set_t* saved) -> Task<void> {
                         pthread_setaffinity_np(pthread_self(), sizeof *saved, saved);
                         co_return;
                       }(&before))
                  .blocking_join());

  on_cpu(b, [&] {
    fed.note_feeder();
    return 0;
  });
  EXPECT_TRUE(on_cpu(b, [&] { return fed.feeder_cpu().here(); }));
  EXPECT_FALSE(on_cpu(a, [&] { return fed.feeder_cpu().here(); }));
}

TEST(CurrentThreadRuntime, RunsSpawnedTasksOnTheCallingThread) {
  CurrentThreadRuntime local;
  auto caller = std::this_thread::get_id();
  auto r = local.block_on([](std::thread::id id) -> Task<int> {
    auto [tx, rx] = channel<int>(1);
    auto child = spawn([](Sender<int> s, std::thread::id want) -> Task<void> {
      EXPECT_EQ(std::this_thread::get_id(), want);
      (void)co_await s.send(5);
    }(std::move(tx), id));
    int v = (co_await rx.recv()).value();
    (void)co_await child.join();
    co_return v;
  }(caller));
  EXPECT_EQ(r, 5);
}

}  // namespace
}  // namespace larkspindle::base
