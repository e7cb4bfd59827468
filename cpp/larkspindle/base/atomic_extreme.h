#pragma once

// Running extremes kept in an atomic (a counter's least or greatest value so far), for statistics
// that threads update without a lock. Relaxed: they order nothing else.

#include <atomic>
#include <cstdint>

namespace larkspindle::base {

// Lowers `target` to `v` if `v` is less.
inline void lower_to(std::atomic<std::uint64_t>& target, std::uint64_t v) {
  std::uint64_t cur = target.load(std::memory_order_relaxed);
  while (v < cur && !target.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// Raises `target` to `v` if `v` is greater.
inline void raise_to(std::atomic<std::uint64_t>& target, std::uint64_t v) {
  std::uint64_t cur = target.load(std::memory_order_relaxed);
  while (v > cur && !target.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

}  // namespace larkspindle::base
