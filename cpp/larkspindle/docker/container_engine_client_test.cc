/*
 * Tests the container engine client on three levels: the socket path taken from DOCKER_HOST, the
 * exact JSON of a container-create request, and the requests, logs and errors of DockerSupport.
 * Most DockerSupport tests script a FakeEngine whose handler picks an answer from the request,
 * create the client with support_of, run its calls through block_on, and then read back the
 * recorded requests and the captured logs. The engine has to exist before the client, because
 * creating the client already asks for /version.
 */
#include "larkspindle/docker/container_engine_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <functional>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/test_http_server.h"
#include "larkspindle/docker/test_fake_engine.h"
#include "larkspindle/manifest/manifest_json.h"

namespace larkspindle::docker {
namespace {

using base::block_on;
using base::TestHttpRequest;
using base::TestHttpResponder;

// Fields left out of the JSON get the manifest reader's defaults. The JSON given here must be
// readable: EXPECT records a failure but does not stop, and the result is dereferenced either way.
DockerNodeConfig config_of(const std::string& json) {
  auto c = manifest::read_docker_config_value(nlohmann::json::parse(json));
  EXPECT_TRUE(c.has_value()) << json;
  return *c;
}

// The engine argument is not used; taking it makes the caller have a FakeEngine alive before the
// client is created.
std::shared_ptr<DockerSupport> support_of(FakeEngine&) {
  auto s = block_on(DockerSupport::create());
  EXPECT_TRUE(s.has_value());
  return *s;
}

TEST(DockerHost, OnlyUnixSocketsAreTaken) {
  struct Case {
    std::optional<std::string> value;
    std::string socket;
  };
  const Case cases[] = {
      {std::nullopt, "/var/run/docker.sock"},
      {"tcp://127.0.0.1:2375", "/var/run/docker.sock"},
      {"unix:///run/user/1000/podman/podman.sock", "/run/user/1000/podman/podman.sock"},
      {"unix://", "/var/run/docker.sock"},
  };
  for (const auto& c : cases) {
    std::optional<ScopedDockerHost> host;
    if (c.value) {
      host.emplace(*c.value);
    } else {
      // The scope object is made first and the variable is removed while it is in place. Without
      // the unsetenv this row would test the value x instead of an unset variable.
      host.emplace("x");
      ::unsetenv("DOCKER_HOST");
    }
    EXPECT_EQ(docker_socket_path(), c.socket) << c.value.value_or("(unset)");
  }
}

// HostConfig is compared as dumped text, so a missing key, an extra key or a changed number fails.
// nlohmann::json keeps object keys sorted, which makes the text stable whatever order the body was
// filled in. In the defaults row 512 MB * 1048576 gives 536870912 bytes and 0.5 cores * 10^9 gives
// 500000000 NanoCpus.
TEST(ContainerCreateBody, ExactKeysForSettingsTable) {
  struct Case {
    std::string name;
    std::string config;
    std::string host_config;  // the exact HostConfig JSON
  };
  const std::string base = R"("python_version": "3.11", "memory_mb": 512, "cpu_cores": 0.5)";
  // Beyond the defaults the rows pin down that an empty list drops its key instead of sending [],
  // that a writable root sends no Tmpfs, and that "all" among the GPU names asks for Count -1 and
  // discards the other ids, while "ALL" is passed on as an id. A tmpfs path given twice appears
  // once, because the paths are keys of a JSON object. 0.1 cores must give 100000000 although the
  // nearest 32-bit float lies slightly above 0.1.
  const Case cases[] = {
      {"defaults", "{" + base + "}",
       R"({"Binds":["/dev/shm:/dev/shm"],"CapAdd":["IPC_LOCK","SYS_NICE"],"CapDrop":["ALL"],)"
       R"("Memory":536870912,"NanoCpus":500000000,"ReadonlyRootfs":true,)"
       R"("SecurityOpt":["no-new-privileges:true","apparmor=docker-default"],"ShmSize":2147483648,)"
       R"("Tmpfs":{"/run":"rw,noexec,nosuid,size=64m","/tmp":"rw,noexec,nosuid,size=64m",)"
       R"("/var/tmp":"rw,noexec,nosuid,size=64m"}})"},
      {"no options, no add-backs, writable root, gpus all, ro volume, tenth of a core",
       "{" + std::string(R"("python_version": "3.11", "memory_mb": 512, "cpu_cores": 0.1,)") +
           R"("shm_size_mb": 64, "gpu_devices": ["0", "all"],)"
           R"("volumes": [{"host_path": "/data", "container_path": "/in", "read_only": true},)"
           R"(["/w", "/out"]],)"
           R"("security": {"security_opt": [], "cap_add": [], "read_only_rootfs": false}})",
       R"({"Binds":["/dev/shm:/dev/shm","/data:/in:ro","/w:/out"],"CapDrop":["ALL"],)"
       R"("DeviceRequests":[{"Capabilities":[["gpu"]],"Count":-1,"Driver":"nvidia"}],)"
       R"("Memory":536870912,"NanoCpus":100000000,"ReadonlyRootfs":false,"ShmSize":67108864})"},
      {"device ids (ALL is an id), empty profile, no drops, no tmpfs list",
       "{" + base +
           R"(, "gpu_devices": ["0", "ALL"], "security": {"apparmor_profile": "", "cap_drop": [],)"
           R"("tmpfs_mounts": ["/tmp", "/tmp"]}})",
       R"({"Binds":["/dev/shm:/dev/shm"],"CapAdd":["IPC_LOCK","SYS_NICE"],)"
       R"("DeviceRequests":[{"Capabilities":[["gpu"]],"DeviceIDs":["0","ALL"],"Driver":"nvidia"}],)"
       R"("Memory":536870912,"NanoCpus":500000000,"ReadonlyRootfs":true,)"
       R"("SecurityOpt":["no-new-privileges:true"],"ShmSize":2147483648,)"
       R"("Tmpfs":{"/tmp":"rw,noexec,nosuid,size=64m"}})"},
  };
  for (const auto& c : cases) {
    const nlohmann::json body = container_create_body("tts", "s1", config_of(c.config));
    EXPECT_EQ(body["HostConfig"].dump(), c.host_config) << c.name;
  }
  // The rest of the body: exactly these keys, the ids in name, labels and environment.
  DockerNodeConfig cfg = config_of("{" + base + R"(, "env_vars": {"A": "1"}})");
  nlohmann::json body = container_create_body("tts", "s1", cfg);
  // HostConfig is covered by the table, so it is taken out and the rest is compared whole. The
  // three fixed environment entries come before the node's own A=1.
  body.erase("HostConfig");
  EXPECT_EQ(body.dump(), R"({"Env":["NODE_ID=tts","SESSION_ID=s1","PYTHONUNBUFFERED=1","A=1"],)"
                         R"("Image":"python:3.11","Labels":{"larkspindle.node_id":"tts",)"
                         R"("larkspindle.session_id":"s1"},"User":"1000:1000"})");
  cfg.base_image = "registry.local/py:custom";
  EXPECT_EQ(container_create_body("tts", "s1", cfg)["Image"], "registry.local/py:custom");
  // The runner's command: its arguments, its environment after the node's, standard input.
  ContainerCommand cmd{{"python3", "-m", "runner"}, {"LARKSPINDLE_IPC_NAMESPACE=7"}, true, {}};
  body = container_create_body("tts", "s1", cfg, cmd);
  EXPECT_EQ(body["Cmd"].dump(), R"(["python3","-m","runner"])");
  EXPECT_EQ(body["Env"].back(), "LARKSPINDLE_IPC_NAMESPACE=7");
  for (const char* k : {"OpenStdin", "StdinOnce", "AttachStdin", "AttachStdout", "AttachStderr"}) {
    EXPECT_EQ(body[k], true) << k;
  }
  // With the node's segments named, only they are bound: no other session's segment is visible.
  cmd.shared_memory_files = {"/dev/shm/lk-a", "/dev/shm/lk-b"};
  cfg.volumes = {};
  body = container_create_body("tts", "s1", cfg, cmd);
  EXPECT_EQ(body["HostConfig"]["Binds"].dump(),
            R"(["/dev/shm/lk-a:/dev/shm/lk-a","/dev/shm/lk-b:/dev/shm/lk-b"])");
}

// Follows one create call from the request line to the logs. The environment value has to reach
// the engine in the body, yet must not show up in a log message or field.
TEST(DockerSupportRequests, CreateSendsNameBodyAndRedactsItsLogs) {
  FakeEngine engine([](const TestHttpRequest& r, TestHttpResponder& w) {
    if (path_of(r) == "/v1.41/containers/create") {
      w.respond(201, R"({"Id":"c0ffee","Warnings":[]})");
    } else {
      w.respond(200, R"({"Version":"27.1","ApiVersion":"1.46"})");
    }
  });
  // Capturing starts before the client is created, because the daemon version is logged during
  // that step.
  base::LogCapture logs;
  auto docker = support_of(engine);
  EXPECT_TRUE(logs.contains("Docker daemon version: 27.1, API version: 1.46"));
  const DockerNodeConfig cfg = config_of(
      R"({"python_version": "3.10", "memory_mb": 1024, "cpu_cores": 2,
          "env_vars": {"OPENAI_API_KEY": "sk-very-secret"}})");
  auto id = block_on(docker->create_container("node a", "s/1", cfg));
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, "c0ffee");
  const auto reqs = engine.server->requests();
  // Request 0 is the /version query made on creation, request 1 the create call. ASSERT stops the
  // test on a wrong count, before reqs[1] is read.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "POST");
  // The container name is session, underscore, node, here "s/1_node a"; percent-encoding turns the
  // slash into %2F and the space into %20.
  EXPECT_EQ(reqs[1].target, "/v1.41/containers/create?name=s%2F1_node%20a");
  EXPECT_EQ(base::parse_json(reqs[1].body).value(), container_create_body("node a", "s/1", cfg));
  auto created = logs.find("Docker container event");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->field("event"), "created");
  EXPECT_EQ(created->field("details"), "Node: node a");
  // Four is the three fixed entries NODE_ID, SESSION_ID and PYTHONUNBUFFERED plus the node's one
  // variable; the field holds the count, not the contents.
  EXPECT_EQ(logs.find("Container configuration prepared")->field("env_vars"), "4");
  for (const auto& rec : logs.records()) {
    EXPECT_EQ(rec.message.find("sk-very-secret"), std::string::npos) << rec.message;
    for (const auto& f : rec.fields) {
      EXPECT_EQ(f.value.find("sk-very-secret"), std::string::npos) << rec.message;
    }
  }
}

