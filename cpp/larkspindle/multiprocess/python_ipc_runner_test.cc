#include "larkspindle/multiprocess/python_ipc_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "larkspindle/base/runtime.h"
#include "larkspindle/base/time.h"
#include "larkspindle/ipc/wire_frame.h"

namespace larkspindle::multiprocess {
namespace {

class PythonIpcRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("PYTHONPATH", LK_SOURCE_DIR "/python", 1); }
  static std::vector<std::string> argv(const std::string& node_type, const std::string& node_id) {
    return build_runner_argv("python3", LK_SOURCE_DIR "/tests", "pynodes.nodes", node_type, node_id,
                             "sdk");
  }
};

std::string text_of(const ipc::Bytes& frame) {
  auto f = ipc::decode_wire_frame(frame);
  return std::string(f->payload.begin(), f->payload.end());
}

TEST_F(PythonIpcRunnerTest, ParamsGoOnStdinAndRequestsCollectOutputs) {
  auto a = argv("Expander", "exp");
  const std::vector<std::string> tail = {
      "--module-root",
      // The source folder is a macro joined to its literal suffix, not a missing comma.
      LK_SOURCE_DIR "/tests",  // NOLINT(bugprone-suspicious-missing-comma)
      "--register-module",
      "pynodes.nodes",
      "--params-stdin",
  };
  EXPECT_EQ(std::vector<std::string>(a.end() - 5, a.end()), tail);
  auto r = base::block_on(PythonIpcRunner::start(a, "sdk", "exp", R"({"count":2})"));
  ASSERT_TRUE(r) << r.error().text();
  auto& runner = **r;
  auto one =
      base::block_on(runner.send_and_receive_one(ipc::encode_text_frame("a", "sdk").to_bytes()));
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(text_of(*one), "a-0");
  auto all = base::block_on(runner.send_and_collect(ipc::encode_text_frame("b", "sdk").to_bytes()));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(text_of((*all)[1]), "b-1");
  std::vector<std::string> seen;
  auto streamed = base::block_on(
      runner.send_and_stream(ipc::encode_text_frame("c", "sdk").to_bytes(),
                             frame_sink_now([&seen](ipc::Bytes& f) -> types::Result<bool> {
                               seen.push_back(text_of(f));
                               return true;
                             })));
  ASSERT_TRUE(streamed) << streamed.error().text();
  EXPECT_EQ(*streamed, 2u);
  EXPECT_EQ(seen, (std::vector<std::string>{"c-0", "c-1"}));
}

// A request that stops taking frames, or fails on one, before the runner's end frame leaves the
// rest of that input's frames behind: the next request gets its own frames only.
TEST_F(PythonIpcRunnerTest, RequestsEndedEarlyNeverHandTheirFramesToTheNext) {
  auto r = base::block_on(
      PythonIpcRunner::start(argv("Expander", "early"), "sdk", "early", R"({"count":3})"));
  ASSERT_TRUE(r) << r.error().text();
  auto& runner = **r;
  const struct {
    const char* name;
    types::Result<bool> verdict;
  } endings[] = {{"stops", false}, {"fails", std::unexpected(types::Error::execution("bad"))}};
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    auto early = base::block_on(runner.send_and_stream(
        ipc::encode_text_frame(e.name, "sdk").to_bytes(),
        frame_sink_now([&e](ipc::Bytes&) -> types::Result<bool> { return e.verdict; })));
    EXPECT_EQ(early.has_value(), e.verdict.has_value());
    if (!early) {
      EXPECT_EQ(early.error().text(), "bad");
    }
    auto next =
        base::block_on(runner.send_and_collect(ipc::encode_text_frame("n", "sdk").to_bytes()));
    ASSERT_TRUE(next) << next.error().text();
    ASSERT_EQ(next->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(text_of((*next)[i]), "n-" + std::to_string(i));
  }
}

// A call abandoned while the runner hangs in its node (the node's call was timed out or
// cancelled) kills the runner: the thread waiting for the answer is freed at once, and later
// requests fail at once instead of each pinning one more thread.
TEST_F(PythonIpcRunnerTest, KillFreesAHungRequestAndFailsTheNextAtOnce) {
  auto r = base::block_on(
      PythonIpcRunner::start(argv("Sleeper", "hung"), "sdk", "hung", R"({"delay":3600})"));
  ASSERT_TRUE(r) << r.error().text();
  std::shared_ptr<PythonIpcRunner> runner = std::move(*r);
  std::thread killer([runner] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    runner->kill();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto hung = base::block_on(
      runner->send_and_receive_one(ipc::encode_text_frame("slow", "sdk").to_bytes()));
  killer.join();
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().text(), "receive: runner process exited (signal: 9 (SIGKILL))");
  auto next =
      base::block_on(runner->send_and_receive_one(ipc::encode_text_frame("x", "sdk").to_bytes()));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().text(), "receive: runner process exited (signal: 9 (SIGKILL))");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// End of stream: the flush frame is answered like an input, with what the node held.
