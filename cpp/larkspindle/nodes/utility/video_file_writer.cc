/*
 * Appends RGB24 video frames to a YUV4MPEG2 file as 4:2:0 pictures and passes its input on
 * unchanged. The first frame with the right format and payload length opens the file, and its size
 * goes into the header and binds later frames. Descriptor and size are shared state under one
 * mutex, which keeps a frame's marker and pixels together. Frames that do not fit are dropped with
 * a warning and still count as success, while I/O and conversion failures come back as errors.
 */
#include "larkspindle/nodes/utility/video_file_writer.h"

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

namespace larkspindle::nodes::utility {
namespace {

using types::Error;
using types::RuntimeData;

std::string os_error_text(int code) { return types::IoError::from_errno(code).to_string(); }

// Writes all of `bytes`, retrying writes interrupted by a signal. A write that takes no bytes is
// an error rather than a loop.
std::optional<std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error_text(errno);
    }
    if (n == 0) return std::string("failed to write whole buffer");
    // A short write is normal: if 4 of the 6 bytes of "FRAME\n" are taken, the next pass writes
    // the remaining 2.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

VideoFileWriterNode::~VideoFileWriterNode() {
  if (fd_ >= 0) ::close(fd_);
}

types::Result<void> VideoFileWriterNode::write(const RuntimeData& input) const {
  const auto* video = input.get_if<RuntimeData::Video>();
  // Other kinds of data succeed without touching the file.
  if (video == nullptr) return {};
  if (video->format != types::PixelFormat::kRgb24) {
    LK_LOG(warn, kVideoY4mLogTarget,
           "VideoFileWriterNode: dropping frame with format {} (expected Rgb24)",
           types::name(video->format));
    return {};
  }
  // Widened before multiplying, so large sizes do not wrap in 32 bits; 640x480 gives 921600 bytes.
  const std::size_t expected =
      static_cast<std::size_t>(video->width) * static_cast<std::size_t>(video->height) * 3;
  if (video->pixel_data.size() != expected) {
    LK_LOG(warn, kVideoY4mLogTarget,
           "VideoFileWriterNode: dropping frame with bad payload length {} (expected {} for {}x{} "
           "RGB24)",
           video->pixel_data.size(), expected, video->width, video->height);
    return {};
  }

  std::lock_guard lock(mu_);
  // Opening waits for a usable frame because the header needs its size; until then no file is
  // created.
  if (fd_ < 0) {
    const std::filesystem::path path(output_path_);
    if (path.has_parent_path()) {
      std::error_code ignored;  // a failure shows up as the open failure below
      std::filesystem::create_directories(path.parent_path(), ignored);
    }
    // An existing file is emptied, and the descriptor is not inherited across exec.
    const int fd = ::open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
      return std::unexpected(Error::execution(
          fmt::format("VideoFileWriterNode: open {}: {}", output_path_, os_error_text(errno))));
    const std::string header = fmt::format("YUV4MPEG2 W{} H{} F{}:1 Ip A1:1 C420jpeg\n",
                                           video->width, video->height, fps_);
    if (auto err = write_all(fd, as_bytes(header))) {
      ::close(fd);
      return std::unexpected(Error::execution(fmt::format("Y4M header: {}", *err)));
    }
    // Set only once the header is complete, so after a failed open or header the next frame starts
    // again from an empty file.
    fd_ = fd;
    width_ = video->width;
    height_ = video->height;
  } else if (video->width != width_ || video->height != height_) {
    // The header states one size for the whole stream, so a reader would lose its place after a
    // picture of another size.
    LK_LOG(warn, kVideoY4mLogTarget,
           "VideoFileWriterNode: dropping frame with mismatched dimensions ({}x{} vs initial "
           "{}x{})",
           video->width, video->height, width_, height_);
    return {};
  }
  if (auto err = write_all(fd_, as_bytes("FRAME\n")))
    return std::unexpected(Error::execution(fmt::format("Y4M FRAME marker: {}", *err)));
  auto yuv = types::rgb24_to_yuv420p(video->pixel_data, video->width, video->height);
  if (!yuv)
    return std::unexpected(
        Error::execution(fmt::format("Y4M frame data: {}", yuv.error().message())));
  if (auto err = write_all(fd_, *yuv))
    return std::unexpected(Error::execution(fmt::format("Y4M frame data: {}", *err)));
  return {};
}

node::Task<types::Result<RuntimeData>> VideoFileWriterNode::process(RuntimeData input) const {
  auto written = write(input);
  if (!written) co_return std::unexpected(std::move(written.error()));
  // write only reads the input, so dropped frames and non-video data are forwarded intact too.
  co_return input;
}

types::Result<node::StreamingNodePtr> create_video_file_writer(
    std::string node_id, const nlohmann::json& params, std::optional<std::string> session_id) {
  auto path = base::json_as_string(base::json_key(params, "output_path"));
  if (!path)
    return std::unexpected(
        Error::execution("VideoFileWriterNode requires 'output_path' (target .y4m file)"));
  // open takes a C string and would stop at the NUL, creating a file under a shortened name.
  if (base::path_has_nul(*path))
    return std::unexpected(
        Error::execution("VideoFileWriterNode: 'output_path' must not contain a NUL character"));
  // Without a usable value the header says F30:1.
  const std::uint32_t fps = base::json_as_u32_low_bits(base::json_key(params, "fps")).value_or(30);
  return node::make_shared_node<VideoFileWriterNode>(std::move(*path), fps);
}

}  // namespace larkspindle::nodes::utility
