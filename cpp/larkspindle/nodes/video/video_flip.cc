/*
 * Mirrors raw video frames by copying cells into a new buffer at their reflected positions.
 * process picks the layout from the pixel format, checks the payload length against the frame's
 * dimensions, and calls flip_plane once for packed RGB24 or three times for planar I420.
 * flip_plane has no bounds checks of its own, so the length check has to come first. The describe
 * functions supply the names and texts from which the configuration is read and its schema
 * generated, and the factory joins that configuration to a node.
 */
#include "larkspindle/nodes/video/video_flip.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "larkspindle/node/inline_node_adapter.h"

namespace larkspindle::nodes::video {
namespace {

using types::Error;
using types::RuntimeData;

// Flips one plane of `w` × `h` cells of `cell` bytes from `src` into `dst`.
void flip_plane(const std::uint8_t* src, std::uint8_t* dst, std::size_t w, std::size_t h,
                std::size_t cell, FlipDirection direction) {
  // Each flag is the negation of the opposite single direction, so kBoth sets the two of them
  // without a case of its own.
  const bool vertical = direction != FlipDirection::kHorizontal;
  const bool horizontal = direction != FlipDirection::kVertical;
  const std::size_t row = w * cell;
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* in = src + y * row;
    // Row y lands in row h - 1 - y; with h = 4, row 0 goes to row 3. The subtraction cannot wrap,
    // because the loop does not run when h is 0.
    std::uint8_t* out = dst + (vertical ? h - 1 - y : y) * row;
    // Without a horizontal flip the bytes keep their order within the row, so the row is copied in
    // one go.
    if (!horizontal) {
      std::copy(in, in + row, out);
      continue;
    }
    // Cells move as units, which keeps the order of the bytes inside a pixel. With w = 3 and
    // 3-byte cells, the pixel at byte 0 goes to byte 6.
    for (std::size_t x = 0; x < w; ++x)
      std::copy(in + x * cell, in + (x + 1) * cell, out + (w - 1 - x) * cell);
  }
}

// a x b x c, or none when it does not fit in size_t.
std::optional<std::size_t> checked_product(std::size_t a, std::size_t b, std::size_t c = 1) {
  std::size_t ab = 0, abc = 0;
  // The builtin returns true when the product does not fit. With a 64-bit size_t, two sides of
  // 4294967295 still fit when multiplied, but the further factor of 3 does not.
  if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) {
    return std::nullopt;
  }
  return abc;
}

types::Error too_large(std::string_view what, std::size_t w, std::size_t h) {
  return Error::invalid_data(fmt::format("{} frame size {}x{} is too large", what, w, h));
}

}  // namespace

// The pointer argument is not read; its type alone selects the overload. The description is built
// on the first call and kept, so the returned reference stays valid.
const registry::ConfigEnum<FlipDirection>& config_enum_describe(FlipDirection*) {
  static const auto e =
      registry::ConfigEnum<FlipDirection>("FlipDirection")
          .title("Flip direction")
          .value("vertical", FlipDirection::kVertical, "Flip vertically (upside down)")
          .value("horizontal", FlipDirection::kHorizontal, "Flip horizontally (mirror)")
          .value("both", FlipDirection::kBoth,
                 "Flip both vertically and horizontally (180° rotation)");
  return e;
}

const registry::ConfigRecord<VideoFlipConfig>& config_describe(VideoFlipConfig*) {
  static const auto record =
      registry::ConfigRecord<VideoFlipConfig>("VideoFlipConfig")
          .description(
              "Video flip node configuration. Partial configurations are accepted: missing "
              "fields take their defaults.")
          .field("direction", &VideoFlipConfig::direction,
                 "Direction to flip (vertical, horizontal, or both)");
  return record;
}