TEST(DockerSupportRequests, EngineFailuresBecomeExecutionErrors) {
  FakeEngine engine([](const TestHttpRequest& r, TestHttpResponder& w) {
    const std::string p = path_of(r);
    if (p == "/v1.41/_ping" || p == "/v1.41/version") {
      w.respond(500, R"({"message":"engine is sad"})");
    } else if (p == "/v1.41/containers/create") {
      w.respond(404, R"({"message":"No such image: python:3.11"})");
    } else if (p.ends_with("/start")) {
      w.respond(500, R"({"message":"boom"})");
    } else if (p.ends_with("/stop")) {
      w.respond(404, R"({"message":"No such container: x"})");
    } else {
      // This body is not JSON: the error text carries it as it is, less the trailing newline.
      w.respond(409, "conflict\n");
    }
  });
  base::LogCapture logs;
  auto docker = support_of(engine);  // a failing /version does not fail it
  EXPECT_TRUE(logs.contains(base::LogLevel::kWarn,
                            "Could not retrieve Docker version info: Docker responded with status "
                            "code 500: engine is sad"));
  EXPECT_FALSE(block_on(docker->check_availability()));
  EXPECT_TRUE(logs.contains(base::LogLevel::kWarn, "Docker daemon not responding: "));
  const DockerNodeConfig cfg = config_of(R"({"python_version": "3.11", "memory_mb": 1024,
                                            "cpu_cores": 1})");
  struct Case {
    std::string name;
    types::Result<void> result;
    std::string text;
  };
  // create_container returns an id on success, unlike the other calls, so its outcome is reduced
  // to Result<void> to fit the table.
  auto created = block_on(docker->create_container("n", "s", cfg));
  // Building the table performs the calls: start, stop and remove run here in row order, since a
  // braced list is evaluated from left to right.
  const Case cases[] = {
      {"create",
       created ? types::Result<void>{} : types::Result<void>(std::unexpected(created.error())),
       "Failed to create container: Docker responded with status code 404: No such image: "
       "python:3.11"},
      {"start", block_on(docker->start_container("x")),
       "Failed to start container: Docker responded with status code 500: boom"},
      {"stop", block_on(docker->stop_container("x", 5)),
       "Failed to stop container: Docker responded with status code 404: No such container: x"},
      {"remove", block_on(docker->remove_container("x", true)),
       "Failed to remove container: Docker responded with status code 409: conflict"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.name;
    EXPECT_EQ(c.result.error().kind(), types::ErrorKind::kExecution) << c.name;
    EXPECT_EQ(c.result.error().text(), c.text) << c.name;
  }
  EXPECT_TRUE(logs.contains(base::LogLevel::kError, "Failed to create container"));
  EXPECT_EQ(logs.find("Failed to create container")->field("container_name"), "s_n");
}

