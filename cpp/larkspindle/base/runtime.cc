#include "larkspindle/base/runtime.h"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <asio/detail/thread_context.hpp>
#include <asio/detail/thread_info_base.hpp>
#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "larkspindle/base/env.h"
#include "larkspindle/base/futex.h"
#include "larkspindle/base/runtime_borrow.h"
#include "larkspindle/base/spin.h"
#include "larkspindle/base/text.h"

namespace larkspindle::base {

namespace {

// What the calling thread runs. Set by worker threads, block_in_place helpers and
// CurrentThreadRuntime::block_on.
thread_local RuntimeFlavor tl_flavor = RuntimeFlavor::kNone;
thread_local std::optional<std::size_t> tl_worker;
thread_local asio::io_context* tl_context = nullptr;
// The executor of the worker the calling thread acts as (its own, a helper's or a borrower's).
thread_local const Executor* tl_executor = nullptr;

struct ThreadRole {
  ThreadRole(RuntimeFlavor flavor, std::optional<std::size_t> worker, asio::io_context* ctx,
             const Executor* executor = nullptr)
      : flavor_(std::exchange(tl_flavor, flavor)),
        worker_(std::exchange(tl_worker, worker)),
        ctx_(std::exchange(tl_context, ctx)),
        executor_(std::exchange(tl_executor, executor)) {}
  ~ThreadRole() {
    tl_flavor = flavor_;
    tl_worker = worker_;
    tl_context = ctx_;
    tl_executor = executor_;
  }
  ThreadRole(const ThreadRole&) = delete;
  ThreadRole& operator=(const ThreadRole&) = delete;
  RuntimeFlavor flavor_;
  std::optional<std::size_t> worker_;
  asio::io_context* ctx_;
  const Executor* executor_;
};

// Reads a positive count from the environment; `fallback` when unset or not a number >= 1.
// Leading ASCII white space is skipped, as these two settings have always allowed.
std::size_t env_count(const char* name, std::size_t fallback) {
  const auto value = env_text(name);
  if (!value) return fallback;
  std::string_view text = *value;
  text.remove_prefix(std::min(text.find_first_not_of(kAsciiWhiteSpace), text.size()));
  const auto v = parse_unsigned_setting(text, std::numeric_limits<std::size_t>::max());
  if (!v || *v == 0) return fallback;
  return static_cast<std::size_t>(*v);
}

}  // namespace

bool is_cancellation(const std::exception_ptr& e) noexcept {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void throw_cancelled() { throw asio::system_error(asio::error::operation_aborted); }

RuntimeFlavor current_flavor() noexcept { return tl_flavor; }

std::optional<std::size_t> current_worker_index() noexcept {
  return tl_flavor == RuntimeFlavor::kMultiThread ? tl_worker : std::nullopt;
}

// ---- workers ------------------------------------------------------------------------------

namespace {

// How long an idle worker polls before it parks (see run_next).
constexpr std::chrono::microseconds kWorkerSpin{100};
// How long after a pass polled for another process's answer its worker counts as one whose
// passes do (FedWorker::passes_wait_on_peers).
constexpr std::chrono::milliseconds kPeerWaitRecent{100};

// Who may run a worker's queued work right now (Baton::runner).
constexpr std::uint32_t kRunnerNone = 0;      // the holder is parked: a post must wake it
constexpr std::uint32_t kRunnerHolder = 1;    // the baton's holder runs it
constexpr std::uint32_t kRunnerBorrower = 2;  // a WorkerBorrow runs it

// Who runs a worker's work. Exactly one thread at a time holds the baton and runs the worker's
// handlers, so tasks of one worker never run in parallel. block_in_place hands the baton to a
// new helper thread while its blocking call runs and queues for it again afterwards; the holder
// passes it on between two handlers. Nothing waits on a thread to exit, so nested and
// interleaved blocking calls on one worker can end in any order.
// The worker's tasks are posted to its own queue (WorkerExecutor), not to the io_context, which
// is left with timers, sockets and the wake-ups of a parked holder: so a parked holder can lend
// the queue to a WorkerBorrow without being woken, and `runner` says who runs the queue.
struct Baton {
  explicit Baton(asio::io_context& context);

  asio::io_context& ctx;
  Executor executor;  // a WorkerExecutor of this baton

  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t holder = 1;  // token of the running thread; 1 is the worker thread itself
  std::uint64_t next_token = 2;
  std::deque<std::uint64_t> reclaimers;  // threads whose blocking call returned, oldest first
  bool home_waiting = false;             // the worker thread waits for the baton in its loop
  // reclaimers.size() + home_waiting, read by the holder without the lock after every handler.
  std::atomic<std::uint32_t> pending{0};
  // Whether an idle worker should poll before parking (see run_next).
  SpinAdvice spin;
  // The next time it runs out of work the worker parks without polling (FedWorker::park_when_idle).
  std::atomic<bool> park_next{false};
  // When a pass last polled for another process's answer (steady clock ticks; note_peer_wait).
  std::atomic<std::int64_t> peer_wait_at{std::numeric_limits<std::int64_t>::min()};
  // Set while the holder polls for work: a post now reaches a thread that is awake.
  std::atomic<bool> polling{false};
  CpuMark holder_cpu;  // where the thread running the handlers last ran
  // Counts the times the holder found the queue empty (run_next); threads sleeping in
  // FedWorker::wait_idle are counted in idle_sleepers and woken on the next count.
  std::atomic<std::uint32_t> idle_epoch{0};
  std::atomic<std::uint32_t> idle_sleepers{0};
  CpuMark feeder_cpu;  // where the thread feeding the worker last ran (FedWorker::note_feeder)
  std::size_t worker_index = 0;  // set by the worker thread before it runs anything

  // The worker's posted work, oldest first. The lock is also what orders a post against a park:
  // the parking side changes `runner` before it looks at the queue under the lock, the posting
  // side looks at `runner` after it let go of the lock.
  ShortMutex queue_mu;
  std::deque<asio::detail::executor_function> queue;  // guarded by queue_mu
  std::atomic<std::uint32_t> runner{kRunnerHolder};
  // The holder, back from its park, waits for a borrow to end (woken through `runner`).
  std::atomic<bool> holder_waits{false};
  std::atomic<std::uint32_t> vetoes{0};  // BorrowVeto count
  // Work came during the current borrow from another thread than the borrower's (a timer, a
  // socket, another thread's post): the borrower leaves the queue to the holder from there on.
  bool foreign = false;                 // guarded by queue_mu
  std::uint32_t queued_since_poll = 0;  // touched by the holder only (run_ready)
};

// The worker whose queue the calling thread runs right now: work it dispatches to that worker
// may run at once instead of being queued.
thread_local Baton* tl_running = nullptr;

// Appends `fn` to the worker's queue; wakes the holder when it is parked.
void enqueue(Baton& b, asio::detail::executor_function fn) {
  {
    std::lock_guard lock(b.queue_mu);
    b.queue.push_back(std::move(fn));
    if (tl_running != &b && b.runner.load(std::memory_order_relaxed) == kRunnerBorrower) {
      b.foreign = true;
    }
  }
  // An empty handler: run_one returns after it and the holder looks at the queue.
  if (b.runner.load(std::memory_order_seq_cst) == kRunnerNone) asio::post(b.ctx, [] {});
}

// Runs the oldest queued piece of work, if any; a borrower (`borrowed`) runs none once work of
// another thread has come. REQUIRES: the calling thread is the runner.
bool run_queued_one(Baton& b, bool borrowed = false) {
  std::optional<asio::detail::executor_function> fn;
  {
    std::lock_guard lock(b.queue_mu);
    if (b.queue.empty() || (borrowed && b.foreign)) return false;
    fn.emplace(std::move(b.queue.front()));
    b.queue.pop_front();
  }
  (*fn)();
  return true;
}

bool queue_empty(Baton& b) {
  std::lock_guard lock(b.queue_mu);
  return b.queue.empty();
}

// The executor of a worker's tasks: work goes to the worker's queue (Baton::queue); work
// dispatched (blocking.possibly) by the thread that runs that queue right now runs at once, as
// an io_context's executor does for its own thread.
class WorkerExecutor {
 public:
  WorkerExecutor(Baton* baton, bool never) noexcept : baton_(baton), never_(never) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return baton_->ctx; }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return never_ ? asio::execution::blocking_t(asio::execution::blocking_t::never)
                  : asio::execution::blocking_t(asio::execution::blocking_t::possibly);
  }
  WorkerExecutor require(asio::execution::blocking_t::never_t) const noexcept {
    return WorkerExecutor(baton_, true);
  }
  WorkerExecutor require(asio::execution::blocking_t::possibly_t) const noexcept {
    return WorkerExecutor(baton_, false);
  }

  template <class F>
  void execute(F&& f) const {
    if (!never_ && tl_running == baton_) {
      std::decay_t<F> run(std::forward<F>(f));
      run();
      return;
    }
    if constexpr (std::is_same_v<std::decay_t<F>, asio::detail::executor_function>) {
      enqueue(*baton_, std::forward<F>(f));
    } else {
      enqueue(*baton_, asio::detail::executor_function(std::forward<F>(f), std::allocator<void>()));
    }
  }

  Baton* baton() const noexcept { return baton_; }

  friend bool operator==(const WorkerExecutor& a, const WorkerExecutor& b) noexcept {
    return a.baton_ == b.baton_;
  }
  friend bool operator!=(const WorkerExecutor& a, const WorkerExecutor& b) noexcept {
    return a.baton_ != b.baton_;
  }

 private:
  Baton* baton_;
  bool never_;
};

Baton::Baton(asio::io_context& context) : ctx(context), executor(WorkerExecutor(this, false)) {}

constexpr std::size_t kNoWorker = std::numeric_limits<std::size_t>::max();
// The worker that parked last (kNoWorker once awake_worker took it).
std::atomic<std::size_t> g_last_parked{kNoWorker};
constexpr std::uint64_t kHomeToken = 1;

// The worker ran out of ready work: a new idle epoch, and the threads sleeping for it wake.
// Sequentially consistent on both sides (here and in FedWorker::wait_idle): either the sleeper's
// count is seen here, or the sleeper sees the new epoch (or the kernel's compare fails).
void note_idle(Baton& b) {
  b.idle_epoch.fetch_add(1, std::memory_order_seq_cst);
  if (b.idle_sleepers.load(std::memory_order_seq_cst) != 0) {
    futex_wake_all(b.idle_epoch, FutexScope::kPrivate);
  }
}

// How many pieces of queued work the holder runs before it looks at the io_context even though
// more is queued: timers and sockets keep their turn while tasks keep posting one another.
constexpr std::uint32_t kQueuedPerPoll = 32;

// One step of the holder: a piece of queued work, else a ready handler of the io_context (a
// timer or socket completion, which queues the work it resumes or runs it at once).
bool run_ready(Baton& b, asio::io_context& ctx) {
  if (run_queued_one(b)) {
    if (++b.queued_since_poll >= kQueuedPerPoll) {
      b.queued_since_poll = 0;
      ctx.poll();
    }
    return true;
  }
  b.queued_since_poll = 0;
  return ctx.poll_one() != 0;
}

// The parked holder takes the queue back: at once unless a borrow holds it, then once that ends.
void reclaim_queue(Baton& b) {
  for (;;) {
    std::uint32_t expected = kRunnerNone;
    if (b.runner.compare_exchange_strong(expected, kRunnerHolder, std::memory_order_seq_cst)) {
      return;
    }
    b.holder_waits.store(true, std::memory_order_seq_cst);
    (void)futex_wait(b.runner, kRunnerBorrower, std::nullopt, FutexScope::kPrivate);
    b.holder_waits.store(false, std::memory_order_seq_cst);
  }
}

// Parks the holder until work is posted or the io_context has a handler ready (a timer, a
// socket, a wake-up); meanwhile the queue may be lent to a WorkerBorrow.
void park(Baton& b, asio::io_context& ctx) {
  Baton* const running = std::exchange(tl_running, nullptr);
  b.runner.store(kRunnerNone, std::memory_order_seq_cst);
  if (queue_empty(b)) {
    g_last_parked.store(b.worker_index, std::memory_order_relaxed);
    ctx.run_one();
  }
  reclaim_queue(b);
  tl_running = running;
}

// Runs one handler of the worker. With nothing ready it first polls for a short while (unless
// recent polls came to nothing) and parks only after that: for a session fed frame after frame
// from another thread, waking a parked worker costs more than the pipeline pass it would run.
// The poll gives way to the thread that feeds the worker when that thread last ran on this
// processor (FedWorker::note_feeder): it cannot send more while the poll holds the processor.
// Returns early, without running anything, when the baton is asked for meanwhile.
void run_next(Baton& b, asio::io_context& ctx) {
  tl_running = &b;
  if (run_ready(b, ctx)) return;
  note_idle(b);
  const bool park_now = b.park_next.load(std::memory_order_relaxed) &&
                        b.park_next.exchange(false, std::memory_order_relaxed);
  if (!park_now && b.spin.worth_spinning()) {
    bool ran = false;
    b.polling.store(true, std::memory_order_relaxed);
    const bool over = spin_until(
        [&] {
          if (b.pending.load(std::memory_order_acquire) != 0) return true;
          ran = run_ready(b, ctx);
          return ran;
        },
        kWorkerSpin, &b.feeder_cpu);
    b.polling.store(false, std::memory_order_relaxed);
    if (over) {
      if (ran) b.spin.spun(true);
      return;
    }
    b.spin.spun(false);
  }
  park(b, ctx);
}

thread_local Baton* tl_baton = nullptr;
thread_local std::uint64_t tl_token = 0;
thread_local int tl_blocking_depth = 0;

void set_pending(Baton& b) {
  b.pending.store(static_cast<std::uint32_t>(b.reclaimers.size()) + (b.home_waiting ? 1U : 0U),
                  std::memory_order_release);
}

// Runs handlers while holding the baton; hands it over when someone queued for it. A helper
// returns once it has handed the baton over; the worker thread waits for it to come back.
void run_with_baton(Baton& b, asio::io_context& ctx, std::uint64_t me) {
  const bool home = me == kHomeToken;
  for (;;) {
    if (b.pending.load(std::memory_order_acquire) != 0) {
      std::unique_lock lock(b.mu);
      bool handed = false;
      if (!b.reclaimers.empty()) {
        b.holder = b.reclaimers.front();
        b.reclaimers.pop_front();
        handed = true;
      } else if (!home && b.home_waiting) {
        b.holder = kHomeToken;
        b.home_waiting = false;
        handed = true;
      }
      if (handed) {
        tl_running = nullptr;
        set_pending(b);
        b.cv.notify_all();
        if (!home) return;
        b.home_waiting = true;
        set_pending(b);
        // Wake a holder idling in run_one so that it hands the baton back soon.
        asio::post(ctx, [] {});
        b.cv.wait(lock, [&] { return b.holder == kHomeToken; });
      }
    }
    b.holder_cpu.note();
    try {
      run_next(b, ctx);
    } catch (...) {  // NOLINT(bugprone-empty-catch)
      // Spawned tasks catch their own exceptions; this is a last guard for the thread.
    }
  }
}

}  // namespace

