/*
 * Tests both backends by letting them run a small bash script in place of uv or python3, so
 * neither tool has to be installed. The script appends its arguments to a log and picks its answer
 * from the first two arguments and from FAKE_ environment variables. Children inherit the
 * environment, so a test steers the tool by calling setenv just before the call under test.
 * Assertions then compare the logged command lines and the exact error texts. The variables are
 * process-wide, which is why the fixture clears its switches both before and after a test.
 */
#include "larkspindle/pyenv/env_backend.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"

namespace larkspindle::pyenv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in for uv and for python3: logs its arguments, then acts on the first two.
constexpr const char* kFakeTool = R"SH(#!/bin/bash
echo "$*" >> "$FAKE_LOG"
case "$1 $2" in
  "python find") [ -n "$FAKE_FIND_FAIL" ] && { echo "no such Python" >&2; exit 2; }
                 [ -n "$FAKE_FIND_EMPTY" ] && echo || echo "  /opt/py/bin/python3  " ;;
  "python install") [ -n "$FAKE_INSTALL_FAIL" ] && { echo "downloads are off" >&2; exit 1; } ;;
  "venv --python") mkdir -p "$4/bin" && touch "$4/bin/python" ;;
  "pip install") if [ -n "$FAKE_FAIL" ]; then printf '\nout\n\n'; printf '  err  \n' >&2; exit 2; fi ;;
  "--version ") echo "Python 3.12.1" ;;
  "-m venv") mkdir -p "$3/bin" ;;
  "-m pip") if [ -n "$FAKE_FAIL" ]; then echo "  broken  " >&2; exit 1; fi ;;
  "warn me") echo "just a note" >&2 ;;
  "hang now") echo $$ > "$FAKE_PID"; exec sleep 30 ;;
esac
)SH";

// Gives a test its own folder, named by process id and test name, so test processes running side
// by side do not share a log or a tool.
class EnvBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("lk_pyenv_backend_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier process with the same id would otherwise bring old log lines
    // into calls().
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    // The name must be exactly "uv", because the find_uv test looks this file up by name through
    // PATH.
    tool_ = dir_ / "bin" / "uv";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // script before anything runs it.
    std::ofstream(tool_) << kFakeTool;
    fs::permissions(tool_, fs::perms::owner_all);
    ::setenv("FAKE_LOG", (dir_ / "log").c_str(), 1);
    ::setenv("FAKE_PID", (dir_ / "pid").c_str(), 1);
    // The script tests these with -n, so a non-empty value inherited from the calling shell would
    // change its answers.
    for (const char* v : {"FAKE_FAIL", "FAKE_FIND_EMPTY", "FAKE_FIND_FAIL", "FAKE_INSTALL_FAIL"})
      ::unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : {"FAKE_FAIL", "FAKE_FIND_EMPTY", "FAKE_FIND_FAIL", "FAKE_INSTALL_FAIL",
                          "FAKE_LOG", "FAKE_PID"})
      ::unsetenv(v);
    fs::remove_all(dir_);
  }
  // Gives "" when the log does not exist, which is how a test can tell that the tool never ran.
  std::string calls() const {
    std::ifstream in(dir_ / "log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The folder must exist: this directory_iterator constructor throws when it cannot open it.
  std::vector<fs::path> requirement_files(const fs::path& venv) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(venv))
      if (e.path().filename().string().starts_with("requirements-")) out.push_back(e.path());
    return out;
  }

  fs::path dir_, tool_;
};

