// Fuzz target for the reader of a container's multiplexed attach stream.
//
// Invariants checked on every input, besides "no crash, no hang, no leak, no UB": the stream fed
// in pieces cut where the first byte says gives the same lines as when fed whole, and no line is
// longer than the reader's limit.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "larkspindle/docker/attach_stream.h"

namespace {

using larkspindle::docker::AttachStreamLines;

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::pair<int, std::string>> read_all(const std::vector<std::string_view>& pieces) {
  std::vector<std::pair<int, std::string>> out;
  AttachStreamLines reader([&](int stream, std::string_view line) {
    check(stream == 1 || stream == 2);
    check(line.size() <= AttachStreamLines::kMaxLine);
    out.emplace_back(stream, line);
  });
  for (std::string_view piece : pieces) reader.feed(piece);
  reader.finish();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 17;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < text.size(); at += step) pieces.push_back(text.substr(at, step));
  check(read_all({text}) == read_all(pieces));
  return 0;
}
