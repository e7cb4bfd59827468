#include "larkspindle/base/clock.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <utility>
#include <vector>

namespace larkspindle::base {

namespace {

class SystemTimer final : public ClockTimer {
 public:
  explicit SystemTimer(const Executor& executor) : timer_(executor) {}
  void arm(MonoTime deadline, std::move_only_function<void()> fn) override {
    timer_.expires_at(deadline);  // completes a pending wait as aborted
    // The handler owns the callback: a timer destroyed while a wait is pending still completes
    // it (aborted), after this object is gone.
    timer_.async_wait([fn = std::move(fn)](std::error_code ec) mutable {
      if (!ec) fn();
    });
  }
  void cancel() noexcept override { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

class SystemClock final : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime system_now() const override { return std::chrono::system_clock::now(); }
  Task<void> sleep_until(MonoTime deadline) override {
    // An expired deadline still completes through the executor (one trip), as promised.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
  std::unique_ptr<ClockTimer> make_timer(const Executor& executor) override {
    return std::make_unique<SystemTimer>(executor);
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

// An armed timer is a sleeper whose wake posts the callback. Its wait node is shared by the
// timer and, while linked, by the clock's list (through `self`), so advance() on another thread
// may wake it after the timer was cancelled or destroyed.
class ManualClock::Timer final : public ClockTimer {
 public:
  Timer(ManualClock& clock, const Executor& executor) : clock_(clock), executor_(executor) {}
  ~Timer() override { cancel(); }

  void arm(MonoTime deadline, std::move_only_function<void()> fn) override {
    cancel();
    auto node = std::make_shared<Node>();
    node->executor = executor_;
    node->fn = std::move(fn);
    node->key = Sleeper{deadline, 0, node.get()};
    node->self = node;
    bool due = true;
    {
      std::lock_guard lock(clock_.mutex_);
      if (deadline > clock_.now_) {
        due = false;
        node->key.seq = clock_.seq_++;
        clock_.sleepers_.insert(node->key);
        node->payload_ = &node->key;
        node->linked_ = true;
        clock_.sleepers_changed_.notify_all();
      }
    }
    if (due) {
      node->wake({});  // the next trip through the executor
    } else {
      pending_ = std::move(node);
    }
  }

  void cancel() noexcept override {
    std::shared_ptr<Node> node = std::exchange(pending_, nullptr);
    if (node && clock_.cancel_wait(*node)) node->self.reset();
  }

 private:
  struct Node final : detail::WaitNode {
    void wake(std::error_code ec) override {
      std::shared_ptr<Node> keep = std::move(self);
      if (!ec && fn) asio::post(executor, std::move(fn));
    }
    Executor executor;
    std::move_only_function<void()> fn;
    Sleeper key{};
    std::shared_ptr<Node> self;
  };

  ManualClock& clock_;
  Executor executor_;
  std::shared_ptr<Node> pending_;
};

std::unique_ptr<ClockTimer> ManualClock::make_timer(const Executor& executor) {
  return std::make_unique<Timer>(*this, executor);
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
