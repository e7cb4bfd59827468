#include "larkspindle/multiprocess/container_launch.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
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

const nlohmann::json kGoodConfig = {
    {"python_version", "3.11"}, {"memory_mb", 512}, {"cpu_cores", 1}};

bool segment_exists(const std::string& channel) {
  return std::filesystem::exists("/dev/shm" + *ipc::segment_name(channel));
}

TEST(ContainerFallback, EngineAbsentFollowsThePolicy) {
  docker::ScopedDockerHost host("unix://" + docker::temp_engine_socket("absent"));
  struct Case {
    DockerFallbackPolicy policy;
    bool runs;
    base::LogLevel level;  // of the fallback line
  };
  const Case cases[] = {{DockerFallbackPolicy::kAllow, true, base::LogLevel::kDebug},
                        {DockerFallbackPolicy::kAllowWithWarning, true, base::LogLevel::kWarn},
                        {DockerFallbackPolicy::kDeny, false, base::LogLevel::kWarn}};
  for (const auto& c : cases) {
    const std::string name(docker_fallback_policy_name(c.policy));
    base::LogCapture logs;
    auto ex = MultiprocessExecutor::create(test_config(c.policy));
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
  std::string fail_path;  // requests ending with this get the error
  int status;
  FakeEngine engine;
  FailingEngine(std::string path, int code)
      : fail_path(std::move(path)),
        status(code),
        engine([this](const TestHttpRequest& r, TestHttpResponder& w) {
          const std::string p = path_of(r);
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

TEST(ContainerStart, FailuresNameTheNodeAndLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::string fail_path;
    nlohmann::json params;
    std::string error;
    bool removes_container;
  };
  const Case cases[] = {
      {"engine 500 on create", "/containers/create", docker_params(kGoodConfig),
       "Failed to create container: Docker responded with status code 500: engine says no "
       "(Python node n)",
       false},
      {"attach refused after the create", "/attach", docker_params(kGoodConfig),
       "Failed to attach to container feed: Docker responded with status code 500: engine says "
       "no (Python node n)",
       true},
      {"unreadable config", "-", docker_params({{"python_version", "3.11"}}),
       "Docker mode enabled but no docker_config provided (Python node n)", false},
      {"memory below the minimum", "-",
       docker_params({{"python_version", "3.11"}, {"memory_mb", 100}, {"cpu_cores", 1}}),
       "Memory limit too low: 100MB. Minimum: 512MB (Python node n)", false},
  };
  for (const auto& c : cases) {
    FailingEngine fake(c.fail_path, 500);
    auto ex = MultiprocessExecutor::create(test_config(DockerFallbackPolicy::kDeny));
    auto init =
        base::block_on(ex->initialize(NodeContext{"n", "pynodes.nodes.Echo", "cs", c.params, {}}));
    ASSERT_FALSE(init) << c.name;
    EXPECT_EQ(init.error().text(), c.error) << c.name;
    EXPECT_FALSE(ex->has_session("cs")) << c.name;
    EXPECT_EQ(ex->process_manager()->live_count(), 0u) << c.name;
    EXPECT_FALSE(segment_exists("cs_n_input")) << c.name;
    bool deleted = false;
    for (const auto& r : fake.engine.server->requests()) {
      if (r.method == "DELETE" && path_of(r) == "/v1.41/containers/feed") deleted = true;
    }
    EXPECT_EQ(deleted, c.removes_container) << c.name;
  }
}

}  // namespace
}  // namespace larkspindle::multiprocess
