#include "larkspindle/base/runtime.h"

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace larkspindle::base {

namespace {

// What the calling thread runs. Set by worker threads, block_in_place helpers and
// CurrentThreadRuntime::block_on.
thread_local RuntimeFlavor tl_flavor = RuntimeFlavor::kNone;
thread_local std::optional<std::size_t> tl_worker;
thread_local asio::io_context* tl_context = nullptr;

struct ThreadRole {
  ThreadRole(RuntimeFlavor flavor, std::optional<std::size_t> worker, asio::io_context* ctx)
      : flavor_(std::exchange(tl_flavor, flavor)),
        worker_(std::exchange(tl_worker, worker)),
        ctx_(std::exchange(tl_context, ctx)) {}
  ~ThreadRole() {
    tl_flavor = flavor_;
    tl_worker = worker_;
    tl_context = ctx_;
  }
  RuntimeFlavor flavor_;
  std::optional<std::size_t> worker_;
  asio::io_context* ctx_;
};

// Reads a positive count from the environment; `fallback` when unset or not a number >= 1.
std::size_t env_count(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || v == 0) return fallback;
  return static_cast<std::size_t>(v);
}

// Runs handlers of `ctx` until the caller's handler ends; an exception escaping a handler is
// dropped rather than killing the worker (spawned tasks catch their own; this is a last guard).
void run_context(asio::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (...) {
    }
  }
}

}  // namespace