struct Runtime::Worker {
  explicit Worker(std::size_t index)
      : guard(asio::make_work_guard(context)), baton(context), thread([this, index] {
          // Named so that a stack dump or `top -H` tells which worker is busy.
          std::string name = "lk-worker-" + std::to_string(index);
          pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
          ThreadRole role(RuntimeFlavor::kMultiThread, index, &context, &baton.executor);
          baton.worker_index = index;
          tl_baton = &baton;
          tl_token = kHomeToken;
          run_with_baton(baton, context, kHomeToken);
        }) {}
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  Baton baton;
  std::thread thread;
};

// Threads for blocking work: started on demand up to a cap, each exits after 10 s idle.
class Runtime::BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, const char* thread_name)
      : max_threads_(max_threads), thread_name_(thread_name) {}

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
    pthread_setname_np(pthread_self(), thread_name_);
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
  const char* const thread_name_;
};

Runtime::Runtime(std::size_t workers, std::size_t max_blocking)
    : blocking_(std::make_unique<BlockingPool>(max_blocking, "lk-blocking")),
      // No cap: a helper that cannot start would leave a worker's tasks stalled behind a
      // blocking wait, which may itself wait for one of them.
      in_place_helpers_(std::make_unique<BlockingPool>(SIZE_MAX, "lk-in-place")),
      loads_(std::make_unique<std::atomic<std::size_t>[]>(workers)) {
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
  return workers_[index % workers_.size()]->baton.executor;
}

