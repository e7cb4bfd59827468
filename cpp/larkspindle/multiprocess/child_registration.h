#pragma once

// The registration handshake of every child a node runs in: the executor's Python nodes (native
// or in a container) and the source-Python plugins' runners. After the spawn the child builds
// its node and sends "READY" on its control channel; the parent waits for it, asleep on the
// control channel and on the child's exit at once (no polling), under a time-out, and hands every
// other control message the child sends meanwhile (progress, dependencies, publish requests) to
// the caller. The outcome says why a start failed: the child exited (with its status), or the
// time-out passed.
//
//   auto outcome = await_registration(control, ExitWatch{&word, status}, deadline, on_message);
//   if (outcome.status == Registration::kExited) ... outcome.exit ...
//
// Blocking: run it on a blocking-pool thread. Thread safety: the subscriber is used by this call
// only while it runs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "larkspindle/base/process.h"
#include "larkspindle/ipc/control_message.h"
#include "larkspindle/ipc/shm_channel.h"

namespace larkspindle::multiprocess {

inline constexpr const char* kRegistrationTarget =
    "larkspindle_core::python::multiprocess::multiprocess_executor";

enum class Registration {
  kReady,     // the child sent READY
  kExited,    // the child exited before it did
  kTimedOut,  // the deadline passed first
};
// "ready", "exited", "timed out".
std::string_view registration_name(Registration r);

// How the parent learns the child's exit: a word bumped (and futex-woken, private) at the exit,
// and the exit status once known.
struct ExitWatch {
  std::atomic<std::uint32_t>* word = nullptr;
  std::function<std::optional<base::ExitStatus>()> status;
};

struct RegistrationOutcome {
  Registration status = Registration::kTimedOut;
  std::optional<base::ExitStatus> exit;  // kExited
  std::uint64_t polls = 0;               // wake-ups until the outcome (diagnostics)
};

// A control message other than READY, raw and parsed (the parse error for one that does not
// parse).
using ControlHandler = std::function<void(std::span<const std::uint8_t> raw,
                                          const types::Result<ipc::ControlMessage>& parsed)>;

// Waits for READY on `control` until `deadline`. Messages before READY go to `on_message` in
// order; a READY already queued wins over an exit seen in the same wake-up. Traces the wait at
// DEBUG on `log_target`: its start, every 100th wake-up, and the READY of node `node_id`.
RegistrationOutcome await_registration(ipc::ShmSubscriber& control, const ExitWatch& exit,
                                       std::chrono::steady_clock::time_point deadline,
                                       const ControlHandler& on_message,
                                       std::string_view node_id = {},
                                       const char* log_target = kRegistrationTarget);

}  // namespace larkspindle::multiprocess
