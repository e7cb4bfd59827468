#pragma once

// Whole-signal conversion of mono audio with the sinc converter in fixed-input-block mode, as the
// benchmark harness uses to bring input files to its working rate.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "larkspindle/types/error.h"

namespace larkspindle::nodes::audio {

inline constexpr size_t kOfflineBlockFrames = 1024;

// Empty input or equal rates: a copy. Otherwise the signal is fed in blocks of 1024 frames (the
// last completed with zeros: that is the end of the signal, nothing follows it), and the output
// is cut to round(len x ratio) when longer. The converter's delay is kept, as with the streaming
// engine. Errors carry the converter's reason (a rate of 0, for instance).
// Frames of `channels` interleaved samples summed in channel order and divided by `channels`; a
// trailing incomplete frame is dropped. 0 channels is treated as 1.
std::vector<float> downmix_to_mono(std::span<const float> interleaved, size_t channels);

types::Result<std::vector<float>> resample_input(std::span<const float> mono, uint32_t source_rate,
                                                 uint32_t target_rate);

}  // namespace larkspindle::nodes::audio
