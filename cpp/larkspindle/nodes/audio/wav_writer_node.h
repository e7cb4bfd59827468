#pragma once

// AudioFileWriterNode: appends every audio frame to a WAV file of 32-bit IEEE float samples and
// passes every input through unchanged, so it can sit on a tap edge. The first audio frame
// creates the file and fixes its rate and channel count; the RIFF and data sizes are patched at
// the end of the stream (flush) or when the node goes away. The file is made beside the output
// path and renamed over it (base::OutputFile), so a link planted at the path is replaced, never
// followed.

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "larkspindle/base/output_path.h"
#include "larkspindle/node/streaming_node.h"
#include "larkspindle/node/sync_streaming_node.h"

namespace larkspindle::nodes::audio {

inline constexpr std::string_view kAudioFileWriterType = "AudioFileWriterNode";
inline constexpr std::string_view kAudioWavTarget = "larkspindle_core::nodes::file_sink::audio_wav";

// The file and what has gone into it. Destroying it patches the header sizes.
// Thread safety: every operation takes the writer's own lock.
class WavWriter {
 public:
  explicit WavWriter(std::string path) : path_(std::move(path)) {}
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Creates the file on the first frame; appends frames of the file's format; warns about and
  // skips frames of another one. Frames the header cannot state (rate 0, 0 channels, a byte
  // rate or block align beyond its fields) fail with Execution and leave the file as it was.
  // A write that fails part-way cuts the file back to the last
  // whole frame and stops the writer: later frames fail instead of being written out of step.
  types::Result<void> write(const types::RuntimeData::Audio& audio);

  // Writes the final sizes and closes the file (the destructor does it too). Frames after it
  // start a new file. Errors: Execution "AudioFileWriterNode: finish {path}: {reason}" (also
  // logged by the destructor).
  types::Result<void> finish();

  uint64_t samples_written() const;

 private:
  types::Result<void> patch_sizes(int fd, uint64_t samples);

  mutable std::mutex mu_;
  std::string path_;
  base::OutputFile file_;
  uint64_t samples_written_ = 0;
  uint32_t sample_rate_ = 0;
  uint32_t channels_ = 0;
  std::optional<std::string> stopped_;  // why the writer no longer writes
};

// Thread safety: frames are written whole, one at a time, in the order they take the lock.
class AudioFileWriterNode final : public node::SyncStreamingNode {
 public:
  explicit AudioFileWriterNode(std::string output_path)
      : writer_(std::make_shared<WavWriter>(std::move(output_path))) {}

  std::string_view node_type() const override { return kAudioFileWriterType; }
  types::Result<types::RuntimeData> process(types::RuntimeData input) const override;
  // Completes the file (sizes patched, closed); emits nothing.
  types::Result<node::OutputCount> flush(std::optional<std::string_view> session_id,
                                         node::OutputCallback& callback) const override;

 private:
  std::shared_ptr<WavWriter> writer_;
};

// Fails with Execution "AudioFileWriterNode requires 'output_path' (target .wav file)" when
// output_path is missing or not a string, and refuses a path holding a NUL character (the OS
// would write to the path cut at the NUL). Touches nothing on disk.
types::Result<node::StreamingNodePtr> create_audio_file_writer(
    std::string node_id, const nlohmann::json& params, std::optional<std::string> session_id);

}  // namespace larkspindle::nodes::audio
