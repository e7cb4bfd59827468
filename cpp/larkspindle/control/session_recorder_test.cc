// g++ 12 inlines asio's awaitable frame allocation and then mistakes its recycling operator
// delete for a mismatch with the global operator new (a false positive); set before the includes
// so it also covers the coroutine templates of base/ instantiated here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "larkspindle/control/session_recorder.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"

namespace larkspindle::control {
namespace {

namespace fs = std::filesystem;

// Returns a path that doesn't exist yet: leftovers are removed and nothing is created, so attach
// has to make the directory itself. The pid keeps parallel test runs apart.
fs::path temp_dir(std::string_view name) {
  fs::path dir = fs::temp_directory_path() / fmt::format("lk_recorder_{}_{}", ::getpid(), name);
  fs::remove_all(dir);
  return dir;
}

// A file that can't be opened gives an empty vector, so callers check the line count before
// indexing.
std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The line without its leading "ts_ms" member, whose value depends on the clock.
std::string without_ts(const std::string& line) {
  // ts_ms is a bare number, so the first comma ends it: {"ts_ms":5,"session_id":"s"} becomes
  // {"session_id":"s"}.
  const auto comma = line.find(',');
  return "{" + line.substr(comma + 1);
}

TEST(RecorderEventTest, DescribesOutputsWithoutStoringMedia) {
  auto audio = [](std::size_t n, std::uint32_t rate, std::uint32_t channels) {
    return RuntimeData::audio(std::vector<float>(n, 0.1f), rate, channels);
  };
  RuntimeData with_ids = audio(480, 48000, 1);
  with_ids.get_if<RuntimeData::Audio>()->stream_id = "mic";
  with_ids.get_if<RuntimeData::Audio>()->timestamp_us = 42;

  struct Case {
    RuntimeData value;
    std::string line;
  };
  std::vector<Case> cases;
  cases.push_back(
      {audio(480, 48000, 1),
       R"({"session_id":"s","source":"n.out","kind":"audio","payload":{"channels":1,"duration_ms":10,"sample_rate":48000,"samples":480,"stream_id":null,"timestamp_us":null}})"});
  // 961 / 2 is 480 whole frames, so the duration stays 10 ms while samples still reports 961.
  cases.push_back(
      {audio(961, 48000, 2),
       R"({"session_id":"s","source":"n.out","kind":"audio","payload":{"channels":2,"duration_ms":10,"sample_rate":48000,"samples":961,"stream_id":null,"timestamp_us":null}})"});
  cases.push_back(
      {audio(480, 0, 1),
       R"({"session_id":"s","source":"n.out","kind":"audio","payload":{"channels":1,"duration_ms":0,"sample_rate":0,"samples":480,"stream_id":null,"timestamp_us":null}})"});
  cases.push_back(
      {std::move(with_ids),
       R"({"session_id":"s","source":"n.out","kind":"audio","payload":{"channels":1,"duration_ms":10,"sample_rate":48000,"samples":480,"stream_id":"mic","timestamp_us":42}})"});
  cases.push_back(
      {RuntimeData::binary(types::Bytes(1024, 7)),
       R"({"session_id":"s","source":"n.out","kind":"binary","payload":{"bytes":1024}})"});
  // z is given first but a is expected first, since nlohmann::json sorts object keys.
  cases.push_back(
      {RuntimeData::json({{"z", 1}, {"a", {1.5, "x"}}}),
       R"({"session_id":"s","source":"n.out","kind":"json","payload":{"a":[1.5,"x"],"z":1}})"});
  // The quotes and the line feed must come out escaped; a raw line feed would split one event over
  // two lines of the file.
  cases.push_back(
      {RuntimeData::text("say \"hi\"\n"),
       R"({"session_id":"s","source":"n.out","kind":"text","payload":"say \"hi\"\n"})"});
  cases.push_back({RuntimeData(RuntimeData::File{.path = "/tmp/x"}),
                   R"({"session_id":"s","source":"n.out","kind":"file","payload":null})"});
  for (Case& c : cases) {
    RecorderEvent e = RecorderEvent::from_output(1234, "s", "n.out", std::move(c.value));
    const std::string line = e.to_line();
    EXPECT_TRUE(line.starts_with(R"({"ts_ms":1234,)")) << line;
    EXPECT_EQ(without_ts(line), c.line);
  }
  // The timestamp is passed in, so here the whole line can be compared, ts_ms included.
  EXPECT_EQ(
      RecorderEvent::lag(5, "s", "n.out", 3).to_line(),
      R"({"ts_ms":5,"session_id":"s","source":"n.out","kind":"lag","payload":{"dropped":3}})");
}

TEST(SessionRecorderTest, FileNameKeepsTheSessionIdAndDiffersBetweenProcesses) {
  // Every process numbers its sessions from session_0: two processes recording into one
  // directory must not write the same file.
  const std::string mine = recording_file_name("session_0");
  EXPECT_TRUE(std::regex_match(mine, std::regex("session_0-[0-9a-f]{8}\\.jsonl"))) << mine;
  EXPECT_EQ(recording_file_name("session_0"), mine);  // stable within the process
  // session_0 is 9 characters long, so substr(9) leaves "-{tag}.jsonl": the tag doesn't depend on
  // the session id.
  EXPECT_EQ(recording_file_name("session_7"), "session_7" + mine.substr(9));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The fork comes after the parent has drawn its tag, so the child inherits it and the name
  // differs only if the pid check draws a new one.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child must not return into gtest: it sends its name through the pipe and leaves with
    // _exit, which skips exit handlers and the flushing of inherited stdio buffers.
    const std::string theirs = recording_file_name("session_0");
    (void)!::write(fds[1], theirs.data(), theirs.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string theirs(64, '\0');
  // The parent has closed its own write end, so a child that dies without writing gives 0 here
  // instead of blocking the read. A name takes 24 of the 64 bytes.
  const ssize_t n = ::read(fds[0], theirs.data(), theirs.size());
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  ASSERT_GT(n, 0);
  theirs.resize(static_cast<std::size_t>(n));
  EXPECT_TRUE(std::regex_match(theirs, std::regex("session_0-[0-9a-f]{8}\\.jsonl"))) << theirs;
  // Two independent 32-bit draws match about once in four billion runs.
  EXPECT_NE(theirs, mine);
}

TEST(SessionRecorderTest, WritesOneLinePerTappedOutputIntoANewDirectory) {
  const fs::path dir = temp_dir("lines") / "nested" / "deeper";
  auto control = SessionControl::create("sess_1");
  auto recorder = base::block_on(
      SessionRecorder::attach(dir.string(), "sess_1", control, std::vector<std::string>{"a", "b"}));
  ASSERT_NE(recorder, nullptr);
  EXPECT_EQ(recorder->tap_count(), 2u);
  EXPECT_EQ(recorder->path(), (dir / recording_file_name("sess_1")).string());

  control->tap_output("a", std::nullopt, RuntimeData::text("one"));
  control->tap_output("b", std::nullopt, RuntimeData::binary({1, 2}));
  control->tap_output("a", std::nullopt, RuntimeData::text("two"));
  control->tap_output("c", std::nullopt, RuntimeData::text("not recorded"));

  // Has to precede close, which waits for the writer, which in turn waits for the tap tasks to
  // end.
  control->end_session();  // the taps close, the tap tasks end
  base::block_on(SessionRecorder::close(std::move(recorder)));

  std::vector<std::string> lines = lines_of(dir / recording_file_name("sess_1"));
  ASSERT_EQ(lines.size(), 3u);
  // Two tap tasks feed one queue, so the order between a and b isn't fixed; only the order within
  // a source is checked.
  std::vector<std::string> a_lines;
  for (const auto& l : lines) {
    if (l.find("\"source\":\"a.out\"") != std::string::npos) a_lines.push_back(without_ts(l));
  }
  EXPECT_EQ(a_lines,
            (std::vector<std::string>{
                R"({"session_id":"sess_1","source":"a.out","kind":"text","payload":"one"})",
                R"({"session_id":"sess_1","source":"a.out","kind":"text","payload":"two"})"}));
  fs::remove_all(temp_dir("lines"));
}

TEST(SessionRecorderTest, AUnusableDirectoryMeansNoRecorder) {
  const fs::path base = temp_dir("blocked");
  fs::create_directories(base);
  // A regular file stands where a parent directory is needed, so create_directories fails. The
  // temporary stream closes at the end of the statement, before attach runs.
  std::ofstream(base / "file") << "x";
  base::LogCapture logs;
  auto recorder = base::block_on(SessionRecorder::attach((base / "file" / "sub").string(), "s",
                                                         SessionControl::create("s"), {"a"}));
  EXPECT_EQ(recorder, nullptr);
  EXPECT_TRUE(logs.contains("[recorder] attach failed: "));
  fs::remove_all(base);
}

TEST(SessionRecorderTest, UnsetEnvironmentAttachesNothing) {
  unsetenv(SessionRecorder::kRecordDirEnv);
  base::LogCapture logs;
  auto recorder =
      base::block_on(SessionRecorder::attach_from_env("s", SessionControl::create("s"), {"a"}));
  EXPECT_EQ(recorder, nullptr);
  // An unset variable is no failure: attach_from_env returns before attach runs, so there is no
  // warning.
  EXPECT_FALSE(logs.contains("[recorder]"));
}

TEST(SessionRecorderTest, ALaggingTapWritesHowManyFramesItLost) {
  const fs::path dir = temp_dir("lag");
  auto control = SessionControl::create("lagging");
  // A current-thread runtime: the tap task cannot run while the outputs are emitted.
  base::CurrentThreadRuntime rt;
  auto recorder = rt.block_on(SessionRecorder::attach(dir.string(), "lagging", control, {"n"}));
  ASSERT_NE(recorder, nullptr);
  // The test expects the subscription to keep the newest 1024 values: of 0 to 1029 the first six,
  // 0 to 5, are lost and 6 is the oldest left.
  for (int i = 0; i < 1030; ++i) control->tap_output("n", std::nullopt, RuntimeData::json(i));
  // Ending the session must not discard the backlog: the 1024 kept outputs are still expected in
  // the file.
  control->end_session();
  // The capture must start before close, because the tap task reads its backlog, and logs the lag,
  // inside that block_on.
  base::LogCapture logs;
  rt.block_on(SessionRecorder::close(std::move(recorder)));
  EXPECT_TRUE(logs.contains("[recorder] tap n.out lagged, dropped 6 frames"));

  std::vector<std::string> lines = lines_of(dir / recording_file_name("lagging"));
  // One lag line plus the 1024 kept outputs.
  ASSERT_EQ(lines.size(), 1 + 1024u);
  EXPECT_EQ(without_ts(lines[0]),
            R"({"session_id":"lagging","source":"n.out","kind":"lag","payload":{"dropped":6}})");
  EXPECT_EQ(without_ts(lines[1]),
            R"({"session_id":"lagging","source":"n.out","kind":"json","payload":6})");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace larkspindle::control
