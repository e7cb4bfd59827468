/*
 * Tests the settings checks, the log text and the reading of a container request, with tables run
 * through one loop for the first and the last. Each row of the validate table changes a valid
 * config and compares the error text and the warnings logged on the way. The other tests check
 * that environment values stay out of the log text and that a request is found in params or in
 * metadata.
 */
#include "larkspindle/docker/docker_config.h"

#include <gtest/gtest.h>

#include <functional>

#include "larkspindle/base/log.h"

namespace larkspindle::docker {
namespace {

// Sets only these three fields and leaves the rest at their defaults. The result has to pass
// without a warning, as the first row checks, so that each row's outcome comes from its own
// change.
DockerNodeConfig base_config() {
  DockerNodeConfig c;
  c.python_version = "3.11";
  c.memory_mb = 1024;
  c.cpu_cores = 1.0f;
  return c;
}

// The expected texts are written out here instead of shared with the code, so a change of wording
// there fails the tests. The {} in this one is filled in by root_warning.
const std::string kRootWarning =
    "Container configured to run as root (user={}). This significantly increases security risk. "
    "Consider using a non-root user (e.g., user=\"1000\")";
const std::string kNoCaps = "No capabilities dropped - container will run with elevated privileges";
const std::string kAllDropped =
    "All capabilities dropped without adding any back - IPC operations may fail";
const std::string kNoTmpfs =
    "Read-only rootfs enabled but no tmpfs mounts configured. Applications may fail if they need "
    "writable directories.";
const std::string kWritableRoot =
    "Read-only root filesystem is disabled. This allows modification of system files and "
    "increases attack surface.";

std::string root_warning(const std::string& user) {
  std::string w = kRootWarning;
  w.replace(w.find("{}"), 2, user);
  return w;
}

// The limits are tested on both sides: 512 passes and 511 fails, 8796093022207 MB passes and one
// more fails. 1 << 44 MB is 2^64 bytes, which would wrap to 0 in 64 bits, so it must be refused as
// too high.
TEST(DockerValidate, ChecksInOrderWithExactTextsAndWarnings) {
  struct Case {
    std::string name;
    std::function<void(DockerNodeConfig&)> change;
    std::string error;                  // empty: passes
    std::vector<std::string> warnings;  // in order
  };
  const std::vector<Case> cases = {
      {"defaults", [](DockerNodeConfig&) {}, "", {}},
      {"version 3.12",
       [](DockerNodeConfig& c) { c.python_version = "3.12"; },
       R"(Unsupported Python version: 3.12. Supported: ["3.9", "3.10", "3.11"])",
       {}},
      {"version with patch",
       [](DockerNodeConfig& c) { c.python_version = "3.11.2"; },
       R"(Unsupported Python version: 3.11.2. Supported: ["3.9", "3.10", "3.11"])",
       {}},
      {"version reported before memory",
       [](DockerNodeConfig& c) {
         // Both values are bad and only the version may be reported, which fixes the order of the
         // two checks.
         c.python_version = "2.7";
         c.memory_mb = 100;
       },
       R"(Unsupported Python version: 2.7. Supported: ["3.9", "3.10", "3.11"])",
       {}},
      {"memory 512", [](DockerNodeConfig& c) { c.memory_mb = 512; }, "", {}},
      {"memory 511",
       [](DockerNodeConfig& c) { c.memory_mb = 511; },
       "Memory limit too low: 511MB. Minimum: 512MB",
       {}},
      {"memory at the 64-bit byte limit",
       [](DockerNodeConfig& c) { c.memory_mb = 8796093022207; },
       "",
       {}},
      {"memory past the 64-bit byte limit",
       [](DockerNodeConfig& c) { c.memory_mb = 8796093022208; },
       "Memory limit too high: 8796093022208MB. Maximum: 8796093022207MB",
       {}},
      {"memory that would wrap to no limit",
       [](DockerNodeConfig& c) { c.memory_mb = std::uint64_t{1} << 44; },
       "Memory limit too high: 17592186044416MB. Maximum: 8796093022207MB",
       {}},
      {"cpu 0.1", [](DockerNodeConfig& c) { c.cpu_cores = 0.1f; }, "", {}},
      {"cpu 0.05",
       [](DockerNodeConfig& c) { c.cpu_cores = 0.05f; },
       "CPU cores too low: 0.05. Minimum: 0.1",
       {}},
      {"cpu 0",
       [](DockerNodeConfig& c) { c.cpu_cores = 0.0f; },
       "CPU cores too low: 0. Minimum: 0.1",
       {}},
      {"cpu 1e-5 in plain notation",
       [](DockerNodeConfig& c) { c.cpu_cores = 1e-5f; },
       "CPU cores too low: 0.00001. Minimum: 0.1",
       {}},
      {"shm 64", [](DockerNodeConfig& c) { c.shm_size_mb = 64; }, "", {}},
      {"shm 63",
       [](DockerNodeConfig& c) { c.shm_size_mb = 63; },
       "Shared memory too low: 63MB. Minimum: 64MB",
       {}},
      {"shm past the 64-bit byte limit",
       [](DockerNodeConfig& c) { c.shm_size_mb = UINT64_MAX; },
       "Shared memory too high: 18446744073709551615MB. Maximum: 8796093022207MB",
       {}},
      {"empty user after the capability warning",
       [](DockerNodeConfig& c) {
         // The empty user fails the config, but the warning about capabilities comes first and is
         // still expected.
         c.security.user = "";
         c.security.cap_drop = {};
       },
       "Security config user cannot be empty",
       {kNoCaps}},
      {"root variants warn",
       [](DockerNodeConfig& c) { c.security.user = "ROOT"; },
       "",
       {root_warning("ROOT")}},
      {"uid 0 warns", [](DockerNodeConfig& c) { c.security.user = "0"; }, "", {root_warning("0")}},
      {"not root: trailing space, 0:0, group 0",
       [](DockerNodeConfig& c) {
         // Five characters, so it is not the name root, and the group is not looked at: neither
         // warns.
         c.security.user = "root ";
         c.security.group = "0";
       },
       "",
       {}},
      {"lower-case all is not ALL",
       [](DockerNodeConfig& c) {
         // The list is not empty and does not hold "ALL", so neither capability warning applies,
         // even with nothing added back.
         c.security.cap_drop = {"all"};
         c.security.cap_add = {};
       },
       "",
       {}},
      {"ALL without add-backs",
       [](DockerNodeConfig& c) { c.security.cap_add = {}; },
       "",
       {kAllDropped}},
      {"writable root keeps its tmpfs list",
       [](DockerNodeConfig& c) { c.security.read_only_rootfs = false; },
       "",
       {kWritableRoot}},
      {"read-only root without tmpfs",
       [](DockerNodeConfig& c) { c.security.tmpfs_mounts = {}; },
       "",
       {kNoTmpfs}},
  };
  for (const auto& c : cases) {
    DockerNodeConfig cfg = base_config();
    c.change(cfg);
    // The capture is opened for each row and ends with it, so warnings of one row are not counted
    // in the next.
    base::LogCapture capture("warn");
    auto r = validate(cfg);
    EXPECT_EQ(r ? std::string() : r.error().text(), c.error) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().kind(), types::ErrorKind::kExecution) << c.name;
    }
    std::vector<std::string> warnings;
    for (const auto& rec : capture.records()) {
      // Records from other targets are skipped. The vectors are then compared whole, so the number
      // and order of the warnings count too.
      if (rec.target == kDockerTarget) warnings.push_back(rec.message);
    }
    EXPECT_EQ(warnings, c.warnings) << c.name;
  }
}