types::Result<RuntimeData> VideoFlipNode::process(RuntimeData input) const {
  // The pointer looks into input, which lives until the function returns, so src below stays valid
  // during the copying.
  const auto* video = input.get_if<RuntimeData::Video>();
  if (video == nullptr) return std::unexpected(Error::execution("VideoFlip expects Video input"));
  const std::size_t w = video->width;
  const std::size_t h = video->height;
  const std::size_t actual = video->pixel_data.size();

  // Sizes come from the frame's own fields: every product is checked before a byte is touched,
  // so dimensions whose product wraps around can never pass for a matching payload.
  RuntimeData::Video out;
  const std::uint8_t* src = video->pixel_data.data();
  std::uint8_t* dst = nullptr;
  switch (video->format) {
    case types::PixelFormat::kRgb24: {
      const std::optional<std::size_t> size = checked_product(w, h, 3);
      if (!size) return std::unexpected(too_large("RGB24", w, h));
      const std::size_t expected = *size;
      // The length must match exactly, since flip_plane reads w * h * 3 bytes whatever the payload
      // holds.
      if (actual != expected)
        return std::unexpected(Error::invalid_data(
            fmt::format("RGB24 data size mismatch: expected {}, got {}", expected, actual)));
      // The output needs a buffer of its own: flipping in place this way would overwrite rows and
      // cells before they were read.
      out.pixel_data.resize(actual);
      dst = out.pixel_data.data();
      flip_plane(src, dst, w, h, 3, config_.direction);
      break;
    }
    case types::PixelFormat::kYuv420p:
    case types::PixelFormat::kI420: {
      // Chroma sides round down, so a 3x3 frame has 1x1 chroma planes and must hold 9 + 1 + 1 = 11
      // bytes.
      const std::size_t cw = w / 2, ch = h / 2;
      const std::optional<std::size_t> luma = checked_product(w, h);
      const std::optional<std::size_t> chroma = checked_product(cw, ch, 2);
      std::size_t expected = 0;
      // Luma and chroma may each fit in size_t while their sum does not, so the addition is
      // checked as well.
      if (!luma || !chroma || __builtin_add_overflow(*luma, *chroma, &expected)) {
        return std::unexpected(too_large("I420", w, h));
      }
      if (actual != expected)
        return std::unexpected(Error::invalid_data(
            fmt::format("I420 data size mismatch: expected {}, got {}", expected, actual)));
      out.pixel_data.resize(actual);
      dst = out.pixel_data.data();
      // Each plane is flipped on its own; planes never move into one another.
      flip_plane(src, dst, w, h, 1, config_.direction);
      // U starts right after the luma plane and V right after U: for 4x2 that is at bytes 8 and
      // 10. These offsets cannot wrap, as the larger total was checked above.
      flip_plane(src + w * h, dst + w * h, cw, ch, 1, config_.direction);
      flip_plane(src + w * h + cw * ch, dst + w * h + cw * ch, cw, ch, 1, config_.direction);
      break;
    }
    default:
      return std::unexpected(Error::execution(
          fmt::format("VideoFlip only supports RGB24 and I420/YUV420P, got format={}",
                      types::name(video->format))));
  }
  // Fields are copied one by one into a fresh Video. stream_id and arrival_ts_us are not among
  // them, and a field added to Video later would be lost here unless it is copied too.
  out.width = video->width;
  out.height = video->height;
  out.format = video->format;
  out.codec = video->codec;
  out.is_keyframe = video->is_keyframe;
  out.frame_number = video->frame_number;
  out.timestamp_us = video->timestamp_us;
  return RuntimeData(std::move(out));
}

types::Result<node::StreamingNodePtr> create_video_flip(std::string node_id,
                                                        const nlohmann::json& params,
                                                        std::optional<std::string> session_id) {
  // node_id serves only to read the configuration, and session_id is not used.
  return node::make_inline_node<VideoFlipNode>(
      registry::read_config_or_defaults<VideoFlipConfig>(params, kVideoFlipType, node_id));
}

}  // namespace larkspindle::nodes::video
