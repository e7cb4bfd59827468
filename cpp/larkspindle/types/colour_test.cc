#include "larkspindle/types/colour.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace larkspindle::types {
namespace {

using Pixels = std::vector<uint8_t>;

Pixels yuv(const Pixels& rgb, size_t w, size_t h) {
  auto r = rgb24_to_yuv420p(rgb, w, h);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : Pixels{};
}

TEST(Colour, SinglePixels) {
  const std::vector<std::pair<Pixels, Pixels>> cases = {
      {{0, 0, 0}, {0, 128, 128}},         {{255, 255, 255}, {255, 128, 128}},
      {{255, 0, 0}, {76, 85, 255}},  // V reaches 255.5 and is clamped
      {{0, 255, 0}, {150, 44, 21}},       {{0, 0, 255}, {29, 255, 107}},  // U from 255.5
      {{128, 128, 128}, {128, 128, 128}},
  };
  for (const auto& [rgb, want] : cases) EXPECT_EQ(yuv(rgb, 1, 1), want);
}

// Limited range: black and white at 16 and 235, the colours' chroma within 16..240, and the
// same block averaging.
TEST(Colour, LimitedRangePixels) {
  const std::vector<std::pair<Pixels, Pixels>> cases = {
      {{0, 0, 0}, {16, 128, 128}},   {{255, 255, 255}, {235, 128, 128}},
      {{255, 0, 0}, {81, 90, 240}},  {{0, 255, 0}, {145, 54, 34}},
      {{0, 0, 255}, {41, 240, 110}}, {{128, 128, 128}, {126, 128, 128}},
  };
  for (const auto& [rgb, want] : cases)
    EXPECT_EQ(*rgb24_to_yuv420p(rgb, 1, 1, YuvRange::kLimited), want);
  const Pixels rgb = {10, 20, 30, 200, 100, 50, 0, 255, 128, 77, 66, 55};
  Pixels rgba;
  for (size_t i = 0; i < rgb.size(); i += 3)
    rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 9});
  EXPECT_EQ(*rgba32_to_yuv420p(rgba, 2, 2, YuvRange::kLimited),
            *rgb24_to_yuv420p(rgb, 2, 2, YuvRange::kLimited));
}

TEST(Colour, PlaneLayoutAndOddSizes) {
  EXPECT_TRUE(yuv({}, 0, 0).empty());
  EXPECT_TRUE(yuv({}, 0, 5).empty());
  EXPECT_EQ(yuv(Pixels(std::size_t{4} * 4 * 3, 0), 4, 4).size(), 24u);

  // 3x3: 17 bytes; the chroma sample at (1, 1) averages pixel (2, 2) four times.
  Pixels rgb(std::size_t{3} * 3 * 3, 0);
  rgb[(2 * 3 + 2) * 3 + 2] = 255;  // only the bottom-right pixel is blue
  const Pixels out = yuv(rgb, 3, 3);
  ASSERT_EQ(out.size(), 17u);
  EXPECT_EQ(out[8], 29);           // its luma
  EXPECT_EQ(out[9 + 3], 255);      // U of chroma (1, 1): pure blue
  EXPECT_EQ(out[9 + 4 + 3], 107);  // V of chroma (1, 1)
  EXPECT_EQ(out[9], 128);          // chroma (0, 0) is black
}

TEST(Colour, BlockAverageIgnoresPixelOrderAndAlpha) {
  const Pixels a = {10, 20, 30, 200, 100, 50, 0, 255, 128, 77, 66, 55};
  // The same four pixels in another order within the 2x2 block.
  const Pixels b = {77, 66, 55, 0, 255, 128, 200, 100, 50, 10, 20, 30};
  const Pixels ya = yuv(a, 2, 2), yb = yuv(b, 2, 2);
  ASSERT_EQ(ya.size(), 6u);
  EXPECT_EQ(ya[4], yb[4]);
  EXPECT_EQ(ya[5], yb[5]);

  // RGBA with any alpha gives the RGB result.
  std::mt19937 rng(7);
  Pixels rgb(std::size_t{5} * 3 * 3), rgba;
  for (auto& v : rgb) v = static_cast<uint8_t>(rng());
  for (size_t i = 0; i < rgb.size(); i += 3) {
    rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], static_cast<uint8_t>(rng())});
  }
  EXPECT_EQ(*rgba32_to_yuv420p(rgba, 5, 3), yuv(rgb, 5, 3));
}

TEST(Colour, SizesAreCheckedBeforeReading) {
  // Short input: an error, not a read past the buffer.
  auto short_rgb = rgb24_to_yuv420p(Pixels(11), 2, 2);
  ASSERT_FALSE(short_rgb.has_value());
  EXPECT_EQ(short_rgb.error().message(),
            "Invalid data: rgb24_to_yuv420p: input holds 11 bytes, expected at least 12 for 2x2");
  EXPECT_FALSE(rgba32_to_yuv420p(Pixels(12), 2, 2).has_value());
  // Sizes whose products overflow.
  const size_t big = std::numeric_limits<size_t>::max() / 2;
  EXPECT_EQ(rgb24_to_yuv420p(Pixels(12), big, 3).error().kind(), ErrorKind::kInvalidData);
  EXPECT_EQ(yuv420p_size(std::numeric_limits<size_t>::max(), 1), std::nullopt);
  // Bytes beyond the frame are ignored.
  Pixels longer = {255, 255, 255, 1, 2, 3};
  EXPECT_EQ(yuv(longer, 1, 1), (Pixels{255, 128, 128}));
}

}  // namespace
}  // namespace larkspindle::types
