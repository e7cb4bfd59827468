/*
 * Requeues a yielding task behind its executor's ready work, and draws random start indexes per
 * thread.
 */
#include "larkspindle/base/time.h"

#include <random>

namespace larkspindle::base {

Task<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

namespace detail {

std::size_t select_random_start(std::size_t n) noexcept {
  thread_local std::minstd_rand gen{std::random_device{}()};
  // Requires n >= 1: bounds are inclusive, so 3 gives 0..2, while 0 wraps to the full range.
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

}  // namespace detail
}  // namespace larkspindle::base
