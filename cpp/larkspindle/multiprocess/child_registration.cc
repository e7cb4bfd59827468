/*
 * Waits on one thread for a starting child to say READY on its control channel, and reports READY,
 * the child's exit or the deadline. Each turn looks for them in that order, then sleeps until
 * something changes.
 */
#include "larkspindle/multiprocess/child_registration.h"

#include <algorithm>

#include "larkspindle/base/log.h"

namespace larkspindle::multiprocess {

using namespace std::chrono_literals;

std::string_view registration_name(Registration r) {
  switch (r) {
    case Registration::kReady:
      return "ready";
    case Registration::kExited:
      return "exited";
    case Registration::kTimedOut:
      break;
  }
  // Reached by kTimedOut, and by a value outside the enum.
  return "timed out";
}

RegistrationOutcome await_registration(ipc::ShmSubscriber& control, const ExitWatch& exit,
                                       std::chrono::steady_clock::time_point deadline,
                                       const ControlHandler& on_message, std::string_view node_id,
                                       const char* log_target) {
  RegistrationOutcome outcome;
  std::atomic<std::uint32_t>* exit_word = exit.word;
  LK_LOG(debug, log_target, "Control channel subscriber created, polling for READY signal...");
  for (;;) {
    ++outcome.polls;
    // Each turn is one wake-up of the wait (a message, the exit, or the 1 s guard), not a spin.
    if (outcome.polls % 100 == 0) {
      LK_LOG(debug, log_target, "Control channel poll #{} - still waiting for READY",
             outcome.polls);
    }
    // Read the words first, then look: whatever comes after this point wakes the wait.
    const ipc::FutexWait words[] = {
        control.service()->wait_entry(),
        {exit_word, exit_word->load(std::memory_order_acquire), false},
    };
    // Drained before the exit is looked at, so a child that wrote READY and then exited still
    // counts as ready. Messages behind READY stay unread in the subscriber.
    while (auto m = control.try_recv()) {
      auto parsed = ipc::parse_control_message(*m);
      if (parsed && std::holds_alternative<ipc::ControlReady>(*parsed)) {
        LK_LOG(debug, log_target, "Node {} signalled READY over the shared-memory control channel",
               node_id);
        outcome.status = Registration::kReady;
        return outcome;
      }
      // The handler also gets messages that failed to parse; without one they are dropped.
      if (on_message) on_message(*m, parsed);
    }
    if (auto st = exit.status()) {
      outcome.status = Registration::kExited;
      outcome.exit = st;
      return outcome;
    }
    const auto now = std::chrono::steady_clock::now();
    // Tested after the looks, so even a deadline already past gets one full look.
    if (now >= deadline) {
      outcome.status = Registration::kTimedOut;
      return outcome;
    }
    // With 2.5 s left and no wake-up, the sleeps are 1 s, 1 s and 0.5 s.
    ipc::futex_wait_any(words, std::min<std::chrono::nanoseconds>(deadline - now, 1s));
  }
}

}  // namespace larkspindle::multiprocess
