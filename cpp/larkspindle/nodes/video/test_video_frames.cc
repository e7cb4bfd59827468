/*
 * Builds synthetic frames that depend only on size and frame number, and scores how close two byte
 * buffers are. Both generators fill in the frame's metadata, size the packed buffer and compute
 * each sample with integer arithmetic, taking the moving channels from one shared triangle wave.
 * No state is kept, so a test can rebuild the source frame from the same arguments and pass it to
 * psnr with the decoded one.
 */
#include "larkspindle/nodes/video/test_video_frames.h"

#include <cmath>
#include <limits>

namespace larkspindle::nodes::video {
namespace {

// A triangle wave over [0, period): rises for half the period, falls for the other half.
std::uint32_t triangle(std::uint64_t t, std::uint32_t half) {
  // With half = 4, t = 0..8 gives 0 1 2 3 4 3 2 1 0. The wave wraps without the jump of a plain
  // modulo ramp. `half` must not be zero.
  const std::uint64_t p = t % (2ull * half);
  return static_cast<std::uint32_t>(p < half ? p : 2ull * half - p);
}

}  // namespace

types::RuntimeData::Video moving_gradient_i420(std::uint32_t w, std::uint32_t h,
                                               std::uint64_t index) {
  types::RuntimeData::Video v;
  v.width = w;
  v.height = h;
  v.format = types::PixelFormat::kYuv420p;
  v.frame_number = index;
  v.timestamp_us = index * 33333;
  const std::uint32_t cw = w / 2, ch = h / 2;
  v.pixel_data.resize(static_cast<std::size_t>(w) * h + 2ull * cw * ch);
  std::uint8_t* y = v.pixel_data.data();
  std::uint8_t* u = y + static_cast<std::size_t>(w) * h;
  std::uint8_t* vv = u + static_cast<std::size_t>(cw) * ch;
  // The wave peaks at w, so luma spans 16..235. Each step of `index` shifts the pattern three
  // columns to the left, and r / 2 slants it.
  for (std::uint32_t r = 0; r < h; ++r)
    for (std::uint32_t c = 0; c < w; ++c)
      y[static_cast<std::size_t>(r) * w + c] =
          static_cast<std::uint8_t>(16 + triangle(c + r / 2 + 3 * index, w) * 219 / w);
  // U changes only down the rows and V only across columns and over time, so the two planes cannot
  // be mistaken for each other.
  for (std::uint32_t r = 0; r < ch; ++r) {
    for (std::uint32_t c = 0; c < cw; ++c) {
      u[static_cast<std::size_t>(r) * cw + c] = static_cast<std::uint8_t>(96 + r * 64 / ch);
      vv[static_cast<std::size_t>(r) * cw + c] =
          static_cast<std::uint8_t>(96 + triangle(c + index, cw) * 64 / cw);
    }
  }
  return v;
}

types::RuntimeData::Video moving_gradient_rgb24(std::uint32_t w, std::uint32_t h,
                                                std::uint64_t index) {
  types::RuntimeData::Video v;
  v.width = w;
  v.height = h;
  v.format = types::PixelFormat::kRgb24;
  v.frame_number = index;
  v.timestamp_us = index * 33333;
  v.pixel_data.resize(static_cast<std::size_t>(w) * h * 3);
  for (std::uint32_t r = 0; r < h; ++r) {
    for (std::uint32_t c = 0; c < w; ++c) {
      std::uint8_t* p = v.pixel_data.data() + (static_cast<std::size_t>(r) * w + c) * 3;
      p[0] = static_cast<std::uint8_t>(triangle(c + 2 * index, w) * 255 / w);
      p[1] = static_cast<std::uint8_t>(r * 255 / h);
      p[2] = static_cast<std::uint8_t>(triangle(c + r + index, w) * 255 / w);
    }
  }
  return v;
}

double psnr(const types::Bytes& a, const types::Bytes& b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    sum += d * d;
  }
  // Equal buffers would make the division below one by zero. For comparison, a difference of 1 in
  // every byte gives mse 1 and about 48.13 dB.
  if (sum == 0.0) return std::numeric_limits<double>::infinity();
  const double mse = sum / static_cast<double>(a.size());
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace larkspindle::nodes::video
