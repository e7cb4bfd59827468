// g++ 12 inlines asio's awaitable frame allocation and then mistakes its recycling operator
// delete for a mismatch with the global operator new (a false positive); set before the includes
// so it also covers the coroutine templates of base/ instantiated here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "larkspindle/session/warm_session_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "larkspindle/base/hash.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/testing.h"

namespace larkspindle::session {
namespace {

using base::eventually;
using namespace std::chrono_literals;
using base::Task;
using control::SessionControl;
using types::Error;
using types::Result;

class FakeSession final : public WarmSession {
 public:
  FakeSession(std::string id, std::shared_ptr<std::atomic<bool>> active)
      : id_(std::move(id)), active_(std::move(active)) {}
  std::string_view session_id() const override { return id_; }
  bool is_active() const override { return active_->load(); }

 private:
  std::string id_;
  std::shared_ptr<std::atomic<bool>> active_;
};

// Builds fake sessions, optionally failing or held back until the test opens a gate.
class FakeBuilder final : public WarmSessionBuilder {
 public:
  Task<Result<WarmSessionPtr>> build_session(PoolManifestPtr) override {
    const int n = started_.fetch_add(1);
    if (gated_.load()) (void)co_await gate_.acquire(1);
    if (fail_.load()) co_return std::unexpected(Error::execution("boom"));
    std::string id = fmt::format("session_{}", n);
    auto active = std::make_shared<std::atomic<bool>>(true);
    {
      std::lock_guard lock(mu_);
      controls_[id] = SessionControl::create_with_retention(id, 0);
      active_[id] = active;
    }
    co_return std::make_unique<FakeSession>(id, active);
  }
  std::shared_ptr<SessionControl> find_control(std::string_view id) override {
    std::lock_guard lock(mu_);
    auto it = controls_.find(std::string(id));
    return it == controls_.end() ? nullptr : it->second;
  }
  void kill(const std::string& id) {
    std::lock_guard lock(mu_);
    active_.at(id)->store(false);
  }

  std::atomic<int> started_{0};
  std::atomic<bool> fail_{false};
  std::atomic<bool> gated_{false};
  base::Semaphore gate_{0};

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<SessionControl>> controls_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> active_;
};

PoolManifestPtr manifest(nlohmann::json value) {
  return std::make_shared<const PoolManifest>(PoolManifest{nullptr, std::move(value)});
}

PoolManifestPtr sample() { return manifest({{"version", "v1"}, {"nodes", {{{"id", "a"}}}}}); }

std::string id_of(const Result<WarmSessionPtr>& r) { return std::string((*r)->session_id()); }

// Each test's clock lives until the process ends. A pool task spawned late (a watchdog whose
// first step runs after the test finished) would otherwise read a dead clock, or worse the next
// test's clock placed at the same address, and register as a sleeper there.
base::ManualClock& fresh_clock() {
  static auto* clocks = new std::vector<std::unique_ptr<base::ManualClock>>();
  static std::mutex mu;
  std::lock_guard lock(mu);
  return *clocks->emplace_back(std::make_unique<base::ManualClock>());
}

struct PoolFixture {
  base::ManualClock& clock = fresh_clock();
  std::shared_ptr<FakeBuilder> builder = std::make_shared<FakeBuilder>();
  std::shared_ptr<WarmSessionPool> pool = WarmSessionPool::create(builder, WarmPoolConfig{}, clock);
  std::uint64_t hash = manifest_hash(sample()->value).hash;

  std::size_t warm() { return base::block_on(pool->warm_count(hash)); }

