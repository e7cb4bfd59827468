#pragma once

// VideoFileWriterNode: a pass-through that appends RGB24 frames to a YUV4MPEG2 (Y4M) file that
// ordinary video tools play, so it can sit on a tap edge. The file is created by the first
// accepted frame (not at node creation), its size fixes the file's size, and every frame is
// written with direct unbuffered writes, so the file is complete up to the last frame at any time.
// The file is made beside the output path and renamed over it (base::OutputFile), so a link
// planted at the path is replaced, never followed. A frame is checked and converted before
// anything of it is written: a refused frame leaves no header or FRAME marker behind.

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "larkspindle/base/output_path.h"
#include "larkspindle/node/async_streaming_node.h"
#include "larkspindle/node/streaming_node.h"

namespace larkspindle::nodes::video {

inline constexpr std::string_view kVideoFileWriterType = "VideoFileWriterNode";
inline constexpr std::string_view kVideoY4mLogTarget =
    "larkspindle_core::nodes::file_sink::video_y4m";

// Thread safety: the file state sits behind one lock, held from the first look at it to the end
// of the frame's writes, so frames of concurrent calls never interleave in the file.
class VideoFileWriterNode final : public node::AsyncStreamingNode {
 public:
  VideoFileWriterNode(std::string output_path, std::uint32_t fps)
      : output_path_(std::move(output_path)), fps_(fps) {}
  ~VideoFileWriterNode() override;
  VideoFileWriterNode(const VideoFileWriterNode&) = delete;
  VideoFileWriterNode& operator=(const VideoFileWriterNode&) = delete;

  std::string_view node_type() const override { return kVideoFileWriterType; }
  // Writes an acceptable RGB24 frame and answers the input unchanged; frames of another format,
  // length or size are dropped from the file with a warning and still answered. Execution
  // "VideoFileWriterNode: open {}: {}", "Y4M header: {}", "Y4M FRAME marker: {}" or
  // "Y4M frame data: {}" when the file cannot be written.
  node::Task<types::Result<types::RuntimeData>> process(types::RuntimeData input) const override;
  // Closes the file; emits nothing. Execution "VideoFileWriterNode: finish {path}: {reason}".
  node::Task<types::Result<node::OutputCount>> flush(std::optional<std::string> session_id,
                                                     node::OutputCallback callback) const override;

  // The writing step alone, run synchronously.
  types::Result<void> write(const types::RuntimeData& input) const;

  const std::string& output_path() const { return output_path_; }
  std::uint32_t fps() const { return fps_; }
  // flush's step alone, run synchronously.
  types::Result<void> finish() const;

 private:
  std::string output_path_;
  std::uint32_t fps_;
  mutable std::mutex mu_;
  mutable base::OutputFile file_;  // not open until the first accepted frame
  mutable std::uint32_t width_ = 0;
  mutable std::uint32_t height_ = 0;
};

// The factory's create: "output_path" must be a string (else Execution "VideoFileWriterNode
// requires 'output_path' (target .y4m file)"); "fps" a non-negative integer (low 32 bits), else 30.
types::Result<node::StreamingNodePtr> create_video_file_writer(
    std::string node_id, const nlohmann::json& params, std::optional<std::string> session_id);

}  // namespace larkspindle::nodes::video
