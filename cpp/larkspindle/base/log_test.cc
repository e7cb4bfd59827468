/*
 * Exercises the logging path from filter text to captured record and standard-error line. The
 * filter cases mostly parse text directly, while the later ones send events through LK_LOG and
 * read them back from a LogCapture or from gtest's captured stderr. The active filter, the
 * environment variable and the stderr switch are process-wide, so a test that changes one puts it
 * back or leaves a known value, and the tests must not run in parallel within one process.
 */
#include "larkspindle/base/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace larkspindle::base {
namespace {

using std::chrono_literals::operator""ms;

struct FilterCase {
  std::string_view directives;
  LogLevel level;
  std::string_view target;
  bool enabled;
};

// Levels compare by number, from kError = 1 to kTrace = 5, and an event passes when its level is
// not above that of the chosen directive. With session=trace and session::router=error, a warn
// event for session::router::fwd is covered by both; the longer target is chosen, and 2 > 1 drops
// the event although the shorter one would let it through.
TEST(LogFilter, DirectivesDecideByMostSpecificTarget) {
  const FilterCase cases[] = {
      {"info", LogLevel::kInfo, "larkspindle::session", true},
      {"info", LogLevel::kDebug, "larkspindle::session", false},
      {"warn", LogLevel::kWarn, "x", true},
      {"warn", LogLevel::kInfo, "x", false},
      {"WARN", LogLevel::kInfo, "x", false},
      {"off", LogLevel::kError, "x", false},
      {"trace", LogLevel::kTrace, "x", true},
      // A target directive covers the module and everything below it, not look-alike names.
      {"warn,larkspindle::session=debug", LogLevel::kDebug, "larkspindle::session", true},
      {"warn,larkspindle::session=debug", LogLevel::kDebug, "larkspindle::session::router", true},
      {"warn,larkspindle::session=debug", LogLevel::kTrace, "larkspindle::session::router", false},
      {"warn,larkspindle::session=debug", LogLevel::kDebug, "larkspindle::sessions", false},
      {"warn,larkspindle::session=debug", LogLevel::kInfo, "larkspindle::ipc", false},
      {"warn,larkspindle::session=debug", LogLevel::kWarn, "larkspindle::ipc", true},
      // The longest covering target wins, wherever it stands in the text.
      {"larkspindle::session::router=error,larkspindle::session=trace", LogLevel::kWarn,
       "larkspindle::session::router::fwd", false},
      {"larkspindle::session=trace,larkspindle::session::router=error", LogLevel::kWarn,
       "larkspindle::session::router", false},
      {"larkspindle::session=trace,larkspindle::session::router=error", LogLevel::kTrace,
       "larkspindle::session::graph", true},
      // A target can be quieter than the base level.
      {"debug,larkspindle::ipc=off", LogLevel::kError, "larkspindle::ipc::ring", false},
      {"debug,larkspindle::ipc=off", LogLevel::kDebug, "larkspindle::node", true},
      // Only targets named: everything else is dropped; a bare target allows every level.
      {"larkspindle::ipc=debug", LogLevel::kError, "larkspindle::node", false},
      {"larkspindle::ipc", LogLevel::kTrace, "larkspindle::ipc", true},
      // The same target twice: the later directive wins. Spaces around parts are ignored.
      {"x=error, x=debug", LogLevel::kDebug, "x", true},
      {" info , ", LogLevel::kInfo, "x", true},
  };
  for (const auto& c : cases) {
    auto filter = LogFilter::parse(c.directives);
    // Stops the test before the dereference below, which is undefined on an empty optional.
    ASSERT_TRUE(filter.has_value()) << c.directives;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled)
        << c.directives << " / " << log_level_name(c.level) << " / " << c.target;
  }
}

