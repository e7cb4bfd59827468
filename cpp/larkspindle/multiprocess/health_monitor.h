#pragma once

// The health of a node's child process (or container), as events: a HealthMonitor queues each
// event and hands it to every registered handler, in registration order.
//
//   monitor->add_handler([](const HealthEvent& e) { ... });
//   monitor->report(HealthEvent::now(ProcessReady{pid, "tts"}));
//   monitor->handle_process_exit(pid, reason, node_id, session_id);  // ProcessExited (+ crash)
//
// Contract:
// - Every event carries the monotonic instant it was made at (`timestamp`).
// - Delivery is serialised: one dispatch at a time drains the queue, so events reach the handlers
//   in the order they were queued, and a dispatch may deliver what other threads queued meanwhile.
//   Each dispatch logs DEBUG "Processing event: {}" with the event's debug form.
// - Handlers run on the reporting thread with the dispatch lock held: a handler must not call
//   add_handler, report or handle_process_exit, and must not block for long.
// - Thread safety: every operation may be called from any thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "larkspindle/multiprocess/process_manager.h"

namespace larkspindle::multiprocess {

// Which limit a container ran into.
enum class ResourceType { kMemory, kCpuThrottling, kUnknown };
// "Memory", "CpuThrottling", "Unknown".
std::string_view resource_type_name(ResourceType type);

// A node's child was spawned (or its container started).
struct ProcessStarted {
  std::uint32_t pid = 0;
  std::string node_id;
};
// The node's runner signalled READY.
struct ProcessReady {
  std::uint32_t pid = 0;
  std::string node_id;
};
struct ProcessExited {
  std::uint32_t pid = 0;
  ExitReason reason;
};
// Start-up failed after the child existed (it died before READY, never answered, or could not
// be linked); `error` is the start-up error's text.
struct InitializationFailed {
  std::uint32_t pid = 0;
  std::string node_id;
  std::string error;
};
// A node of the session failed: its processes are being terminated.
struct PipelineTerminated {
  std::string session_id;
  std::string failed_node;
  std::string reason;
};
// A node's container stopped on its own without a clean exit (or its end could not be read).
struct ContainerUnhealthy {
  std::string container_id;
  std::string node_id;
};
// What the engine said of a node's container when it was inspected.
struct ContainerHealthChecked {
  std::string container_id;
  std::string node_id;
  bool is_healthy = false;
  std::optional<std::uint64_t> memory_usage;
  std::optional<float> cpu_usage;
};
// A node's container was stopped by one of its limits (the engine reports the kill).
struct ResourceLimitExceeded {
  std::string container_id;
  std::string node_id;
  ResourceType resource_type = ResourceType::kUnknown;
  std::optional<std::int64_t> exit_code;
};

struct HealthEvent {
  using Kind = std::variant<ProcessStarted, ProcessReady, ProcessExited, InitializationFailed,
                            PipelineTerminated, ContainerUnhealthy, ContainerHealthChecked,
                            ResourceLimitExceeded>;
  Kind kind;
  std::chrono::steady_clock::time_point timestamp;

  // The event stamped with the current instant.
  static HealthEvent now(Kind kind) { return {std::move(kind), std::chrono::steady_clock::now()}; }
  // "ProcessStarted", "ProcessReady", ...
  std::string_view name() const;
  // The variant name and its fields in braces, `timestamp` last, e.g.
  // `ProcessExited { pid: 42, reason: Error(1), timestamp: 8123.004512345s }` (the instant on the
  // monotonic clock); texts quoted, absent values None, present ones Some(..).
  std::string debug() const;
  template <class T>
  const T* as() const {
    return std::get_if<T>(&kind);
  }
};

class HealthMonitor {
 public:
  using Handler = std::function<void(const HealthEvent&)>;

  // Handlers are never removed.
  void add_handler(Handler handler);
  // Queues the event and delivers everything queued.
  void report(HealthEvent event);
  // Logs INFO "Handling process exit: {} with reason: {}", queues ProcessExited and, for an
  // Error or Killed exit of a known node and session, PipelineTerminated ("Node process {}
  // crashed"), then delivers everything queued.
  void handle_process_exit(std::uint32_t pid, const ExitReason& reason,
                           const std::optional<std::string>& node_id,
                           const std::optional<std::string>& session_id);

 private:
  void dispatch();

  std::mutex queue_mu_;
  std::deque<HealthEvent> queue_;  // guarded by queue_mu_
  std::mutex dispatch_mu_;
  std::vector<Handler> handlers_;  // guarded by dispatch_mu_
};

}  // namespace larkspindle::multiprocess
