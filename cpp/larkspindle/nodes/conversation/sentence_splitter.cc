#include "larkspindle/nodes/conversation/sentence_splitter.h"

#include "larkspindle/base/text.h"

namespace larkspindle::nodes::conversation {

BoundarySet::BoundarySet() {
  for (char32_t c : {U'.', U'!', U'?', U';', U'\n'}) add(c);
}

void BoundarySet::add(char32_t c) {
  chars_.push_back(c);
  if (c < 128) {
    ascii_[c >> 6] |= std::uint64_t{1} << (c & 63);
  } else {
    other_.push_back(c);
  }
}

BoundarySet BoundarySet::from_pattern(const std::optional<std::string>& pattern) {
  if (!pattern) return BoundarySet();
  BoundarySet set;
  set.ascii_ = {};
  set.other_.clear();
  set.chars_.clear();
  const std::string_view text = *pattern;
  for (std::size_t i = 0; i < text.size();) {
    const base::CodePoint ch = base::code_point_at(text, i);
    i += ch.length;
    switch (ch.code) {
      case U'[':
      case U']':
      case U'+':
      case U'\\':
      case U'n':
      case U'r':
      case U't':
        continue;
      default:
        set.add(ch.code);
    }
  }
  return set;
}

SplitResult split_sentences(std::string_view text, const BoundarySet& boundaries,
                            std::size_t min_length) {
  SplitResult out;
  std::size_t start = 0;  // the current candidate is text[start, i)
  std::size_t i = 0;
  while (i < text.size()) {
    const base::CodePoint ch = base::code_point_at(text, i);
    i += ch.length;
    if (!boundaries.contains(ch.code)) continue;
    while (i < text.size()) {
      const base::CodePoint next = base::code_point_at(text, i);
      if (!boundaries.contains(next.code)) break;
      i += next.length;
    }
    // Only leading white space goes: a boundary run that ends in a line feed belongs to its
    // sentence, so "A." and its line feed are one sentence of three bytes, not two.
    const std::string_view candidate = base::trim_start_white_space(text.substr(start, i - start));
    if (candidate.size() >= min_length) out.sentences.emplace_back(candidate);
    start = i;
  }
  out.rest.assign(text.substr(start));
  return out;
}

}  // namespace larkspindle::nodes::conversation
