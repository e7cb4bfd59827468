#include "larkspindle/multiprocess/multiprocess_executor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/testing.h"
#include "larkspindle/base/time.h"
#include "larkspindle/ipc/shm_channel.h"

namespace larkspindle::multiprocess {
namespace {

using namespace std::chrono_literals;
using types::RuntimeData;

MultiprocessConfig test_config() {
  MultiprocessConfig c = MultiprocessConfig::defaults();
  c.python_executable = "python3";
  c.python_path = {LK_SOURCE_DIR "/tests", LK_SOURCE_DIR "/python"};
  c.init_timeout_secs = 30;
  return c;
}

bool segment_exists(const std::string& channel) {
  return std::filesystem::exists("/dev/shm" + *ipc::segment_name(channel));
}

template <class F>
void wait_until(F pred) {
  EXPECT_TRUE(base::eventually(pred));
}

// The executor's health events as they come; shared with the handler, which may run after the
// test's scope (a late exit reaction).
struct EventLog {
  std::mutex mu;
  std::vector<HealthEvent> events;
  std::vector<HealthEvent> snapshot() {
    std::lock_guard lock(mu);
    return events;
  }
};
std::shared_ptr<EventLog> record_events(MultiprocessExecutor& ex) {
  auto log = std::make_shared<EventLog>();
  ex.health_monitor()->add_handler([log](const HealthEvent& e) {
    std::lock_guard lock(log->mu);
    log->events.push_back(e);
  });
  return log;
}

std::vector<std::string> event_names(const std::vector<HealthEvent>& events) {
  std::vector<std::string> names;
  names.reserve(events.size());
  for (const auto& e : events) names.emplace_back(e.name());
  return names;
}

struct Collected {
  std::vector<RuntimeData> outputs;
  types::Result<std::size_t> result = 0;
};

Collected exchange(MultiprocessExecutor& ex, RuntimeData in, std::size_t stop_after = 1000) {
  Collected c;
  c.result = base::block_on(ex.process_runtime_data_streaming(
      std::move(in), std::nullopt, [&c, stop_after](RuntimeData v) -> types::Result<void> {
        c.outputs.push_back(std::move(v));
        if (c.outputs.size() >= stop_after)
          return std::unexpected(types::Error::execution("enough"));
        return {};
      }));
  return c;
}

TEST(MultiprocessExecutor, ExpanderOutputsEarlyStopAndCleanup) {
  auto ex = MultiprocessExecutor::create(test_config());
  auto init = base::block_on(ex->initialize(
      NodeContext{"exp", "pynodes.nodes.Expander", "sx", nlohmann::json{{"count", 3}}, {}}));
  ASSERT_TRUE(init) << init.error().message();
  auto all = exchange(*ex, RuntimeData::text("a"));
  ASSERT_TRUE(all.result) << all.result.error().message();
  EXPECT_EQ(*all.result, 3u);
  EXPECT_EQ(all.outputs, (std::vector{RuntimeData::text("a-0"), RuntimeData::text("a-1"),
                                      RuntimeData::text("a-2")}));
  // Stopping after the first output: the rest of "b"'s outputs never reach "c".
  auto one = exchange(*ex, RuntimeData::text("b"), 1);
  EXPECT_EQ(*one.result, 0u);
  auto next = exchange(*ex, RuntimeData::text("c"));
  EXPECT_EQ(next.outputs, (std::vector{RuntimeData::text("c-0"), RuntimeData::text("c-1"),
                                       RuntimeData::text("c-2")}));
  // Frames over 1 MiB are refused with the limit's text.
  auto big = exchange(*ex, RuntimeData::text(std::string(ipc::kMaxMessage, 'x')));
  ASSERT_FALSE(big.result);
  EXPECT_EQ(big.result.error().message(),
            fmt::format("Execution error: IPC send error: Publish failed: IPC error: Message too "
                        "large: {} bytes (max: 1048576)",
                        ipc::kMaxMessage + 15 + 2));
  EXPECT_EQ(ex->process_manager()->live_count(), 1u);
  ASSERT_TRUE(base::block_on(ex->cleanup()));
  EXPECT_FALSE(segment_exists("sx_exp_input"));
  EXPECT_FALSE(segment_exists("sx_exp_output"));
  EXPECT_FALSE(segment_exists("control/sx_exp"));
  EXPECT_EQ(ex->process_manager()->live_count(), 0u);
  auto again = base::block_on(ex->terminate_session("sx"));
  EXPECT_EQ(again.error().message(), "Execution error: Session sx not found");
}

// A time-out or a barge-in cancels the exchange while the child still works on its input: what
// the child writes for it afterwards goes to no later input.
TEST(MultiprocessExecutor, CancelledExchangeLeavesItsOutputsToBeDropped) {
  auto ex = MultiprocessExecutor::create(test_config());
  ASSERT_TRUE(base::block_on(ex->initialize(
      NodeContext{"sl", "pynodes.nodes.Sleeper", "ss", nlohmann::json{{"delay", 0.5}}, {}})));
  EXPECT_EQ(exchange(*ex, RuntimeData::text("warm")).outputs,
            (std::vector{RuntimeData::text("warm")}));
  auto cut = base::block_on(base::timeout(
      100ms, ex->process_runtime_data_streaming(RuntimeData::text("slow"), std::nullopt,
                                                [](const RuntimeData&) -> types::Result<void> {
                                                  ADD_FAILURE() << "no output in time";
                                                  return {};
                                                })));
  EXPECT_FALSE(cut);  // elapsed: the child still sleeps, then writes two outputs and its end
  for (const char* word : {"b", "c"}) {
    auto c = exchange(*ex, RuntimeData::text(word));
    ASSERT_TRUE(c.result) << c.result.error().message();
    EXPECT_EQ(c.outputs, (std::vector{RuntimeData::text(word)})) << word;
  }
  EXPECT_FALSE(ex->failure());
  ASSERT_TRUE(base::block_on(ex->cleanup()));
  EXPECT_FALSE(ex->failure());  // a clean end is no failure
}

TEST(MultiprocessExecutor, ChildDyingMidInputFailsTheExchangeWithItsStatus) {
  auto ex = MultiprocessExecutor::create(test_config());
  auto log = record_events(*ex);
  ASSERT_TRUE(
      base::block_on(ex->initialize(NodeContext{"cr", "pynodes.nodes.Crasher", "sc", {}, {}})));
  auto c = exchange(*ex, RuntimeData::text("crash"));
  EXPECT_EQ(c.outputs, (std::vector{RuntimeData::text("about to crash")}));
  ASSERT_FALSE(c.result);
  EXPECT_EQ(c.result.error().message(),
            "Execution error: Python node cr exited while processing an input (exit status: 3: "
            "fatal: crashing on purpose)");
  // The crash reaction ends the session: nothing of it stays.
  wait_until([&] { return !ex->has_session("sc"); });
  wait_until([&] { return log->snapshot().size() >= 4; });
  EXPECT_EQ(event_names(log->snapshot()),
            (std::vector<std::string>{"ProcessStarted", "ProcessReady", "ProcessExited",
                                      "PipelineTerminated"}));
  wait_until([&] { return !segment_exists("sc_cr_output"); });
  auto after = exchange(*ex, RuntimeData::text("x"));
  ASSERT_FALSE(after.result);
  EXPECT_NE(after.result.error().message().find("Python node cr exited"), std::string::npos);
  // The node's dead state, for the session to report without sending anything.
  auto gone = ex->failure();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->message(), after.result.error().message());
}

// A session ended on purpose (a close, a stop after a call's time-out) takes its children out of
// the session map before signalling them: their exits raise no event and none of the exit
// reaction's lines, while a crash of a running child (above) and a child dying at start (below)
// are reported.
TEST(MultiprocessExecutor, ChildrenOfAnEndedSessionExitUnreported) {
  struct Case {
    const char* name;
    std::function<void(MultiprocessExecutor&)> end;
  };
  const Case cases[] = {
      {"cleanup", [](MultiprocessExecutor& ex) { ASSERT_TRUE(base::block_on(ex.cleanup())); }},
      {"stop after a time-out",
       [](MultiprocessExecutor& ex) {
         ex.stop_after_timeout(2s);
         base::block_on(ex.stopped());
         ASSERT_TRUE(ex.failure());
       }},
  };
  for (const auto& c : cases) {
    base::LogCapture logs("debug");
    auto ex = MultiprocessExecutor::create(test_config());
    auto log = record_events(*ex);
    ASSERT_TRUE(
        base::block_on(ex->initialize(NodeContext{"end", "pynodes.nodes.Echo", "sq", {}, {}})));
    const auto started = log->snapshot();
    ASSERT_EQ(event_names(started), (std::vector<std::string>{"ProcessStarted", "ProcessReady"}));
    const auto pid = started[0].as<ProcessStarted>()->pid;
    c.end(*ex);
    // The exit reaction has looked the child up and let it go.
    ASSERT_TRUE(
        logs.wait_for_message(fmt::format("Process {} exited; no session lists it", pid), 30s))
        << c.name;
    EXPECT_EQ(event_names(log->snapshot()), event_names(started)) << c.name;
    EXPECT_FALSE(logs.contains("Handling process exit")) << c.name;
    EXPECT_FALSE(logs.contains("terminating pipeline")) << c.name;
    EXPECT_FALSE(ex->has_session("sq")) << c.name;
    EXPECT_EQ(ex->process_manager()->live_count(), 0u) << c.name;
  }
}

TEST(MultiprocessExecutor, StartUpFailuresLeaveNothingBehind) {
  struct Case {
    const char* node_type;
    nlohmann::json params;
    std::string error;
    StartPhase phase;
    std::string python = "python3";
  };
  const Case cases[] = {
      {"pynodes.nodes.RaisingConstructor",
       {},
       "Execution error: Python node bad exited before signalling READY (exit status: 1: "
       "ValueError: bad params for RaisingConstructor)",
       StartPhase::kReady},
      {"pynodes.nodes.NoSuchClass",
       {},
       "Execution error: Python node bad exited before signalling READY (exit status: 1: "
       "ImportError: module 'pynodes.nodes' has no node class 'NoSuchClass')",
       StartPhase::kReady},
      {"pynodes.nodes.Echo",
       {},
       "Execution error: Failed to spawn process: failed to spawn \"/nonexistent/python\"",
       StartPhase::kSpawn,
       "/nonexistent/python"},
  };
  for (const auto& c : cases) {
    auto config = test_config();
    config.python_executable = c.python;
    auto ex = MultiprocessExecutor::create(config);
    auto log = record_events(*ex);
    auto r = base::block_on(ex->initialize(NodeContext{"bad", c.node_type, "sb", c.params, {}}));
    ASSERT_FALSE(r) << c.node_type;
    {
      // A child that existed: its start and the failed start-up, with the start-up's error.
      const auto events = log->snapshot();
      const ProcessStarted* started = nullptr;
      const InitializationFailed* failed = nullptr;
      for (const auto& e : events) {
        if (e.as<ProcessStarted>()) started = e.as<ProcessStarted>();
        if (e.as<InitializationFailed>()) failed = e.as<InitializationFailed>();
        EXPECT_EQ(e.as<ProcessReady>(), nullptr) << e.debug();
      }
      if (c.phase == StartPhase::kSpawn) {
        EXPECT_TRUE(events.empty()) << events.front().debug();
      } else {
        ASSERT_TRUE(started && failed) << c.node_type;
        EXPECT_EQ(failed->pid, started->pid);
        EXPECT_EQ(failed->node_id, "bad");
        EXPECT_EQ(failed->error, r.error().text());
      }
    }
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    auto why = ex->last_start_failure();
    ASSERT_TRUE(why);
    EXPECT_EQ(why->phase, c.phase) << start_phase_name(why->phase);
    EXPECT_EQ(why->error.message(), r.error().message());
    EXPECT_FALSE(ex->has_session("sb"));
    EXPECT_EQ(ex->process_manager()->live_count(), 0u);
    EXPECT_FALSE(segment_exists("sb_bad_input"));
    EXPECT_FALSE(segment_exists("control/sb_bad"));
  }
}

TEST(MultiprocessExecutor, StartUpRaisesStartedThenReadyAndStampsTheSession) {
  auto ex = MultiprocessExecutor::create(test_config());
  auto log = record_events(*ex);
  base::LogCapture logs;
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      base::block_on(ex->initialize(NodeContext{"ok", "pynodes.nodes.Echo", "se", {}, {}})));
  const auto after = std::chrono::steady_clock::now();
  auto created = ex->session_created_at("se");
  ASSERT_TRUE(created);
  EXPECT_GE(*created, before);
  EXPECT_LE(*created, after);
  {
    const auto events = log->snapshot();
    ASSERT_EQ(events.size(), 2u);
    const auto* started = events[0].as<ProcessStarted>();
    const auto* ready = events[1].as<ProcessReady>();
    ASSERT_TRUE(started && ready) << events[0].debug() << " / " << events[1].debug();
    EXPECT_EQ(started->node_id, "ok");
    EXPECT_EQ(ready->pid, started->pid);
    EXPECT_GE(events[0].timestamp, *created);
    EXPECT_LE(events[0].timestamp, events[1].timestamp);
    EXPECT_TRUE(logs.contains(base::LogLevel::kDebug, "Processing event: " + events[1].debug()));
  }
  ASSERT_TRUE(base::block_on(ex->cleanup()));
  EXPECT_FALSE(ex->session_created_at("se"));
}