TEST(LogFilter, MalformedTextFallsBackToInfo) {
  // Each text breaks the syntax in its own way: no target before the sign, an unknown level, no
  // level after the sign, a space inside a target, a target ending in a separator, and a doubled
  // sign.
  for (std::string_view bad : {"=debug", "x=loud", "x=", "a b=info", "x::=info", "x==info"}) {
    EXPECT_FALSE(LogFilter::parse(bad).has_value()) << bad;
    const auto f = LogFilter::parse_or_default(bad);
    EXPECT_TRUE(f.enabled(LogLevel::kInfo, "any")) << bad;
    EXPECT_FALSE(f.enabled(LogLevel::kDebug, "any")) << bad;
  }
  // Empty text is not malformed: parse itself yields the info filter, without the fallback of
  // parse_or_default.
  const auto empty = LogFilter::parse("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->max_level(), LogLevel::kInfo);
}

TEST(LogFilter, ProcessFilterComesFromEnvironment) {
  // Kept so that the last line can reinstall the filter this test overwrites.
  const std::string before = current_log_filter();
  ASSERT_EQ(setenv("LARKSPINDLE_LOG", "error,larkspindle::base=trace", 1), 0);
  // The variable is read on first use of the filter, so a later setenv has no effect until this
  // call reads it again.
  reset_log_filter_from_env();
  // Warn (2) is above the base level error (1), and the larkspindle::base directive does not cover
  // larkspindle::node.
  EXPECT_FALSE(log_enabled(LogLevel::kWarn, "larkspindle::node"));
  EXPECT_TRUE(log_enabled(LogLevel::kTrace, "larkspindle::base::log"));

  ASSERT_EQ(setenv("LARKSPINDLE_LOG", "not a filter=", 1), 0);
  reset_log_filter_from_env();
  // Rejected text is not kept: the reported text is that of the filter in force.
  EXPECT_EQ(current_log_filter(), "info");
  EXPECT_TRUE(log_enabled(LogLevel::kInfo, "larkspindle::node"));
  EXPECT_FALSE(log_enabled(LogLevel::kDebug, "larkspindle::node"));

  ASSERT_EQ(unsetenv("LARKSPINDLE_LOG"), 0);
  reset_log_filter_from_env();
  EXPECT_EQ(current_log_filter(), "info");
  EXPECT_FALSE(set_log_filter("x=bogus"));
  EXPECT_EQ(current_log_filter(), "info");
  set_log_filter(before);
}

TEST(Log, CaptureRecordsLevelTargetMessageAndFields) {
  LogCapture capture;
  const std::string session = "sess-1";
  // Of the five arguments after the format, the last three are LogField values. Counting back from
  // the end therefore leaves "tts" and 3 for the two placeholders.
  LK_LOG(warn, "larkspindle::session::router", "node {} failed after {} tries", "tts", 3,
         field("session_id", session), field("attempts", 3), field("ratio", 0.5));
  LK_LOG(error, "larkspindle::ipc", "plain text");

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, LogLevel::kWarn);
  EXPECT_EQ(records[0].target, "larkspindle::session::router");
  EXPECT_EQ(records[0].message, "node tts failed after 3 tries");
  ASSERT_EQ(records[0].fields.size(), 3u);
  // Values are stored as formatted text, so numbers compare against strings, and an absent name
  // gives nullopt rather than an empty string.
  EXPECT_EQ(records[0].field("session_id"), "sess-1");
  EXPECT_EQ(records[0].field("attempts"), "3");
  EXPECT_EQ(records[0].field("ratio"), "0.5");
  EXPECT_EQ(records[0].field("node_id"), std::nullopt);
  EXPECT_TRUE(records[1].fields.empty());
  // A target computed at the call site (a temporary string) is fine too.
  const std::string module = "larkspindle::dynamic";
  LK_LOG(info, std::string(module), "from {}", "temp");
  EXPECT_EQ(capture.records().back().target, "larkspindle::dynamic");
  EXPECT_TRUE(capture.contains(LogLevel::kError, "plain"));
  EXPECT_FALSE(capture.contains(LogLevel::kWarn, "plain"));
  // Matching is by substring and ignores the level here: "node tts failed after 3 tries", "plain
  // text" and "from temp" each contain a t.
  EXPECT_EQ(capture.count("t"), 3u);
}

TEST(Log, FilteredOutEventEvaluatesNoArguments) {
  LogCapture capture("warn");
  int evaluated = 0;
  auto costly = [&] {
    ++evaluated;
    return 42;
  };
  LK_LOG(debug, "larkspindle::node", "value {}", costly(), field("v", costly()));
  LK_LOG(info, "larkspindle::node", "value {}", costly());
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(capture.records().empty());
  // One call fills the placeholder and one builds the field, so an event that passes takes the
  // counter from 0 to 2.
  LK_LOG(warn, "larkspindle::node", "value {}", costly(), field("v", costly()));
  EXPECT_EQ(evaluated, 2);
  EXPECT_EQ(capture.records().size(), 1u);
}

