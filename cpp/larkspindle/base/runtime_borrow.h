#pragma once

// Running a runtime worker's ready work on the calling thread while that worker is parked.
//
// A worker that has run out of work parks until something is posted to it; waking it costs more
// than a short pass of a session does, and the pass then runs on a processor whose caches have
// gone cold. A thread that is about to hand such a worker one piece of work and then waits for
// what it produces (a caller feeding a session one frame) can instead borrow the parked worker:
// what it posts while it holds the borrow is queued without waking the worker, and it runs that
// work itself, one piece at a time, up to a bound of its own choosing. Only its own work runs
// there: a worker with work queued already is not lent, and once work comes from another thread
// during the borrow (another thread's post, a timer or socket of the worker) the borrower runs
// nothing more. Whatever is still queued when the borrow ends (the bound was reached, or work
// came from elsewhere) goes back to the worker's own thread, which is woken for it then.
//
// Guarantees:
//   - The worker's tasks never run in parallel: a borrow is taken only from a parked worker, and
//     the worker's own thread does not run any of its tasks until the borrow has ended (an
//     event that wakes the worker meanwhile, a timer or a post from another thread, queues its
//     work, and the worker waits for the borrow to end before it runs it).
//   - Order: work runs in the order it was posted, whichever thread runs it.
//   - No lost wake-ups: work posted during a borrow runs in that borrow or, once it has ended,
//     on the worker's own thread.
//   - A borrow never blocks to be taken: a worker that is running, polling, vetoed or has work
//     queued refuses it.
// Inside the borrow the calling thread counts as that worker (current_flavor() is kMultiThread,
// current_executor() is the worker's), so tasks spawned there stay on the worker. A piece of work
// that blocks holds up the borrowing thread as long as it blocks: owners of such work veto
// borrowing of their worker (BorrowVeto) for as long as it may run there.
//
// Thread safety: a borrow belongs to the thread that took it. REQUIRES: the calling thread is
// not a runtime worker or helper, and holds no other borrow.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "larkspindle/base/task.h"

namespace larkspindle::base {

class CpuMark;

class WorkerBorrow {
 public:
  // Takes worker `index % worker_count()` when it is parked, not vetoed and has no work queued;
  // else the borrow is empty (false).
  explicit WorkerBorrow(std::size_t index) noexcept;
  // Gives the worker back; work still queued is handed to the worker's own thread.
  ~WorkerBorrow();
  WorkerBorrow(const WorkerBorrow&) = delete;
  WorkerBorrow& operator=(const WorkerBorrow&) = delete;

  explicit operator bool() const noexcept { return worker_ != nullptr; }

  // Runs the work posted by this thread (and by the work it ran) on the calling thread, one
  // piece at a time, until none is left, `max_steps` pieces have run, `budget` has passed, the
  // worker has been vetoed or work came from another thread (all looked at between pieces).
  // Answers true when none is left. REQUIRES: the borrow is taken.
  bool run(std::size_t max_steps, std::chrono::nanoseconds budget);

 private:
  void* worker_ = nullptr;  // the borrowed worker's scheduling state
  void* saved_ = nullptr;   // the thread's role before the borrow
};

// A worker as a thread outside the runtime that feeds it sees it: a caller that hands one
// session's worker frame after frame and waits for what each produces. Besides borrowing the
// worker (WorkerBorrow, by index()), such a thread marks itself as the worker's feeder, asks it
// to park when it next runs out of work, and waits for that.
// Thread safety: any thread that is not the worker itself (the worker would wait on itself).
class FedWorker {
 public:
  // The worker whose executor `executor` is; none when it is not one of the runtime's workers.
  static std::optional<FedWorker> of(const Executor& executor) noexcept;

  std::size_t index() const noexcept { return index_; }

  // Where the thread running the worker's tasks last ran, for polls that wait on it
  // (spin_until's `peer`).
  const CpuMark& cpu() const noexcept;
  // Marks the calling thread as the one that feeds the worker: the worker's poll for more work
  // gives way to it when the two share a processor. feeder_cpu(): where it last ran.
  void note_feeder() noexcept;
  const CpuMark& feeder_cpu() const noexcept;
  // Asks the worker to park at once the next time it runs out of work, instead of polling for
  // more first: for a feeder that will run the worker's next piece of work itself
  // (WorkerBorrow), which it can only do once the worker is parked. Once only.
  void park_when_idle() noexcept;
  // Whether a pass of the worker polled for another process's answer lately (note_peer_wait): a
  // feeder that takes such passes itself spares the worker and the other process polling side
  // by side.
  bool passes_wait_on_peers() const noexcept;

