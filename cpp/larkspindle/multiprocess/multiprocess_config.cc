/*
 * Builds the multiprocess settings in layers: defaults first, then the TOML text, then environment
 * variables. load runs all three, and treats a missing file as an empty layer rather than an
 * error. from_toml can be used alone; there a python_executable in the text beats the
 * PYTHON_EXECUTABLE variable that defaults() reads, while in load the variable is applied again at
 * the end and wins. A separate helper turns a timeout in seconds into a deadline.
 */
#include "larkspindle/multiprocess/multiprocess_config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "larkspindle/base/env.h"
#include "larkspindle/base/text.h"
#include "larkspindle/base/time.h"
#include "larkspindle/pyenv/python_env_config_toml.h"

namespace larkspindle::multiprocess {

namespace {

types::Error parse_error(std::string text) {
  return types::Error::config(fmt::format("Failed to parse TOML config: {}", text));
}

// Must run after the file has been parsed, since each variable that is set overwrites the value
// found there.
void apply_overrides(MultiprocessConfig& c) {
  if (auto v = base::env_text("PYTHON_EXECUTABLE")) c.python_executable = *v;
  if (auto v = base::env_text("PYTHON_ENV_MODE")) {
    // Case does not matter: "Managed" selects kManaged. Text matching neither managed name selects
    // kSystem, even if the file asked for a managed mode.
    const std::string m = base::ascii_lower(*v);
    c.python_env.mode = m == "managed_with_python" ? PythonEnvMode::kManagedWithPython
                        : m == "managed"           ? PythonEnvMode::kManaged
                                                   : PythonEnvMode::kSystem;
  }
  if (auto v = base::env_text("PYTHON_VERSION")) c.python_env.python_version = *v;
  if (auto v = base::env_text("LARKSPINDLE_INIT_TIMEOUT_SECS")) {
    // A value that does not parse is ignored and the earlier timeout stays.
    if (auto n = base::parse_unsigned_setting(*v)) c.init_timeout_secs = *n;
  }
}

}  // namespace

std::string_view docker_fallback_policy_name(DockerFallbackPolicy p) {
  switch (p) {
    case DockerFallbackPolicy::kAllow:
      return "Allow";
    case DockerFallbackPolicy::kDeny:
      return "Deny";
    case DockerFallbackPolicy::kAllowWithWarning:
      return "AllowWithWarning";
  }
  return "AllowWithWarning";
}

MultiprocessConfig MultiprocessConfig::defaults() {
  MultiprocessConfig c;
  c.python_executable = base::env_text("PYTHON_EXECUTABLE").value_or("python3");
  return c;
}

// Stops at the first bad key and returns its error, so a caller never gets a half-filled config.
// Keys not looked up here are ignored.
types::Result<MultiprocessConfig> MultiprocessConfig::from_toml(std::string_view text) {
  toml::table t;
  // The parser reports bad syntax by throwing; it is turned into an error result here.
  try {
    t = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(parse_error(std::string(e.description())));
  }
  MultiprocessConfig c = defaults();
  // Applies to parsed text without the key. When load finds no file it does not come through here,
  // and the value from defaults() stays.
  c.channel_capacity = 1000;
  // An absent key leaves the target untouched. The is_integer test is needed because value() also
  // converts a whole float such as 5.0, which must be refused like -1; 0 is accepted.
  auto unsigned_of = [&](const char* key, auto& out) -> types::Result<void> {
    if (auto* n = t.get(key)) {
      auto v = n->value<std::int64_t>();
      if (!n->is_integer() || !v || *v < 0) {
        return std::unexpected(parse_error(fmt::format("invalid value for `{}`", key)));
      }
      out = static_cast<std::remove_reference_t<decltype(out)>>(*v);
    }
    return {};
  };
  std::size_t max_proc = 10;
  LK_TRY(unsigned_of("max_processes_per_session", max_proc));
  c.max_processes_per_session = max_proc;
  LK_TRY(unsigned_of("channel_capacity", c.channel_capacity));
  LK_TRY(unsigned_of("init_timeout_secs", c.init_timeout_secs));
  if (auto* n = t.get("python_executable")) {
    if (!n->is_string())
      return std::unexpected(parse_error("invalid type for `python_executable`"));
    c.python_executable = *n->value<std::string>();
  }
  if (auto* n = t.get("enable_backpressure")) {
    if (!n->is_boolean())
      return std::unexpected(parse_error("invalid type for `enable_backpressure`"));
    c.enable_backpressure = *n->value<bool>();
  }
  if (auto* n = t.get("docker_fallback_policy")) {
    // The policy may be a string or a table with exactly one key, whose key is then the name:
    // "Deny" and { Deny = {} } give the same result. Any other shape leaves the name empty,
    // matches no branch and is reported as `?`.
    std::optional<std::string> name;
    if (n->is_string()) name = *n->value<std::string>();
    if (auto* tab = n->as_table(); tab != nullptr && tab->size() == 1)
      name = std::string(tab->begin()->first.str());
    if (name == "Allow")
      c.docker_fallback_policy = DockerFallbackPolicy::kAllow;
    else if (name == "Deny")
      c.docker_fallback_policy = DockerFallbackPolicy::kDeny;
    else if (name == "AllowWithWarning")
      c.docker_fallback_policy = DockerFallbackPolicy::kAllowWithWarning;
    else {
      return std::unexpected(parse_error(
          fmt::format("unknown variant `{}`, expected one of `Allow`, `Deny`, `AllowWithWarning`",
                      name.value_or("?"))));
    }
  }
  if (auto* n = t.get("python_path")) {
    auto* arr = n->as_array();
    if (arr == nullptr) return std::unexpected(parse_error("invalid type for `python_path`"));
    // One entry that is not a string rejects the whole config.
    for (auto& e : *arr) {
      if (!e.is_string()) return std::unexpected(parse_error("invalid type for `python_path`"));
      c.python_path.push_back(*e.value<std::string>());
    }
  }
  if (auto* n = t.get("python_env")) {
    auto env = pyenv::python_env_config_from_toml(*n);
    if (!env) return std::unexpected(parse_error(env.error().text()));
    // Replaces the environment settings as a whole rather than merging them with the defaults.
    c.python_env = std::move(*env);
  }
  return c;
}

types::Result<MultiprocessConfig> MultiprocessConfig::load(std::string_view path) {
  const std::string file(path);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // Only a missing file falls back to the defaults. One that exists but may not be read is an
  // error, so its settings are not silently dropped.
  if (fd < 0 && errno == ENOENT) {
    MultiprocessConfig c = defaults();
    apply_overrides(c);
    return c;
  }
  const auto os_error = [&](int err) {
    return types::Error::config(fmt::format("Failed to read config file {}: {} (os error {})", path,
                                            std::strerror(err), err));
  };
  if (fd < 0) return std::unexpected(os_error(errno));
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // A read interrupted by a signal is retried. A result of 0 means end of file and leaves the
    // loop.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {  // a folder of that name reads as EISDIR
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    break;
  }
  ::close(fd);
  auto c = LK_TRY(from_toml(text));
  apply_overrides(c);
  return c;
}

// Gives the instant `secs` seconds from now on the system clock.
std::chrono::steady_clock::time_point deadline_in(std::uint64_t secs) {
  // Seconds past what the clock can count are "never": the sum saturates instead of wrapping.
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(base::Duration::max()).count());
  // Compared before converting, as the conversion itself could overflow. kMaxSecs is rounded down
  // to whole seconds, so reaching it already counts as the maximum; 30 simply becomes 30 seconds.
  const auto d =
      secs >= kMaxSecs ? base::Duration::max() : base::Duration(std::chrono::seconds(secs));
  return base::deadline_after(base::system_clock(), d);
}

}  // namespace larkspindle::multiprocess
