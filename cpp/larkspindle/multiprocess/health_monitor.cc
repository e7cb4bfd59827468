/*
 * Renders health events as text and delivers them to the registered handlers through a queue.
 * Reporting pushes events under queue_mu_, releases it and then calls dispatch, so handlers run on
 * a thread that is itself reporting. A dispatch holds dispatch_mu_ for its whole drain and takes
 * queue_mu_ only for each pop. The lock order is therefore dispatch_mu_ first, queue_mu_ second,
 * and taking them the other way round could deadlock.
 */
#include "larkspindle/multiprocess/health_monitor.h"

#include <fmt/format.h>

#include "larkspindle/base/log.h"
#include "larkspindle/multiprocess/multiprocess_executor.h"

namespace larkspindle::multiprocess {

namespace {

// Merges the call operators of several lambdas into one overload set, so std::visit picks the
// lambda by the event's type. An alternative of Kind without a lambda of its own fails to compile.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};

template <class T>
std::string some(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// Splits the nanosecond count into whole seconds and a remainder padded to nine digits:
// 8123004512345 gives 8123 and 4512345, printed as "8123.004512345s". Without the padding the
// fraction would read as .4512345.
std::string instant(std::chrono::steady_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return fmt::format("{}.{:09}s", ns / 1'000'000'000, ns % 1'000'000'000);
}

}  // namespace

std::string_view resource_type_name(ResourceType type) {
  switch (type) {
    case ResourceType::kMemory:
      return "Memory";
    case ResourceType::kCpuThrottling:
      return "CpuThrottling";
    case ResourceType::kUnknown:
      return "Unknown";
  }
  // Reached only by a value outside the enumerators.
  return "Unknown";
}

std::string_view HealthEvent::name() const {
  // Indexed by the variant's position, so the names must stand in the order of Kind's
  // alternatives. The assertion below compares only the counts; swapped names would still compile.
  static constexpr std::string_view kNames[] = {"ProcessStarted",         "ProcessReady",
                                                "ProcessExited",          "InitializationFailed",
                                                "PipelineTerminated",     "ContainerUnhealthy",
                                                "ContainerHealthChecked", "ResourceLimitExceeded"};
  static_assert(std::size(kNames) == std::variant_size_v<Kind>);
  return kNames[kind.index()];
}

std::string HealthEvent::debug() const {
  const std::string fields = std::visit(
      Overload{
          [](const ProcessStarted& e) {
            return fmt::format("pid: {}, node_id: \"{}\"", e.pid, e.node_id);
          },
          [](const ProcessReady& e) {
            return fmt::format("pid: {}, node_id: \"{}\"", e.pid, e.node_id);
          },
          [](const ProcessExited& e) {
            return fmt::format("pid: {}, reason: {}", e.pid, e.reason.debug());
          },
          [](const InitializationFailed& e) {
            return fmt::format("pid: {}, node_id: \"{}\", error: \"{}\"", e.pid, e.node_id,
                               e.error);
          },
          [](const PipelineTerminated& e) {
            return fmt::format("session_id: \"{}\", failed_node: \"{}\", reason: \"{}\"",
                               e.session_id, e.failed_node, e.reason);
          },
          [](const ContainerUnhealthy& e) {
            return fmt::format("container_id: \"{}\", node_id: \"{}\"", e.container_id, e.node_id);
          },
          [](const ContainerHealthChecked& e) {
            return fmt::format(
                "container_id: \"{}\", node_id: \"{}\", is_healthy: {}, memory_usage: {}, "
                "cpu_usage: {}",
                e.container_id, e.node_id, e.is_healthy, some(e.memory_usage), some(e.cpu_usage));
          },
          [](const ResourceLimitExceeded& e) {
            return fmt::format(
                "container_id: \"{}\", node_id: \"{}\", resource_type: {}, exit_code: {}",
                e.container_id, e.node_id, resource_type_name(e.resource_type), some(e.exit_code));
          },
      },
      kind);
  // Doubled braces print as single literal ones.
  return fmt::format("{} {{ {}, timestamp: {} }}", name(), fields, instant(timestamp));
}

void HealthMonitor::add_handler(Handler handler) {
  // Waits for a running drain to end, so the new handler sees only events popped after it was
  // added.
  std::lock_guard lock(dispatch_mu_);
  handlers_.push_back(std::move(handler));
}

void HealthMonitor::report(HealthEvent event) {
  {
    // The inner scope frees queue_mu_ before dispatch, which locks the same non-recursive mutex.
    std::lock_guard lock(queue_mu_);
    queue_.push_back(std::move(event));
  }
  dispatch();
}

void HealthMonitor::handle_process_exit(std::uint32_t pid, const ExitReason& reason,
                                        const std::optional<std::string>& node_id,
                                        const std::optional<std::string>& session_id) {
  LK_LOG(info, kExecutorTarget, "Handling process exit: {} with reason: {}", pid, reason.debug());
  {
    // Both events go in under one lock, so no other thread's event can land between an exit and
    // its crash.
    std::lock_guard lock(queue_mu_);
    queue_.push_back(HealthEvent::now(ProcessExited{pid, reason}));
    // Pid 7 ending with Error(1), node "n" and session "s" queues two events. A normal or
    // timed-out exit, or a missing id, queues only ProcessExited.
    if ((reason.kind == ExitKind::kError || reason.kind == ExitKind::kKilled) && node_id &&
        session_id) {
      queue_.push_back(HealthEvent::now(
          PipelineTerminated{*session_id, *node_id, fmt::format("Node process {} crashed", pid)}));
    }
  }
  dispatch();
}

void HealthMonitor::dispatch() {
  // One dispatch at a time: the events of concurrent reports keep their queue order.
  std::lock_guard dispatching(dispatch_mu_);
  // Drains until empty. A caller that waited for the lock may find its own event already delivered
  // and return at once.
  for (;;) {
    std::optional<HealthEvent> event;
    {
      // Released before the handlers run, so other threads can keep queueing meanwhile.
      std::lock_guard lock(queue_mu_);
      if (queue_.empty()) return;
      event = std::move(queue_.front());
      queue_.pop_front();
    }
    LK_LOG(debug, kExecutorTarget, "Processing event: {}", event->debug());
    for (const auto& handler : handlers_) handler(*event);
  }
}

}  // namespace larkspindle::multiprocess