bool is_cancellation(const std::exception_ptr& e) noexcept {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

void throw_cancelled() { throw asio::system_error(asio::error::operation_aborted); }

RuntimeFlavor current_flavor() noexcept { return tl_flavor; }

std::optional<std::size_t> current_worker_index() noexcept {
  return tl_flavor == RuntimeFlavor::kMultiThread ? tl_worker : std::nullopt;
}

// ---- workers ------------------------------------------------------------------------------

struct Runtime::Worker {
  explicit Worker(std::size_t index)
      : guard(asio::make_work_guard(context)), thread([this, index] {
          // Named so that a stack dump or `top -H` tells which worker is busy.
          std::string name = "lk-worker-" + std::to_string(index);
          pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
          ThreadRole role(RuntimeFlavor::kMultiThread, index, &context);
          run_context(context);
        }) {}
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread thread;
};

// Threads for blocking work: started on demand up to a cap, each exits after 10 s idle.
class Runtime::BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads) : max_threads_(max_threads) {}

  void post(std::move_only_function<void()> fn) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    if (idle_ >= queue_.size()) {
      cv_.notify_one();
    } else if (threads_ < max_threads_) {
      ++threads_;
      std::thread([this] { run(); }).detach();
    }
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "lk-blocking");
    ThreadRole role(RuntimeFlavor::kNone, std::nullopt, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      while (queue_.empty()) {
        ++idle_;
        bool woke =
            cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !queue_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // release captures outside the lock
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  const std::size_t max_threads_;
};

Runtime::Runtime(std::size_t workers, std::size_t max_blocking)
    : blocking_(std::make_unique<BlockingPool>(max_blocking)) {
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.push_back(std::make_unique<Worker>(i));
}

Runtime& Runtime::get() {
  // Never destroyed: worker threads may still run tasks while static destructors run.
  static Runtime* runtime = [] {
    std::size_t cores = std::thread::hardware_concurrency();
    if (cores == 0) cores = 1;
    return new Runtime(env_count("LARKSPINDLE_WORKER_THREADS", cores),
                       env_count("LARKSPINDLE_MAX_BLOCKING_THREADS", 512));
  }();
  return *runtime;
}

Executor Runtime::worker(std::size_t index) const {
  return workers_[index % workers_.size()]->context.get_executor();
}

Executor Runtime::next_worker() noexcept {
  return worker(next_.fetch_add(1, std::memory_order_relaxed));
}

void Runtime::post_blocking(std::move_only_function<void()> fn) { blocking_->post(std::move(fn)); }

Executor current_executor() {
  if (tl_context != nullptr) return tl_context->get_executor();
  return Runtime::get().next_worker();
}

// ---- block_in_place ------------------------------------------------------------------------

namespace detail {

void block_in_place_impl(std::move_only_function<void()>& fn) {
  asio::io_context* ctx = tl_context;
  std::optional<std::size_t> index = tl_worker;
  // A helper thread runs this worker's context while the calling thread is blocked, so the
  // worker's other tasks keep running. It stops after the no-op posted below.
  std::atomic<bool> done{false};
  std::thread helper([ctx, index, &done] {
    ThreadRole role(RuntimeFlavor::kMultiThread, index, ctx);
    while (!done.load(std::memory_order_acquire)) {
      try {
        ctx->run_one();
      } catch (...) {
      }
    }
  });
  struct Stop {
    asio::io_context* ctx;
    std::atomic<bool>& done;
    std::thread& helper;
    ~Stop() {
      done.store(true, std::memory_order_release);
      asio::post(*ctx, [] {});
      helper.join();
    }
  } stop{ctx, done, helper};
  fn();
}

void bind_spawn(const Executor& ex, std::shared_ptr<JoinStateBase> state,
                std::move_only_function<void(asio::cancellation_slot)> start) {
  asio::post(ex, [state = std::move(state), start = std::move(start)]() mutable {
    if (state->abort_requested()) {
      state->finish(JoinError{JoinError::Kind::kCancelled, {}});
      return;
    }
    start(state->slot());
  });
}

// ---- JoinStateBase -------------------------------------------------------------------------

void JoinStateBase::request_abort() {
  if (abort_requested_.exchange(true, std::memory_order_acq_rel)) return;
  if (is_finished() || !executor_) return;
  // The signal belongs to the task's executor: emit from there.
  asio::post(executor_, [self = shared_from_this()] {
    if (!self->is_finished()) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

void JoinStateBase::finish(std::optional<JoinError> error) {
  WaitList joiners;
  {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
    finished_.store(true, std::memory_order_release);
    joiners = joiners_.take_all();
  }
  while (WaitNode* n = joiners.pop_front()) n->wake({});
}

Task<std::optional<JoinError>> JoinStateBase::wait() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (finished_.load(std::memory_order_relaxed)) co_return error_;
    }
    CoroWaitNode node;
    co_await park(*this, node, [this, &node] {
      std::lock_guard lock(mutex_);
      if (finished_.load(std::memory_order_relaxed)) return false;
      joiners_.push_back(&node);
      return true;
    });
  }
}

std::optional<JoinError> JoinStateBase::blocking_wait() {
  for (;;) {
    ThreadWaitNode node;
    {
      std::lock_guard lock(mutex_);
      if (finished_.load(std::memory_order_relaxed)) return error_;
      joiners_.push_back(&node);
    }
    block_in_place([&node] { node.wait(); });
  }
}

bool JoinStateBase::cancel_wait(WaitNode& node) noexcept {
  std::lock_guard lock(mutex_);
  if (!node.linked_) return false;
  joiners_.remove(&node);
  return true;
}

}  // namespace detail

// ---- CurrentThreadRuntime ------------------------------------------------------------------

CurrentThreadRuntime::CurrentThreadRuntime() = default;
CurrentThreadRuntime::~CurrentThreadRuntime() = default;

void CurrentThreadRuntime::run_until(const std::atomic<bool>& done) {
  ThreadRole role(RuntimeFlavor::kCurrentThread, std::nullopt, &context_);
  auto guard = asio::make_work_guard(context_);
  context_.restart();
  while (!done.load(std::memory_order_acquire)) context_.run_one();
  // Let the handlers that are ready now run (e.g. completions posted by the finished task), so
  // tasks left behind stay consistent until the next block_on.
  context_.poll();
}

}  // namespace larkspindle::base
