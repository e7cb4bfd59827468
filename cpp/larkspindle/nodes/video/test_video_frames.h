#pragma once

// Frames for the video tests and benchmarks: smooth gradients that move from frame to frame
// (codecs must really code motion, and a constant colour would hide a wrong plane order), and
// the PSNR of a decoded picture against its source.

#include <cstdint>

#include "larkspindle/types/runtime_data.h"

namespace larkspindle::nodes::video {

// Frame `index` of a moving gradient, packed I420 (Yuv420p), w×h (both even).
types::RuntimeData::Video moving_gradient_i420(std::uint32_t w, std::uint32_t h,
                                               std::uint64_t index);
// The same picture idea as packed RGB24.
types::RuntimeData::Video moving_gradient_rgb24(std::uint32_t w, std::uint32_t h,
                                                std::uint64_t index);

// PSNR in dB of two equally long byte buffers (peak 255); +infinity when they are equal, 0 when
// the lengths differ or are zero.
double psnr(const types::Bytes& a, const types::Bytes& b);

}  // namespace larkspindle::nodes::video