// The DEBUG trace of a node's life: the READY wait, each output of an exchange, the IPC thread's
// end.
TEST(MultiprocessExecutor, DebugTraceFollowsStartUpOutputsAndShutdown) {
  base::LogCapture logs("debug");
  auto ex = MultiprocessExecutor::create(test_config());
  ASSERT_TRUE(base::block_on(ex->initialize(
      NodeContext{"tr", "pynodes.nodes.Expander", "st", nlohmann::json{{"count", 2}}, {}})));
  EXPECT_TRUE(logs.contains(base::LogLevel::kDebug,
                            "Control channel subscriber created, polling for READY signal..."));
  EXPECT_TRUE(logs.contains(base::LogLevel::kDebug,
                            "Node tr signalled READY over the shared-memory control channel"));
  auto got = exchange(*ex, RuntimeData::text("a"));
  ASSERT_TRUE(got.result) << got.result.error().message();
  EXPECT_EQ(logs.count(base::LogLevel::kDebug,
                       "[Multiprocess] Continuously collecting output from node 'tr'"),
            1u);
  // Each output: received (with its frame's size), converted, handed over.
  std::vector<std::string> per_output;
  for (const auto& r : logs.records()) {
    if (r.message.starts_with("[Multiprocess] Received OutputData from node 'tr': ") ||
        r.message.starts_with("[Multiprocess] Converted to RuntimeData") ||
        r.message.starts_with("[Multiprocess] Callback succeeded")) {
      EXPECT_EQ(r.level, base::LogLevel::kDebug);
      per_output.push_back(r.message.ends_with(" bytes") ? "received" : r.message);
    }
  }
  const std::string converted =
      "[Multiprocess] Converted to RuntimeData, invoking callback for node 'tr'";
  EXPECT_EQ(per_output,
            (std::vector<std::string>{
                "received", converted,
                "[Multiprocess] Callback succeeded for node 'tr', total outputs: 1", "received",
                converted, "[Multiprocess] Callback succeeded for node 'tr', total outputs: 2"}));
  ASSERT_TRUE(base::block_on(ex->cleanup()));
  EXPECT_TRUE(logs.wait_for_message("IPC thread shutting down for node: tr", 30s));
}

