/*
 * Makes a child node's three channels and drives its start-up as one coroutine that stops at the
 * first step that fails. start_child gets the channel ends and the process handle from functions
 * the caller supplies, waits for READY on a blocking-pool thread, then moves the ends into a
 * ChildExchange. The control end passes between threads in turn: the wait reads it first, and the
 * exchange takes it once that wait has returned. Nothing is undone here on failure; a child
 * already started travels back in ChildStartFailure.
 */
#include "larkspindle/multiprocess/child_start.h"

#include <fmt/format.h>

#include <tuple>

#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/multiprocess/multiprocess_config.h"

namespace larkspindle::multiprocess {

using types::Error;
using types::Result;

// With no default label, a compiler can warn when a new step lacks a case. A value outside the
// enumerators reads as "link".
std::string_view child_start_step_name(ChildStartStep s) {
  switch (s) {
    case ChildStartStep::kChannels:
      return "channels";
    case ChildStartStep::kSpawn:
      return "spawn";
    case ChildStartStep::kReady:
      return "ready";
    case ChildStartStep::kLink:
      break;
  }
  return "link";
}

// Makes the three channels first and opens the ends after, so a failure to open an end leaves
// three names in `made`, while a failure to make the second channel leaves one. Nothing made is
// destroyed here on an error.
Result<ChildEnds> create_child_channels(ipc::IpcChannelRegistry& registry,
                                        std::string_view session_id, std::string_view node_id,
                                        const ChildChannelSettings& settings,
                                        std::vector<std::string>& made, const char* log_target) {
  const std::string in_name = ipc::input_channel_name(session_id, node_id);
  const std::string out_name = ipc::output_channel_name(session_id, node_id);
  const std::string ctl_name = ipc::control_channel_name(session_id, node_id);
  // Only `sealed` applies to the three alike: the control channel ignores the capacity and
  // back-pressure settings.
  for (const auto& [name, cap, backpressure] :
       {std::tuple{in_name, settings.capacity, settings.backpressure},
        std::tuple{out_name, settings.capacity, settings.backpressure},
        std::tuple{ctl_name, std::size_t{10}, false}}) {
    auto ch = registry.create_channel(name, cap, backpressure, settings.sealed);
    if (!ch) return std::unexpected(ch.error());
    made.push_back(name);
  }
  auto input = registry.create_publisher(in_name);
  if (!input) {
    LK_LOG(error, log_target, "Failed to create publisher: {}", input.error().message());
    return std::unexpected(input.error());
  }
  auto output = registry.create_subscriber(out_name, ipc::Pace::kHold);
  if (!output) {
    LK_LOG(error, log_target, "Failed to create subscriber: {}", output.error().message());
    return std::unexpected(output.error());
  }
  auto control = registry.create_raw_subscriber(ctl_name);
  if (!control) return std::unexpected(control.error());
  return ChildEnds{std::move(*input), std::move(*output), std::move(*control)};
}

namespace {

// The READY wait runs on a blocking-pool thread and owns what it reads (the control end, the
// child's state), so a start-up cancelled meanwhile frees nothing under it.
base::Task<Result<RegistrationOutcome>> await_ready(std::shared_ptr<ipc::IpcSubscriber> control,
                                                    std::shared_ptr<ChildState> child,
                                                    std::uint64_t timeout_secs,
                                                    ControlHandler before_ready,
                                                    std::string node_id, const char* log_target) {
  const auto deadline = deadline_in(timeout_secs);
  // The deadline was taken before the job is queued, so time spent waiting for a free pool thread
  // counts against the time-out.
  auto waiting = base::spawn_blocking(
      [control, child, deadline, before_ready, node_id = std::move(node_id), log_target] {
        const ExitWatch exit{&child->exit_word, [child] { return child->exit_status(); }};
        return await_registration(*control->subscriber, exit, deadline, before_ready, node_id,
                                  log_target);
      });
  auto waited = co_await waiting.join();
  // This error means the job itself failed. A child that exited or a wait that timed out comes
  // back as an ordinary outcome below.
  if (!waited) {
    co_return std::unexpected(
        Error::execution(fmt::format("Join error: {}", waited.error().message)));
  }
  co_return *waited;
}

}  // namespace

base::Task<std::expected<ChildStarted, ChildStartFailure>> start_child(ChildStartSteps steps) {
  using Failed = std::unexpected<ChildStartFailure>;
  const auto entering = [&steps](ChildStartStep step) {
    if (steps.entering) steps.entering(step);
  };
  entering(ChildStartStep::kChannels);
  auto ends = steps.channels();
  if (!ends) co_return Failed(ChildStartFailure{ChildStartStep::kChannels, ends.error(), {}, {}});

  entering(ChildStartStep::kSpawn);
  auto spawning = steps.spawn();
  Result<ProcessHandlePtr> spawned = co_await std::move(spawning);
  if (!spawned) {
    co_return Failed(ChildStartFailure{ChildStartStep::kSpawn, spawned.error(), {}, {}});
  }
  ProcessHandlePtr handle = std::move(*spawned);

  entering(ChildStartStep::kReady);
  auto control = std::make_shared<ipc::IpcSubscriber>(std::move(ends->control));
  // `before_ready` has no later use and is moved; the ids are needed again for the exchange
  // settings, so they are copied.
  auto waiting = await_ready(control, handle->state, steps.ready_timeout_secs,
                             std::move(steps.before_ready), steps.node_id, steps.log_target);
  Result<RegistrationOutcome> ready = co_await std::move(waiting);
  if (!ready)
    co_return Failed(ChildStartFailure{ChildStartStep::kReady, ready.error(), {}, handle});
  if (ready->status != Registration::kReady) {
    co_return Failed(ChildStartFailure{ChildStartStep::kReady, std::nullopt, *ready, handle});
  }

  // The exchange takes the control end that saw READY; its IPC thread serves what is queued
  // behind READY on its first turn, then on every wake-up.
  entering(ChildStartStep::kLink);
  ChildExchangeSettings settings;
  settings.node_id = steps.node_id;
  settings.session_id = steps.session_id;
  settings.input = std::move(ends->input);
  settings.output = std::move(ends->output);
  // The subscriber is moved out of the shared object rather than the pointer handed over, because
  // the finished job may still hold its own reference. This must come after the wait has returned:
  // until then the pool thread reads the same subscriber.
  settings.control = std::move(*control);
  settings.serve_control = std::move(steps.serve_control);
  settings.child = handle->state;
  settings.process = handle->child;
  settings.output_silence = steps.output_silence;
  settings.response_capacity = steps.response_capacity;
  settings.log_target = steps.log_target;
  auto linked = ChildExchange::start(std::move(settings));
  if (!linked) {
    co_return Failed(ChildStartFailure{ChildStartStep::kLink, linked.error(), {}, handle});
  }
  co_return ChildStarted{std::move(handle), std::move(*linked)};
}

}  // namespace larkspindle::multiprocess
