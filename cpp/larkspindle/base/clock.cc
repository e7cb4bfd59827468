#include "larkspindle/base/clock.h"

#include <asio/steady_timer.hpp>
#include <vector>

namespace larkspindle::base {

namespace {

class SystemClock final : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime system_now() const override { return std::chrono::system_clock::now(); }
  Task<void> sleep_until(MonoTime deadline) override {
    // An expired deadline still completes through the executor (one trip), as promised.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock* clock = new SystemClock();  // never destroyed: used until process exit
  return *clock;
}

ManualClock::ManualClock()
    : ManualClock(std::chrono::steady_clock::now(), std::chrono::system_clock::now()) {}

ManualClock::ManualClock(MonoTime start, WallTime wall_start)
    : now_(start), wall_start_(wall_start), mono_start_(start) {}

ManualClock::~ManualClock() = default;

MonoTime ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

WallTime ManualClock::system_now() const {
  std::lock_guard lock(mutex_);
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(now_ - mono_start_);
}

Task<void> ManualClock::sleep_until(MonoTime deadline) {
  detail::CoroWaitNode node;
  Sleeper key{deadline, 0, &node};
  co_await detail::park(*this, node, [this, &node, &key] {
    std::lock_guard lock(mutex_);
    if (key.deadline <= now_) return false;
    key.seq = seq_++;
    sleepers_.insert(key);
    node.payload_ = &key;
    node.linked_ = true;
    sleepers_changed_.notify_all();
    return true;
  });
}

bool ManualClock::cancel_wait(detail::WaitNode& node) noexcept {
  std::lock_guard lock(mutex_);
  if (!node.linked_) return false;
  sleepers_.erase(*static_cast<Sleeper*>(node.payload_));
  node.linked_ = false;
  sleepers_changed_.notify_all();
  return true;
}

void ManualClock::advance(Duration d) {
  MonoTime target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + d;
  }
  advance_to(target);
}

void ManualClock::advance_to(MonoTime t) {
  std::vector<detail::WaitNode*> due;
  {
    std::lock_guard lock(mutex_);
    if (t > now_) now_ = t;
    while (!sleepers_.empty() && sleepers_.begin()->deadline <= now_) {
      detail::WaitNode* n = sleepers_.begin()->node;
      sleepers_.erase(sleepers_.begin());
      n->linked_ = false;
      due.push_back(n);
    }
    if (!due.empty()) sleepers_changed_.notify_all();
  }
  // In deadline order: posts to one executor run in this order.
  for (detail::WaitNode* n : due) n->wake({});
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

std::optional<MonoTime> ManualClock::next_deadline() const {
  std::lock_guard lock(mutex_);
  if (sleepers_.empty()) return std::nullopt;
  return sleepers_.begin()->deadline;
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(mutex_);
  return sleepers_changed_.wait_for(lock, real_limit, [&] { return sleepers_.size() >= n; });
}

}  // namespace larkspindle::base