Executor Runtime::next_worker() noexcept {
  return worker(next_.fetch_add(1, std::memory_order_relaxed));
}

Executor Runtime::awake_worker() noexcept {
  const std::size_t n = workers_.size();
  const std::size_t start = next_.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (start + k) % n;
    // Claimed: it counts as polling again only once it polls again, so a burst of jobs spreads
    // instead of queueing up behind the first one.
    std::atomic<bool>& polling = workers_[i]->baton.polling;
    if (polling.load(std::memory_order_relaxed) &&
        polling.exchange(false, std::memory_order_relaxed)) {
      return worker(i);
    }
  }
  // None polls. The one that parked last has only just stopped: its caches are warm, and its
  // polling (which backs off after polls that found nothing) starts paying off again soonest
  // when the next short jobs come back to it. Claimed once as well.
  const std::size_t parked = g_last_parked.exchange(kNoWorker, std::memory_order_relaxed);
  if (parked < n) return worker(parked);
  return worker(start);
}

WorkerLease Runtime::place() {
  const std::size_t n = workers_.size();
  const std::size_t start = next_.fetch_add(1, std::memory_order_relaxed);
  std::size_t best = start % n;
  std::size_t best_load = loads_[best].load(std::memory_order_relaxed);
  for (std::size_t k = 1; k < n && best_load > 0; ++k) {
    const std::size_t i = (start + k) % n;
    const std::size_t load = loads_[i].load(std::memory_order_relaxed);
    if (load < best_load) {
      best = i;
      best_load = load;
    }
  }
  // Among the least loaded, the calling worker comes first: what it built for the unit (and
  // whoever waits for it there) then needs no hand-off to another thread.
  const std::optional<std::size_t> here = current_worker_index();
  if (here && *here < n && loads_[*here].load(std::memory_order_relaxed) <= best_load) {
    best = *here;
  }
  loads_[best].fetch_add(1, std::memory_order_relaxed);
  return WorkerLease(this, best);
}

