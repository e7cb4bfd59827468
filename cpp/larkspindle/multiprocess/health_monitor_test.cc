/*
 * Checks the text form of events and their path through a HealthMonitor: which events an exit
 * produces, in what order the handlers see them and what is logged. Delivery happens on the
 * calling thread, so the results can be examined as soon as a call returns, without waiting.
 */
#include "larkspindle/multiprocess/health_monitor.h"

#include <gtest/gtest.h>

#include "larkspindle/base/log.h"

namespace larkspindle::multiprocess {
namespace {

using namespace std::chrono_literals;

TEST(HealthEvent, DebugFormNamesEveryFieldInOrderWithTheTimestampLast) {
  // A fixed instant makes the whole text predictable. Its fraction, 4512345 ns, has only seven
  // digits, so the expected text also proves the padding to nine.
  const auto at = std::chrono::steady_clock::time_point(8123s + 4512345ns);
  const std::string ts = "timestamp: 8123.004512345s";
  struct Case {
    HealthEvent::Kind kind;
    std::string debug;
  };
  // The two event types with optional fields appear twice, once with values and once without, to
  // cover both Some(..) and None.
  const Case cases[] = {
      {ProcessStarted{42, "tts"}, "ProcessStarted { pid: 42, node_id: \"tts\", " + ts + " }"},
      {ProcessReady{42, "tts"}, "ProcessReady { pid: 42, node_id: \"tts\", " + ts + " }"},
      {ProcessExited{42, {ExitKind::kError, 1}},
       "ProcessExited { pid: 42, reason: Error(1), " + ts + " }"},
      {InitializationFailed{42, "tts", "no READY"},
       "InitializationFailed { pid: 42, node_id: \"tts\", error: \"no READY\", " + ts + " }"},
      {PipelineTerminated{"s1", "tts", "Node process 42 crashed"},
       "PipelineTerminated { session_id: \"s1\", failed_node: \"tts\", reason: \"Node process 42 "
       "crashed\", " +
           ts + " }"},
      {ContainerUnhealthy{"c0ffee", "tts"},
       "ContainerUnhealthy { container_id: \"c0ffee\", node_id: \"tts\", " + ts + " }"},
      {ContainerHealthChecked{"c0ffee", "tts", true, 1048576, 0.25F},
       "ContainerHealthChecked { container_id: \"c0ffee\", node_id: \"tts\", is_healthy: true, "
       "memory_usage: Some(1048576), cpu_usage: Some(0.25), " +
           ts + " }"},
      {ContainerHealthChecked{"c0ffee", "tts", false, std::nullopt, std::nullopt},
       "ContainerHealthChecked { container_id: \"c0ffee\", node_id: \"tts\", is_healthy: false, "
       "memory_usage: None, cpu_usage: None, " +
           ts + " }"},
      {ResourceLimitExceeded{"c0ffee", "tts", ResourceType::kMemory, 137},
       "ResourceLimitExceeded { container_id: \"c0ffee\", node_id: \"tts\", resource_type: "
       "Memory, exit_code: Some(137), " +
           ts + " }"},
      {ResourceLimitExceeded{"c0ffee", "tts", ResourceType::kCpuThrottling, std::nullopt},
       "ResourceLimitExceeded { container_id: \"c0ffee\", node_id: \"tts\", resource_type: "
       "CpuThrottling, exit_code: None, " +
           ts + " }"},
  };
  for (const auto& c : cases) {
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((HealthEvent{c.kind, at}.debug()), c.debug);
  }
}

// Runs each exit reason through a fresh monitor with two handlers. The last case repeats Error(1)
// without node and session, which shows that the reason alone does not produce a crash event.
TEST(HealthMonitor, ProcessExitQueuesTheCrashAfterTheExitForEveryHandlerInOrder) {
  struct Case {
    ExitReason reason;
    bool known;  // node and session given
    std::vector<std::string> delivered;
  };
  const Case cases[] = {
      {{ExitKind::kNormal, 0}, true, {"ProcessExited"}},
      {{ExitKind::kTimeout, 0}, true, {"ProcessExited"}},
      {{ExitKind::kError, 1}, true, {"ProcessExited", "PipelineTerminated"}},
      {{ExitKind::kKilled, 0}, true, {"ProcessExited", "PipelineTerminated"}},
      {{ExitKind::kError, 1}, false, {"ProcessExited"}},
  };
  for (const auto& c : cases) {
    HealthMonitor monitor;
    std::vector<std::string> first, second;
    std::vector<HealthEvent> events;
    monitor.add_handler([&](const HealthEvent& e) {
      first.emplace_back(e.name());
      // Copied, because the reference points at an event local to dispatch and is gone after the
      // call.
      events.push_back(e);
    });
    monitor.add_handler([&](const HealthEvent& e) { second.emplace_back(e.name()); });
    base::LogCapture logs;
    // Taken before the call, so no event may be stamped earlier. The steady clock never runs
    // backwards, but it may return the same instant twice, hence GE rather than GT.
    const auto before = std::chrono::steady_clock::now();
    monitor.handle_process_exit(7, c.reason,
                                c.known ? std::optional<std::string>("n") : std::nullopt,
                                c.known ? std::optional<std::string>("s") : std::nullopt);
    const std::string what = c.reason.debug();
    EXPECT_EQ(first, c.delivered) << what;
    EXPECT_EQ(second, c.delivered) << what;
    EXPECT_TRUE(
        logs.contains(base::LogLevel::kInfo, "Handling process exit: 7 with reason: " + what))
        << what;
    // One line is logged per event, not per handler: a crash gives 2 lines here, although the two
    // handlers are called 4 times in all.
    EXPECT_EQ(logs.count("Processing event: "), c.delivered.size()) << what;
    for (const auto& e : events) EXPECT_GE(e.timestamp, before) << what;
    if (c.delivered.size() == 2) {
      // The exit is queued first, so the crash sits at index 1. as() gives null for another event
      // type, and the assertion stops the test before that could be dereferenced.
      const auto* crash = events[1].as<PipelineTerminated>();
      ASSERT_NE(crash, nullptr);
      EXPECT_EQ(crash->session_id, "s");
      EXPECT_EQ(crash->failed_node, "n");
      EXPECT_EQ(crash->reason, "Node process 7 crashed");
    }
  }
}

TEST(HealthMonitor, ReportedEventsReachTheHandlersWithTheirDebugFormLogged) {
  HealthMonitor monitor;
  std::vector<std::string> seen;
  monitor.add_handler([&](const HealthEvent& e) { seen.push_back(e.debug()); });
  base::LogCapture logs;
  // Kept in a variable and passed by copy, so the delivered event has the same timestamp and its
  // full text can be compared.
  const HealthEvent started = HealthEvent::now(ProcessStarted{9, "n"});
  monitor.report(started);
  monitor.report(HealthEvent::now(ContainerUnhealthy{"c", "n"}));
  // Must stop the test on failure, since the next lines index into the vector.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], started.debug());
  // This event was stamped inside the call expression, so its instant is unknown and only the text
  // before the timestamp is compared.
  EXPECT_TRUE(seen[1].starts_with("ContainerUnhealthy { container_id: \"c\", node_id: \"n\", "));
  EXPECT_TRUE(logs.contains(base::LogLevel::kDebug, "Processing event: " + started.debug()));
}

}  // namespace
}  // namespace larkspindle::multiprocess
