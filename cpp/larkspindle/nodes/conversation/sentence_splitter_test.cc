#include "larkspindle/nodes/conversation/sentence_splitter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "larkspindle/base/text.h"
#include "larkspindle/nodes/conversation/unicode_text.h"

namespace larkspindle::nodes::conversation {
namespace {

using ::testing::ElementsAreArray;

TEST(SplitSentences, CutsAfterBoundaryRunsAndKeepsTheRest) {
  struct Case {
    std::string text;
    std::size_t min_length;
    std::vector<std::string> sentences;
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"Hello there. How are you? Fine", 3, {"Hello there.", "How are you?"}, " Fine"},
      {"Really?! Yes...", 3, {"Really?!", "Yes..."}, ""},
      // The trimmed fragment "a." has 2 bytes and is dropped, not carried on.
      {"a. Hi.", 3, {"Hi."}, ""},
      {"Pi is 3.14", 3, {"Pi is 3."}, "14"},
      {"\n\n\n", 1, {}, ""},
      {"\n\n\n", 0, {""}, ""},
      // Length counts bytes: two two-byte letters and a full stop reach 5.
      {"\xC3\xA9\xC3\xA9.", 5, {"\xC3\xA9\xC3\xA9."}, ""},
      {"ab.", 5, {}, ""},
      // Leading Unicode white space (here U+3000) is trimmed from sentences; what trails stays.
      {"\xE3\x80\x80Hi there.\n  more", 3, {"Hi there.\n"}, "  more"},
      // A short sentence closed by a line feed is not cut below the minimum by trimming.
      {"A.\nB.\n", 3, {"A.\n", "B.\n"}, ""},
      {"OK!\r\n", 3, {"OK!"}, ""},
      {"  A. ", 3, {}, " "},
      {"no boundary yet", 3, {}, "no boundary yet"},
  };
  for (const auto& c : cases) {
    SplitResult got = split_sentences(c.text, BoundarySet(), c.min_length);
    EXPECT_THAT(got.sentences, ElementsAreArray(c.sentences)) << c.text;
    EXPECT_EQ(got.rest, c.rest) << c.text;
  }
}

TEST(SplitSentences, PatternIsACharacterSetWithTheLineFeedEscape) {
  struct Case {
    std::optional<std::string> pattern;
    std::u32string boundaries;
  };
  const std::vector<Case> cases = {
      {std::nullopt, U".!?;\n"},
      // Backslash and n are dropped like the other class syntax: no line-feed boundary.
      {R"([.!?;\n]+)", U".!?;"},
      {R"(\n.)", U"."},
      {".|", U".|"},
      {"t.", U"."},
      {"[.]+", U"."},
      {"n\\r\\t", U""},
      {"\xE3\x80\x82", U"\u3002"},
      {std::string(".\n"), U".\n"},
  };
  for (const auto& c : cases) {
    const BoundarySet set = BoundarySet::from_pattern(c.pattern);
    EXPECT_EQ(std::u32string(set.chars().begin(), set.chars().end()), c.boundaries)
        << c.pattern.value_or("<none>");
  }
  // A pattern without the line feed does not split on it, and the letter n never splits.
  for (const char* pattern : {".", R"([.!?;\n]+)"}) {
    const BoundarySet dots = BoundarySet::from_pattern(pattern);
    SplitResult got = split_sentences("one\ntwo. done", dots, 1);
    EXPECT_THAT(got.sentences, ElementsAreArray({"one\ntwo."})) << pattern;
    EXPECT_EQ(got.rest, " done");
  }
  const BoundarySet ideographic = BoundarySet::from_pattern("\xE3\x80\x82");
  EXPECT_THAT(split_sentences("\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82x", ideographic, 1).sentences,
              ElementsAreArray({"\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82"}));
}

TEST(UnicodeText, TrimsAndLowerCases) {
  EXPECT_EQ(base::trim_white_space("\xC2\xA0 x y\t\n"), "x y");
  EXPECT_EQ(base::trim_start_white_space("  x "), "x ");
  EXPECT_EQ(base::code_point_count("a\xC3\xA9\xE2\x80\x94"), 3u);
  std::string lower;
  append_lower(U'\u0130', lower);  // İ lower-cases to two characters
  EXPECT_EQ(lower, "i\xCC\x87");
  // An invalid byte is one character of its own and never stops a walk.
  EXPECT_EQ(base::code_point_at("\xFFx", 0).length, 1u);
}

}  // namespace
}  // namespace larkspindle::nodes::conversation
