/*
 * Runs real programs (sh, cat, env, sleep, yes) through Child::spawn and run_process and checks
 * what comes back: output, exit status, spawn errors and the fate of whole process groups.
 * Typically a Command is filled in and spawned, its piped streams are taken from the Child, and
 * block_on drives the coroutine calls from the test's thread. Effects that come in their own time,
 * such as a killed process disappearing, are polled with eventually and looked up in /proc, so the
 * tests need Linux. Process-wide state that a test changes (environment variables, the pidfd
 * switch) is put back for the tests after it.
 */
#include "larkspindle/base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "larkspindle/base/runtime.h"
#include "larkspindle/base/testing.h"
#include "larkspindle/base/time.h"

namespace larkspindle::base {
namespace {

using namespace std::chrono_literals;

Command sh(std::string script) { return Command({"/bin/sh", "-c", std::move(script)}); }

// Finishes only when recv() yields no value, that is, when the stream has ended; a child that
// keeps its output open keeps this waiting. The receiver is taken by value so that it lives in the
// coroutine frame across suspensions.
Task<std::vector<std::string>> drain(Receiver<std::string> rx) {
  std::vector<std::string> out;
  while (auto item = co_await rx.recv()) out.push_back(std::move(*item));
  co_return out;
}

// Running means: present in /proc and not a zombie.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The program name stands in parentheses and may itself hold spaces or parentheses, so the last
  // ')' is what ends it. In "42 (a) b) S 1" that is index 8, and the state letter 'S' follows at 8
  // + 2 = 10.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
         line[close + 2] != 'X';
}

TEST(Process, StdoutLinesArriveInOrderWithLastPartialLine) {
  // Four lines go out: `one`, `two` with a carriage return that must be stripped, an empty line
  // that must be kept, and `three` joined to 100000 times `a`, ended by the newline of the last
  // echo.
  auto cmd = sh("printf 'one\\ntwo\\r\\n\\nthree'; head -c 100000 /dev/zero | tr '\\0' a; echo");
  cmd.stdout_mode = Stdio::kPipe;
  auto child = Child::spawn(cmd);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  auto lines = block_on(drain(child->take_stdout()));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "one");
  EXPECT_EQ(lines[1], "two");
  EXPECT_EQ(lines[2], "");
  // "three" has no newline of its own; the long line crossed several reads.
  EXPECT_EQ(lines[3], "three" + std::string(100000, 'a'));
  EXPECT_EQ(block_on(child->wait()), (ExitStatus{0, std::nullopt}));
}

TEST(Process, ChunksModeDeliversEveryByte) {
  Command cmd(std::vector<std::string>{"head", "-c", "300000", "/dev/zero"});
  cmd.stdout_mode = Stdio::kPipe;
  cmd.output_mode = OutputMode::kChunks;
  auto child = Child::spawn(cmd);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  std::size_t total = 0;
  for (const auto& chunk : block_on(drain(child->take_stdout()))) {
    // 300000 bytes need at least five chunks at this limit (4 * 65536 = 262144). How the reads
    // split them can vary, so only the bound and the sum are checked.
    EXPECT_LE(chunk.size(), 64u * 1024u);
    total += chunk.size();
  }
  EXPECT_EQ(total, 300000u);
}

TEST(Process, StdinPipeFeedsTheChildAndClosesWhenSendersGo) {
  Command cmd(std::vector<std::string>{"cat"});
  cmd.stdin_mode = Stdio::kPipe;
  cmd.stdout_mode = Stdio::kPipe;
  auto child = Child::spawn(cmd);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  auto lines = block_on([](Child& c) -> Task<std::vector<std::string>> {
    auto in = c.take_stdin();
    // EXPECT and not ASSERT: a failing ASSERT does a plain `return`, which a coroutine may not
    // contain.
    EXPECT_TRUE(co_await in.send("hello\n"));
    // Sent in two pieces but expected back as the one line "world": output is split at newlines,
    // not at the borders of sends.
    EXPECT_TRUE(co_await in.send("wor"));
    EXPECT_TRUE(co_await in.send("ld\n"));
    // Must come before the drain: cat ends only at the end of its input, and drain ends only when
    // cat's output does, so the other order would wait forever.
    in.reset();  // EOF for cat
    co_return co_await drain(c.take_stdout());
  }(*child));
  EXPECT_EQ(lines, (std::vector<std::string>{"hello", "world"}));
  EXPECT_TRUE(block_on(child->wait()).success());
}