TEST(DockerDebugText, ListsFieldsAndHidesEnvironmentValues) {
  DockerNodeConfig c = base_config();
  c.env_vars = {{"API_KEY", "s3cr3t-value"}};
  c.volumes = {{"/data", "/mnt/data", true}};
  const std::string text = debug_text(c);
  EXPECT_TRUE(text.starts_with("DockerNodeConfig { python_version: \"3.11\", base_image: None,"))
      << text;
  EXPECT_NE(text.find("\"API_KEY\""), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cr3t-value"), std::string::npos) << text;
  EXPECT_NE(
      text.find(
          R"(VolumeMount { host_path: "/data", container_path: "/mnt/data", read_only: true })"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("security: SecurityConfig { cap_drop: [\"ALL\"]"), std::string::npos) << text;
}

TEST(DockerRequestFrom, ParamsFirstThenMetadata) {
  // A config that reads. The row with the unreadable config keeps only python_version and must
  // give use_docker true without a config.
  const nlohmann::json good = {{"python_version", "3.11"}, {"memory_mb", 1024}, {"cpu_cores", 1}};
  struct Case {
    std::string name;
    nlohmann::json params;
    std::map<std::string, nlohmann::json> metadata;
    bool use_docker;
    bool has_config;
  };
  // In the array form the fields go by position: version, base image, system packages, Python
  // packages, memory, cores. In the row with the text "true" the config is good but still expected
  // to be absent, since it is read only when a container is asked for. In the metadata row params
  // are null, not an object, so they are passed over.
  const std::vector<Case> cases = {
      {"nothing asked", nlohmann::json::object(), {}, false, false},
      {"params ask", {{"use_docker", true}, {"docker_config", good}}, {}, true, true},
      {"text true is not true",
       {{"use_docker", "true"}, {"docker_config", good}},
       {},
       false,
       false},
      {"unreadable config counts as absent",
       {{"use_docker", true}, {"docker_config", {{"python_version", "3.11"}}}},
       {},
       true,
       false},
      {"array form",
       {{"use_docker", true},
        {"docker_config", nlohmann::json::parse(R"(["3.11", null, [], [], 1024, 1.5])")}},
       {},
       true,
       true},
      {"metadata asks",
       nlohmann::json(nullptr),
       {{"use_docker", true}, {"docker_config", good}},
       true,
       true},
  };
  for (const auto& c : cases) {
    DockerRequest r = docker_request(c.params, c.metadata);
    EXPECT_EQ(r.use_docker, c.use_docker) << c.name;
    EXPECT_EQ(r.config.has_value(), c.has_config) << c.name;
  }
}

}  // namespace
}  // namespace larkspindle::docker
