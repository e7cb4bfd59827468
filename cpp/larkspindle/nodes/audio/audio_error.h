#pragma once

// Error values of the audio engines. The node layer maps them onto the runtime's `Error`:
// kExecution becomes an `Execution` error, kConfig a `ConfigError`, with the message unchanged.

#include <cstdint>
#include <expected>
#include <string>

namespace larkspindle::nodes::audio {

enum class AudioErrorKind : uint8_t { kExecution, kConfig };

struct AudioError {
  AudioErrorKind kind = AudioErrorKind::kExecution;
  std::string message;

  static AudioError execution(std::string message) {
    return {AudioErrorKind::kExecution, std::move(message)};
  }
  static AudioError config(std::string message) {
    return {AudioErrorKind::kConfig, std::move(message)};
  }
  bool operator==(const AudioError&) const = default;
};

template <class T>
using AudioResult = std::expected<T, AudioError>;

}  // namespace larkspindle::nodes::audio