TEST(Log, CaptureRestoresPreviousFilter) {
  ASSERT_TRUE(set_log_filter("error"));
  {
    LogCapture capture("debug");
    EXPECT_TRUE(log_enabled(LogLevel::kDebug, "x"));
    {
      // The inner filter replaces the process-wide one, so the warn event is lost to the outer
      // capture too. Leaving the block restores "debug", which lets the next event through and
      // gives the outer capture its single record.
      LogCapture inner("error");
      LK_LOG(warn, "x", "dropped by the inner filter");
    }
    LK_LOG(debug, "x", "seen");
    EXPECT_EQ(capture.records().size(), 1u);
  }
  EXPECT_EQ(current_log_filter(), "error");
  EXPECT_FALSE(log_enabled(LogLevel::kWarn, "x"));
  set_log_filter("info");
}

TEST(Log, StderrLineCarriesLevelTargetAndQuotedTextFields) {
  // Redirection has to begin before the event is logged, or the line would go to the real stderr.
  testing::internal::CaptureStderr();
  {
    LogCapture capture("info");
    LK_LOG(info, "larkspindle::base::t", "hello {}", 7, field("who", "a \"b\""), field("n", 3));
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // The search starts at the Z that ends the timestamp, which keeps the changing time out of the
  // comparison. Text is quoted with its inner quotes escaped, while the number stays bare.
  EXPECT_NE(err.find("Z INFO larkspindle::base::t: hello 7 who=\"a \\\"b\\\"\" n=3\n"),
            std::string::npos)
      << err;
}

// Text from a manifest or a peer (a node id, a header value) may hold line breaks and terminal
// escapes; whatever it holds, one event stays one line and forges nothing.
TEST(Log, StderrLineEscapesControlCharactersOfOutsideText) {
  struct Case {
    std::string_view name;
    // Owns its bytes and may hold a NUL. That row passes the length 4 explicitly, because
    // construction from a plain literal would stop after the a.
    std::string text;
    std::string message_part;  // how the message shows it
    std::string field_part;    // how a text field shows it
  };
  const Case cases[] = {
      {"forged line", "n1\n2026-01-01T00:00:00.000000Z ERROR larkspindle: forged",
       "n1\\n2026-01-01T00:00:00.000000Z ERROR larkspindle: forged",
       "\"n1\\n2026-01-01T00:00:00.000000Z ERROR larkspindle: forged\""},
      {"carriage return", "a\rb", "a\\rb", "\"a\\rb\""},
      {"terminal escape", "\x1b[2Jx", "\\x1b[2Jx", "\"\\x1b[2Jx\""},
      {"nul and del", std::string("a\0b\x7f", 4), "a\\x00b\\x7f", "\"a\\x00b\\x7f\""},
      {"utf-8 passes", "caf\xc3\xa9", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    {
      LogCapture capture("info");
      // The text goes in as an argument, not as the format, so braces in it would not be read as
      // placeholders. Using it twice covers both the message and the quoted field.
      LK_LOG(info, "larkspindle::base::t", "node {} ready", c.text, field("node_id", c.text));
      // Captures keep the text as it was.
      ASSERT_TRUE(capture.find("node ").has_value()) << c.name;
      EXPECT_EQ(capture.find("node ")->message, "node " + c.text + " ready") << c.name;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // The first row carries a line break of its own; written raw, it would make this count 2.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
    EXPECT_NE(err.find("node " + c.message_part + " ready node_id=" + c.field_part + "\n"),
              std::string::npos)
        << c.name << ": " << err;
  }
}

TEST(Log, ManyThreadsLogConcurrently) {
  LogCapture capture;
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  // Keeps the 1600 lines off the terminal; captures collect whether or not this output is on.
  set_log_stderr(false);
  for (int t = 0; t < kThreads; ++t) {
    // Copies t, since the loop goes on changing it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        LK_LOG(info, "larkspindle::base::threads", "event {}", i, field("thread", t));
      }
    });
  }
  // Joining first makes the count final: 8 threads times 200 events must give exactly 1600, none
  // lost or doubled.
  for (auto& th : threads) th.join();
  set_log_stderr(true);
  EXPECT_EQ(capture.count("event"), static_cast<std::size_t>(kThreads * kEach));
}

TEST(Log, WaitForSeesEventFromAnotherThread) {
  LogCapture capture;
  std::thread later([] {
    // Makes it likely that the main thread is already waiting when the event arrives.
    std::this_thread::sleep_for(20ms);
    LK_LOG(info, "larkspindle::base", "background done", field("node_id", "n1"));
  });
  // The 5000 ms are a ceiling, not a delay, as the wait ends once an event matches.
  EXPECT_TRUE(capture.wait_for(
      [](const LogRecord& r) { return r.field("node_id") == std::optional<std::string>("n1"); },
      5000ms));
  later.join();
  EXPECT_FALSE(capture.wait_for_message("never logged", 10ms));
}

}  // namespace
}  // namespace larkspindle::base
