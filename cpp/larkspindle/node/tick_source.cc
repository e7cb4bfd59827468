#include "larkspindle/node/tick_source.h"

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "larkspindle/node/tick_plan.h"

namespace larkspindle::node {

Result<std::unique_ptr<WallTickSource>> WallTickSource::create(std::uint32_t hz,
                                                               base::Clock& clock) {
  if (hz == 0) return std::unexpected(Error::config("WallTickSource requires hz > 0"));
  if (hz > kMaxWallTickHz) {
    return std::unexpected(Error::config(
        fmt::format("WallTickSource requires hz <= {} (got {})", kMaxWallTickHz, hz)));
  }
  return std::unique_ptr<WallTickSource>(new WallTickSource(hz, clock));
}

WallTickSource::WallTickSource(std::uint32_t hz, base::Clock& clock)
    : hz_(hz), period_us_(1'000'000 / hz), clock_(clock), start_(clock.now()) {}

Task<std::optional<Tick>> WallTickSource::next() {
  using std::chrono::microseconds;
  if (seq_ > 0) co_await clock_.sleep_until(start_ + microseconds(next_due_us_));

  const auto elapsed = clock_.now() - start_;
  const auto ts_us = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<microseconds>(elapsed).count()));

  // Schedule the tick after this one on the source's own grid; slots already passed are
  // skipped so that a slow consumer is not handed a burst of stale ticks.
  next_due_us_ = (ts_us / period_us_ + 1) * period_us_;

  Tick tick{fmt::format("wall:{}", hz_), ts_us, seq_, ts_us + period_us_};
  ++seq_;
  co_return tick;
}

}  // namespace larkspindle::node