TEST(Process, EnvironmentIsInheritedOverriddenOrCleared) {
  ASSERT_EQ(setenv("LK_PROC_TEST_A", "from-parent", 1), 0);
  ASSERT_EQ(setenv("LK_PROC_TEST_B", "also", 1), 0);
  Command inherit(std::vector<std::string>{"env"});
  // An override without a value removes the variable and one with a value sets it; LK_PROC_TEST_A
  // is not named here and so must be inherited.
  inherit.env_overrides = {{"LK_PROC_TEST_B", std::nullopt}, {"LK_PROC_TEST_C", "new"}};
  auto out = block_on(run_process(inherit));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_NE(out->stdout_text.find("LK_PROC_TEST_A=from-parent\n"), std::string::npos);
  EXPECT_EQ(out->stdout_text.find("LK_PROC_TEST_B="), std::string::npos);
  EXPECT_NE(out->stdout_text.find("LK_PROC_TEST_C=new\n"), std::string::npos);

  // A cleared environment still finds the program through this process's PATH.
  Command cleared({"env"});
  cleared.clear_env = true;
  cleared.env_overrides = {{"ONLY", "this value"}};
  out = block_on(run_process(cleared));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  // Compares the whole text, so a single variable leaking in from the parent, PATH included, would
  // fail the test.
  EXPECT_EQ(out->stdout_text, "ONLY=this value\n");
  // The environment belongs to the whole test process, and children spawned by later tests would
  // inherit these.
  unsetenv("LK_PROC_TEST_A");
  unsetenv("LK_PROC_TEST_B");
}

TEST(Process, WorkingDirectoryAndArgumentsReachTheChildUnchanged) {
  const auto dir = std::filesystem::temp_directory_path() / ("lk-proc-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Arguments are not interpreted by any shell: quotes, globs and $ arrive as given.
  Command cmd(std::vector<std::string>{"/bin/sh", "-c", "pwd; printf '%s|' \"$@\"", "argv0", "a b",
                                       "*", "$HOME"});
  cmd.cwd = dir.string();
  auto out = block_on(run_process(cmd));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  // The shell takes "argv0" as $0, so "$@" holds the three arguments after it, and printf repeats
  // its format for each: `a b|`, `*|`, `$HOME|`.
  EXPECT_EQ(out->stdout_text, dir.string() + "\na b|*|$HOME|");
  std::filesystem::remove_all(dir);
}

TEST(Process, ProgramIsFoundThroughTheChildsPath) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("lk-proc-path-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto tool = dir / "lk-fake-tool";
  // The temporary stream is closed at the end of this statement. That matters: Linux refuses to
  // execute a file that is still open for writing.
  std::ofstream(tool) << "#!/bin/sh\necho \"tool $1\"\n";
  chmod(tool.c_str(), 0755);
  Command cmd({"lk-fake-tool", "ran"});
  // The first entry does not exist, so the search has to go on past it to reach the tool.
  cmd.env_overrides = {{"PATH", "/nonexistent:" + dir.string() + ":/usr/bin:/bin"}};
  auto out = block_on(run_process(cmd));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->stdout_text, "tool ran\n");
  // Without that PATH the same name is not found.
  EXPECT_FALSE(Child::spawn(Command({"lk-fake-tool"})).has_value());
  std::filesystem::remove_all(dir);
}

TEST(Process, SpawnFailuresCarryTheOsText) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("lk-proc-x-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto not_exec = dir / "script.sh";
  std::ofstream(not_exec) << "#!/bin/sh\necho hi\n";
  // No execute bit for anyone, so even root gets EACCES when running it.
  chmod(not_exec.c_str(), 0644);

  struct Case {
    Command cmd;
    std::string message;
    int os_error;
  };
  std::vector<Case> cases;
  cases.push_back(
      {Command({"lk-no-such-program-xyz"}),
       "failed to spawn \"lk-no-such-program-xyz\": No such file or directory (os error 2)",
       ENOENT});
  cases.push_back({Command({"/nonexistent/prog"}),
                   "failed to spawn \"/nonexistent/prog\": No such file or directory (os error 2)",
                   ENOENT});
  cases.push_back({Command({not_exec.string()}),
                   "failed to spawn \"" + not_exec.string() + "\": Permission denied (os error 13)",
                   EACCES});
  // The program itself exists, so the error can only come from the directory, and the message has
  // to name that instead of the program.
  Command bad_cwd({"true"});
  bad_cwd.cwd = "/nonexistent-dir";
  cases.push_back({bad_cwd,
                   "failed to change directory to \"/nonexistent-dir\": No such file or directory "
                   "(os error 2)",
                   ENOENT});
  // Nothing is asked of the system for an empty command, hence os_error 0 and no OS text in the
  // message.
  cases.push_back({Command{}, "failed to spawn: empty argument list", 0});
  for (const auto& c : cases) {
    auto child = Child::spawn(c.cmd);
    ASSERT_FALSE(child.has_value()) << c.message;
    EXPECT_EQ(child.error().message, c.message);
    EXPECT_EQ(child.error().os_error, c.os_error);
  }
  std::filesystem::remove_all(dir);
}

