#pragma once

// Cutting streamed LLM text into sentences for text-to-speech, shared by the text collector and
// the conversation coordinator.
//
// The split pattern is a set of characters, not a regular expression: the node's "split_pattern"
// text minus the characters '[', ']', '+', '\\', 'n', 'r' and 't' wherever they occur (so a
// class written like a regular expression, "[.!?;]+", gives its members). A backslash followed by
// the letter n is no escape: both are left out, so "[.!?;\n]+" does not split on line feeds. Only
// a real line feed in the pattern is a line-feed boundary.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspindle::nodes::conversation {

// The boundary characters of a node. Immutable after construction; cheap membership tests.
class BoundarySet {
 public:
  // The default five: '.', '!', '?', ';' and line feed.
  BoundarySet();
  // From a "split_pattern" text (none: the default five).
  static BoundarySet from_pattern(const std::optional<std::string>& pattern);

  bool contains(char32_t c) const {
    if (c < 128) return (ascii_[c >> 6] >> (c & 63)) & 1U;
    for (char32_t b : other_)
      if (b == c) return true;
    return false;
  }
  // The characters in pattern order (duplicates kept).
  const std::vector<char32_t>& chars() const { return chars_; }

 private:
  void add(char32_t c);

  std::array<std::uint64_t, 2> ascii_{};
  std::vector<char32_t> other_;
  std::vector<char32_t> chars_;
};

struct SplitResult {
  std::vector<std::string> sentences;
  std::string rest;  // the text after the last boundary run, unchanged
};

// Walks `text`; after each run of boundary characters the candidate, without its leading Unicode
// white space (its trailing characters stay, a closing line feed included), is a sentence when it
// has at least `min_length` bytes and is dropped otherwise (either way the next candidate starts
// empty).
SplitResult split_sentences(std::string_view text, const BoundarySet& boundaries,
                            std::size_t min_length);

}  // namespace larkspindle::nodes::conversation
