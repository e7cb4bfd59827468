#pragma once

// The start-up of every child that runs a node on this host (the executor's Python nodes, native
// or in a container, and the source-Python plugins' runners): one sequence, in this order.
//
//   1. channels  the caller makes the node's three channels and opens their ends (ChildEnds),
//                before the child exists: a child that dies at once cannot take them away;
//   2. spawn     the caller starts the child and answers its handle;
//   3. ready     the registration handshake (child_registration.h) on a blocking-pool thread, on
//                the control end, until the deadline; other control messages before READY go
//                to `before_ready`;
//   4. link      the exchange (child_exchange.h) takes the ends over, the control end included,
//                so no control message sent after READY is missed;
//   5. drain     the control messages already queued behind READY are served at once
//                (`serve_control`), not at the IPC thread's next wake-up.
//
//   auto started = co_await start_child(std::move(steps));
//   if (!started) ... started.error().phase, .outcome (why the wait ended), .handle ...
//
// A failure says which step failed and hands back the child, if one was started, for the caller
// to end: each caller has its own clean-up (a session to end, containers to remove) and its own
// texts for an exit or a time-out before READY.
//
// Thread safety: one start per call; the steps' functions run on the calling task, except
// `before_ready`, which runs on the blocking-pool thread of the wait.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/base/task.h"
#include "larkspindle/ipc/channel_registry.h"
#include "larkspindle/multiprocess/child_exchange.h"
#include "larkspindle/multiprocess/child_registration.h"
#include "larkspindle/multiprocess/process_manager.h"
#include "larkspindle/types/error.h"

namespace larkspindle::multiprocess {

// The node's channel ends, as the parent holds them.
struct ChildEnds {
  ipc::IpcPublisher input;
  ipc::IpcSubscriber output;
  ipc::IpcSubscriber control;  // READY arrives here, then the control messages
};

// How a node's channels are made: the input and output channels hold `capacity` messages each,
// the control channel 10.
struct ChildChannelSettings {
  std::size_t capacity = 128;
  bool backpressure = true;  // input and output
  // Segments sealed at their size, with no name, for a child this process starts (it finds them
  // through the registry's sealed_table); named ones for a container.
  bool sealed = true;
};

// The channel step of every kind of child (step 1 below): the node's three channels made afresh
// in `registry`, each name appended to `made` as it is made (the caller destroys them when the
// start fails, or when the node ends), and the parent's ends opened: the input's publisher, the
// output's subscriber (which holds the child back rather than let it overwrite an output not
// read yet, when the channel has back-pressure), the control channel's raw subscriber. Errors are
// the registry's.
types::Result<ChildEnds> create_child_channels(
    ipc::IpcChannelRegistry& registry, std::string_view session_id, std::string_view node_id,
    const ChildChannelSettings& settings, std::vector<std::string>& made, const char* log_target);

enum class ChildStartStep { kChannels, kSpawn, kReady, kLink };
// "channels", "spawn", "ready", "link".
std::string_view child_start_step_name(ChildStartStep s);

struct ChildStartSteps {
  std::string node_id;
  std::string session_id;
  // Told as each step begins (the caller's own account of where start-up is); may be empty.
  std::function<void(ChildStartStep)> entering;
  std::function<types::Result<ChildEnds>()> channels;
  std::function<base::Task<types::Result<ProcessHandlePtr>>()> spawn;
  // The READY wait's limit in seconds (deadline_in: a limit too large to count never comes).
  std::uint64_t ready_timeout_secs = 300;
  ControlHandler before_ready;
  // Called on the IPC thread each time it wakes, and once at the end of start-up.
  std::function<void(ipc::IpcSubscriber& control)> serve_control;
  // For the exchange (ChildExchangeSettings).
  std::optional<std::chrono::nanoseconds> output_silence;
  std::size_t response_capacity = 100;
  const char* log_target = "larkspindle_core::python::multiprocess::child_exchange";
};

struct ChildStarted {
  ProcessHandlePtr handle;
  std::shared_ptr<ChildExchange> link;
};

struct ChildStartFailure {
  ChildStartStep step;
  // The step's error. For kReady: "the child exited before READY" or "timed out", to be
  // worded by the caller from `outcome` (the error is set only when the wait itself failed).
  std::optional<types::Error> error;
  std::optional<RegistrationOutcome> outcome;  // kReady: how the wait ended
  ProcessHandlePtr handle;                     // the child, when one was started
};

base::Task<std::expected<ChildStarted, ChildStartFailure>> start_child(ChildStartSteps steps);

}  // namespace larkspindle::multiprocess