TEST(Process, ExitCodesAndSignalsAreReported) {
  auto coded = Child::spawn(sh("exit 3"));
  ASSERT_TRUE(coded.has_value());
  const auto st = block_on(coded->wait());
  EXPECT_EQ(st.code, 3);
  EXPECT_FALSE(st.success());
  EXPECT_EQ(st.to_string(), "exit status: 3");
  // A second wait gives the same answer.
  EXPECT_EQ(block_on(coded->wait()), st);
  EXPECT_EQ(coded->try_wait(), st);

  // `$$` is the shell's own pid: it kills itself, so the status carries a signal instead of an
  // exit code.
  auto killed = Child::spawn(sh("kill -9 $$"));
  ASSERT_TRUE(killed.has_value());
  const auto ks = block_on(killed->wait());
  EXPECT_EQ(ks.signal, SIGKILL);
  EXPECT_EQ(ks.to_string(), "signal: 9 (SIGKILL)");
}

TEST(Process, WaitForGivesUpAndTerminateEscalates) {
  auto child = Child::spawn(Command({"sleep", "30"}));
  ASSERT_TRUE(child.has_value());
  // Running out of time only ends the wait; the child is left alone, as the next two checks show.
  EXPECT_EQ(block_on(child->wait_for(30ms)), std::nullopt);
  EXPECT_EQ(child->try_wait(), std::nullopt);
  EXPECT_TRUE(running(child->id()));
  const auto st = block_on(child->terminate(2s));
  // sleep dies of the first signal, well within the 2 s grace period, so there is no escalation to
  // SIGKILL.
  EXPECT_EQ(st.signal, SIGTERM);

  // A child that ignores SIGTERM is killed once the grace period is over.
  auto stubborn_cmd = sh("trap '' TERM; echo trapped; sleep 30");
  stubborn_cmd.stdout_mode = Stdio::kPipe;
  auto stubborn = Child::spawn(stubborn_cmd);
  ASSERT_TRUE(stubborn.has_value());
  // The shell says when its trap is in place; a SIGTERM before that would simply end it.
  auto stubborn_out = stubborn->take_stdout();
  ASSERT_EQ(block_on(stubborn_out.recv()), std::optional<std::string>("trapped"));
  const auto start = std::chrono::steady_clock::now();
  const auto ss = block_on(stubborn->terminate(100ms));
  EXPECT_EQ(ss.signal, SIGKILL);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  // Signals after the end are harmless no-ops.
  EXPECT_TRUE(stubborn->kill().has_value());
}

TEST(Process, ExitedChildIsReapedWithoutAWaiter) {
  pid_t pid;
  {
    Command cmd({"true"});
    // Otherwise dropping the Child could kill it, and the test would not show that a child exiting
    // by itself is reaped. A zombie keeps its /proc entry, so the check below looks for the entry
    // and does not use running().
    cmd.kill_on_drop = false;
    auto child = Child::spawn(cmd);
    ASSERT_TRUE(child.has_value());
    pid = child->id();
  }
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
}

TEST(Process, DroppingTheChildKillsItsWholeGroup) {
  // The shell prints the pid of its background sleep and then stays in `wait`, so both processes
  // are alive when the child is dropped.
  auto cmd = sh("sleep 30 & echo $!; wait");
  cmd.stdout_mode = Stdio::kPipe;
  auto child = Child::spawn(cmd);
  ASSERT_TRUE(child.has_value());
  auto out = child->take_stdout();
  const auto line = out.blocking_recv();
  ASSERT_TRUE(line.has_value());
  const pid_t grandchild = std::stoi(*line);
  // Read now, because the assignment below replaces the Child that knows it.
  const pid_t pid = child->id();
  ASSERT_TRUE(running(grandchild));
  *child = std::move(*Child::spawn(Command({"true"})));  // drops the first child
  // Polled, since the signals take effect in their own time. The orphaned grandchild may linger as
  // a zombie until its new parent reaps it, which running() already counts as gone.
  EXPECT_TRUE(eventually([&] { return !running(pid) && !running(grandchild); }));
  // Its pipe ends: the receiver reports the end instead of hanging.
  EXPECT_EQ(out.blocking_recv(), std::nullopt);
}