TEST(MultiprocessExecutor, EnvironmentManagerLineNamesTheMode) {
  struct Case {
    PythonEnvMode mode;
    std::optional<std::string> logged;  // the `mode` field of the INFO line; none: no line
  };
  const Case cases[] = {{PythonEnvMode::kSystem, std::nullopt},
                        {PythonEnvMode::kManaged, "Managed"},
                        {PythonEnvMode::kManagedWithPython, "ManagedWithPython"}};
  for (const auto& c : cases) {
    auto config = test_config();
    config.python_env.mode = c.mode;
    config.python_env.cache_dir = ::testing::TempDir() + "/lk-envs";
    base::LogCapture logs;
    auto ex = MultiprocessExecutor::create(config);
    auto line = logs.find("Python environment manager initialized");
    ASSERT_EQ(line.has_value(), c.logged.has_value()) << static_cast<int>(c.mode);
    if (line) {
      EXPECT_EQ(line->level, base::LogLevel::kInfo);
      EXPECT_EQ(line->field("mode"), c.logged);
    }
  }
}

// A child that dies at once ends its session (channels included) while start-up may still be
// opening its READY wait: whichever comes first, the failure is the child's own exit with its
// last error line, never a channel that went missing under the wait. Its health events are the
// same every time: started, exited, failed start-up; no pipeline was ever running to terminate.
TEST(MultiprocessExecutor, ChildDyingAtOnceIsReportedWithItsOwnExitEveryTime) {
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("lk-dies-at-once-{}", static_cast<long>(::getpid()));
  std::filesystem::create_directories(dir);
  const auto interpreter = dir / "python";
  {
    std::ofstream script(interpreter);
    script << "#!/bin/sh\necho 'fatal: no runner here' >&2\nexit 4\n";
  }
  std::filesystem::permissions(interpreter, std::filesystem::perms::owner_all);
  struct Case {
    std::string python;
    const char* node_type;
    std::string error;
  };
  const Case cases[] = {
      {interpreter.string(), "pynodes.nodes.Echo",
       "Execution error: Python node gone exited before signalling READY (exit status: 4: "
       "fatal: no runner here)"},
      {"python3", "pynodes.nodes.RaisingConstructor",
       "Execution error: Python node gone exited before signalling READY (exit status: 1: "
       "ValueError: bad params for RaisingConstructor)"},
  };
  const std::vector<std::string> expected{"ProcessStarted", "ProcessExited",
                                          "InitializationFailed"};
  for (const Case& c : cases) {
    auto config = test_config();
    config.python_executable = c.python;
    for (int round = 0; round < 20; ++round) {
      const std::string sid = fmt::format("sd{}", round);
      auto ex = MultiprocessExecutor::create(config);
      auto log = record_events(*ex);
      auto r = base::block_on(ex->initialize(NodeContext{"gone", c.node_type, sid, {}, {}}));
      ASSERT_FALSE(r) << c.node_type << " round " << round;
      EXPECT_EQ(r.error().message(), c.error) << "round " << round;
      EXPECT_FALSE(ex->has_session(sid));
      EXPECT_EQ(ex->process_manager()->live_count(), 0u);
      // Complete when start-up returns: the exit was reported before the failed start-up.
      const auto events = log->snapshot();
      ASSERT_EQ(event_names(events), expected) << c.node_type << " round " << round;
      const auto pid = events[0].as<ProcessStarted>()->pid;
      EXPECT_EQ(events[1].as<ProcessExited>()->pid, pid);
      EXPECT_EQ(events[2].as<InitializationFailed>()->pid, pid);
    }
  }
  std::filesystem::remove_all(dir);
}

