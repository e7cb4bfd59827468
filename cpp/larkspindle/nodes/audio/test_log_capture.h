#pragma once

// Captures the audio engines' log lines for the duration of a test.

#include <string>
#include <vector>

#include "larkspindle/nodes/audio/audio_log.h"

namespace larkspindle::nodes::audio::testing {

struct LoggedLine {
  AudioLogLevel level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<LoggedLine>& lines() const;
  // Whether some line at `level` has exactly this message.
  bool has(AudioLogLevel level, const std::string& message) const;
  void clear();

 private:
  AudioLogSink previous_;
};

}  // namespace larkspindle::nodes::audio::testing