TEST(Process, DroppedOutputReceiverClosesThePipe) {
  Command cmd(std::vector<std::string>{"yes"});
  cmd.stdout_mode = Stdio::kPipe;
  // yes never stops writing, so a channel this small is soon full and the reading side is likely
  // held up when the receiver goes away.
  cmd.channel_capacity = 2;
  auto child = Child::spawn(cmd);
  ASSERT_TRUE(child.has_value());
  {
    auto out = child->take_stdout();
    ASSERT_TRUE(out.blocking_recv().has_value());
  }
  // Bounded, so that a pipe left open shows up as a failed assertion and not as a hanging test.
  const auto st = block_on(child->wait_for(5s));
  ASSERT_TRUE(st.has_value()) << "yes kept running after its reader went away";
  // Needs SIGPIPE at its default action in the child. Were it ignored, the write would fail with
  // EPIPE and yes would exit with a code.
  EXPECT_EQ(st->signal, SIGPIPE);
}

TEST(Process, WritingToAnExitedChildFailsWithoutKillingUs) {
  Command cmd(std::vector<std::string>{"true"});
  cmd.stdin_mode = Stdio::kPipe;
  auto child = Child::spawn(cmd);
  ASSERT_TRUE(child.has_value());
  // Kept across the wait, so this side still holds the stdin channel when the child, and with it
  // the reading end, is gone. An unhandled SIGPIPE from a later write would end the test process.
  auto in = child->take_stdin();
  EXPECT_TRUE(block_on(child->wait()).success());
  // The first sends may still be buffered; once the writer hits the closed pipe they fail.
  EXPECT_TRUE(eventually(
      [&] { return !in.try_send(std::string(1024, 'x')).has_value() && in.is_closed(); }));
}

TEST(Process, RunProcessCollectsBothStreamsAndInput) {
  // cat must see the end of the input before the script can go on to echo and exit. A nonzero exit
  // code is still a result, not an error: it arrives in status.
  auto out = block_on(run_process(sh("cat; echo to-err >&2; exit 2"), std::string("fed input")));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->stdout_text, "fed input");
  EXPECT_EQ(out->stderr_text, "to-err\n");
  EXPECT_EQ(out->status.code, 2);

  auto missing = block_on(run_process(Command({"lk-no-such-program-xyz"})));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().os_error, ENOENT);
}

TEST(Process, ExitIsObservedWithoutPidfdToo) {
  detail::set_pidfd_disabled_for_testing(true);
  auto child = Child::spawn(sh("sleep 0.05; exit 7"));
  // Reset right after the spawn and before the ASSERT, whose early return would otherwise leave
  // the switch on for later tests.
  detail::set_pidfd_disabled_for_testing(false);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(block_on(child->wait()).code, 7);
  // Checked without polling: once wait() has returned, the child must already be reaped.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(child->id())));
}

TEST(Process, WaitingFromRuntimeTasksDoesNotBlockWorkers) {
  // Many children waited on concurrently from runtime tasks.
  std::vector<JoinHandle<ExitStatus>> waits;
  waits.reserve(16);
  for (int i = 0; i < 16; ++i) {
    // The code is a parameter and not a capture: the lambda object is gone after this statement
    // while the task still runs, and only parameters are kept in the coroutine frame.
    waits.push_back(spawn([](int code) -> Task<ExitStatus> {
      auto c = Child::spawn(sh("sleep 0.1; exit " + std::to_string(code)));
      EXPECT_TRUE(c.has_value());
      co_return co_await c->wait();
    }(i)));
  }
  for (int i = 0; i < 16; ++i) {
    // Joined in spawn order, whatever order the children end in; handle i has to give exit code i.
    auto st = waits[static_cast<std::size_t>(i)].blocking_join();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, i);
  }
}

TEST(Process, RunWithALimitKillsTheWholeGroupWhenItRunsOver) {
  auto ok =
      block_on(run_process(Command({"sh", "-c", "echo out; echo err >&2"}), std::nullopt, 10s));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->stdout_text, "out\n");
  EXPECT_EQ(ok->stderr_text, "err\n");
  // The shell's own child holds the pipes too: it goes with the group, and the run ends on time.
  auto over =
      block_on(run_process(Command({"sh", "-c", "sleep 30 & sleep 30"}), std::nullopt, 200ms));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().os_error, ETIMEDOUT);
  EXPECT_EQ(over.error().message, "timed out after 0.2s");
  auto missing = block_on(run_process(Command({"/nonexistent/tool"}), std::nullopt, 10s));
  ASSERT_FALSE(missing);
  // A program that cannot start keeps its own error even with a limit set, so ETIMEDOUT tells a
  // run that took too long from one that never began.
  EXPECT_NE(missing.error().os_error, ETIMEDOUT);
}

}  // namespace
}  // namespace larkspindle::base
