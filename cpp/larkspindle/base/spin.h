#pragma once

// Short busy waits for hand-offs between threads. Waking a parked thread costs tens of
// microseconds on a loaded or virtualised machine, more than a whole pipeline pass; a thread
// that expects its next piece of work within that time polls for it a little while instead.
// Every spin here is bounded and adaptive: after spins that came to nothing it is tried less and
// less often, so an idle or slowly fed thread nearly always parks at once.

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace larkspindle::base {

// A hint to the processor that the thread is busy-waiting.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// Whether spinning is worth trying, for one waiting place, from how the last spins ended
// (`spun(paid_off)`): after a second spin in a row that came to nothing the next chances are
// skipped, twice as many after each further miss (2, 4, ... up to 64), and a spin that paid off
// starts over. A place whose work comes at a slower pace than a spin lasts so spins on about one
// chance in 65. A place that skipped its spin but saw its work come within the spin's time may
// report that as a spin that paid off: the chances still to skip are dropped.
// Thread safety: any thread; the answer is advisory (relaxed atomics, races only blur it).
class SpinAdvice {
 public:
  bool worth_spinning() {
    const std::uint32_t skip = skip_.load(std::memory_order_relaxed);
    if (skip == 0) return true;
    skip_.store(skip - 1, std::memory_order_relaxed);
    return false;
  }
  void spun(bool paid_off) {
    if (paid_off) {
      misses_.store(0, std::memory_order_relaxed);
      skip_.store(0, std::memory_order_relaxed);
      return;
    }
    // A single miss is forgiven (a late frame now and then); a run of them backs off.
    const std::uint32_t misses =
        std::min<std::uint32_t>(misses_.load(std::memory_order_relaxed) + 1, kMaxMissShift + 1);
    misses_.store(misses, std::memory_order_relaxed);
    if (misses > 1) skip_.store(1U << (misses - 1), std::memory_order_relaxed);
  }

 private:
  static constexpr std::uint32_t kMaxMissShift = 6;
  std::atomic<std::uint32_t> misses_{0};
  std::atomic<std::uint32_t> skip_{0};
};

// Where a thread that others poll for runs, as that thread last saw it: it calls note() as it
// goes, the pollers ask here(). Advisory (relaxed; the thread may move any time).
class CpuMark {
 public:
  void note() noexcept {
    const int cpu = sched_getcpu();
    if (cpu_.load(std::memory_order_relaxed) != cpu) cpu_.store(cpu, std::memory_order_relaxed);
  }
  // Whether the marked thread last ran on the calling thread's processor.
  bool here() const noexcept {
    const int cpu = cpu_.load(std::memory_order_relaxed);
    return cpu >= 0 && cpu == sched_getcpu();
  }

 private:
  std::atomic<int> cpu_{-1};
};

// Lets the thread marked by `peer` run now when it last ran on the calling thread's processor
// (the scheduler tends to place a thread it wakes beside its waker): a poll waiting for it
// would otherwise hold up the very work it waits for until the scheduler's next tick. Elsewhere
// it does nothing, so a poll never hands its processor to unrelated work.
inline void give_way_to(const CpuMark& peer) noexcept {
  if (peer.here()) sched_yield();
}

// Polls `ready()` (which answers whether the wait is over) until it says so or `budget` has
// passed; answers its last answer. With `peer` (the thread whose work the poll waits for), the
// poll gives way to it every few rounds (give_way_to), so that the two share a processor by
// taking turns instead of the poller spinning out its budget while the peer waits to run.
template <class Ready>
bool spin_until(Ready&& ready, std::chrono::nanoseconds budget, const CpuMark* peer = nullptr) {
  constexpr unsigned kRoundsPerGiveWay = 4;  // a few microseconds
  const auto until = std::chrono::steady_clock::now() + budget;
  for (unsigned round = 1;; ++round) {
    if (ready()) return true;
    for (int i = 0; i < 32; ++i) cpu_relax();
    if (std::chrono::steady_clock::now() >= until) return ready();
    if (peer != nullptr && round % kRoundsPerGiveWay == 0) give_way_to(*peer);
  }
}

// A mutex for critical sections of a few dozen instructions (a queue push or pop, a counter, a
// waiter list): a thread that finds it taken polls for a moment before it sleeps, since the
// holder is about to let go and sleeping and being woken again costs far more. Lockable, so
// std::lock_guard and std::unique_lock take it; it is not recursive and not fair.
class ShortMutex {
 public:
  ShortMutex() = default;
  ShortMutex(const ShortMutex&) = delete;
  ShortMutex& operator=(const ShortMutex&) = delete;

  void lock() noexcept {
    if (!try_lock()) lock_contended();
  }
  bool try_lock() noexcept {
    int expected = kFree;
    return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void unlock() noexcept {
    if (state_.exchange(kFree, std::memory_order_release) == kHeldWithSleepers) {
      state_.notify_one();
    }
  }

 private:
  static constexpr int kFree = 0;
  static constexpr int kHeld = 1;
  static constexpr int kHeldWithSleepers = 2;  // unlock must wake one sleeper
  // About a microsecond of polling: longer than the sections this lock guards.
  static constexpr int kPolls = 64;

  void lock_contended() noexcept {
    for (int i = 0; i < kPolls; ++i) {
      cpu_relax();
      if (state_.load(std::memory_order_relaxed) == kFree && try_lock()) return;
    }
    // From here on the lock is taken as "held with sleepers", so whoever releases it next wakes
    // one; a thread that took it this way may wake one needlessly, never miss one.
    while (state_.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree) {
      state_.wait(kHeldWithSleepers, std::memory_order_relaxed);
    }
  }

  std::atomic<int> state_{kFree};
};

}  // namespace larkspindle::base