std::size_t Runtime::worker_load(std::size_t index) const noexcept {
  return loads_[index % workers_.size()].load(std::memory_order_relaxed);
}

Executor WorkerLease::executor() const { return runtime_->worker(index_); }

void WorkerLease::reset() noexcept {
  if (runtime_ == nullptr) return;
  runtime_->loads_[index_].fetch_sub(1, std::memory_order_relaxed);
  runtime_ = nullptr;
}

void Runtime::post_blocking(std::move_only_function<void()> fn) { blocking_->post(std::move(fn)); }

void Runtime::post_in_place_helper(std::move_only_function<void()> fn) {
  in_place_helpers_->post(std::move(fn));
}

// ---- serial lanes --------------------------------------------------------------------------

struct BlockingLane::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::move_only_function<void()>> queue;
  bool running = false;  // a thread serves the lane
  bool closed = false;   // the lane is gone: exit once the queue is empty
};

namespace {

constexpr auto kLaneIdle = std::chrono::seconds(10);

void run_lane(const std::shared_ptr<BlockingLane::State>& lane) {
  pthread_setname_np(pthread_self(), "lk-lane");
  ThreadRole role(RuntimeFlavor::kNone, std::nullopt, nullptr);
  std::unique_lock lock(lane->mutex);
  for (;;) {
    if (lane->queue.empty() && !lane->closed) {
      lane->cv.wait_for(lock, kLaneIdle, [&] { return !lane->queue.empty() || lane->closed; });
    }
    if (lane->queue.empty()) {
      // Idle too long, or the lane is gone: a later post starts a new thread.
      lane->running = false;
      return;
    }
    auto fn = std::move(lane->queue.front());
    lane->queue.pop_front();
    lock.unlock();
    fn();
    fn = nullptr;  // release captures (possibly the lane's owner) outside the lock
    lock.lock();
  }
}

}  // namespace