TEST_F(EnvBackendTest, UvCommandLinesAndOutcomes) {
  UvBackend uv(tool_);
  auto py = base::block_on(uv.find_python("3.11"));
  ASSERT_TRUE(py) << py.error().message();
  // The script prints the path with two spaces on each side, so equality here also shows that the
  // output is trimmed.
  EXPECT_EQ(*py, "/opt/py/bin/python3");
  auto env = base::block_on(uv.create_venv(*py, dir_ / "envs", "k1"));
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->venv_path, dir_ / "envs" / "k1");
  EXPECT_EQ(env->python_exe, dir_ / "envs" / "k1" / "bin" / "python");
  ASSERT_TRUE(base::block_on(uv.install_requirements(*env, {"a", "b"})));
  EXPECT_TRUE(requirement_files(env->venv_path).empty());  // removed after success
  const std::string venv = env->venv_path.string();
  const std::string log = calls();
  // The requirement file's name holds a process id and a time, so the expected text stops at
  // "requirements-" and the check of ".txt" below picks up the rest of the line.
  EXPECT_NE(log.find("python install 3.11\npython find 3.11\nvenv --python /opt/py/bin/python3 " +
                     venv + "\npip install -r " + venv + "/requirements-"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(".txt --python " + venv + "/bin/python\n"), std::string::npos) << log;

  // The install runs every time; an empty answer of the look-up names the version.
  ::setenv("FAKE_FIND_EMPTY", "1", 1);
  // Here the look-up exits with 0 but prints a blank line, a different case from FAKE_FIND_FAIL,
  // where it exits with 2.
  auto none = base::block_on(UvBackend(tool_).find_python("3.99"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "Execution error: uv python install succeeded but could not find Python 3.99");
  EXPECT_NE(calls().find("python install 3.99\npython find 3.99"), std::string::npos);
  ::unsetenv("FAKE_FIND_EMPTY");

  // An install that fails (offline, downloads off) still lets a Python uv finds serve; when
  // uv finds none either, the install's error is the answer.
  ::setenv("FAKE_INSTALL_FAIL", "1", 1);
  auto offline = base::block_on(UvBackend(tool_).find_python("3.11"));
  ASSERT_TRUE(offline) << offline.error().message();
  EXPECT_EQ(*offline, "/opt/py/bin/python3");
  ::setenv("FAKE_FIND_FAIL", "1", 1);
  auto neither = base::block_on(UvBackend(tool_).find_python("2.1"));
  ASSERT_FALSE(neither);
  // "exit" appears twice because the message puts "exit " before a status whose own text is "exit
  // status: 1".
  EXPECT_TRUE(neither.error().message().starts_with(
      "Execution error: uv python install 2.1 failed (exit exit status: 1):"))
      << neither.error().message();
  EXPECT_NE(neither.error().message().find("downloads are off"), std::string::npos);
}

TEST_F(EnvBackendTest, UvFailuresCarryBothOutputsAndKeepTheRequirementFile) {
  UvBackend uv(tool_);
  const fs::path venv = dir_ / "v";
  fs::create_directories(venv);
  ::setenv("FAKE_FAIL", "1", 1);
  // The VenvInfo is filled in by hand with an empty lease, since the backend only needs the paths.
  auto r = base::block_on(
      uv.install_requirements(VenvInfo{venv, venv / "bin/python", "v", {}}, {"a", "b"}));
  ASSERT_FALSE(r);
  const auto files = requirement_files(venv);
  // After a failure the file stays, so the path quoted in the error can still be opened. Finding
  // exactly one also lets the expected message use its real name.
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a\nb");
  // The script wrote "\nout\n\n" and "  err  \n"; both outputs appear here without the surrounding
  // blanks and newlines.
  EXPECT_EQ(r.error().message(),
            "Execution error: uv pip install -r " + files[0].string() + " --python " +
                (venv / "bin/python").string() +
                " failed (exit exit status: 2):\n--- stdout ---\nout\n--- stderr ---\nerr");

  base::LogCapture logs;
  // The tool exits with 0 but writes to its error stream: the call succeeds and the note goes to
  // the log.
  ASSERT_TRUE(base::block_on(uv.run_uv({"warn", "me"}, 10s)));
  EXPECT_EQ(logs.find("uv finished")->field("uv_stderr"), "just a note");
  auto missing = base::block_on(UvBackend(dir_ / "nope").run_uv({"venv"}, 10s));
  ASSERT_FALSE(missing);
  // Only the start is compared, because the rest is the operating system's own wording.
  EXPECT_TRUE(missing.error().message().starts_with("Execution error: Failed to execute uv venv: "))
      << missing.error().message();

  // An empty list runs nothing and writes nothing.
  ::unlink((dir_ / "log").c_str());
  ASSERT_TRUE(
      base::block_on(uv.install_requirements(VenvInfo{venv, venv / "bin/python", "v", {}}, {})));
  EXPECT_EQ(calls(), "");
}

TEST_F(EnvBackendTest, AToolThatHangsIsKilledAtItsLimit) {
  UvBackend uv(tool_);
  // The script records its process id and then replaces itself with sleep through exec, so the
  // recorded id is that of the process that hangs.
  auto r = base::block_on(uv.run_uv({"hang", "now"}, 300ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Execution error: `" + tool_.string() +
                                     " hang now` timed out after 0.3s; it was killed");
  std::ifstream pid_in(dir_ / "pid");
  pid_t pid = 0;
  pid_in >> pid;
  ASSERT_GT(pid, 0);
  // Signal 0 only asks whether the process exists. A killed but unreaped child would still count
  // as existing, so ESRCH proves the reaping too.
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped: no such process any more
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(EnvBackendTest, SystemBackendUsesPython3VenvAndPip) {
  // The script plays python3 here. "--version" comes without a second argument, so the script
  // matches it as "--version " with a trailing space.
  SystemBackend sys(tool_.string());
  base::LogCapture logs;
  auto py = base::block_on(sys.find_python("3.9"));
  ASSERT_TRUE(py);
  // The requested version does not select anything: 3.9 is asked for, 3.12.1 answers, and the call
  // still succeeds with the configured command. The log entry records both versions.
  EXPECT_EQ(*py, tool_.string());
  auto used = logs.find("Using system Python");
  ASSERT_TRUE(used);
  EXPECT_EQ(used->field("requested"), "3.9");
  EXPECT_EQ(used->field("installed"), "Python 3.12.1");

  auto env = base::block_on(sys.create_venv(tool_.string(), dir_ / "envs", "k"));
  ASSERT_TRUE(env) << env.error().message();
  // The environment's own interpreter runs pip: here the fake stands in for it.
  env->python_exe = tool_;
  ::setenv("FAKE_FAIL", "1", 1);
  auto failed = base::block_on(sys.install_requirements(*env, {"x"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Execution error: pip install failed (exit exit status: 1): broken");
  EXPECT_TRUE(requirement_files(env->venv_path).empty());  // gone whatever the status

  auto absent = base::block_on(SystemBackend((dir_ / "no-python").string()).find_python("3.11"));
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().message().starts_with(
      "Configuration error: Python not found. Ensure '" + (dir_ / "no-python").string() +
      "' is installed and on PATH: "));
}

TEST_F(EnvBackendTest, FindUvSearchesTheSetPathThenPathThenTheConfigFolder) {
  const char* path_env = std::getenv("PATH");
  const char* home_env = std::getenv("HOME");
  // Copies are taken before the first setenv, which may invalidate the pointers getenv returned.
  const std::string saved_path = path_env ? path_env : "", saved_home = home_env ? home_env : "";
  ::setenv("HOME", (dir_ / "home").c_str(), 1);
  ::setenv("UV_BINARY_PATH", (dir_ / "bin").c_str(), 1);  // a folder counts: it exists
  EXPECT_EQ(UvBackend::find_uv(), dir_ / "bin");
  ::setenv("UV_BINARY_PATH", (dir_ / "missing").c_str(), 1);
  ::setenv("PATH", ("/nonexistent:" + (dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  // A UV_BINARY_PATH that names nothing is passed over, and so is the PATH entry without a uv; the
  // result is the full path of the first match.
  EXPECT_EQ(UvBackend::find_uv(), dir_ / "bin" / "uv");
  ::setenv("PATH", "/nonexistent", 1);
  // All three places are empty now: the variable names a missing file, PATH holds no uv, and the
  // home folder has not been created yet.
  auto none = UvBackend::find_uv();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "Configuration error: uv not found. Install uv "
            "(https://docs.astral.sh/uv/getting-started/installation/) or set UV_BINARY_PATH, or "
            "use PythonEnvMode::System to fall back to system venv+pip.");
  fs::create_directories(dir_ / "home/.config/larkspindle/bin");
  fs::copy_file(tool_, dir_ / "home/.config/larkspindle/bin/uv");
  // PATH and UV_BINARY_PATH are unchanged since the failure above, so only the new copy under HOME
  // can explain the success.
  EXPECT_EQ(UvBackend::find_uv(), dir_ / "home/.config/larkspindle/bin/uv");
  ::unsetenv("UV_BINARY_PATH");
  ::setenv("PATH", saved_path.c_str(), 1);
  ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace larkspindle::pyenv
