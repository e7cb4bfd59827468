/*
 * Finds a Python interpreter, creates virtual environments and installs requirements by running uv
 * or the system's Python as child processes. Both backends work in the same order: find_python
 * yields the interpreter for create_venv, whose VenvInfo then goes to install_requirements. The
 * runs go through run_tool, which reports a failed start or a timeout as an error but hands a
 * non-zero exit back for the caller to judge. Requirements reach the installer through a file
 * written into the environment's folder.
 */
#include "larkspindle/pyenv/env_backend.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "larkspindle/base/env.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/text.h"
#include "larkspindle/base/utf8.h"

namespace larkspindle::pyenv {

namespace fs = std::filesystem;
using types::Error;
using types::Result;

namespace {

// The error_code form turns a failed lookup, such as a folder that may not be searched, into false
// instead of an exception. Links are followed, so a dangling one counts as missing.
bool exists_following(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string path_text(const fs::path& p) { return base::utf8_lossy(p.string()); }

}  // namespace

// Both create_venv methods take python_exe from here; the path is only composed, not looked up on
// disk.
fs::path EnvBackend::python_path(const fs::path& dir) const { return dir / "bin" / "python"; }

Result<fs::path> user_home_dir() {
  if (auto home = base::env_utf8("HOME")) return fs::path(*home);
  if (auto home = base::env_utf8("USERPROFILE")) return fs::path(*home);
  // No home: a folder of this user alone. Tools found below it are executed, so it must not be
  // a place another user could have prepared.
  std::error_code ec;
  // This fails when the configured temporary folder is not a directory, hence the fixed fallback.
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  fs::path dir = tmp / fmt::format("larkspindle-{}", ::getuid());
  auto unsafe = [&](std::string why) -> Result<fs::path> {
    return std::unexpected(Error::config(fmt::format(
        "no home directory (HOME is unset) and the private folder {} cannot be used: {}",
        dir.string(), why)));
  };
  // An existing folder is no error here, since an earlier run may have made it; the checks below
  // decide whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return unsafe(std::strerror(errno));
  struct stat st {};
  // lstat does not follow links, so a symlink under this name is seen as a link and fails the
  // folder check; stat would report on its target instead.
  if (::lstat(dir.c_str(), &st) != 0) return unsafe(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return unsafe("it is not a folder");
  // This has to come before the chmod: root can change the mode of a folder that belongs to
  // somebody else, so a successful chmod does not prove ownership.
  if (st.st_uid != ::getuid()) return unsafe("it belongs to another user");
  // 077 picks the bits of group and others. A folder with 0755 gives 055 and is tightened to 0700;
  // one with 0700 gives 0 and is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return unsafe(std::strerror(errno));
  }
  return dir;
}

// An empty path means that there is no usable home; find_uv tests for that before it looks on
// disk.
fs::path default_uv_path() {
  auto home = user_home_dir();
  if (!home) return {};
  return *home / ".config" / "larkspindle" / "bin" / "uv";
}

// Process id and time in nanoseconds keep installs into the same environment from sharing a file,
// as in requirements-4242-1700000000000000000.txt. A clock set before 1970 counts as 0, so the
// name never holds a negative number.
fs::path requirements_file_path(const fs::path& venv) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const long long ns =
      since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return venv / fmt::format("requirements-{}-{}.txt", ::getpid(), ns);
}

Result<void> write_requirements_file(const fs::path& file,
                                     const std::vector<std::string>& requirements) {
  const std::string text = fmt::format("{}", fmt::join(requirements, "\n"));
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (out) {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Without the flush a full disk might show only when the stream is destroyed, after the check
    // below, and the error would be lost.
    out.flush();
  }
  // Catches a failed open as well as a failed write, since both leave the stream in a failed
  // state.
  if (!out) {
    return std::unexpected(Error::execution(fmt::format(
        "Failed to write requirements.txt to {}: {}", file.string(), std::strerror(errno))));
  }
  return {};
}

// Runs argv for at most `limit`. spawn_error words the failure only when the run fails for a
// reason other than the timeout, and install_requirements of the system backend relies on that to
// tell the two apart. A tool that ran and exited with a failure is still a ToolRun, so callers
// must look at its status.
base::Task<Result<ToolRun>> run_tool(std::vector<std::string> argv, base::Duration limit,
                                     std::function<Error(const std::string&)> spawn_error) {
  // The text for messages is built first, because argv is moved into the command below.
  const std::string command = fmt::format("{}", fmt::join(argv, " "));
  auto ran = co_await base::run_process(base::Command(std::move(argv)), std::nullopt, limit);
  if (!ran) {
    if (ran.error().os_error == ETIMEDOUT) {
      co_return std::unexpected(
          Error::execution(fmt::format("`{}` {}; it was killed", command, ran.error().message)));
    }
    co_return std::unexpected(spawn_error(ran.error().message));
  }
  co_return ToolRun{ran->status, base::utf8_lossy(ran->stdout_text),
                    base::utf8_lossy(ran->stderr_text)};
}

// ---- uv ------------------------------------------------------------------------------------

Result<fs::path> UvBackend::find_uv(ToolLimits limits) {
  // A path that does not exist is passed over without an error, and the search goes on with PATH.
  if (auto p = base::env_utf8("UV_BINARY_PATH"); p && exists_following(*p)) {
    LK_LOG(info, kUvTarget, "Found uv via UV_BINARY_PATH", base::field("path", *p));
    return fs::path(*p);
  }
  // Running the tool proves that it can be started, not just that a file of that name exists. The
  // caller blocks here until the probe ends.
  auto probe = base::block_on(run_tool({"uv", "--version"}, limits.quick,
                                       [](const std::string& e) { return Error::execution(e); }));
  if (probe && probe->status.success()) {
    // The probe does not say where uv lies, so PATH is walked for a full path. If no folder
    // matches, the bare name stays and is looked up again at each start.
    fs::path found = "uv";
    if (auto path = base::env_utf8("PATH")) {
      std::string_view rest = *path;
      for (;;) {
        // With "/a:/b" the first colon is at 2, so "/a/uv" is tried and three characters are
        // dropped; "/b" then has no colon, substr takes all of it and the loop ends. An empty
        // element gives plain "uv", which means the current folder.
        const auto colon = rest.find(':');
        const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / "uv";
        if (exists_following(candidate)) {
          found = candidate;
          break;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
    }
    LK_LOG(info, kUvTarget, "Found uv on PATH", base::field("path", found.string()));
    return found;
  }
  if (fs::path p = default_uv_path(); !p.empty() && exists_following(p)) {
    LK_LOG(info, kUvTarget, "Found uv in config directory", base::field("path", p.string()));
    return p;
  }
  return std::unexpected(Error::config(
      "uv not found. Install uv (https://docs.astral.sh/uv/getting-started/installation/) or set "
      "UV_BINARY_PATH, or use PythonEnvMode::System to fall back to system venv+pip."));
}

base::Task<Result<std::string>> UvBackend::run_uv(std::vector<std::string> args,
                                                  base::Duration limit) const {
  LK_LOG(info, kUvTarget, "Invoking uv", base::field("argv", fmt::format("{}", args)));
  std::vector<std::string> argv{uv_path_.string()};
  // The arguments are copied, not moved, because the failure message below still quotes them.
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string first = args.empty() ? std::string() : args.front();
  // The callback refers to `first`, which lives in this coroutine's frame and so outlasts the
  // awaited run.
  auto ran = co_await run_tool(std::move(argv), limit, [&](const std::string& os) {
    return Error::execution(fmt::format("Failed to execute uv {}: {}", first, os));
  });
  if (!ran) co_return std::unexpected(ran.error());
  if (!ran->status.success()) {
    co_return std::unexpected(Error::execution(
        fmt::format("uv {} failed (exit {}):\n--- stdout ---\n{}\n--- stderr ---\n{}",
                    fmt::join(args, " "), ran->status.to_string(),
                    base::trim_ascii(ran->stdout_text), base::trim_ascii(ran->stderr_text))));
  }
  // uv writes its progress to stderr even when it succeeds, so text there is logged and not taken
  // for a failure.
  if (std::string err(base::trim_ascii(ran->stderr_text)); !err.empty()) {
    LK_LOG(info, kUvTarget, "uv finished", base::field("uv_stderr", err));
  }
  co_return std::move(ran->stdout_text);
}

// A failed install is only remembered, and the lookup after it decides. If both fail, the install
// error is returned, as it is nearer to the cause; if only the lookup fails, its own error is.
base::Task<Result<std::string>> UvBackend::find_python(std::string version) const {
  std::optional<Error> install_error;
  {
    std::vector<std::string> args{"python", "install", version};
    // An install may have to download an interpreter, so it gets the build limit; the lookup below
    // gets the quick one.
    auto installed = co_await run_uv(std::move(args), limits().build);
    if (!installed) install_error = std::move(installed.error());
  }
  std::vector<std::string> args{"python", "find", version};
  auto found = co_await run_uv(std::move(args), limits().quick);
  if (!found) co_return std::unexpected(install_error ? std::move(*install_error) : found.error());
  if (install_error) {
    // Offline, or with downloads turned off, an interpreter uv already knows still serves.
    LK_LOG(warn, kUvTarget, "uv python install failed; using the Python uv found",
           base::field("version", version), base::field("error", install_error->message()));
  }
  // The path is printed with a line end, which would otherwise become part of the file name.
  std::string path(base::trim_ascii(*found));
  if (path.empty()) {
    co_return std::unexpected(Error::execution(
        fmt::format("uv python install succeeded but could not find Python {}", version)));
  }
  co_return path;
}

base::Task<Result<VenvInfo>> UvBackend::create_venv(std::string interpreter, fs::path base,
                                                    std::string name) const {
  const fs::path dir = base / name;
  std::vector<std::string> args{"venv", "--python", interpreter, path_text(dir)};
  auto made = co_await run_uv(std::move(args), limits().build);
  if (!made) co_return std::unexpected(made.error());
  // dir was composed from name above, so name can be moved out here.
  co_return VenvInfo{dir, python_path(dir), std::move(name), nullptr};
}

base::Task<Result<void>> UvBackend::install_requirements(
    VenvInfo env, std::vector<std::string> requirements) const {
  // With nothing to install, neither a file is written nor uv started.
  if (requirements.empty()) co_return Result<void>{};
  const fs::path file = requirements_file_path(env.venv_path);
  if (auto ok = write_requirements_file(file, requirements); !ok) co_return ok;
  // --python names the environment's own interpreter, so the packages go there and not into an
  // environment uv would pick by itself.
  std::vector<std::string> args{"pip",           "install",  "-r",
                                path_text(file), "--python", path_text(env.python_exe)};
  auto ran = co_await run_uv(std::move(args), limits().build);
  if (!ran) co_return std::unexpected(ran.error());  // the file stays, for a look at it
  // A file that cannot be removed does not turn a finished install into a failure.
  std::error_code ec;
  fs::remove(file, ec);
  co_return Result<void>{};
}

// ---- system python -------------------------------------------------------------------------

base::Task<Result<std::string>> SystemBackend::find_python(std::string version) const {
  const std::string py = python3_;
  std::vector<std::string> argv{py, "--version"};
  auto ran = co_await run_tool(std::move(argv), limits().quick, [&](const std::string& os) {
    return Error::config(
        fmt::format("Python not found. Ensure '{}' is installed and on PATH: {}", py, os));
  });
  if (!ran) co_return std::unexpected(ran.error());
  if (!ran->status.success()) {
    co_return std::unexpected(
        Error::config(fmt::format("'{}' --version failed (exit {})", py, ran->status.to_string())));
  }
  // The requested version does not steer the choice: a request for 3.12 with 3.11 installed goes
  // on with 3.11, and this entry records both.
  LK_LOG(info, kSystemTarget, "Using system Python", base::field("requested", version),
         base::field("installed", std::string(base::trim_ascii(ran->stdout_text))));
  // The command is returned as configured, so a bare name is looked up on PATH again when
  // create_venv runs it.
  co_return py;
}

base::Task<Result<VenvInfo>> SystemBackend::create_venv(std::string interpreter, fs::path base,
                                                        std::string name) const {
  const fs::path dir = base / name;
  std::vector<std::string> argv{interpreter, "-m", "venv", path_text(dir)};
  auto ran = co_await run_tool(std::move(argv), limits().build, [&](const std::string& os) {
    return Error::execution(fmt::format("Failed to create venv at {}: {}", dir.string(), os));
  });
  if (!ran) co_return std::unexpected(ran.error());
  if (!ran->status.success()) {
    co_return std::unexpected(
        Error::execution(fmt::format("python -m venv failed (exit {}): {}", ran->status.to_string(),
                                     base::trim_ascii(ran->stderr_text))));
  }
  co_return VenvInfo{dir, python_path(dir), std::move(name), nullptr};
}

base::Task<Result<void>> SystemBackend::install_requirements(
    VenvInfo env, std::vector<std::string> requirements) const {
  if (requirements.empty()) co_return Result<void>{};
  const fs::path file = requirements_file_path(env.venv_path);
  if (auto ok = write_requirements_file(file, requirements); !ok) co_return ok;
  const fs::path venv = env.venv_path;
  // Tells a pip that never started from one that was killed at the limit: both leave `ran` without
  // a value, but only the first calls the callback that clears this flag.
  bool started = true;
  std::vector<std::string> argv{
      path_text(env.python_exe), "-m", "pip", "install", "-r", path_text(file)};
  auto ran = co_await run_tool(std::move(argv), limits().build, [&](const std::string& os) {
    started = false;
    return Error::execution(fmt::format("Failed to run pip install in {}: {}", venv.string(), os));
  });
  // The flag is cleared only on a path that returns an error, so ran.error() is valid here.
  if (!started) co_return std::unexpected(ran.error());  // the file stays
  std::error_code ec;
  fs::remove(file, ec);  // the run has ended (or was killed): the file goes either way
  // What remains here is the timeout, reported only after the file is gone.
  if (!ran) co_return std::unexpected(ran.error());
  if (!ran->status.success()) {
    co_return std::unexpected(
        Error::execution(fmt::format("pip install failed (exit {}): {}", ran->status.to_string(),
                                     base::trim_ascii(ran->stderr_text))));
  }
  co_return Result<void>{};
}

}  // namespace larkspindle::pyenv
