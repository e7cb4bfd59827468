/*
 * Checks how AttachStreamLines turns framed container output into pairs of stream number and line.
 * One helper builds frames, the other pushes bytes through a fresh reader in slices of a chosen
 * size and then finishes it, and the collected pairs are compared with the expected ones. Slice
 * size matters because a socket may cut the bytes anywhere, even inside a frame's head.
 */
#include "larkspindle/docker/attach_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace larkspindle::docker {
namespace {

using Lines = std::vector<std::pair<int, std::string>>;

// The length goes in big-endian after the stream number and three zero bytes: "ready\nhal" on
// stream 1 gets the head 1 0 0 0 0 0 0 9.
std::string frame(unsigned char stream, std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out{static_cast<char>(stream),
                  0,
                  0,
                  0,
                  static_cast<char>(n >> 24),
                  static_cast<char>(n >> 16),
                  static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  out.append(payload);
  return out;
}

Lines read(const std::string& stream, std::size_t step) {
  Lines out;
  AttachStreamLines reader([&](int s, std::string_view line) { out.emplace_back(s, line); });
  for (std::size_t at = 0; at < stream.size(); at += step) {
    reader.feed(std::string_view(stream).substr(at, step));
  }
  reader.finish();
  return out;
}

TEST(AttachStreamLines, LinesOfBothStreamsAreTheSameHoweverTheBytesAreCut) {
  const std::string stream = frame(1, "ready\nhal") + frame(2, "warn: x\n") + frame(1, "f\n") +
                             frame(0, "stdin echo\n") + frame(2, "") + frame(2, "tail");
  // "half" is joined across a frame of stream 2, input marked 0 is reported as 1, and "tail" has
  // no newline, so only finish() brings it out.
  const Lines expected{{1, "ready"}, {2, "warn: x"}, {1, "half"}, {1, "stdin echo"}, {2, "tail"}};
  for (std::size_t step : {1u, 3u, 8u, 9u, 1000u}) {
    EXPECT_EQ(read(stream, step), expected) << "cut every " << step << " bytes";
  }
}

TEST(AttachStreamLines, ALineWithoutNewlineIsHandedOnInPiecesOfTheLimit) {
  const std::size_t max = AttachStreamLines::kMaxLine;
  std::string payload(2 * max + 5, 'x');
  payload.append("\nok\n");
  const Lines lines = read(frame(2, payload), 4096);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].second.size(), max);
  EXPECT_EQ(lines[1].second.size(), max);
  EXPECT_EQ(lines[2].second, "xxxxx");
  EXPECT_EQ(lines[3], (std::pair<int, std::string>{2, "ok"}));
}

TEST(AttachStreamLines, AnAnnouncedLengthIsNotBufferedAhead) {
  // A head announcing 4 GiB followed by a few bytes: they are read as they come.
  Lines out;
  AttachStreamLines reader([&](int s, std::string_view line) { out.emplace_back(s, line); });
  // The frame stays incomplete, yet finish() still hands on "b".
  reader.feed(std::string{1, 0, 0, 0, '\xff', '\xff', '\xff', '\xff'} + "a\nb");
  EXPECT_EQ(out, (Lines{{1, "a"}}));
  reader.finish();
  EXPECT_EQ(out, (Lines{{1, "a"}, {1, "b"}}));
}

}  // namespace
}  // namespace larkspindle::docker
