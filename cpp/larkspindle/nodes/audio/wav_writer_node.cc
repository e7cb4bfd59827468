#include "larkspindle/nodes/audio/wav_writer_node.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <span>
#include <vector>

#include "larkspindle/base/log.h"
#include "larkspindle/node/inline_node_adapter.h"
#include "larkspindle/types/wav.h"

namespace larkspindle::nodes::audio {

using types::append_f32_le;
using types::Error;
using types::kWavHeaderBytes;
using types::output_path_problem;
using types::put_u32_le;
using types::Result;
using types::RuntimeData;
using types::wav_data_size;
using types::wav_f32_format_problem;
using types::wav_f32_header;
using types::wav_riff_size;
using types::write_all_fd;

namespace {

std::string os_error(int code) { return types::IoError::from_errno(code).to_string(); }

}  // namespace

WavWriter::~WavWriter() {
  if (auto done = finish(); !done) {
    LK_LOG(warn, kAudioWavTarget, "{}", done.error().text());
  }
}

uint64_t WavWriter::samples_written() const {
  std::lock_guard lock(mu_);
  return samples_written_;
}

Result<void> WavWriter::write(const RuntimeData::Audio& audio) {
  std::lock_guard lock(mu_);
  if (stopped_) return std::unexpected(Error::execution(*stopped_));
  // A frame whose format the header cannot state would make the file unreadable (a wrapped byte
  // rate, a rate of 0): refuse it, whether it would open the file or follow.
  if (auto bad = wav_f32_format_problem(audio.sample_rate, audio.channels)) {
    return std::unexpected(Error::execution(fmt::format("AudioFileWriterNode: {}", *bad)));
  }
  if (!file_.is_open()) {
    auto made = base::OutputFile::create(path_);
    if (!made) {
      return std::unexpected(Error::execution(
          fmt::format("AudioFileWriterNode: open {}: {}", path_, os_error(made.error()))));
    }
    const auto header =
        wav_f32_header(audio.sample_rate, static_cast<uint16_t>(audio.channels), 0, 0);
    auto [n, err] = write_all_fd(made->fd(), header.data(), header.size());
    if (err != 0) {
      return std::unexpected(Error::execution(fmt::format("WAV header write: {}", os_error(err))));
    }
    file_ = std::move(*made);
    samples_written_ = 0;
    sample_rate_ = audio.sample_rate;
    channels_ = audio.channels;
  }
  if (audio.sample_rate != sample_rate_ || audio.channels != channels_) {
    LK_LOG(warn, kAudioWavTarget,
           "AudioFileWriterNode: dropping frame with mismatched format ({}Hz/{}ch vs initial "
           "{}Hz/{}ch)",
           audio.sample_rate, audio.channels, sample_rate_, channels_);
    return {};
  }
  const std::span<const float> samples = audio.samples.as_slice();
  std::vector<uint8_t> bytes;
  append_f32_le(bytes, samples);
  const int fd = file_.fd();
  auto [n, err] = write_all_fd(fd, bytes.data(), bytes.size());
  if (err != 0) {
    // Part of the frame may be on disk. Cut it off so the file ends on the last whole frame,
    // and stop: appending later frames after a torn one would shift every channel.
    const off_t keep = static_cast<off_t>(kWavHeaderBytes + samples_written_ * 4);
    if (n > 0 && (::ftruncate(fd, keep) != 0 || ::lseek(fd, keep, SEEK_SET) < 0)) {
      samples_written_ += n / 4;  // the file keeps what could not be cut; count whole samples
    }
    std::string message = fmt::format("AudioFileWriterNode: write: {}", os_error(err));
    stopped_ = message;
    return std::unexpected(Error::execution(std::move(message)));
  }
  samples_written_ += samples.size();
  return {};
}

Result<void> WavWriter::patch_sizes(int fd, uint64_t samples) {
  const uint64_t data = samples * 4;
  std::array<uint8_t, 4> v{};
  put_u32_le(v.data(), wav_riff_size(data));
  if (::pwrite(fd, v.data(), 4, 4) != 4) {
    return std::unexpected(
        Error::execution(fmt::format("WAV write riff size: {}", os_error(errno))));
  }
  put_u32_le(v.data(), wav_data_size(data));
  if (::pwrite(fd, v.data(), 4, 40) != 4) {
    return std::unexpected(
        Error::execution(fmt::format("WAV write data size: {}", os_error(errno))));
  }
  return {};
}

Result<void> WavWriter::finish() {
  std::lock_guard lock(mu_);
  if (!file_.is_open()) return {};
  // The sizes go in through the descriptor, never by reopening the path (which a link planted
  // since could redirect).
  Result<void> patched = patch_sizes(file_.fd(), samples_written_);
  auto committed = file_.close();
  stopped_.reset();
  if (!patched) {
    return std::unexpected(Error::execution(
        fmt::format("AudioFileWriterNode: finish {}: {}", path_, patched.error().text())));
  }
  if (!committed) {
    return std::unexpected(Error::execution(
        fmt::format("AudioFileWriterNode: finish {}: {}", path_, os_error(committed.error()))));
  }
  return {};
}

Result<RuntimeData> AudioFileWriterNode::process(RuntimeData input) const {
  const auto* audio = input.get_if<RuntimeData::Audio>();
  if (audio == nullptr) return input;
  auto written = writer_->write(*audio);
  if (!written) return std::unexpected(std::move(written.error()));
  return input;
}

Result<node::OutputCount> AudioFileWriterNode::flush(std::optional<std::string_view>,
                                                     node::OutputCallback&) const {
  auto done = writer_->finish();
  if (!done) return std::unexpected(std::move(done.error()));
  return 0;
}

Result<node::StreamingNodePtr> create_audio_file_writer(std::string, const nlohmann::json& params,
                                                        std::optional<std::string>) {
  const nlohmann::json* path = nullptr;
  if (params.is_object()) {
    auto it = params.find("output_path");
    if (it != params.end() && it->is_string()) path = &*it;
  }
  if (path == nullptr) {
    return std::unexpected(
        Error::execution("AudioFileWriterNode requires 'output_path' (target .wav file)"));
  }
  std::string output_path = path->get<std::string>();
  // The OS would stop at the NUL and write somewhere the manifest did not name.
  if (auto bad = output_path_problem(output_path)) {
    return std::unexpected(
        Error::execution(fmt::format("AudioFileWriterNode: output_path refused: {}", *bad)));
  }
  return node::make_inline_node<AudioFileWriterNode>(std::move(output_path));
}

}  // namespace larkspindle::nodes::audio
