#pragma once

// One outlet for the log lines of the audio engines: by default the runtime's structured log
// (filtered by target and level like every other line); tests install a capturing sink to
// assert on the exact texts.

#include <string>
#include <string_view>

namespace larkspindle::nodes::audio {

enum class AudioLogLevel { kTrace, kDebug, kInfo, kWarn, kError };

using AudioLogSink = void (*)(AudioLogLevel level, std::string_view target,
                              std::string_view message);

// Installs `sink` (nullptr restores the default) and returns the previous one. Not meant to be
// changed while engines run on other threads.
AudioLogSink set_audio_log_sink(AudioLogSink sink);

// Whether a line at `level` for `target` would be written: callers check before formatting
// costly lines.
bool audio_log_enabled(AudioLogLevel level, std::string_view target);

void audio_log(AudioLogLevel level, std::string_view target, std::string_view message);

}  // namespace larkspindle::nodes::audio
