/*
 * Checks container settings before use, renders them as log text and finds out whether a node asks
 * for a container. validate on the whole config stops at the first failing check and goes on to
 * the security settings last, where all but an empty user only leads to warnings. The debug_text
 * functions build on each other, from volume and security up to the full record, and hide
 * environment values. docker_request looks in the node's params first and in the metadata second.
 * Nothing here keeps state between calls.
 */
#include "larkspindle/docker/docker_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include "larkspindle/base/json_writer.h"
#include "larkspindle/base/log.h"
#include "larkspindle/manifest/manifest_json.h"

namespace larkspindle::docker {

using types::Error;
using types::Result;

namespace {

// Matched as whole strings, so 3.11.2 and 3.12 are refused. The error text lists the entries in
// this order.
constexpr std::array<std::string_view, 3> kSupportedPythonVersions = {"3.9", "3.10", "3.11"};

std::string text_quoted(std::string_view s) {
  std::string out;
  base::json_append_quoted(out, s);
  return out;
}

std::string text_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + text_quoted(items[i]);
  return out + "]";
}

// "root" has no other spelling under Unicode lower-casing than its ASCII case variants (no
// non-ASCII letter lower-cases to r, o or t), so an ASCII fold decides the same.
bool is_root_user(std::string_view user) {
  if (user == "0") return true;
  // The length check has to come first: std::equal reads as many characters from "root" as the
  // user name has, so a longer name could run past the literal and a shorter one, such as "ro",
  // would match as a prefix.
  if (user.size() != 4) return false;
  return std::equal(user.begin(), user.end(), "root", [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

}  // namespace

// Takes the text from json_format_f32 and rewrites it when it carries an exponent. Traced for
// 1.5e-5: the digits are 15 with the point after the first, the exponent moves the point to 1 - 5
// = -4, and the result is "0.", four zeros and 15, so 0.000015.
std::string plain_f32(float value) {
  std::string s = base::json_format_f32(value);
  // A whole number loses its fraction: 1.0 becomes 1 and 0.0 becomes 0.
  if (s.size() > 2 && s.ends_with(".0")) s.resize(s.size() - 2);
  const auto e = s.find_first_of("eE");
  if (e == std::string::npos) return s;
  // Shortest digits with an exponent: move the decimal point by hand.
  const int exponent = std::atoi(s.c_str() + e + 1);
  std::string mantissa = s.substr(0, e);
  const bool negative = !mantissa.empty() && mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  int point = 0;  // digits before the decimal point in `mantissa`
  bool seen_point = false;
  for (char c : mantissa) {
    if (c == '.') {
      seen_point = true;
      continue;
    }
    digits += c;
    if (!seen_point) ++point;
  }
  point += exponent;
  std::string out;
  // The point can fall in three places: before all digits, which needs zeros in front; at or after
  // the last one, which needs zeros behind (digits 15 with point 4 give 1500); or between two
  // digits, where the string is split.
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
  }
  return negative ? "-" + out : out;
}

Result<void> validate(const SecurityConfig& s) {
  if (s.cap_drop.empty()) {
    LK_LOG(warn, kDockerTarget,
           "No capabilities dropped - container will run with elevated privileges");
  }
  if (std::find(s.cap_drop.begin(), s.cap_drop.end(), "ALL") != s.cap_drop.end() &&
      s.cap_add.empty()) {
    LK_LOG(warn, kDockerTarget,
           "All capabilities dropped without adding any back - IPC operations may fail");
  }
  // Comes after the capability checks, so their warnings are logged even when an empty user then
  // fails the config.
  if (s.user.empty()) {
    return std::unexpected(Error::execution("Security config user cannot be empty"));
  }
  if (is_root_user(s.user)) {
    LK_LOG(warn, kDockerTarget,
           "Container configured to run as root (user={}). This significantly increases security "
           "risk. Consider using a non-root user (e.g., user=\"1000\")",
           s.user);
  }
  if (!s.read_only_rootfs) {
    LK_LOG(warn, kDockerTarget,
           "Read-only root filesystem is disabled. This allows modification of system files and "
           "increases attack surface.");
  } else if (s.tmpfs_mounts.empty()) {
    LK_LOG(warn, kDockerTarget,
           "Read-only rootfs enabled but no tmpfs mounts configured. Applications may fail if they "
           "need writable directories.");
  }
  return {};
}

Result<void> validate(const DockerNodeConfig& c) {
  // Largest MB count whose byte value still fits a signed 64-bit number: 2^63 - 1 shifted right by
  // 20 is 8796093022207, and one MB more would be exactly 2^63 bytes. Used for memory and for
  // shared memory.
  constexpr std::uint64_t kMaxLimitMb = static_cast<std::uint64_t>(INT64_MAX) >> 20;
  if (std::find(kSupportedPythonVersions.begin(), kSupportedPythonVersions.end(),
                c.python_version) == kSupportedPythonVersions.end()) {
    std::string supported = "[";
    for (std::size_t i = 0; i < kSupportedPythonVersions.size(); ++i) {
      supported += fmt::format("{}\"{}\"", i ? ", " : "", kSupportedPythonVersions[i]);
    }
    supported += "]";
    return std::unexpected(Error::execution(
        fmt::format("Unsupported Python version: {}. Supported: {}", c.python_version, supported)));
  }
  if (c.memory_mb < 512) {
    return std::unexpected(
        Error::execution(fmt::format("Memory limit too low: {}MB. Minimum: 512MB", c.memory_mb)));
  }
  // The engine takes bytes as a signed 64-bit number: a larger limit would wrap, not widen.
  if (c.memory_mb > kMaxLimitMb) {
    return std::unexpected(Error::execution(
        fmt::format("Memory limit too high: {}MB. Maximum: {}MB", c.memory_mb, kMaxLimitMb)));
  }
  // Compared as 32-bit floats: the float nearest to 0.1 passes. NaN fails too.
  if (!(c.cpu_cores >= 0.1f)) {
    return std::unexpected(Error::execution(
        fmt::format("CPU cores too low: {}. Minimum: 0.1", plain_f32(c.cpu_cores))));
  }
  if (c.shm_size_mb < 64) {
    return std::unexpected(
        Error::execution(fmt::format("Shared memory too low: {}MB. Minimum: 64MB", c.shm_size_mb)));
  }
  if (c.shm_size_mb > kMaxLimitMb) {
    return std::unexpected(Error::execution(
        fmt::format("Shared memory too high: {}MB. Maximum: {}MB", c.shm_size_mb, kMaxLimitMb)));
  }
  // Runs last, so no security warning is logged for a config that one of the limits has already
  // refused.
  return validate(c.security);
}

std::string debug_text(const VolumeMount& v) {
  return fmt::format("VolumeMount {{ host_path: {}, container_path: {}, read_only: {} }}",
                     text_quoted(v.host_path), text_quoted(v.container_path), v.read_only);
}

std::string debug_text(const SecurityConfig& s) {
  return fmt::format(
      "SecurityConfig {{ cap_drop: {}, cap_add: {}, read_only_rootfs: {}, security_opt: {}, "
      "user: {}, group: {}, enable_apparmor: {}, apparmor_profile: {}, tmpfs_mounts: {} }}",
      text_list(s.cap_drop), text_list(s.cap_add), s.read_only_rootfs, text_list(s.security_opt),
      text_quoted(s.user), text_quoted(s.group), s.enable_apparmor, text_quoted(s.apparmor_profile),
      text_list(s.tmpfs_mounts));
}

std::string debug_text(const DockerNodeConfig& c) {
  // Environment values may be secrets: the names are shown, the values never are.
  std::string env = "{";
  bool first = true;
  for (const auto& [k, v] : c.env_vars) {
    env += fmt::format("{}{}: \"<redacted>\"", first ? "" : ", ", text_quoted(k));
    first = false;
  }
  env += "}";
  std::string volumes = "[";
  for (std::size_t i = 0; i < c.volumes.size(); ++i) {
    volumes += (i ? ", " : "") + debug_text(c.volumes[i]);
  }
  volumes += "]";
  return fmt::format(
      "DockerNodeConfig {{ python_version: {}, base_image: {}, system_packages: {}, "
      "python_packages: {}, memory_mb: {}, cpu_cores: {}, gpu_devices: {}, shm_size_mb: {}, "
      "env_vars: {}, volumes: {}, security: {} }}",
      text_quoted(c.python_version),
      c.base_image ? "Some(" + text_quoted(*c.base_image) + ")" : "None",
      text_list(c.system_packages), text_list(c.python_packages), c.memory_mb,
      plain_f32(c.cpu_cores), text_list(c.gpu_devices), c.shm_size_mb, env, volumes,
      debug_text(c.security));
}

// The two places are never mixed. If params ask with use_docker true but without a readable
// docker_config, the result has no config, even when the metadata holds a good one. If params do
// not ask, or say false, the metadata decides.
DockerRequest docker_request(const nlohmann::json& params,
                             const std::map<std::string, nlohmann::json>& metadata) {
  // A null pointer stands for a missing key, which lets one reader serve both the JSON object and
  // the std::map.
  const auto read = [](const nlohmann::json* use, const nlohmann::json* config) {
    DockerRequest r;
    // is_boolean is tested before get<bool>, which throws on other types; the text "true" and the
    // number 1 therefore count as no.
    r.use_docker = use != nullptr && use->is_boolean() && use->get<bool>();
    if (r.use_docker && config != nullptr) {
      if (auto c = manifest::read_docker_config_value(*config)) r.config = std::move(*c);
    }
    return r;
  };
  // The manifest's node params speak first: that is where a pipeline asks for a container.
  if (params.is_object()) {
    const auto use = params.find("use_docker");
    const auto config = params.find("docker_config");
    DockerRequest r =
        read(use != params.end() ? &*use : nullptr, config != params.end() ? &*config : nullptr);
    if (r.use_docker) return r;
  }
  const auto use = metadata.find("use_docker");
  const auto config = metadata.find("docker_config");
  return read(use != metadata.end() ? &use->second : nullptr,
              config != metadata.end() ? &config->second : nullptr);
}

}  // namespace larkspindle::docker
