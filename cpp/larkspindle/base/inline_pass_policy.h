#pragma once

// Whether a frame's pass through a session runs on the thread that sent it, with the session's
// parked worker lent to it (WorkerBorrow), or on that worker's own thread, woken for it.
//
// A pass on the sending thread saves the worker's wake-up, a pass on a processor whose caches
// have gone cold, and the hand-over of the outputs back to the sender: for a light pipeline that
// is most of what a frame costs. It lengthens the sending thread's turn instead, which matters
// only where that thread has other things to run. The decision, one send at a time (the first
// row that applies wins):
//
// | # | signal                                                | the pass runs on       | charged |
// |---|-------------------------------------------------------|------------------------|---------|
// | 1 | the session's recent passes ran over kPassBudget      | the worker, for 2, 4   | -       |
// |   |                                                       | ... 64 sends, then it  |         |
// |   |                                                       | is tried again         |         |
// | 2 | the event loop has nothing to run for kPassBudget     | the sender             | no      |
// | 3 | the thread's budget is spent (kPassShare, kPassBurst) | the worker             | -       |
// | 4 | the thread is busy over kBusyLimit and the session's  | the worker             | -       |
// |   | passes cost more than kHandOverCost                   |                        |         |
// | 5 | otherwise                                             | the sender             | yes     |
//
// Row 1 first: a heavy pass holds up whatever the loop has to do, idle or not, and a session that
// has shown heavy passes is tried again after a back-off, so a node that got lighter comes back.
// Row 2 before the thread's limits: a pass while nothing else is waiting holds nothing up, and
// handing it over only adds a wake-up (a stream sent back to back keeps its thread busy waiting for
// little else, and on a slow host its passes alone can outrun any budget). Row 4 is the only one
// that looks at how busy the thread is, and only for passes that cost the thread more than handing
// them over does: the hand-over is not free for the sender (the worker's wake-up is a system call,
// and the finished receive comes back through the loop's wake-up and its callback). For a pass
// cheaper than that, leaving it to the worker makes a busy thread busier still, and the next
// frames go to the worker too: a second, stable state at several times the cost, which a program
// that keeps its outputs (so the thread has more to do for each frame) used to fall into.
//
// The time a pass spends polling for another process's answer while the loop has nothing else to
// do is waiting, not work: it counts neither as the pass's own time, nor against the budget, nor
// as busy (ThreadBusyShare::discount). A pass whose own time on the steady clock ran over
// kPassBudget is timed by the thread's CPU clock as well on its session's next pass, so one that
// the host merely paused (hundreds of microseconds on a busy virtual machine) is not taken for a
// heavy one.
//
// Thread safety: InlinePassRecord is shared by the threads that send to one session (relaxed
// atomics; advisory). InlinePassPolicy belongs to one thread (InlinePassPolicy::of_thread()).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "larkspindle/base/runtime_borrow.h"
#include "larkspindle/base/spin.h"

