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
// | 4 | otherwise                                             | the sender             | yes     |
//
// Row 1 first: a heavy pass holds up whatever the loop has to do, idle or not, and a session that
// has shown heavy passes is tried again after a back-off, so a node that got lighter comes back.
// Row 2 before the budget: a pass while nothing else is waiting holds nothing up, and handing it
// over only adds a wake-up (a stream sent back to back keeps its thread busy waiting for little
// else, and on a slow host its passes alone can outrun any budget).
//
// How busy the sending thread is does not decide anything. Handing a pass to the worker is not
// free for the sender: the worker's wake-up is a system call, and the finished receive comes back
// through the loop's wake-up, its reader callback and the awaiting task's wake-up. For the light
// passes that run here at all (row 1 sends heavy ones away) that costs the sender more than the
// pass itself: at 100 real-time chains the loop's thread spent about 50 µs more per frame with the
// passes on the workers than with them on the thread. A rule that sent passes away from a busy
// thread therefore made it busier still, and the next frames went to the workers too: a second,
// stable state at about twice the CPU, which a program that keeps its outputs (so the thread has
// more to do for each frame) or a host that paused the process for a moment fell into and did not
// leave. The budget (row 3) bounds what passes take from the thread instead: it counts only the
// passes' own time, so sending some away lets it fill again, and it has no second state.
//
// The time a pass spends polling for another process's answer while the loop has nothing else to
// do is waiting, not work: it is not counted as the pass's own time nor against the budget. A
// pass whose own time on the steady clock ran over kPassBudget is timed by the thread's CPU clock
// as well on its session's next pass, so one that the host merely paused (hundreds of
// microseconds on a busy virtual machine) is not taken for a heavy one.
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
// the loop's thread at once, and a loop whose passes would take more than this leaves the rest
// to the workers, whose processors are otherwise idle. A frame sent and received back to back
// spends about a third of its time in the pass; two fifths leaves it that with room.
inline constexpr double kPassShare = 0.4;
inline constexpr std::chrono::milliseconds kPassBurst{2};

// What one session's recent passes on a sending thread cost.
class InlinePassRecord {
 public:
  // Row 1's back-off (has side effects: each call counts one send against it).
  bool worth_trying() { return heavy_.worth_spinning(); }
  // Whether the next pass should be timed by the CPU clock as well.
  bool doubt() const { return doubt_.load(std::memory_order_relaxed); }
  // A pass on the sending thread took `own` of its own time (waits left out); `finished`: it
  // left nothing queued, `waited`: it waited for another process's answer.
  void passed(std::chrono::nanoseconds own, bool finished, bool waited);

 private:
  SpinAdvice heavy_;
  std::atomic<bool> doubt_{false};
};

// The signals of one decision (see the table above), for decide_inline_pass.
struct PassSignals {
  bool session_heavy = false;  // row 1: the record's back-off says not to try
  bool loop_idle = false;      // row 2: the loop has nothing to run for kPassBudget
  bool budget_left = true;     // row 3
};

enum class PassPlace : std::uint8_t { kWorker, kSenderFree, kSenderCharged };

// The table above, on its own.
PassPlace decide_inline_pass(const PassSignals& s) noexcept;

// The sending thread's side: its budget, and the accounting of each pass.
class InlinePassPolicy {
 public:
  static InlinePassPolicy& of_thread();

  // Where the next pass of the session whose record is `record` runs. `loop_idle` is asked only
  // where the answer turns on it (it reads the event loop's state).
  template <class LoopIdle>
  PassPlace decide(InlinePassRecord& record, LoopIdle&& loop_idle) {
    PassSignals s;
    s.budget_left = budget_.allows(now());
    // The loop's state is read only where the budget would send the pass away.
    s.loop_idle = !s.budget_left && loop_idle();
    PassPlace place = decide_inline_pass(s);
    // Row 1 is asked last, so that its back-off counts only the sends the other rows let through.
    if (place != PassPlace::kWorker && !record.worth_trying()) place = PassPlace::kWorker;
    return place;
  }

  // Runs the pass of `borrow` as decided (`place` is not kWorker) and accounts for it.
  // `waits_count`: time the pass spends waiting for another process's answer is waiting (the
  // loop has nothing else to do). Answers whether the pass finished.
  bool run(WorkerBorrow& borrow, PassPlace place, InlinePassRecord& record, bool waits_count);

  // A charged pass took `took` of its own time (run does this).
  void spent(std::chrono::nanoseconds took) noexcept { budget_.spend(took); }

 private:
  static std::chrono::nanoseconds now() noexcept {
    return std::chrono::steady_clock::now().time_since_epoch();
  }
  BorrowBudget budget_{kPassShare, kPassBurst};
};

}  // namespace larkspindle::base
