#pragma once

// Packed RGB to planar YUV 4:2:0 with the BT.601 matrix, in one of two ranges:
// - full range (JFIF: Y 0..255, chroma 0..255 around 128), as the Y4M writer stores it with a
//   header that says so;
// - limited range (Y 16..235, chroma 16..240 around 128), what a video stream's "yuv420p" means
//   unless it is tagged otherwise, and so what the video encoder feeds its codec.
//
// Output: Y plane (width x height), then U and V planes of cw x ch each, cw = (width + 1) / 2,
// ch = (height + 1) / 2; one sample per 2x2 block from the block's average R, G, B (an odd last
// row or column is used twice). Arithmetic is 32-bit float with a fixed operation order (no
// fused multiply-add; colour.cc is built with -ffp-contract=off), so results are the same bytes
// on every build and every path.
//
// Input: packed rows top to bottom without padding, 3 (RGB) or 4 (RGBA, alpha ignored) bytes per
// pixel. Bytes beyond width x height pixels are ignored. Sizes are checked with overflow-checked
// arithmetic before any pixel is read: a short input or a size that does not fit is an
// InvalidData error, never a read past the buffer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "larkspindle/types/error.h"

namespace larkspindle::types {

enum class YuvRange { kFull, kLimited };

Result<std::vector<uint8_t>> rgb24_to_yuv420p(std::span<const uint8_t> data, size_t width,
                                              size_t height, YuvRange range = YuvRange::kFull);
Result<std::vector<uint8_t>> rgba32_to_yuv420p(std::span<const uint8_t> data, size_t width,
                                               size_t height, YuvRange range = YuvRange::kFull);

// Length of the YUV 4:2:0 output for a frame, or none when it does not fit in size_t.
std::optional<size_t> yuv420p_size(size_t width, size_t height);

}  // namespace larkspindle::types