namespace larkspindle::base {

// A pass's own time over this is heavy (row 1); also the time within which the loop must have
// nothing to run for a pass to hold nothing up (row 2), and the bound of one pass on the sending
// thread (WorkerBorrow::run): a quarter of a millisecond is about a tenth of what a 20 ms frame's
// period leaves per stream at 8 streams per processor, and ten light passes of an 8-node chain.
inline constexpr std::chrono::microseconds kPassBudget{250};
// ... and its bound in steps: a pass of a light pipeline takes a few dozen.
inline constexpr std::size_t kPassSteps = 128;
// At most this share of the sending thread's time goes to passes charged to it (row 3), in bursts
// of at most kPassBurst: many streams started at once do not all take their first, cold pass on
// the loop's thread before its busy share shows it. A frame sent and received back to back spends
// about a third of its time in the pass; two fifths leaves it that with room.
inline constexpr double kPassShare = 0.4;
inline constexpr std::chrono::milliseconds kPassBurst{2};
// Busy over this share of its last kBusyWindow (row 4): an event loop near its limit falls behind
// its own streams. Three quarters leaves a period's worth of slack for a burst of frames.
inline constexpr double kBusyLimit = 0.75;
inline constexpr std::chrono::milliseconds kBusyWindow{20};  // one 20 ms frame period
// What handing a pass to the worker costs the sending thread (row 4): the worker's wake-up (a
// system call, 5 to 20 µs on a virtual machine) and the finished receive's trip back through the
// loop (its wake-up, its reader callback, the awaiting task's wake-up). Measured as the loop's
// thread's time per frame at 100 real-time chains with passes on the workers against passes on the
// thread: about 50 µs more, not less, for a pass of about 15 µs.
inline constexpr std::chrono::microseconds kHandOverCost{50};

// What one session's recent passes on a sending thread cost.
class InlinePassRecord {
 public:
  // Row 1's back-off (has side effects: each call counts one send against it).
  bool worth_trying() { return heavy_.worth_spinning(); }
  // Whether the next pass should be timed by the CPU clock as well.
  bool doubt() const { return doubt_.load(std::memory_order_relaxed); }
  // The pass's own time, smoothed over the last few passes (row 4).
  std::chrono::nanoseconds cost() const {
    return std::chrono::nanoseconds(cost_.load(std::memory_order_relaxed));
  }
  // A pass on the sending thread took `own` of its own time (waits left out); `finished`: it
  // left nothing queued, `waited`: it waited for another process's answer.
  void passed(std::chrono::nanoseconds own, bool finished, bool waited);

 private:
  SpinAdvice heavy_;
  std::atomic<bool> doubt_{false};
  std::atomic<std::int64_t> cost_{0};
};

// The signals of one decision (see the table above), for decide_inline_pass.
struct PassSignals {
  bool session_heavy = false;                // row 1: the record's back-off says not to try
  bool loop_idle = false;                    // row 2: the loop has nothing to run for kPassBudget
  bool budget_left = true;                   // row 3
  double busy_share = 0;                     // row 4
  std::chrono::nanoseconds session_cost{0};  // row 4
};

enum class PassPlace : std::uint8_t { kWorker, kSenderFree, kSenderCharged };

// The table above, on its own.
PassPlace decide_inline_pass(const PassSignals& s) noexcept;

// The sending thread's side: its budget and busy share, and the accounting of each pass.
class InlinePassPolicy {
 public:
  static InlinePassPolicy& of_thread();

  // Where the next pass of the session whose record is `record` runs. `loop_idle` is asked only
  // where the answer turns on it (it reads the event loop's state).
  template <class LoopIdle>
  PassPlace decide(InlinePassRecord& record, LoopIdle&& loop_idle) {
    PassSignals s;
    s.budget_left = budget_.allows(now());
    s.busy_share = busy_.now();
    s.session_cost = record.cost();
    const bool limits_hold = decide_inline_pass(s) == PassPlace::kSenderCharged;
    if (!limits_hold) s.loop_idle = loop_idle();
    if (decide_inline_pass(s) == PassPlace::kWorker) return PassPlace::kWorker;
    // Row 1 is asked last, so its back-off counts only sends the other rows let through.
    s.session_heavy = !record.worth_trying();
    return decide_inline_pass(s);
  }

  // Runs the pass of `borrow` as decided (`place` is not kWorker) and accounts for it.
  // `waits_count`: time the pass spends waiting for another process's answer is waiting (the
  // loop has nothing else to do). Answers whether the pass finished.
  bool run(WorkerBorrow& borrow, PassPlace place, InlinePassRecord& record, bool waits_count);

  // Time the thread spent polling while its loop had nothing else to do: not busy.
  void waited(std::chrono::nanoseconds t) noexcept { busy_.discount(t); }

 private:
  static std::chrono::nanoseconds now() noexcept {
    return std::chrono::steady_clock::now().time_since_epoch();
  }
  ThreadBusyShare busy_{kBusyWindow};
  BorrowBudget budget_{kPassShare, kPassBurst};
};

}  // namespace larkspindle::base