// Creating the client succeeds even without a listener, since a failed version query is not an
// error. The missing engine shows up as false from check_availability and then as the error of
// create_container.
TEST(DockerSupportRequests, NoEngineListeningIsNotAvailableAndFailsCreate) {
  ScopedDockerHost host("unix://" + temp_engine_socket("absent"));
  auto docker = block_on(DockerSupport::create());
  ASSERT_TRUE(docker.has_value());
  EXPECT_FALSE(block_on((*docker)->check_availability()));
  auto id = block_on((*docker)->create_container(
      "n", "s", config_of(R"({"python_version": "3.11", "memory_mb": 1024, "cpu_cores": 1})")));
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(id.error().text().starts_with(
      "Failed to create container: error reaching the engine at /tmp/lk-docker-absent-"))
      << id.error().text();
}

// One failing container must not keep the others from being cleaned up. a gets a stop that fails
// and therefore no DELETE, b has exited and is deleted without a stop, the entry with the empty id
// causes no request, and c is stopped and deleted although a failed before it. The error returned
// is the one from a.
TEST(DockerSupportCleanup, TriesEveryContainerAndReturnsTheFirstFailure) {
  // a: running, its stop fails; b: exited; c: running; "": skipped.
  FakeEngine engine([](const TestHttpRequest& r, TestHttpResponder& w) {
    const std::string p = path_of(r);
    if (p == "/v1.41/containers/json") {
      w.respond(200, R"([{"Id":"a","State":"running"},{"Id":"b","State":"exited"},
                         {"Id":"","State":"running"},{"Id":"c","State":"running"}])");
    } else if (p == "/v1.41/containers/a/stop") {
      w.respond(500, R"({"message":"cannot stop a"})");
    } else if (r.method == "POST" || r.method == "DELETE") {
      w.respond(204, "");
    } else {
      w.respond(200, "{}");
    }
  });
  auto docker = support_of(engine);
  base::LogCapture logs;
  auto removed = block_on(docker->cleanup_session_containers("s 1"));
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().text(),
            "Failed to stop container: Docker responded with status code 500: cannot stop a");
  std::vector<std::string> seen;
  for (const auto& r : engine.server->requests()) {
    if (path_of(r) != "/v1.41/version") seen.push_back(r.method + " " + r.target);
  }
  // The first query string is split over two lines only for width.
  const std::vector<std::string> expected = {
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
      "GET /v1.41/containers/json?all=true&size=false&filters=%7B%22label%22%3A%5B%22"
      "larkspindle.session_id%3Ds%201%22%5D%7D",
      "POST /v1.41/containers/a/stop?t=5",
      "DELETE /v1.41/containers/b?v=true&force=true&link=false",
      "POST /v1.41/containers/c/stop?t=5",
      "DELETE /v1.41/containers/c?v=true&force=true&link=false",
  };
  // Order counts as well as content. The filter decodes to {"label":["larkspindle.session_id=s
  // 1"]}, so the engine is asked to select by label.
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(logs.contains("Session cleanup completed"));
}