// A failed start-up waits a bounded while for its stopped child's exit before it reports the
// failure; an exit that comes later is reported all the same, when it comes, and the child's
// record goes with the report; when the executor is gone by then (a Python node drops it as soon
// as its start-up fails), the report still reaches the node's health monitor. The child here
// never signals READY and ignores SIGTERM, and a process of its own session keeps its standard
// error open until the test lets it go: the child's exit is recorded only then (or after the
// exit's short wait for the rest of its output), well after start-up, whose stop grace and wait
// for the exit run on the test's clock, gave up.
TEST(MultiprocessExecutor, AFailedStartUpsChildThatExitsLateIsReportedWhenItDoes) {
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("lk-exits-late-{}", static_cast<long>(::getpid()));
  std::filesystem::create_directories(dir);
  const auto fifo = dir / "release";
  const auto interpreter = dir / "python";
  {
    std::ofstream script(interpreter);
    script << "#!/bin/sh\ntrap '' TERM\nsetsid timeout 60 cat '" << fifo.string()
           << "' >/dev/null &\nexec sleep 600\n";
  }
  std::filesystem::permissions(interpreter, std::filesystem::perms::owner_all);
  static base::ManualClock clock;  // outlives every task of the executors
  auto config = test_config();
  config.python_executable = interpreter.string();
  config.init_timeout_secs = 1;
  for (const bool drop_executor : {false, true}) {
    SCOPED_TRACE(drop_executor ? "executor dropped" : "executor kept");
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto health = std::make_shared<HealthMonitor>();
    auto ex = MultiprocessExecutor::create(config, health, clock);
    auto log = record_events(*ex);
    auto starting = std::async(std::launch::async, [&] {
      return base::block_on(
          ex->initialize(NodeContext{"late", "pynodes.nodes.Echo", "sl", {}, {}}));
    });
    const auto start_done = [&] { return starting.wait_for(0s) == std::future_status::ready; };
    // READY does not come; the stop's SIGTERM is ignored, so its grace passes and SIGKILL
    // follows.
    ASSERT_TRUE(clock.wait_for_sleepers(1, 60s));
    clock.advance_to(*clock.next_deadline());
    // Start-up now waits for the child's exit, which is not recorded while its standard error is
    // held: that wait runs out. (Only a host that stalls start-up for longer than the exit's
    // wait for the rest of the output would record it first; the report is then the early one.)
    ASSERT_TRUE(base::eventually([&] { return clock.sleepers() > 0 || start_done(); }, 60s));
    const bool late = clock.sleepers() > 0;
    if (late) clock.advance_to(*clock.next_deadline());
    auto r = starting.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Execution error: Node late failed to signal ready within timeout");
    EXPECT_FALSE(ex->has_session("sl"));
    EXPECT_EQ(ex->process_manager()->live_count(), 0u);
    if (late) {
      // The failed start-up is out; the exit is still to come, and its record is kept for it.
      EXPECT_EQ(event_names(log->snapshot()),
                (std::vector<std::string>{"ProcessStarted", "InitializationFailed"}));
      EXPECT_EQ(ex->unreported_exits(), 1u);
    }
    std::weak_ptr<MultiprocessExecutor> gone = ex;
    if (drop_executor) ex.reset();
    // Lets the holder of the child's standard error go: it ends at the end of the FIFO's input.
    ASSERT_TRUE(base::eventually([&] {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return false;  // ENXIO until the holder has opened its end
      ::close(fd);
      return true;
    }));
    wait_until([&] { return log->snapshot().size() >= 3; });
    const auto events = log->snapshot();
    ASSERT_EQ(events.size(), 3u);
    std::vector<std::string> expected{"ProcessStarted", "InitializationFailed", "ProcessExited"};
    if (!late) std::swap(expected[1], expected[2]);
    EXPECT_EQ(event_names(events), expected);
    const auto pid = events[0].as<ProcessStarted>()->pid;
    for (const auto& e : events) {
      if (const auto* exited = e.as<ProcessExited>()) {
        EXPECT_EQ(exited->pid, pid);
        EXPECT_EQ(exited->reason.kind, ExitKind::kKilled);
      }
    }
    if (drop_executor) {
      EXPECT_TRUE(gone.expired());  // nothing waiting for the exit kept it
    } else {
      wait_until([&] { return ex->unreported_exits() == 0; });
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(MultiprocessExecutor, ExchangeBeforeStartUpAndArgsOfTheRunner) {
  auto ex = MultiprocessExecutor::create(test_config());
  auto r = exchange(*ex, RuntimeData::text("x"));
  EXPECT_EQ(r.result.error().message(), "Execution error: Node not initialized");
  EXPECT_TRUE(base::block_on(ex->cleanup()));
  auto args = ex->process_manager()->runner_args("T", "n", "s");
  EXPECT_EQ(args, (std::vector<std::string>{"-m", "larkspindle.core.multiprocessing.runner",
                                            "--node-type", "T", "--node-id", "n", "--session-id",
                                            "s", "--params-stdin"}));
}

}  // namespace
}  // namespace larkspindle::multiprocess
