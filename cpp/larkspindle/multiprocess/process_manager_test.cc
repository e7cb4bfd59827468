#include "larkspindle/multiprocess/process_manager.h"

#include <gtest/gtest.h>

namespace larkspindle::multiprocess {
namespace {

using Clock = std::chrono::steady_clock;

struct Seen {
  std::vector<std::string> relogged, notes, lines;
  ChildOutputRelay relay() {
    return ChildOutputRelay([this](std::string_view l) { relogged.emplace_back(l); },
                            [this](std::string_view n) { notes.emplace_back(n); },
                            [this](std::string_view l) { lines.emplace_back(l); });
  }
};

TEST(ChildOutputRelay, LinesEndAtNewlineOrTheCapWhereverTheBytesAreCut) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  const std::string cap(ChildOutputRelay::kMaxLine, 'x');
  const std::vector<Case> cases = {
      {"split lines", {"ab", "c\nd", "e\r\n", "tail"}, {"abc", "de", "tail"}},
      {"empty lines", {"\n\n"}, {"", ""}},
      {"exactly the cap, then newline", {cap, "\n"}, {cap}},
      {"cap + 1 without newline", {cap + "y"}, {cap, "y"}},
      // A progress bar: carriage returns, never a newline, for far longer than the cap.
      {"progress bar",
       {std::string(3 * ChildOutputRelay::kMaxLine, '\r')},
       {std::string(ChildOutputRelay::kMaxLine, '\r'),
        std::string(ChildOutputRelay::kMaxLine, '\r'),
        std::string(ChildOutputRelay::kMaxLine, '\r')}},
  };
  for (const auto& c : cases) {
    Seen seen;
    auto relay = seen.relay();
    const auto t = Clock::now();
    for (const auto& chunk : c.chunks) relay.feed(chunk, t);
    relay.finish(t);
    EXPECT_EQ(seen.lines, c.lines) << c.name;
    for (const auto& l : seen.lines) EXPECT_LE(l.size(), ChildOutputRelay::kMaxLine) << c.name;
  }
}

TEST(ChildOutputRelay, RelogIsRateLimitedAndCappedButEveryLineIsSeen) {
  Seen seen;
  auto relay = seen.relay();
  auto t = Clock::now();
  const std::string line(1023, 'a');  // 1 KiB with its newline
  // A burst far past the budget: the first 256 lines are relogged, the rest counted.
  for (int i = 0; i < 1000; ++i) relay.feed(line + "\n", t);
  EXPECT_EQ(seen.lines.size(), 1000u);
  EXPECT_EQ(seen.relogged.size(), ChildOutputRelay::kBurstBytes / 1024);
  EXPECT_TRUE(seen.notes.empty());
  // One second later the budget has refilled by 64 KiB: the suppressed count is noted first.
  t += std::chrono::seconds(1);
  relay.feed(line + "\n", t);
  ASSERT_EQ(seen.notes.size(), 1u);
  EXPECT_EQ(seen.notes[0], "744 output lines were not relogged (rate limit)");
  // Over a long, slow life the total relogged stops at the lifetime cap, noted once.
  for (int i = 0; i < 40'000; ++i) {
    t += std::chrono::milliseconds(100);
    relay.feed(line + "\n", t);
  }
  std::uint64_t bytes = 0;
  for (const auto& l : seen.relogged) bytes += l.size() + 1;
  EXPECT_LE(bytes, ChildOutputRelay::kLifetimeBytes);
  EXPECT_GT(bytes, ChildOutputRelay::kLifetimeBytes - 2048);
  EXPECT_EQ(seen.notes.size(), 2u);
  EXPECT_TRUE(seen.notes[1].starts_with("output past 16 MiB is no longer relogged"))
      << seen.notes[1];
}

}  // namespace
}  // namespace larkspindle::multiprocess
