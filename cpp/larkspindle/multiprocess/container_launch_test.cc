/*
 * Runs the executor's container path against an engine that is absent, one that fails at a chosen
 * request, and one that reports a memory kill. Each test goes through
 * MultiprocessExecutor::initialize rather than calling the launch functions directly, then checks
 * the error text, the logs or the health events, and what is left behind. The fake engines answer
 * by request path, so the order of the branches in a handler decides which answer a request gets.
 */
#include "larkspindle/multiprocess/container_launch.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/testing.h"
#include "larkspindle/docker/test_fake_engine.h"
#include "larkspindle/ipc/shm_channel.h"
#include "larkspindle/multiprocess/multiprocess_executor.h"

namespace larkspindle::multiprocess {
namespace {

using base::TestHttpRequest;
using base::TestHttpResponder;
using docker::FakeEngine;
using docker::path_of;

MultiprocessConfig test_config(DockerFallbackPolicy policy) {
  MultiprocessConfig c = MultiprocessConfig::defaults();
  c.python_executable = "python3";
  c.python_path = {LK_SOURCE_DIR "/tests", LK_SOURCE_DIR "/python"};
  c.init_timeout_secs = 30;
  c.docker_fallback_policy = policy;
  return c;
}

nlohmann::json docker_params(nlohmann::json config) {
  return {{"use_docker", true}, {"docker_config", std::move(config)}};
}

// A config that passes validation with memory exactly at the 512 MB minimum, so the failing case
// below needs just 511.
const nlohmann::json kGoodConfig = {
    {"python_version", "3.11"}, {"memory_mb", 512}, {"cpu_cores", 1}};

// The two parts are joined without a separator, so the segment name has to bring its own leading
// slash.
bool segment_exists(const std::string& channel) {
  return std::filesystem::exists("/dev/shm" + *ipc::segment_name(channel));
}

// No server listens on this socket, so creating or pinging the support fails and the policy alone
// decides how initialize ends.
TEST(ContainerFallback, EngineAbsentFollowsThePolicy) {
  docker::ScopedDockerHost host("unix://" + docker::temp_engine_socket("absent"));
  struct Case {
    DockerFallbackPolicy policy;
    bool runs;
    base::LogLevel level;  // of the fallback line
  };
  // `level` is checked only for cases that run, so the value in the Deny row has no effect.
  const Case cases[] = {{DockerFallbackPolicy::kAllow, true, base::LogLevel::kDebug},
                        {DockerFallbackPolicy::kAllowWithWarning, true, base::LogLevel::kWarn},
                        {DockerFallbackPolicy::kDeny, false, base::LogLevel::kWarn}};
  for (const auto& c : cases) {
    const std::string name(docker_fallback_policy_name(c.policy));
    base::LogCapture logs;
    auto ex = MultiprocessExecutor::create(test_config(c.policy));
    // Each policy gets its own session id, for example "fbDeny", which is the id looked up at the
    // end of the failing case.
    auto init = base::block_on(ex->initialize(
        NodeContext{"n", "pynodes.nodes.Echo", "fb" + name, docker_params(kGoodConfig), {}}));
    EXPECT_TRUE(logs.contains(base::LogLevel::kWarn,
                              "Docker daemon is not responsive. Docker "
                              "support will not be available."))
        << name;
    EXPECT_TRUE(logs.contains(
        base::LogLevel::kWarn,
        "Docker support not initialized for node 'n'. Applying fallback policy: " + name))
        << name;
    if (c.runs) {
      // Success here means more than the decision: the native Python child really started and sent
      // READY.
      ASSERT_TRUE(init) << init.error().message();
      EXPECT_TRUE(logs.contains(c.level, "Docker unavailable for node 'n', falling back"));
      EXPECT_TRUE(
          logs.contains("Using native multiprocess execution for node 'n' (Docker "
                        "fallback applied)"));
      EXPECT_TRUE(base::block_on(ex->cleanup()));
    } else {
      ASSERT_FALSE(init);
      EXPECT_TRUE(init.error().text().starts_with(
          "Docker is unavailable for node 'n' and fallback is denied by policy. Possible causes:"))
          << init.error().text();
      EXPECT_FALSE(ex->has_session("fbDeny"));
      EXPECT_EQ(ex->process_manager()->live_count(), 0u);
    }
  }
}

// An engine that answers the ping and the version, and then fails as told.
struct FailingEngine {
  // "-" ends no request path used here, so a case with it has an engine that refuses nothing and
  // must fail on its config.
  std::string fail_path;  // requests ending with this get the error
  int status;
  FakeEngine engine;
  // `engine` is declared last on purpose. Its handler captures `this` and reads the two members
  // above it, which are therefore set before the engine can take a request and destroyed after it.
  FailingEngine(std::string path, int code)
      : fail_path(std::move(path)),
        status(code),
        engine([this](const TestHttpRequest& r, TestHttpResponder& w) {
          const std::string p = path_of(r);
          // Tested first so that it overrides the normal answer: with "/start" the create still
          // succeeds and gives the id "feed", and the start then gets the error.
          if (p.ends_with(fail_path)) {
            w.respond(status, R"({"message":"engine says no"})");
          } else if (p.ends_with("/containers/create")) {
            w.respond(201, R"({"Id":"feed","Warnings":[]})");
          } else if (r.method == "DELETE" || p.ends_with("/start")) {
            w.respond(204, "");
          } else if (p.ends_with("/containers/json")) {
            w.respond(200, "[]");
          } else {
            w.respond(200, "{}");
          }
        }) {}
};

// Start-up errors carry the settings' and the engine's own texts (the node is named in the log
// line, not in the text), and leave nothing behind.
TEST(ContainerStart, FailuresCarryTheExactTextsAndLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::string fail_path;
    nlohmann::json config;
    std::string error;
    bool removes_container;
  };
  // Applies a JSON merge patch to a copy of the good config: fields in the patch replace their
  // counterparts, the others stay, so each case breaks a single setting.
  const auto with = [](const nlohmann::json& patch) {
    nlohmann::json c = kGoodConfig;
    c.merge_patch(patch);
    return c;
  };
  // `removes_container` is true just for the attach and start failures, the two that happen once
  // the engine has given out an id. In the other cases a DELETE would mean removing something that
  // was never created.
  const Case cases[] = {
      {"engine 500 on create", "/containers/create", kGoodConfig,
       "Failed to create container: Docker responded with status code 500: engine says no", false},
      {"attach refused after the create", "/attach", kGoodConfig,
       "Failed to attach to container feed: Docker responded with status code 500: engine says "
       "no",
       true},
      {"start refused after the create", "/start", kGoodConfig,
       "Failed to start container: Docker responded with status code 500: engine says no", true},
      {"unreadable config",
       "-",
       {{"python_version", "3.11"}},
       "Docker mode enabled but no docker_config provided",
       false},
      {"unsupported Python", "-", with({{"python_version", "3.12"}}),
       R"(Unsupported Python version: 3.12. Supported: ["3.9", "3.10", "3.11"])", false},
      {"memory below the minimum", "-", with({{"memory_mb", 511}}),
       "Memory limit too low: 511MB. Minimum: 512MB", false},
      {"cpu below the minimum", "-", with({{"cpu_cores", 0.05}}),
       "CPU cores too low: 0.05. Minimum: 0.1", false},
      {"shared memory below the minimum", "-", with({{"shm_size_mb", 63}}),
       "Shared memory too low: 63MB. Minimum: 64MB", false},
      {"empty user", "-", with({{"security", {{"user", ""}}}}),
       "Security config user cannot be empty", false},
  };
  for (const auto& c : cases) {
    FailingEngine fake(c.fail_path, 500);
    auto ex = MultiprocessExecutor::create(test_config(DockerFallbackPolicy::kDeny));
    base::LogCapture logs;
    auto init = base::block_on(
        ex->initialize(NodeContext{"n", "pynodes.nodes.Echo", "cs", docker_params(c.config), {}}));
    ASSERT_FALSE(init) << c.name;
    // message() puts the error's kind before the text, while text(), used in the fallback test,
    // gives the text alone.
    EXPECT_EQ(init.error().message(), "Execution error: " + c.error) << c.name;
    EXPECT_TRUE(logs.contains(base::LogLevel::kWarn, "Start-up of node n failed")) << c.name;
    EXPECT_FALSE(ex->has_session("cs")) << c.name;
    EXPECT_EQ(ex->process_manager()->live_count(), 0u) << c.name;
    // The input channel of session "cs" and node "n". It is made before the spawn step, so its
    // absence shows that the failed start destroyed it.
    EXPECT_FALSE(segment_exists("cs_n_input")) << c.name;
    bool deleted = false;
    for (const auto& r : fake.engine.server->requests()) {
      // The whole path is compared, so a DELETE for another container would not count.
      if (r.method == "DELETE" && path_of(r) == "/v1.41/containers/feed") deleted = true;
    }
    EXPECT_EQ(deleted, c.removes_container) << c.name;
  }
}

// A container that its memory limit kills before READY: the engine's inspection becomes the
// node's container events, ahead of its exit, and the start-up fails with the exit.
TEST(ContainerStart, ContainerKilledByItsMemoryLimitRaisesItsHealthEvents) {
  // The kill is played out by the order of requests: the attach stream stays open until the
  // runtime closes the container's input, its end makes the watcher ask for the exit code, and the
  // inspection then adds the memory kill.
  FakeEngine fake([](const TestHttpRequest& r, TestHttpResponder& w) {
    const std::string p = path_of(r);
    if (p.ends_with("/containers/create")) {
      w.respond(201, R"({"Id":"feed","Warnings":[]})");
    } else if (p.ends_with("/attach")) {
      // The stream ends (the container is gone) once the runtime closed the container's input.
      w.write_raw(
          "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
          "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n");
      (void)w.wait_client_closed(std::chrono::seconds(60));
    } else if (p.ends_with("/wait")) {
      w.respond(200, R"({"StatusCode":137})");
    } else if (p == "/v1.41/containers/feed/json") {
      // Matched by its full path, which keeps it apart from the container list at
      // "/containers/json" further down.
      w.respond(200,
                R"({"Id":"feed","State":{"Status":"exited","ExitCode":137,"OOMKilled":true}})");
    } else if (r.method == "DELETE" || p.ends_with("/start") || p.ends_with("/stop")) {
      w.respond(204, "");
    } else if (p.ends_with("/containers/json")) {
      w.respond(200, "[]");
    } else {
      w.respond(200, "{}");
    }
  });
  auto ex = MultiprocessExecutor::create(test_config(DockerFallbackPolicy::kDeny));
  // The handler shares ownership of the list, so an event raised late does not write to a
  // destroyed local. The mutex is needed because events come from other threads, such as the
  // container's watcher.
  auto events = std::make_shared<std::pair<std::mutex, std::vector<HealthEvent>>>();
  ex->health_monitor()->add_handler([events](const HealthEvent& e) {
    std::lock_guard lock(events->first);
    events->second.push_back(e);
  });
  const auto snapshot = [&] {
    std::lock_guard lock(events->first);
    return events->second;
  };
  // Params stay empty (the container's input closes at once); the request is in the metadata.
  std::map<std::string, nlohmann::json> metadata{{"use_docker", true},
                                                 {"docker_config", kGoodConfig}};
  auto init = base::block_on(
      ex->initialize(NodeContext{"n", "pynodes.nodes.Echo", "oom", nullptr, std::move(metadata)}));
  ASSERT_FALSE(init);
  EXPECT_NE(init.error().text().find("Python node n exited before signalling READY"),
            std::string::npos)
      << init.error().text();
  const std::uint32_t pid = container_pid("oom", "n");
  // Everything but the exit reaction (a task of its own) was raised before start-up returned.
  std::vector<std::string> names;
  // Names and events come from two snapshots. Events are only ever appended, so an index found in
  // `names` points at the same event in the later copy.
  for (const auto& e : snapshot()) names.emplace_back(e.name());
  // Gives the position of the first event with this name, or names.size() when there is none.
  // Below, "less than the size" therefore means raised, and "equal to the size" means not raised.
  const auto at = [&](std::string_view n) {
    return std::find(names.begin(), names.end(), n) - names.begin();
  };
  const auto all = snapshot();
  ASSERT_EQ(names.front(), "ProcessStarted") << fmt::format("{}", fmt::join(names, ", "));
  EXPECT_EQ(all.front().as<ProcessStarted>()->pid, pid);
  ASSERT_LT(at("ContainerHealthChecked"), static_cast<long>(names.size()));
  ASSERT_LT(at("ResourceLimitExceeded"), static_cast<long>(names.size()));
  ASSERT_LT(at("InitializationFailed"), static_cast<long>(names.size()));
  EXPECT_LT(at("ContainerHealthChecked"), at("ResourceLimitExceeded"));
  // Must be absent: report_container_end raises ResourceLimitExceeded in place of
  // ContainerUnhealthy when the memory limit was the cause.
  EXPECT_EQ(at("ContainerUnhealthy"), static_cast<long>(names.size()));
  const auto* checked = all[at("ContainerHealthChecked")].as<ContainerHealthChecked>();
  EXPECT_EQ(checked->container_id, "feed");
  EXPECT_EQ(checked->node_id, "n");
  EXPECT_FALSE(checked->is_healthy);
  const auto* limit = all[at("ResourceLimitExceeded")].as<ResourceLimitExceeded>();
  EXPECT_EQ(limit->resource_type, ResourceType::kMemory);
  // The code from the engine's wait answer reaches the event unchanged.
  EXPECT_EQ(limit->exit_code, std::optional<std::int64_t>(137));
  EXPECT_EQ(all[at("InitializationFailed")].as<InitializationFailed>()->pid, pid);
  // The exit (when the reaction still found the node's session) follows the container's events.
  if (at("ProcessExited") < static_cast<long>(names.size())) {
    EXPECT_LT(at("ResourceLimitExceeded"), at("ProcessExited"));
  }
  // The exit reaction may still be running when initialize returns, so the count is polled until
  // it drops instead of being checked once.
  EXPECT_TRUE(base::eventually([&] { return ex->process_manager()->live_count() == 0; }));
}

}  // namespace
}  // namespace larkspindle::multiprocess
