/*
 * Writes RGB24 video frames to a Y4M file while passing its input on unchanged. Each frame is
 * checked and converted to planar YUV, then appended under a lock; the first one accepted creates
 * the file, writes the header and fixes the picture size. Input that does not fit is skipped, with
 * a warning if it is video, whereas conversion and I/O failures are returned as errors. flush and
 * the destructor both close the file through finish.
 */
#include "larkspindle/nodes/video/video_file_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <span>

#include "larkspindle/base/json_record.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/output_path.h"
#include "larkspindle/node/shared_node_adapter.h"
#include "larkspindle/types/colour.h"

namespace larkspindle::nodes::video {
namespace {

using types::Error;
using types::RuntimeData;

std::string os_error_text(int code) { return types::IoError::from_errno(code).to_string(); }

// Writes all of `bytes`, retrying writes interrupted by a signal. A write that takes no bytes is
// an error rather than a loop.
std::optional<std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
  // write may take fewer bytes than offered: if 60 of 100 are taken, the span shrinks to the last
  // 40 and the loop goes on. An empty span succeeds without a system call.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error_text(errno);
    }
    if (n == 0) return std::string("failed to write whole buffer");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// A destructor cannot return an error, so a failed close is only logged here. Callers that need to
// know about it must flush first.
VideoFileWriterNode::~VideoFileWriterNode() {
  if (auto done = finish(); !done) LK_LOG(warn, kVideoY4mLogTarget, "{}", done.error().text());
}

types::Result<void> VideoFileWriterNode::finish() const {
  std::lock_guard lock(mu_);
  // Having no open file is a success, so a node that never accepted a frame finishes without
  // creating anything.
  if (!file_.is_open()) return {};
  auto committed = file_.close();
  if (!committed) {
    return std::unexpected(Error::execution(fmt::format(
        "VideoFileWriterNode: finish {}: {}", output_path_, os_error_text(committed.error()))));
  }
  return {};
}

types::Result<void> VideoFileWriterNode::write(const RuntimeData& input) const {
  const auto* video = input.get_if<RuntimeData::Video>();
  if (video == nullptr) return {};
  if (video->format != types::PixelFormat::kRgb24) {
    LK_LOG(warn, kVideoY4mLogTarget,
           "VideoFileWriterNode: dropping frame with format {} (expected Rgb24)",
           types::name(video->format));
    return {};
  }
  // The dimensions come from the value itself: the product is checked before it is trusted.
  std::size_t expected = 0;
  // A 1920x1080 frame needs 1920 * 1080 * 3 = 6,220,800 bytes. A wrapped product could match a
  // short buffer by chance, so overflow is an error and not a dropped frame.
  if (__builtin_mul_overflow(static_cast<std::size_t>(video->width),
                             static_cast<std::size_t>(video->height), &expected) ||
      __builtin_mul_overflow(expected, std::size_t{3}, &expected)) {
    return std::unexpected(Error::execution(fmt::format(
        "VideoFileWriterNode: frame size {}x{} is too large", video->width, video->height)));
  }
  if (video->pixel_data.size() != expected) {
    LK_LOG(warn, kVideoY4mLogTarget,
           "VideoFileWriterNode: dropping frame with bad payload length {} (expected {} for {}x{} "
           "RGB24)",
           video->pixel_data.size(), expected, video->width, video->height);
    return {};
  }
  // Converted first: a frame that cannot be converted writes nothing at all.
  auto yuv = types::rgb24_to_yuv420p(video->pixel_data, video->width, video->height);
  if (!yuv)
    return std::unexpected(
        Error::execution(fmt::format("Y4M frame data: {}", yuv.error().message())));

  // Taken only after the conversion, so concurrent calls can convert in parallel. It is then held
  // through the marker and the samples, which keeps the records of two frames from interleaving.
  std::lock_guard lock(mu_);
  if (!file_.is_open()) {
    auto made = base::OutputFile::create(output_path_);
    if (!made)
      return std::unexpected(Error::execution(fmt::format(
          "VideoFileWriterNode: open {}: {}", output_path_, os_error_text(made.error()))));
    // The samples are full range (the JFIF matrix); readers take a Y4M file for limited range
    // unless its header says otherwise.
    const std::string header =
        fmt::format("YUV4MPEG2 W{} H{} F{}:1 Ip A1:1 C420jpeg XCOLORRANGE=FULL\n", video->width,
                    video->height, fps_);
    if (auto err = write_all(made->fd(), as_bytes(header))) {
      return std::unexpected(Error::execution(fmt::format("Y4M header: {}", *err)));
    }
    // The file is stored only once its header is written. If that fails, file_ stays closed and
    // the next frame starts again with a new file.
    file_ = std::move(*made);
    width_ = video->width;
    height_ = video->height;
  } else if (video->width != width_ || video->height != height_) {
    // Y4M states the size once, in the header, and frame records carry no length. At 640x480 a
    // reader expects 460,800 bytes after each marker, so a frame of another size would throw off
    // all that follow.
    LK_LOG(warn, kVideoY4mLogTarget,
           "VideoFileWriterNode: dropping frame with mismatched dimensions ({}x{} vs initial "
           "{}x{})",
           video->width, video->height, width_, height_);
    return {};
  }
  if (auto err = write_all(file_.fd(), as_bytes("FRAME\n")))
    return std::unexpected(Error::execution(fmt::format("Y4M FRAME marker: {}", *err)));
  if (auto err = write_all(file_.fd(), *yuv))
    return std::unexpected(Error::execution(fmt::format("Y4M frame data: {}", *err)));
  return {};
}

node::Task<types::Result<RuntimeData>> VideoFileWriterNode::process(RuntimeData input) const {
  auto written = write(input);
  // Only errors stop the value. Skipped frames and input other than video still go downstream.
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return input;
}

node::Task<types::Result<node::OutputCount>> VideoFileWriterNode::flush(
    std::optional<std::string>, node::OutputCallback) const {
  // Nothing is held back for output, so the callback goes unused and the count is 0; flushing only
  // closes the file.
  auto done = finish();
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return 0;
}

types::Result<node::StreamingNodePtr> create_video_file_writer(
    std::string node_id, const nlohmann::json& params, std::optional<std::string> session_id) {
  auto path = base::json_as_string(base::json_key(params, "output_path"));
  if (!path)
    return std::unexpected(
        Error::execution("VideoFileWriterNode requires 'output_path' (target .y4m file)"));
  // The system takes paths as NUL-terminated strings, so an embedded NUL would cut the path short
  // and name a different file.
  if (base::path_has_nul(*path))
    return std::unexpected(
        Error::execution("VideoFileWriterNode: 'output_path' must not contain a NUL character"));
  const std::uint32_t fps = base::json_as_u32_low_bits(base::json_key(params, "fps")).value_or(30);
  // No file is touched here; a path that cannot be opened shows up as an error on the first
  // accepted frame.
  return node::make_shared_node<VideoFileWriterNode>(std::move(*path), fps);
}

}  // namespace larkspindle::nodes::video
