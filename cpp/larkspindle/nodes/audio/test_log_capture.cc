/*
 * Collects audio log lines in one process-wide list through a plain function installed as the log
 * sink.
 */
#include "larkspindle/nodes/audio/test_log_capture.h"

#include <mutex>

namespace larkspindle::nodes::audio::testing {

namespace {

std::mutex g_mu;
std::vector<LoggedLine> g_lines;

void capture(AudioLogLevel level, std::string_view target, std::string_view message) {
  std::lock_guard lock(g_mu);
  g_lines.push_back({level, std::string(target), std::string(message)});
}

}  // namespace

// Every capture shares the list, so constructing a second one empties what the first collected.
// Each restores the sink it found, so nested captures must end in reverse order.
LogCapture::LogCapture() : previous_(set_audio_log_sink(&capture)) { clear(); }
LogCapture::~LogCapture() { set_audio_log_sink(previous_); }

const std::vector<LoggedLine>& LogCapture::lines() const { return g_lines; }

bool LogCapture::has(AudioLogLevel level, const std::string& message) const {
  std::lock_guard lock(g_mu);
  for (const auto& l : g_lines) {
    if (l.level == level && l.message == message) return true;
  }
  return false;
}

void LogCapture::clear() {
  std::lock_guard lock(g_mu);
  g_lines.clear();
}

}  // namespace larkspindle::nodes::audio::testing