TEST(DockerSupportCleanup, EmptySessionAndListingFailure) {
  // Declared before the engine because the handler holds a reference: locals are destroyed in
  // reverse order, so the flag outlives the engine. Atomic because the test body writes what the
  // handler reads.
  std::atomic<bool> fail_listing{false};
  FakeEngine engine([&](const TestHttpRequest& r, TestHttpResponder& w) {
    if (path_of(r) == "/v1.41/containers/json" && fail_listing) {
      w.respond(500, R"({"message":"db locked"})");
    } else {
      w.respond(200, path_of(r) == "/v1.41/containers/json" ? "[]" : "{}");
    }
  });
  auto docker = support_of(engine);
  base::LogCapture logs;
  auto none = block_on(docker->cleanup_session_containers("s1"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(logs.find("Session cleanup completed")->field("containers_removed"), "0");
  auto one = block_on(docker->cleanup_session_containers("s1", "tts"));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(engine.server->requests().back().target,
            "/v1.41/containers/json?all=true&size=false&filters=%7B%22label%22%3A%5B%22"
            "larkspindle.session_id%3Ds1%22%2C%22larkspindle.node_id%3Dtts%22%5D%7D");
  fail_listing = true;
  // Counting from here leaves out the earlier requests. With a lasting 500 the three new ones are
  // all listings, since no container id was ever learned.
  const auto before = engine.server->requests().size();
  auto failed = block_on(docker->cleanup_session_containers("s1"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(),
            "Failed to list containers: Docker responded with status code 500: db locked");
  EXPECT_EQ(engine.server->requests().size() - before, 3u);  // asked again before it counts
}

// A listing that meets a container half-removed fails once on some engines; the cleanup asks
// again and removes what the second answer names. A client error is not asked again.
TEST(DockerSupportCleanup, ListingThatFailsOnceIsAskedAgain) {
  std::atomic<int> listings{0};
  std::atomic<int> fail_status{500};
  FakeEngine engine([&](const TestHttpRequest& r, TestHttpResponder& w) {
    if (path_of(r) == "/v1.41/containers/json") {
      if (listings++ == 0) {
        w.respond(fail_status, R"({"message":"container has already been removed"})");
      } else {
        w.respond(200, R"([{"Id":"c1","State":"exited"}])");
      }
    } else {
      w.respond(204, "");
    }
  });
  auto docker = support_of(engine);
  auto removed = block_on(docker->cleanup_session_containers("s1"));
  ASSERT_TRUE(removed.has_value()) << removed.error().text();
  EXPECT_EQ(*removed, std::vector<std::string>{"c1"});
  EXPECT_EQ(listings, 2);

  listings = 0;
  fail_status = 400;
  auto refused = block_on(docker->cleanup_session_containers("s1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "Failed to list containers: Docker responded with status code 400: "
            "container has already been removed");
  // A second listing would have been answered with 200, so a retry here would show both as a count
  // of 2 and as a success.
  EXPECT_EQ(listings, 1);
}

}  // namespace
}  // namespace larkspindle::docker