  // Sleeping until the worker has run out of work, for a thread that waits for what its current
  // run produces (a pass of a session): cheaper than polling for it when the run takes longer
  // than a sleep and a wake-up (tens of microseconds), and the thread is woken by the worker
  // itself, at no cost to the worker while nobody sleeps here. Read the epoch first, then check
  // whether the result is there, then wait with that epoch: a run that ends in between counts
  // (no lost wake-up). The wait ends once the worker has found its queue empty after the epoch
  // was read (answers true), or when `timeout` has passed without that (false); a run of the
  // worker that leaves nothing for the waiter ends the wait too, so look again and wait with a
  // new epoch.
  std::uint32_t idle_epoch() const noexcept;
  bool wait_idle(std::uint32_t epoch, std::chrono::nanoseconds timeout) const noexcept;

 private:
  FedWorker(std::size_t index, void* worker) noexcept : index_(index), worker_(worker) {}
  std::size_t index_;
  void* worker_;  // the worker's scheduling state
};

// Whether the calling thread is inside a borrow (WorkerBorrow) right now.
bool in_borrow() noexcept;

// Ends the calling thread's borrow after the piece of work it is running: whatever that piece
// leaves queued (its own continuation, say, posted with yield_now) runs on the worker's own
// thread, which is woken for it. For work that finds it must not go on on the borrowing thread
// (an output that found no room downstream: waiting for room there would hold up the very
// caller that makes it). No effect outside a borrow.
void leave_borrow() noexcept;
// Whether leave_borrow was called in the calling thread's current borrow.
bool leaving_borrow() noexcept;

// Work that polls for another process's answer says how long it polled (note_peer_wait). Inside
// a borrow that is time the borrowing thread only waited: borrowed_wait() is its running total,
// so the difference across a pass is that pass's wait, which the thread's pass budget
// (BorrowBudget, InlinePassPolicy) leaves out. On a worker, or in a borrow of it, it also marks the
// worker as one whose passes wait on other processes (FedWorker::passes_wait_on_peers).
void note_peer_wait(std::chrono::nanoseconds waited) noexcept;
std::chrono::nanoseconds borrowed_wait() noexcept;

// The calling thread's CPU time; none if the clock cannot be read. A system call (microseconds on
// a virtual machine), unlike the steady clock: read it where a look at the wall clock left doubt.
std::optional<std::chrono::nanoseconds> thread_cpu_time() noexcept;

// How much of a thread's time may go to borrowed passes: a bucket that fills at `share` of the
// wall time, up to `burst`, and that each pass empties by what it took. A thread that starts many
// streams at once would otherwise take on all of their first passes in one go, cold, and fall
// behind.
// Thread safety: one thread.
class BorrowBudget {
 public:
  BorrowBudget(double share, std::chrono::nanoseconds burst) noexcept
      : share_(share), burst_(burst) {}
  // Whether a pass may be borrowed at `now` (steady clock): something is left in the bucket.
  bool allows(std::chrono::nanoseconds now) noexcept;
  // A borrowed pass took `took`.
  void spend(std::chrono::nanoseconds took) noexcept { left_ -= took; }

 private:
  double share_;
  std::chrono::nanoseconds burst_;
  std::chrono::nanoseconds left_{0};
  std::chrono::nanoseconds last_{-1};
};

// While one lives, worker `index % worker_count()` refuses to be borrowed, and a borrow in
// progress stops before its next piece of work: for owners of work that may block or run long
// on that worker (a node that calls into Python, say). Take it before such work can be posted.
// Thread safety: any thread; vetoes of one worker nest.
class BorrowVeto {
 public:
  explicit BorrowVeto(std::size_t index) noexcept;
  ~BorrowVeto();
  BorrowVeto(const BorrowVeto&) = delete;
  BorrowVeto& operator=(const BorrowVeto&) = delete;

 private:
  std::size_t index_;
};

}  // namespace larkspindle::base