BlockingLane::BlockingLane() : state_(std::make_shared<State>()) {}

BlockingLane::~BlockingLane() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->cv.notify_one();
}

void BlockingLane::post(std::move_only_function<void()> fn) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(fn));
  if (state_->running) {
    state_->cv.notify_one();
    return;
  }
  state_->running = true;
  std::thread([lane = state_] { run_lane(lane); }).detach();
}

// ---- returning freed memory ----------------------------------------------------------------

namespace {
std::atomic<bool> g_trim_pending{false};
// steady_clock ticks of the latest trim_freed_memory_soon.
std::atomic<std::chrono::steady_clock::rep> g_trim_asked{0};
}  // namespace

void trim_freed_memory_soon() {
  g_trim_asked.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                     std::memory_order_release);
  if (g_trim_pending.exchange(true, std::memory_order_acq_rel)) return;
  Runtime::get().post_blocking([] {
    using Clock = std::chrono::steady_clock;
    for (;;) {
      const Clock::time_point quiet_at =
          Clock::time_point(Clock::duration(g_trim_asked.load(std::memory_order_acquire))) +
          kTrimDelay;
      if (Clock::now() >= quiet_at) break;
      std::this_thread::sleep_until(quiet_at);
    }
    // Cleared before trimming, so a session that ends during the trim asks for another.
    g_trim_pending.store(false, std::memory_order_release);
    malloc_trim(0);
  });
}

