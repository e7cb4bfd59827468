/*
 * Converts packed RGB or RGBA frames to planar YUV 4:2:0. The two public converters differ in
 * bytes per pixel and in the name put into error texts; both go through one path that checks the
 * frame size and input length, allocates the output and picks the coefficients for the range. The
 * pixel loop behind it does no checks of its own: it makes one pass for luma, then one over 2x2
 * blocks for chroma.
 */
#include "larkspindle/types/colour.h"

#include <fmt/format.h>

#include <cmath>

namespace larkspindle::types {
namespace {

// One range's coefficients: Y = y_offset + yr·R + yg·G + yb·B, U = 128 + ur·R + ug·G + ub·B,
// V = 128 + vr·R + vg·G + vb·B.
struct Matrix {
  float yr, yg, yb, y_offset;
  float ur, ug, ub;
  float vr, vg, vb;
};

// BT.601 in full range (JFIF), and the same scaled to 219 luma and 224 chroma steps above 16.
constexpr Matrix kFullRange = {0.299f,     0.587f, 0.114f, 0.0f,       -0.168736f,
                               -0.331264f, 0.5f,   0.5f,   -0.418688f, -0.081312f};
// Limited white gives 219 + 16 = 235, and the largest chroma swing is 255 · 0.5 · 224/255 = 112,
// hence 16..240 around 128.
constexpr double kLumaScale = 219.0 / 255.0, kChromaScale = 224.0 / 255.0;
// Scaled in double and rounded once to float. The chroma rows sum to zero, which keeps greys at U
// = V = 128.
constexpr Matrix kLimitedRange = {
    static_cast<float>(0.299 * kLumaScale),       static_cast<float>(0.587 * kLumaScale),
    static_cast<float>(0.114 * kLumaScale),       16.0f,
    static_cast<float>(-0.168736 * kChromaScale), static_cast<float>(-0.331264 * kChromaScale),
    static_cast<float>(0.5 * kChromaScale),       static_cast<float>(0.5 * kChromaScale),
    static_cast<float>(-0.418688 * kChromaScale), static_cast<float>(-0.081312 * kChromaScale)};

constexpr float kOffset = 128.0f, kQuarter = 0.25f, kMax = 255.0f;

// Round half away from zero, then clamp to a byte.
inline uint8_t clamp_byte(float v) {
  // Rounding comes before the range tests: 255.5 becomes 256 and then 255. The cast therefore
  // never sees an out-of-range float, which would be undefined.
  const float r = std::round(v);
  if (r < 0.0f) return 0;
  if (r > kMax) return 255;
  return static_cast<uint8_t>(r);
}

// `bpp` bytes per pixel (3 or 4); sizes already checked by the caller.
void convert(const uint8_t* px, size_t width, size_t height, size_t bpp, const Matrix& m,
             uint8_t* out) {
  const size_t cw = (width + 1) / 2;
  const size_t ch = (height + 1) / 2;
  // The planes follow each other without gaps: for 3x3, cw = ch = 2, so U starts at byte 9 and V
  // at byte 13.
  uint8_t* y_plane = out;
  uint8_t* u_plane = out + width * height;
  uint8_t* v_plane = u_plane + cw * ch;

  for (size_t row = 0; row < height; ++row) {
    const uint8_t* src = px + row * width * bpp;
    uint8_t* dst = y_plane + row * width;
    for (size_t col = 0; col < width; ++col) {
      const float r = src[col * bpp], g = src[col * bpp + 1], b = src[col * bpp + 2];
      // Products rounded one by one, sums left to right.
      const float rr = r * m.yr;
      const float gg = g * m.yg;
      const float bb = b * m.yb;
      // Adding the full range's offset of 0 changes no bit.
      dst[col] = clamp_byte(((rr + gg) + bb) + m.y_offset);
    }
  }

  for (size_t cy = 0; cy < ch; ++cy) {
    // Only the second index can pass the edge: with height 3 and cy = 1, r0 is 2 and r1 is clamped
    // from 3 to 2, so the last row counts twice.
    const size_t r0 = std::min(2 * cy, height - 1);
    const size_t r1 = std::min(2 * cy + 1, height - 1);
    for (size_t cx = 0; cx < cw; ++cx) {
      const size_t c0 = std::min(2 * cx, width - 1);
      const size_t c1 = std::min(2 * cx + 1, width - 1);
      const uint8_t* p00 = px + (r0 * width + c0) * bpp;
      const uint8_t* p01 = px + (r0 * width + c1) * bpp;
      const uint8_t* p10 = px + (r1 * width + c0) * bpp;
      const uint8_t* p11 = px + (r1 * width + c1) * bpp;
      // Sums of four bytes are exact in float.
      const float rm = static_cast<float>(p00[0] + p01[0] + p10[0] + p11[0]) * kQuarter;
      const float gm = static_cast<float>(p00[1] + p01[1] + p10[1] + p11[1]) * kQuarter;
      const float bm = static_cast<float>(p00[2] + p01[2] + p10[2] + p11[2]) * kQuarter;
      const float ur = rm * m.ur, ug = gm * m.ug, ub = bm * m.ub;
      const float vr = rm * m.vr, vg = gm * m.vg, vb = bm * m.vb;
      const size_t at = cy * cw + cx;
      // The offset is added right after the red term; another order could round differently and
      // change bytes. Pure red gives U = -43.03 + 128, stored as 85.
      u_plane[at] = clamp_byte(((ur + kOffset) + ug) + ub);
      v_plane[at] = clamp_byte(((vr + kOffset) + vg) + vb);
    }
  }
}

Result<std::vector<uint8_t>> checked_convert(std::span<const uint8_t> data, size_t width,
                                             size_t height, size_t bpp, YuvRange range,
                                             const char* what) {
  size_t pixels = 0, need = 0;
  // The pixel count is checked before it is multiplied by bpp, so a wrapped product can't pass as
  // a small size.
  if (__builtin_mul_overflow(width, height, &pixels) ||
      __builtin_mul_overflow(pixels, bpp, &need)) {
    return std::unexpected(
        Error::invalid_data(fmt::format("{}: frame size {}x{} is too large", what, width, height)));
  }
  const auto total = yuv420p_size(width, height);
  if (!total) {
    return std::unexpected(
        Error::invalid_data(fmt::format("{}: frame size {}x{} is too large", what, width, height)));
  }
  // A 2x2 RGB frame needs 12 bytes: 11 are refused, while 13 are accepted and the last is never
  // read.
  if (data.size() < need) {
    return std::unexpected(
        Error::invalid_data(fmt::format("{}: input holds {} bytes, expected at least {} for {}x{}",
                                        what, data.size(), need, width, height)));
  }
  std::vector<uint8_t> out(*total, 0);
  // With a zero side the output is already complete, as its length is 0 too.
  if (pixels != 0)
    convert(data.data(), width, height, bpp,
            range == YuvRange::kLimited ? kLimitedRange : kFullRange, out.data());
  return out;
}

}  // namespace

std::optional<size_t> yuv420p_size(size_t width, size_t height) {
  // A 3x3 frame gives 9 luma and 2 · (2 · 2) chroma bytes, 17 in total; overflow at any step gives
  // none.
  size_t y = 0, c = 0, c2 = 0, total = 0;
  // (w + 1) / 2 without overflowing at SIZE_MAX.
  const size_t cw = width / 2 + width % 2;
  const size_t ch = height / 2 + height % 2;
  if (__builtin_mul_overflow(width, height, &y) || __builtin_mul_overflow(cw, ch, &c) ||
      __builtin_mul_overflow(c, size_t{2}, &c2) || __builtin_add_overflow(y, c2, &total)) {
    return std::nullopt;
  }
  return total;
}

Result<std::vector<uint8_t>> rgb24_to_yuv420p(std::span<const uint8_t> data, size_t width,
                                              size_t height, YuvRange range) {
  return checked_convert(data, width, height, 3, range, "rgb24_to_yuv420p");
}

Result<std::vector<uint8_t>> rgba32_to_yuv420p(std::span<const uint8_t> data, size_t width,
                                               size_t height, YuvRange range) {
  return checked_convert(data, width, height, 4, range, "rgba32_to_yuv420p");
}

}  // namespace larkspindle::types