  // The pool's tasks are not joined: drop the pool and move time on until every task that sleeps
  // on the clock (watchdog, refill back-off) has seen the pool go, so none outlives the clock.
  ~PoolFixture() {
    std::weak_ptr<WarmSessionPool> weak = pool;
    pool.reset();
    (void)eventually([&] {
      if (clock.sleepers() == 0 && weak.expired()) return true;
      clock.advance(1s);
      return false;
    });
  }
};

TEST(ManifestHashTest, KeyOrderDoesNotMatter) {
  ManifestHash a = manifest_hash(nlohmann::json::parse(R"({"b":1,"a":{"y":[2,1],"x":null}})"));
  ManifestHash b = manifest_hash(nlohmann::json::parse(R"({"a":{"x":null,"y":[2,1]},"b":1})"));
  EXPECT_EQ(a.canonical, R"({"a":{"x":null,"y":[2,1]},"b":1})");
  EXPECT_EQ(a.canonical, b.canonical);
  EXPECT_EQ(a.hash, b.hash);
  EXPECT_EQ(a.hash, base::siphash13(0, 0, a.canonical));
  EXPECT_NE(a.hash, manifest_hash(nlohmann::json::parse(R"({"b":1})")).hash);
}

TEST(WarmSessionPoolTest, WithoutEntriesOrTargetsEveryAcquireBuildsCold) {
  PoolFixture f;
  EXPECT_EQ(id_of(base::block_on(f.pool->acquire(sample()))), "session_0");
  EXPECT_EQ(id_of(base::block_on(f.pool->acquire(sample()))), "session_1");
  EXPECT_EQ(f.warm(), 0u);
}

TEST(WarmSessionPoolTest, PrewarmedSessionIsHandedOutWithRetentionSet) {
  PoolFixture f;
  ASSERT_TRUE(base::block_on(f.pool->prewarm(sample())));
  EXPECT_EQ(f.builder->find_control("session_0")->system_retention(), 256u);
  // The same manifest with its keys in another order shares the warm session.
  auto reordered = manifest(nlohmann::json::parse(R"({"nodes":[{"id":"a"}],"version":"v1"})"));
  EXPECT_EQ(id_of(base::block_on(f.pool->acquire(reordered))), "session_0");
  EXPECT_EQ(f.builder->started_.load(), 1);
}

TEST(WarmSessionPoolTest, AnInactiveWarmSessionIsNeverHandedOut) {
  PoolFixture f;
  ASSERT_TRUE(base::block_on(f.pool->prewarm(sample())));
  f.builder->kill("session_0");
  auto got = base::block_on(f.pool->acquire(sample()));
  EXPECT_EQ(id_of(got), "session_1");
  EXPECT_TRUE((*got)->is_active());
  EXPECT_EQ(f.warm(), 0u);
}

TEST(WarmSessionPoolTest, AcquireBelowTargetStartsOneRefill) {
  PoolFixture f;
  ASSERT_TRUE(base::block_on(f.pool->prewarm(sample())));
  ASSERT_TRUE(base::block_on(f.pool->prewarm(sample())));
  base::block_on(f.pool->set_target(sample(), 2));
  EXPECT_EQ(f.builder->started_.load(), 2);  // already at target: no refill

  f.builder->gated_ = true;
  EXPECT_EQ(id_of(base::block_on(f.pool->acquire(sample()))), "session_0");
  ASSERT_TRUE(eventually([&] { return f.builder->started_.load() == 3; }));  // the refill
  EXPECT_EQ(id_of(base::block_on(f.pool->acquire(sample()))), "session_1");
  EXPECT_EQ(f.builder->started_.load(), 3);  // no second refill while one is in flight

  f.builder->gated_ = false;
  f.builder->gate_.add_permits(1);
  ASSERT_TRUE(eventually([&] { return f.warm() == 2; }));
  EXPECT_FALSE(base::block_on(f.pool->is_in_flight(f.hash)));
}

TEST(WarmSessionPoolTest, AcquireWithTargetWaitsForTheRefillInFlight) {
  PoolFixture f;
  f.builder->gated_ = true;
  base::block_on(f.pool->set_target(sample(), 1));
  ASSERT_TRUE(eventually([&] { return f.builder->started_.load() == 1; }));

  auto waiting = base::spawn_on(base::Runtime::get().next_worker(), f.pool->acquire(sample()));
  ASSERT_TRUE(eventually([&] { return base::block_on(f.pool->in_flight_waiters(f.hash)) == 1; }));
  EXPECT_FALSE(waiting.is_finished());
  EXPECT_EQ(f.builder->started_.load(), 1);  // it waits; it does not build cold
  f.builder->gated_ = false;
  f.builder->gate_.add_permits(1);
  auto got = waiting.blocking_join();
  ASSERT_TRUE(got);
  EXPECT_EQ(id_of(*got), "session_0");
}

TEST(WarmSessionPoolTest, WithoutTargetAcquireBuildsColdDuringAPrewarm) {
  PoolFixture f;
  f.builder->gated_ = true;
  auto prewarm = base::spawn_on(base::Runtime::get().next_worker(), f.pool->prewarm(sample()));
  ASSERT_TRUE(eventually([&] { return f.builder->started_.load() == 1; }));
  f.builder->gated_ = false;
  EXPECT_EQ(id_of(base::block_on(f.pool->acquire(sample()))), "session_1");
  f.builder->gate_.add_permits(1);
  auto done = prewarm.blocking_join();
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(f.warm(), 1u);
}

TEST(WarmSessionPoolTest, FailingRefillBacksOffThenGivesUp) {
  base::LogCapture logs;
  PoolFixture f;
  f.builder->fail_ = true;
  base::block_on(f.pool->set_target(sample(), 1));

  for (auto expected : {1000ms, 2000ms, 4000ms, 8000ms}) {
    ASSERT_TRUE(f.clock.wait_for_sleepers(1));
    EXPECT_EQ(*f.clock.next_deadline() - f.clock.now(), expected);
    f.clock.advance(expected);
  }
  ASSERT_TRUE(logs.wait_for_message("warm-pool refill given up", 10s));
  EXPECT_EQ(f.builder->started_.load(), 5);
  EXPECT_TRUE(base::block_on(f.pool->is_given_up(f.hash)));

  std::vector<std::string> backoffs;
  for (const auto& r : logs.records()) {
    if (r.message == "warm-pool refill failed; retrying with backoff") {
      backoffs.push_back(*r.field("backoff_ms"));
    }
  }
  EXPECT_EQ(backoffs, (std::vector<std::string>{"1000", "2000", "4000", "8000"}));
  auto gave_up = logs.find("warm-pool refill gave up after max consecutive failures");
  ASSERT_TRUE(gave_up);
  EXPECT_EQ(gave_up->field("consecutive_failures"), "5");
  EXPECT_EQ(gave_up->field("error"), "Execution error: boom");

  // Given up: acquire builds cold and starts nothing; a successful prewarm clears the give-up.
  auto cold = base::block_on(f.pool->acquire(sample()));
  ASSERT_FALSE(cold);
  EXPECT_EQ(f.builder->started_.load(), 6);
  f.builder->fail_ = false;
  ASSERT_TRUE(base::block_on(f.pool->prewarm(sample())));
  EXPECT_FALSE(base::block_on(f.pool->is_given_up(f.hash)));
  EXPECT_EQ(f.warm(), 1u);
}

TEST(WarmSessionPoolTest, PrewarmBehindAFailingRefillReportsTheGiveUp) {
  PoolFixture f;
  f.builder->fail_ = true;
  base::block_on(f.pool->set_target(sample(), 1));
  ASSERT_TRUE(f.clock.wait_for_sleepers(1));  // the refill failed once and waits
  auto prewarm = base::spawn_on(base::Runtime::get().next_worker(), f.pool->prewarm(sample()));
  // The prewarm waits on the refill's token before the refill's back-off moves on.
  ASSERT_TRUE(eventually([&] { return base::block_on(f.pool->in_flight_waiters(f.hash)) == 1; }));
  ASSERT_TRUE(f.clock.wait_for_sleepers(2));
  for (auto step : {1000ms, 2000ms, 4000ms, 8000ms}) {
    ASSERT_TRUE(f.clock.wait_for_sleepers(2));  // the refill and the watchdog
    f.clock.advance(step);
  }
  auto r = prewarm.blocking_join();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(f.builder->started_.load(), 5);
  EXPECT_EQ(r->error().message(),
            fmt::format("Execution error: warm-pool refill chain gave up for manifest hash {}; fix "
                        "the manifest or call set_target() again to retry",
                        f.hash));
}

TEST(WarmSessionPoolTest, WatchdogPrunesDeadSessionsAndEndsWithThePool) {
  base::LogCapture logs;
  PoolFixture f;
  ASSERT_TRUE(base::block_on(f.pool->prewarm(sample())));  // starts the watchdog
  f.builder->kill("session_0");
  ASSERT_TRUE(f.clock.wait_for_sleepers(1));
  f.clock.advance(1s);
  ASSERT_TRUE(logs.wait_for_message("warm-pool watchdog pruned dead entries", 10s));
  EXPECT_EQ(logs.find("warm-pool watchdog pruned dead entries")->field("pruned"), "1");
  EXPECT_EQ(f.warm(), 0u);

  ASSERT_TRUE(f.clock.wait_for_sleepers(1));
  f.pool.reset();
  f.clock.advance(1s);
  EXPECT_TRUE(logs.wait_for_message("warm-pool watchdog exiting: pool dropped", 10s));
}

}  // namespace
}  // namespace larkspindle::session
