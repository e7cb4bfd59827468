#pragma once

// Cuts a server-sent event stream into the payloads of its "data: " lines, as they complete.
//
// A line ends at a line feed; carriage returns and line feeds at its end are removed, so CR LF
// and LF streams read alike, and a chunk may end anywhere (mid-line, mid-character). Lines that
// are not valid UTF-8, blank lines, comments, event names, other fields and "data:" without the
// space are skipped. Only the unfinished tail is buffered, and at most `max_line_bytes` of it, so
// a stream without line feeds cannot grow memory without bound.
//
// Thread safety: one reader per stream, used by one task.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace larkspindle::llm {

class SseDataReader {
 public:
  explicit SseDataReader(std::size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

  // Appends received bytes. False when the unfinished line has grown beyond the limit.
  bool feed(std::string_view chunk);
  // The payload of the next complete "data: " line, or none when no complete line is left.
  std::optional<std::string> next_data();

 private:
  std::string buffer_;
  std::size_t pos_ = 0;  // start of the unread part of buffer_
  std::size_t max_line_bytes_;
};

// Whether a payload is the OpenAI-compatible end marker ("[DONE]", blanks around it allowed).
bool is_done_payload(std::string_view payload);

}  // namespace larkspindle::llm
