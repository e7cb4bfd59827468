#pragma once

// Short busy waits for hand-offs between threads. Waking a parked thread costs tens of
// microseconds on a loaded or virtualised machine, more than a whole pipeline pass; a thread
// that expects its next piece of work within that time polls for it a little while instead.
// Every spin here is bounded and adaptive: it is tried only while work has recently come back
// that quickly, so an idle or slowly fed thread parks at once and burns nothing.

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

// Whether spinning has paid off recently, for one waiting place. `wait_ended(waited)` is told
// how long each wait took (spun or parked): a wait longer than `worth` stops the spinning until a
// later wait is quick again. `spun(paid_off)` is told how each spin ended: after a spin that
// came to nothing the next ones are skipped, twice as many after each further miss (up to 64),
// so a place whose work comes at a slower pace stops spinning by itself.
// Thread safety: any thread; the answer is advisory (relaxed atomics, races only blur it).
class SpinAdvice {
 public:
  explicit SpinAdvice(std::chrono::nanoseconds worth) : worth_ns_(worth.count()) {}
  bool worth_spinning() {
    const std::uint32_t skip = skip_.load(std::memory_order_relaxed);
    if (skip > 0) {
      skip_.store(skip - 1, std::memory_order_relaxed);
      return false;
    }
    return quick_.load(std::memory_order_relaxed);
  }
  void wait_ended(std::chrono::nanoseconds waited) {
    quick_.store(waited.count() <= worth_ns_, std::memory_order_relaxed);
  }
  void spun(bool paid_off) {
    if (paid_off) {
      misses_.store(0, std::memory_order_relaxed);
      return;
    }
    const std::uint32_t misses =
        std::min<std::uint32_t>(misses_.load(std::memory_order_relaxed) + 1, kMaxMissShift);
    misses_.store(misses, std::memory_order_relaxed);
    skip_.store(1U << misses, std::memory_order_relaxed);
  }

 private:
  static constexpr std::uint32_t kMaxMissShift = 6;
  const std::chrono::nanoseconds::rep worth_ns_;
  std::atomic<bool> quick_{true};
  std::atomic<std::uint32_t> misses_{0};
  std::atomic<std::uint32_t> skip_{0};
};

// Polls `ready()` (which answers whether the wait is over) until it says so or `budget` has
// passed; answers its last answer.
template <class Ready>
bool spin_until(Ready&& ready, std::chrono::nanoseconds budget) {
  const auto until = std::chrono::steady_clock::now() + budget;
  for (;;) {
    if (ready()) return true;
    for (int i = 0; i < 32; ++i) cpu_relax();
    if (std::chrono::steady_clock::now() >= until) return ready();
  }
}

}  // namespace larkspindle::base
