/*
 * Sends the audio engines' log lines to one process-wide sink if installed, otherwise to the base
 * log under its own filter.
 */
#include "larkspindle/nodes/audio/audio_log.h"

#include <atomic>

#include "larkspindle/base/log.h"

namespace larkspindle::nodes::audio {

namespace {

base::LogLevel to_base(AudioLogLevel level) {
  switch (level) {
    case AudioLogLevel::kTrace:
      return base::LogLevel::kTrace;
    case AudioLogLevel::kDebug:
      return base::LogLevel::kDebug;
    case AudioLogLevel::kInfo:
      return base::LogLevel::kInfo;
    case AudioLogLevel::kWarn:
      return base::LogLevel::kWarn;
    case AudioLogLevel::kError:
      return base::LogLevel::kError;
  }
  // Reached only by a value outside the enumerators.
  return base::LogLevel::kInfo;
}

std::atomic<AudioLogSink> g_sink{nullptr};

}  // namespace

AudioLogSink set_audio_log_sink(AudioLogSink sink) { return g_sink.exchange(sink); }

bool audio_log_enabled(AudioLogLevel level, std::string_view target) {
  // An installed sink receives every level and target, bypassing the base filter.
  if (g_sink.load(std::memory_order_relaxed) != nullptr) return true;
  return base::log_enabled(to_base(level), target);
}

void audio_log(AudioLogLevel level, std::string_view target, std::string_view message) {
  // Loaded once, so the pointer tested is the pointer called.
  if (AudioLogSink sink = g_sink.load(std::memory_order_relaxed)) {
    sink(level, target, message);
    return;
  }
  LK_LOG_AT(to_base(level), target, "{}", message);
}

}  // namespace larkspindle::nodes::audio
