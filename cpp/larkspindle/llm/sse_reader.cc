/*
 * Reassembles lines from stream chunks of any size and hands out their "data: " payloads; call
 * feed, then next_data until it gives nullopt.
 */
#include "larkspindle/llm/sse_reader.h"

#include "larkspindle/base/text.h"
#include "larkspindle/base/utf8.h"

namespace larkspindle::llm {

bool SseDataReader::feed(std::string_view chunk) {
  // Drop what was read before appending, so the buffer holds only the unfinished tail.
  if (pos_ > 0) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  buffer_.append(chunk);
  const auto last_lf = buffer_.rfind('\n');
  // Measures the unfinished line alone: after "data: a\nda" the tail is 2. Complete lines are not
  // held to the limit.
  const std::size_t tail =
      last_lf == std::string::npos ? buffer_.size() : buffer_.size() - last_lf - 1;
  return tail <= max_line_bytes_;
}

std::optional<std::string> SseDataReader::next_data() {
  while (pos_ < buffer_.size()) {
    const auto lf = buffer_.find('\n', pos_);
    if (lf == std::string::npos) return std::nullopt;
    std::string_view line(buffer_.data() + pos_, lf + 1 - pos_);
    pos_ = lf + 1;
    // Checked on a whole line, since a chunk may end inside a character; an invalid line is
    // skipped.
    if (!base::is_valid_utf8(line)) continue;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty() || !line.starts_with("data: ")) continue;
    line.remove_prefix(6);
    return std::string(line);
  }
  return std::nullopt;
}

bool is_done_payload(std::string_view payload) { return base::trim_ascii(payload) == "[DONE]"; }

}  // namespace larkspindle::llm
