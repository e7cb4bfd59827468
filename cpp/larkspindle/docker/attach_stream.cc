/*
 * Cuts a framed byte stream into lines for a sink. feed alternates between collecting a head and
 * passing payload on, and partial lines survive across frames and calls, separately per stream,
 * until a newline, the size limit or finish releases them.
 */
#include "larkspindle/docker/attach_stream.h"

#include <algorithm>

namespace larkspindle::docker {

void AttachStreamLines::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    if (remaining_ == 0) {
      const std::size_t take = std::min(8 - head_.size(), bytes.size());
      head_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (head_.size() < 8) return;
      const auto* h = reinterpret_cast<const unsigned char*>(head_.data());
      stream_ = h[0] == 2 ? 2 : 1;
      // Length bytes 0, 0, 1, 2 give 258. A zero length leaves remaining_ at 0, so the next byte
      // starts another head.
      remaining_ = (std::size_t{h[4]} << 24) | (std::size_t{h[5]} << 16) |
                   (std::size_t{h[6]} << 8) | std::size_t{h[7]};
      head_.clear();
      continue;
    }
    const std::size_t take = std::min(remaining_, bytes.size());
    take_payload(bytes.substr(0, take));
    bytes.remove_prefix(take);
    remaining_ -= take;
  }
}

void AttachStreamLines::take_payload(std::string_view bytes) {
  std::string& line = partial_[stream_];
  while (!bytes.empty()) {
    const std::size_t newline = bytes.find('\n');
    const std::string_view part = bytes.substr(0, newline);
    const std::size_t room = kMaxLine - line.size();
    // A line of exactly kMaxLine bytes isn't cut: its newline then finds an empty part and zero
    // room, and the line goes out once.
    if (part.size() > room) {
      line.append(part.substr(0, room));
      sink_(stream_, line);
      line.clear();
      bytes.remove_prefix(room);
      continue;
    }
    line.append(part);
    if (newline == std::string_view::npos) return;
    sink_(stream_, line);
    line.clear();
    bytes.remove_prefix(newline + 1);
  }
}

void AttachStreamLines::finish() {
  for (int s : {1, 2}) {
    if (!partial_[s].empty()) sink_(s, partial_[s]);
    partial_[s].clear();
  }
}

}  // namespace larkspindle::docker