TEST_F(PythonIpcRunnerTest, FlushHandsOverWhatTheNodeHolds) {
  auto r = base::block_on(PythonIpcRunner::start(argv("Pairer", "pairs"), "sdk", "pairs", "{}"));
  ASSERT_TRUE(r) << r.error().text();
  auto& runner = **r;
  for (const char* word : {"a", "b", "c"}) {
    ASSERT_TRUE(
        base::block_on(runner.send_and_collect(ipc::encode_text_frame(word, "sdk").to_bytes())));
  }
  auto held = base::block_on(runner.send_and_collect(ipc::encode_flush_frame("sdk")));
  ASSERT_TRUE(held) << held.error().text();
  ASSERT_EQ(held->size(), 2u);
  EXPECT_EQ(text_of((*held)[0]), "c");
  EXPECT_EQ(text_of((*held)[1]), "end");
}

// A runner that writes outside its output channel's layout fails the request at once with the
// damage named (it used to leave the request waiting for as long as the runner lived), is
// killed, and every later request fails the same way.
TEST_F(PythonIpcRunnerTest, DamagedChannelFailsTheRequestAndKillsTheRunner) {
  auto r = base::block_on(PythonIpcRunner::start(argv("Tamperer", "tamp"), "sdk", "tamp", R"({})"));
  ASSERT_TRUE(r) << r.error().text();
  auto& runner = **r;
  auto fine =
      base::block_on(runner.send_and_receive_one(ipc::encode_text_frame("a", "sdk").to_bytes()));
  ASSERT_TRUE(fine) << fine.error().text();
  EXPECT_EQ(text_of(*fine), "a");
  const std::string damaged =
      "Shared-memory channel sdk_tamp_output damaged: write count 18446744073709551615 out of "
      "range";
  auto bad = base::block_on(
      runner.send_and_receive_one(ipc::encode_text_frame("tamper", "sdk").to_bytes()));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with(damaged)) << bad.error().text();
  auto later =
      base::block_on(runner.send_and_collect(ipc::encode_text_frame("b", "sdk").to_bytes()));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), bad.error().text());
}

// A start-up abandoned while it waits for READY (its caller timed out) frees the runner under a
// wait that still runs; the wait ends with the runner's exit.
TEST_F(PythonIpcRunnerTest, StartAbandonedWhileWaitingForReady) {
  auto abandoned = base::block_on(
      base::timeout(std::chrono::milliseconds(300),
                    PythonIpcRunner::start(argv("NeverReady", "gone"), "sdk", "gone", "{}")));
  EXPECT_FALSE(abandoned);
}

TEST_F(PythonIpcRunnerTest, StartFailuresAreTexts) {
  auto empty = base::block_on(PythonIpcRunner::start({}, "sdk", "x", ""));
  EXPECT_EQ(empty.error().text(), "argv must not be empty");
  auto dead = base::block_on(
      PythonIpcRunner::start(argv("RaisingConstructor", "dead"), "sdk", "dead", "{}"));
  ASSERT_FALSE(dead);
  EXPECT_TRUE(dead.error().text().starts_with(
      "runner process exited before publishing READY (status: exit status: 1)."))
      << dead.error().text();
  ::setenv("LARKSPINDLE_PLUGIN_READY_TIMEOUT_SECS", "1", 1);
  auto silent =
      base::block_on(PythonIpcRunner::start(argv("NeverReady", "silent"), "sdk", "silent", "{}"));
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().text().starts_with("timed out after 1s waiting for runner READY"))
      << silent.error().text();
  ::setenv("LARKSPINDLE_PLUGIN_READY_TIMEOUT_SECS", "+7", 1);
  EXPECT_EQ(plugin_ready_timeout(), 7u);
  ::setenv("LARKSPINDLE_PLUGIN_READY_TIMEOUT_SECS", "18446744073709551615", 1);
  EXPECT_EQ(plugin_ready_timeout(), UINT64_MAX);  // "never": the deadline saturates
  for (const char* bad : {"abc", "-5", ""}) {
    ::setenv("LARKSPINDLE_PLUGIN_READY_TIMEOUT_SECS", bad, 1);
    EXPECT_EQ(plugin_ready_timeout(), 300u) << bad;
  }
  ::unsetenv("LARKSPINDLE_PLUGIN_READY_TIMEOUT_SECS");
}

}  // namespace
}  // namespace larkspindle::multiprocess
