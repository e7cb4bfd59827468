/*
 * Times one borrowed pass on the sending thread and turns the measurement into the session's
 * back-off and the doubt flag. That flag, left by one pass, is read at the start of the session's
 * next run, where it decides whether the CPU clock is sampled too.
 */
#include "larkspindle/base/inline_pass_policy.h"

namespace larkspindle::base {

void InlinePassRecord::passed(std::chrono::nanoseconds own, bool finished, bool waited) {
  // A pass left unfinished counts against it, unless it waited for another process's answer:
  // what it left is then that answer's handling, not heavy work of its own.
  const bool paid = own < kPassBudget && (finished || waited);
  heavy_.spun(paid);
  doubt_.store(!paid, std::memory_order_relaxed);
}

PassPlace decide_inline_pass(const PassSignals& s) noexcept {
  if (s.session_heavy) return PassPlace::kWorker;  // 1
  if (s.loop_idle) return PassPlace::kSenderFree;  // 2
  if (!s.budget_left) return PassPlace::kWorker;   // 3
  return PassPlace::kSenderCharged;                // 4
}

InlinePassPolicy& InlinePassPolicy::of_thread() {
  thread_local InlinePassPolicy policy;
  return policy;
}

bool InlinePassPolicy::run(WorkerBorrow& borrow, PassPlace place, InlinePassRecord& record,
                           bool waits_count) {
  // Sampled before the pass, since CPU time can't be recovered afterwards.
  const std::optional<std::chrono::nanoseconds> cpu_start =
      record.doubt() ? thread_cpu_time() : std::nullopt;
  const std::chrono::nanoseconds start = now();
  const std::chrono::nanoseconds waited_before = borrowed_wait();
  const bool finished = borrow.run(kPassSteps, kPassBudget);
  const std::chrono::nanoseconds took = now() - start;
  const std::chrono::nanoseconds waited =
      waits_count ? borrowed_wait() - waited_before : std::chrono::nanoseconds(0);
  if (place == PassPlace::kSenderCharged) spent(took - waited);
  std::chrono::nanoseconds own = took - waited;
  // The CPU figure replaces only the verdict on the session, not the budget charge above. With 400
  // µs elapsed, no wait and 90 µs of CPU, own becomes 90 µs and the pass counts as light.
  if (own >= kPassBudget && cpu_start) {
    if (const auto cpu_end = thread_cpu_time()) own = *cpu_end - *cpu_start - waited;
  }
  record.passed(own, finished, waited.count() > 0);
  return finished;
}

}  // namespace larkspindle::base
