#pragma once

// Small pieces every audio node type shares: mapping the engines' error values onto the
// runtime's, and the texts the contract's default operations answer with.

#include <string_view>
#include <utility>

#include "larkspindle/nodes/audio/audio_error.h"
#include "larkspindle/types/error.h"

namespace larkspindle::nodes::audio {

inline constexpr std::string_view kNoInputDataProvided = "No input data provided";

inline types::Error to_error(AudioError e) {
  return e.kind == AudioErrorKind::kConfig ? types::Error::config(std::move(e.message))
                                           : types::Error::execution(std::move(e.message));
}

}  // namespace larkspindle::nodes::audio
