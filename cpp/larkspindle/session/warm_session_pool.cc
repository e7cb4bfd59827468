// g++ 12 inlines asio's awaitable frame allocation and then mistakes its recycling operator
// delete for a mismatch with the global operator new (a false positive); set before the includes
// so it also covers the coroutine templates of base/ instantiated here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "larkspindle/session/warm_session_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "larkspindle/base/hash.h"
#include "larkspindle/base/json_writer.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/time.h"
#include "larkspindle/session/log_targets.h"

namespace larkspindle::session {

using base::Task;
using control::SessionControl;
using types::Error;
using types::Result;

namespace {

// Truncates toward zero for the log fields: 1500 microseconds give 1.
std::int64_t whole_ms(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// The hash is the key of the pool's maps; the canonical text is kept beside it so that acquire()
// and prewarm() can tell two manifests with the same hash apart.
ManifestHash manifest_hash(const nlohmann::json& manifest_value) {
  // nlohmann::json objects keep their members in byte order of the keys, so the compact text of
  // the value is already canonical.
  ManifestHash h;
  h.canonical = base::json_to_string(manifest_value);
  h.hash = base::siphash13(0, 0, h.canonical);
  return h;
}

// Uses find() so that asking about an unknown hash adds no empty queue. Sessions that have stopped
// but are not yet pruned still count.
std::size_t WarmSessionPool::State::queue_len(std::uint64_t hash) const {
  auto it = entries.find(hash);
  return it == entries.end() ? 0 : it->second.size();
}

// A manifest without a target reads as 0, which means no refill and no waiting in acquire().
std::size_t WarmSessionPool::State::target_of(std::uint64_t hash) const {
  auto it = targets.find(hash);
  return it == targets.end() ? 0 : it->second.target;
}

// The pool must be owned by a shared_ptr, because spawn_refill() and ensure_watchdog() derive
// their references from it.
std::shared_ptr<WarmSessionPool> WarmSessionPool::create(
    std::shared_ptr<WarmSessionBuilder> executor, WarmPoolConfig config, base::Clock& clock) {
  return std::shared_ptr<WarmSessionPool>(new WarmSessionPool(std::move(executor), config, clock));
}

WarmSessionPool::WarmSessionPool(std::shared_ptr<WarmSessionBuilder> executor,
                                 WarmPoolConfig config, base::Clock& clock)
    : config_(config), executor_(std::move(executor)), clock_(clock) {}

WarmSessionPool::~WarmSessionPool() {
  // The last holder is going (refills and the watchdog hold the pool while they use it), so the
  // state is free.
  std::vector<Entry> parked;
  // A destructor cannot co_await, hence try_lock(). The entries are moved out first, so
  // close_parked() runs after the lock is released.
  if (auto state = state_.try_lock()) {
    for (auto& [hash, queue] : (*state)->entries) {
      for (Entry& entry : queue) parked.push_back(std::move(entry));
    }
    (*state)->entries.clear();
  }
  for (Entry& entry : parked) entry.session->close_parked();
}

// Callers must do this before they move the session into an Entry. When the executor finds no
// control, the retention stays as it was.
void WarmSessionPool::set_retention(const WarmSession& session) {
  if (auto control = executor_->find_control(session.session_id())) {
    control->set_system_retention(config_.system_retention);
  }
}

// Repeated calls start one watchdog. It gets a weak reference, since a strong one would keep the
// pool alive for as long as the loop runs.
void WarmSessionPool::ensure_watchdog() {
  std::call_once(watchdog_started_, [this] {
    base::spawn(watchdog_task(weak_from_this(), config_.watchdog_interval, clock_)).detach();
  });
}

// The detached task owns a strong reference, so the pool outlives the refill chain. A non-null
// token means the caller has already entered it in in_flight; null leaves that to refill_task().
void WarmSessionPool::spawn_refill(PoolManifestPtr manifest, ManifestHash hash, Token token) {
  base::spawn(
      refill_task(shared_from_this(), std::move(manifest), std::move(hash), std::move(token)))
      .detach();
}

// Takes the oldest parked session, else waits for a running build if the manifest has a target,
// else builds cold. A wake-up promises nothing, as another caller may have taken the entry, so
// each round starts again from the lock.
Task<Result<WarmSessionPtr>> WarmSessionPool::acquire(PoolManifestPtr manifest) {
  const ManifestHash h = manifest_hash(manifest->value);
  for (;;) {
    std::vector<Entry> dead;  // released after the lock
    // Declared before the waiter and so destroyed after it: the Notify stays alive even once the
    // builder has erased it from in_flight.
    Token wait_on;
    std::optional<base::Notify::Waiter> waiter;
    {
      auto state = co_await state_.lock();
      const std::size_t target = state->target_of(h.hash);
      auto q = state->entries.find(h.hash);
      if (q != state->entries.end()) {
        // A session that stopped while it waited is never handed out.
        while (!q->second.empty() && q->second.front().canonical == h.canonical &&
               !q->second.front().session->is_active()) {
          dead.push_back(std::move(q->second.front()));
          q->second.pop_front();
        }
        if (!q->second.empty()) {
          if (q->second.front().canonical != h.canonical) break;  // hash collision: build cold
          Entry entry = std::move(q->second.front());
          q->second.pop_front();
          Token refill;
          // The size is taken after the pop: with target 2 and two parked, 1 < 2 starts a refill.
          // Entering the token under this same lock keeps a second acquire() from starting another
          // chain.
          if (q->second.size() < target && !state->in_flight.contains(h.hash) &&
              !state->given_up.contains(h.hash)) {
            refill = std::make_shared<base::Notify>();
            state->in_flight.emplace(h.hash, refill);
          }
          state.unlock();
          if (refill) spawn_refill(manifest, h, std::move(refill));
          co_return std::move(entry.session);
        }
      }
      auto flight = state->in_flight.find(h.hash);
      // With target 0 a running prewarm() is not waited for; the caller builds its own session.
      if (flight == state->in_flight.end() || target == 0) break;
      // Registered before the lock goes, so the builder's wake-up cannot be missed.
      wait_on = flight->second;
      waiter.emplace(*wait_on);
    }
    co_await waiter->wait();
  }
  // The result goes straight to the caller: a failure here is not retried and does not mark the
  // manifest as given up.
  co_return co_await executor_->build_session(std::move(manifest));
}

// Clears an earlier give-up, so refills may start again. A running chain rereads the target each
// round and needs no second one. Lowering the count stops further refills but leaves surplus
// sessions parked.
Task<void> WarmSessionPool::set_target(PoolManifestPtr manifest, std::size_t count) {
  const ManifestHash h = manifest_hash(manifest->value);
  bool start = false;
  {
    auto state = co_await state_.lock();
    state->targets[h.hash] = Target{manifest, count};
    state->given_up.erase(h.hash);
    start = count > state->queue_len(h.hash) && !state->in_flight.contains(h.hash);
  }
  // The lock is gone by now, so the null token makes refill_task() repeat the checks before it
  // reserves anything.
  if (start) spawn_refill(std::move(manifest), h, nullptr);
}

// Parks one session even without a target, and does not look at how many are parked already: two
// calls in a row park two. If a build for the hash is in flight, it waits for that one instead.
Task<Result<void>> WarmSessionPool::prewarm(PoolManifestPtr manifest) {
  ensure_watchdog();
  const ManifestHash h = manifest_hash(manifest->value);
  Token token;
  {
    auto state = co_await state_.lock();
    if (auto flight = state->in_flight.find(h.hash); flight != state->in_flight.end()) {
      Token running = flight->second;
      base::Notify::Waiter waiter(*running);
      // The waiter is registered, so the lock can go; the builder needs it to park its session.
      state.unlock();
      co_await waiter.wait();
      // This path waits for one wake-up only and then judges by the state: a matching entry is
      // success, even if it was parked earlier. Otherwise the build failed, or its session was
      // already taken.
      auto again = co_await state_.lock();
      if (auto q = again->entries.find(h.hash); q != again->entries.end()) {
        for (const Entry& e : q->second) {
          if (e.canonical == h.canonical) co_return types::ok();
        }
      }
      if (again->given_up.contains(h.hash)) {
        co_return std::unexpected(Error::execution(fmt::format(
            "warm-pool refill chain gave up for manifest hash {}; fix the manifest or call "
            "set_target() again to retry",
            h.hash)));
      }
      co_return std::unexpected(Error::execution(fmt::format(
          "warm-pool concurrent refill for manifest hash {} did not produce an entry", h.hash)));
    }
    token = std::make_shared<base::Notify>();
    state->in_flight.emplace(h.hash, token);
  }

  PoolManifestPtr to_build = manifest;  // moved into the call (see refill_task)
  Result<WarmSessionPtr> built = co_await executor_->build_session(std::move(to_build));
  {
    auto state = co_await state_.lock();
    // Clearing the flight and parking the session under one lock means a woken waiter sees both or
    // neither.
    state->in_flight.erase(h.hash);
    if (built) {
      set_retention(**built);
      state->given_up.erase(h.hash);
      state->entries[h.hash].push_back(Entry{std::move(*built), h.canonical});
    }
  }
  // Also sent after a failure: waiters in acquire() then find no flight and build cold, instead of
  // sleeping on.
  token->notify_waiters();
  if (!built) co_return std::unexpected(std::move(built).error());
  co_return types::ok();
}

// Builds sessions one after another until the queue reaches the target or too many builds fail in
// a row. One token stays in in_flight for the whole chain, so there is at most one builder per
// hash.
Task<void> WarmSessionPool::refill_task(std::shared_ptr<WarmSessionPool> pool,
                                        PoolManifestPtr manifest, ManifestHash h, Token token) {
  const WarmPoolConfig& cfg = pool->config_;
  if (!token) {
    auto state = co_await pool->state_.lock();
    // Things may have changed since the caller looked: another builder may have started, the
    // manifest been given up or the queue filled.
    if (state->in_flight.contains(h.hash) || state->given_up.contains(h.hash) ||
        state->queue_len(h.hash) >= state->target_of(h.hash)) {
      co_return;
    }
    token = std::make_shared<base::Notify>();
    state->in_flight.emplace(h.hash, token);
  }

  // At least 1, because the check after the loop compares with this value: at 0, a chain that
  // ended with no failure would also be marked as given up.
  const std::uint32_t max_failures = std::max<std::uint32_t>(cfg.max_consecutive_failures, 1);
  std::uint32_t failures = 0;
  base::Duration wait = cfg.refill_initial_backoff;
  for (;;) {
    {
      auto state = co_await pool->state_.lock();
      // Reread each round, so a target lowered during a build or a backoff ends the chain.
      if (state->queue_len(h.hash) >= state->target_of(h.hash)) break;
    }
    // Arguments of awaited calls are moved from named locals: g++ 12 may destroy the caller's
    // argument object a second time, which must then be empty.
    PoolManifestPtr to_build = manifest;
    Result<WarmSessionPtr> built = co_await pool->executor_->build_session(std::move(to_build));
    if (built) {
      pool->set_retention(**built);
      std::size_t len = 0;
      std::size_t target = 0;
      {
        auto state = co_await pool->state_.lock();
        state->entries[h.hash].push_back(Entry{std::move(*built), h.canonical});
        LK_LOG(debug, kWarmPoolTarget, "warm-pool refill produced entry",
               base::field("manifest_hash", h.hash));
        failures = 0;
        wait = cfg.refill_initial_backoff;
        len = state->queue_len(h.hash);
        target = state->target_of(h.hash);
      }
      // Wakes waiters for each session, not just at the end of the chain. With target 3 and an
      // empty queue, the first can be handed out while the second is being built.
      token->notify_waiters();
      if (len >= target) break;
      continue;
    }
    if (failures != std::numeric_limits<std::uint32_t>::max()) ++failures;
    // With a limit of 3 and an initial backoff of w, the chain sleeps w, then 2w, and gives up on
    // the third failure without another sleep.
    if (failures >= max_failures) {
      LK_LOG(error, kWarmPoolTarget, "warm-pool refill gave up after max consecutive failures",
             base::field("manifest_hash", h.hash), base::field("consecutive_failures", failures),
             base::field("max_failures", max_failures),
             base::field("error", built.error().message()));
      break;
    }
    LK_LOG(warn, kWarmPoolTarget, "warm-pool refill failed; retrying with backoff",
           base::field("manifest_hash", h.hash), base::field("consecutive_failures", failures),
           base::field("backoff_ms", whole_ms(wait)),
           base::field("error", built.error().message()));
    // No lock is held here, so acquire() and set_target() go on working during the backoff.
    co_await base::sleep(wait, pool->clock_);
    wait = std::min(wait * 2, cfg.refill_max_backoff);
  }

  {
    auto state = co_await pool->state_.lock();
    // Must come before the last notify: a woken acquire() that still found this token would
    // register on it again and never be woken.
    state->in_flight.erase(h.hash);
    if (failures >= max_failures) {
      state->given_up.insert(h.hash);
      LK_LOG(error, kWarmPoolTarget,
             "warm-pool refill given up; subsequent acquire will cold-build until prewarm() or "
             "set_target() is called again",
             base::field("manifest_hash", h.hash));
    }
  }
  // Needed even after a successful last build, since an acquire() may have registered between that
  // build's wake-up and the erase above.
  token->notify_waiters();
}

// Interval and clock are passed in because the pool may be gone while the loop sleeps.
Task<void> WarmSessionPool::watchdog_task(std::weak_ptr<WarmSessionPool> weak,
                                          base::Duration interval, base::Clock& clock) {
  base::MonoTime next = clock.now() + interval;
  for (;;) {
    co_await clock.sleep_until(next);
    // Counted from the previous deadline, not from now, so the rounds don't drift: with interval
    // 10, a round that ends at 13 is still followed by one at 20.
    next += interval;
    std::shared_ptr<WarmSessionPool> pool = weak.lock();
    if (!pool) {
      LK_LOG(trace, kWarmPoolTarget, "warm-pool watchdog exiting: pool dropped");
      co_return;
    }
    std::vector<Entry> dead;
    std::vector<std::pair<PoolManifestPtr, std::uint64_t>> refill;
    {
      auto state = co_await pool->state_.lock();
      for (auto& [hash, queue] : state->entries) {
        // Unlike acquire(), this checks the whole queue, whichever manifest an entry belongs to.
        for (auto it = queue.begin(); it != queue.end();) {
          if (!it->session->is_active()) {
            dead.push_back(std::move(*it));
            it = queue.erase(it);
          } else {
            ++it;
          }
        }
      }
      if (!dead.empty()) {
        LK_LOG(debug, kWarmPoolTarget, "warm-pool watchdog pruned dead entries",
               base::field("pruned", dead.size()));
      }
      for (const auto& [hash, t] : state->targets) {
        // Given-up manifests are skipped, or a broken one would start a new chain of failing
        // builds every interval.
        if (t.target > 0 && !state->in_flight.contains(hash) && !state->given_up.contains(hash) &&
            state->queue_len(hash) < t.target) {
          refill.emplace_back(t.manifest, hash);
        }
      }
    }
    // The sessions are released only here, after the lock.
    dead.clear();
    for (auto& [manifest, hash] : refill) {
      // Hashed again because refill_task() also needs the canonical text, which the targets don't
      // hold.
      pool->spawn_refill(manifest, manifest_hash(manifest->value), nullptr);
    }
    // The strong reference must not last into the next sleep, or the pool could never be
    // destroyed.
    pool.reset();
  }
}

Task<std::size_t> WarmSessionPool::warm_count(std::uint64_t hash) {
  auto state = co_await state_.lock();
  co_return state->queue_len(hash);
}

Task<bool> WarmSessionPool::is_given_up(std::uint64_t hash) {
  auto state = co_await state_.lock();
  co_return state->given_up.contains(hash);
}

// True for a prewarm() build as well as for a refill chain, including its backoff sleeps.
Task<bool> WarmSessionPool::is_in_flight(std::uint64_t hash) {
  auto state = co_await state_.lock();
  co_return state->in_flight.contains(hash);
}

// Counts callers parked on the current token; without a build in flight it is 0.
Task<std::size_t> WarmSessionPool::in_flight_waiters(std::uint64_t hash) {
  auto state = co_await state_.lock();
  auto flight = state->in_flight.find(hash);
  co_return flight == state->in_flight.end() ? 0 : flight->second->waiter_count();
}

}  // namespace larkspindle::session