Executor current_executor() {
  if (tl_executor != nullptr) return *tl_executor;
  if (tl_context != nullptr) return tl_context->get_executor();
  return Runtime::get().next_worker();
}

// ---- block_in_place ------------------------------------------------------------------------

namespace detail {

void block_in_place_impl(std::move_only_function<void()>& fn) {
  Baton* baton = tl_baton;
  asio::io_context* ctx = tl_context;
  const std::optional<std::size_t> index = tl_worker;
  // Already blocking in place on this thread (the baton is elsewhere): just run it.
  if (baton == nullptr || ctx == nullptr || tl_blocking_depth > 0) {
    fn();
    return;
  }
  const std::uint64_t me = tl_token;
  std::uint64_t helper_token = 0;
  {
    std::lock_guard lock(baton->mu);
    helper_token = baton->next_token++;
    baton->holder = helper_token;
  }
  // The helper runs this worker's other tasks meanwhile. Its job ends on its own once it has
  // handed the baton on, so nobody ever waits for it; its thread goes back to the helper pool,
  // so a wait costs a wake-up of a parked thread, not a thread start.
  Runtime::get().post_in_place_helper([baton, ctx, index, helper_token] {
    ThreadRole role(RuntimeFlavor::kMultiThread, index, ctx, &baton->executor);
    Baton* const outer_baton = std::exchange(tl_baton, baton);
    Baton* const outer_running = std::exchange(tl_running, nullptr);
    const std::uint64_t outer_token = std::exchange(tl_token, helper_token);
    run_with_baton(*baton, *ctx, helper_token);
    tl_running = outer_running;
    tl_baton = outer_baton;
    tl_token = outer_token;
  });

  struct Reclaim {
    Baton& baton;
    asio::io_context& ctx;
    std::uint64_t me;
    Baton* running;
    ~Reclaim() {
      --tl_blocking_depth;
      std::unique_lock lock(baton.mu);
      baton.reclaimers.push_back(me);
      set_pending(baton);
      // Wakes a holder idling in run_one; a busy one sees the queue after its handler.
      asio::post(ctx, [] {});
      baton.cv.wait(lock, [&] { return baton.holder == me; });
      tl_running = running;
    }
  } reclaim{*baton, *ctx, me, tl_running};
  // The helper runs the worker's queue until the baton comes back: nothing this thread posts
  // meanwhile may run here at once.
  tl_running = nullptr;
  ++tl_blocking_depth;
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

// ---- borrowing a parked worker -------------------------------------------------------------

namespace {

// The calling thread's borrow, if it is inside one; whether it asked to leave it (leave_borrow);
// and its time spent polling for other processes inside borrows (note_peer_wait).
thread_local Baton* tl_borrowed = nullptr;
thread_local bool tl_leaving = false;
thread_local std::chrono::nanoseconds tl_borrowed_wait{0};

// Asio keeps the memory of finished task frames and handlers for reuse, per thread, on the
// threads that run its contexts; a borrowing thread runs none, so every frame of its passes would
// go to the allocator and back. For the time of a borrow it gets a cache of its own, under a key
// no context uses, so that no context takes the thread for one of its own.
class BorrowedThreadCache : asio::detail::thread_context {
 public:
  BorrowedThreadCache() : entry_(this, cache()) {}

 private:
  static asio::detail::thread_info_base& cache() {
    thread_local asio::detail::thread_info_base memory;
    return memory;
  }
  thread_call_stack::context entry_;
};

// The thread's role before a borrow, restored when it ends.
struct BorrowRole {
  explicit BorrowRole(Baton& b, asio::io_context& ctx)
      : role(RuntimeFlavor::kMultiThread, b.worker_index, &ctx, &b.executor),
        running(std::exchange(tl_running, &b)) {
    tl_borrowed = &b;
    tl_leaving = false;
  }
  ~BorrowRole() {
    tl_running = running;
    tl_borrowed = nullptr;
    tl_leaving = false;
  }
  BorrowRole(const BorrowRole&) = delete;
  BorrowRole& operator=(const BorrowRole&) = delete;
  ThreadRole role;
  Baton* running;
  BorrowedThreadCache cache;  // last: its entry leaves the thread's stack first
};

Baton& baton_of(std::size_t index) {
  const Executor executor = Runtime::get().worker(index);
  return *executor.target<WorkerExecutor>()->baton();
}

}  // namespace

std::optional<FedWorker> FedWorker::of(const Executor& executor) noexcept {
  const Runtime& rt = Runtime::get();
  for (std::size_t i = 0; i < rt.worker_count(); ++i) {
    if (executor == rt.worker(i)) return FedWorker(i, &baton_of(i));
  }
  return std::nullopt;
}

namespace {
Baton& fed(void* worker) { return *static_cast<Baton*>(worker); }
}  // namespace

const CpuMark& FedWorker::cpu() const noexcept { return fed(worker_).holder_cpu; }

const CpuMark& FedWorker::feeder_cpu() const noexcept { return fed(worker_).feeder_cpu; }

void FedWorker::note_feeder() noexcept { fed(worker_).feeder_cpu.note(); }

void FedWorker::park_when_idle() noexcept {
  fed(worker_).park_next.store(true, std::memory_order_relaxed);
}

bool FedWorker::passes_wait_on_peers() const noexcept {
  const std::int64_t at = fed(worker_).peer_wait_at.load(std::memory_order_relaxed);
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  return at > now - std::chrono::steady_clock::duration(kPeerWaitRecent).count();
}

std::uint32_t FedWorker::idle_epoch() const noexcept {
  return fed(worker_).idle_epoch.load(std::memory_order_seq_cst);
}

bool FedWorker::wait_idle(std::uint32_t epoch, std::chrono::nanoseconds timeout) const noexcept {
  Baton& b = fed(worker_);
  const auto until = std::chrono::steady_clock::now() + timeout;
  b.idle_sleepers.fetch_add(1, std::memory_order_seq_cst);
  bool idle = false;
  for (;;) {
    if (b.idle_epoch.load(std::memory_order_seq_cst) != epoch) {
      idle = true;
      break;
    }
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    // Returns on a wake, a changed epoch, a signal (the loop looks again) or the limit: a wake
    // that had not come by then came too late.
    if (futex_wait(b.idle_epoch, epoch, left, FutexScope::kPrivate) == FutexStatus::kTimedOut) {
      break;
    }
  }
  b.idle_sleepers.fetch_sub(1, std::memory_order_seq_cst);
  return idle;
}

WorkerBorrow::WorkerBorrow(std::size_t index) noexcept {
  Baton& b = baton_of(index);
  if (b.vetoes.load(std::memory_order_acquire) != 0) return;
  std::uint32_t expected = kRunnerNone;
  if (!b.runner.compare_exchange_strong(expected, kRunnerBorrower, std::memory_order_seq_cst)) {
    return;
  }
  bool queued = false;
  {
    // Only an empty queue is lent, and only the borrower's own work is run in the borrow: work
    // already queued or posted by others meanwhile waits for the holder, who is woken for it.
    std::lock_guard lock(b.queue_mu);
    b.foreign = false;
    queued = !b.queue.empty();
  }
  // Without memory for the thread's saved role the borrow is simply not taken.
  auto* role = queued ? nullptr : new (std::nothrow) BorrowRole(b, b.ctx);
  if (role == nullptr) {
    b.runner.store(kRunnerNone, std::memory_order_seq_cst);
    if (b.holder_waits.load(std::memory_order_seq_cst)) {
      futex_wake_all(b.runner, FutexScope::kPrivate);
    }
    // Work posted by another thread since the lock was let go waits for the holder: wake it.
    if (queued || !queue_empty(b)) asio::post(b.ctx, [] {});
    return;
  }
  worker_ = &b;
  saved_ = role;
}

WorkerBorrow::~WorkerBorrow() {
  if (worker_ == nullptr) return;
  Baton& b = *static_cast<Baton*>(worker_);
  delete static_cast<BorrowRole*>(saved_);
  b.runner.store(kRunnerNone, std::memory_order_seq_cst);
  if (b.holder_waits.load(std::memory_order_seq_cst)) {
    futex_wake_all(b.runner, FutexScope::kPrivate);
  }
  // Work left over, or posted during the borrow and not run: the holder runs it.
  if (!queue_empty(b)) asio::post(b.ctx, [] {});
}

bool WorkerBorrow::run(std::size_t max_steps, std::chrono::nanoseconds budget) {
  Baton& b = *static_cast<Baton*>(worker_);
  const auto until = std::chrono::steady_clock::now() + budget;
  for (std::size_t step = 0; step < max_steps; ++step) {
    // A veto that came meanwhile (a step just started a session that may block) stops the run,
    // as does a step that asked to leave the borrow.
    if (tl_leaving || b.vetoes.load(std::memory_order_acquire) != 0 ||
        (step > 0 && std::chrono::steady_clock::now() >= until)) {
      return queue_empty(b);
    }
    try {
      if (!run_queued_one(b, /*borrowed=*/true)) {
        if (!queue_empty(b)) return false;  // others' work: the holder's
        note_idle(b);
        return true;
      }
    } catch (...) {  // NOLINT(bugprone-empty-catch)
      // As on the worker's own thread: spawned tasks catch their own exceptions.
    }
  }
  return queue_empty(b);
}

bool in_borrow() noexcept { return tl_borrowed != nullptr; }

void leave_borrow() noexcept {
  if (tl_borrowed != nullptr) tl_leaving = true;
}

bool leaving_borrow() noexcept { return tl_borrowed != nullptr && tl_leaving; }

std::chrono::nanoseconds borrowed_wait() noexcept { return tl_borrowed_wait; }

void note_peer_wait(std::chrono::nanoseconds waited) noexcept {
  if (tl_borrowed != nullptr) tl_borrowed_wait += waited;
  // The worker whose queue this thread runs, its own or borrowed.
  if (Baton* b = tl_running) {
    b->peer_wait_at.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                          std::memory_order_relaxed);
  }
}

std::optional<std::chrono::nanoseconds> thread_cpu_time() noexcept {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return std::nullopt;
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

bool BorrowBudget::allows(std::chrono::nanoseconds now) noexcept {
  if (last_.count() < 0) {
    last_ = now;
    left_ = burst_;
  } else if (now > last_) {
    const auto earned = std::chrono::nanoseconds(
        static_cast<std::int64_t>(static_cast<double>((now - last_).count()) * share_));
    left_ = std::min(left_ + earned, burst_);
    last_ = now;
  }
  return left_.count() > 0;
}

BorrowVeto::BorrowVeto(std::size_t index) noexcept : index_(index) {
  baton_of(index_).vetoes.fetch_add(1, std::memory_order_acq_rel);
}

BorrowVeto::~BorrowVeto() { baton_of(index_).vetoes.fetch_sub(1, std::memory_order_acq_rel); }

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
