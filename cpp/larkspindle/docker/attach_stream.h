#pragma once

// The engine's attach stream of a container without a terminal: frames of an 8-byte head
// (stream type, three zero bytes, payload length as a big-endian 32-bit number) followed by the
// payload. The reader turns it into the lines of the container's standard output and error.
//
// The stream comes from outside the process, so nothing in it decides how much is buffered:
// payload bytes are consumed as they arrive (a frame's announced length is never reserved), and a
// line longer than kMaxLine is handed on in pieces of kMaxLine bytes.
//
// Thread safety: none; one reader per stream.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace larkspindle::docker {

class AttachStreamLines {
 public:
  static constexpr std::size_t kMaxLine = std::size_t{64} * 1024;
  // Called with the stream (1 standard output, 2 standard error; any other type counts as 1) and
  // one line without its newline.
  using LineSink = std::function<void(int stream, std::string_view line)>;

  explicit AttachStreamLines(LineSink sink) : sink_(std::move(sink)) {}

  // Takes the next bytes of the stream, cut anywhere.
  void feed(std::string_view bytes);
  // The stream ended: hands on what is left of an unterminated line of each stream.
  void finish();

 private:
  void take_payload(std::string_view bytes);

  LineSink sink_;
  std::string head_;           // the head bytes of the next frame read so far
  std::size_t remaining_ = 0;  // payload bytes of the current frame still to come
  int stream_ = 1;             // the current frame's stream
  std::string partial_[3];     // the unterminated line of streams 1 and 2
};

}  // namespace larkspindle::docker
