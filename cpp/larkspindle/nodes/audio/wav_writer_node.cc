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

namespace larkspindle::nodes::audio {

using types::Error;
using types::Result;
using types::RuntimeData;

namespace {

constexpr size_t kHeaderBytes = 44;

std::string os_error(int code) {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::array<uint8_t, kHeaderBytes> wav_header(uint32_t sample_rate, uint16_t channels) {
  std::array<uint8_t, kHeaderBytes> h{};
  std::memcpy(h.data(), "RIFF", 4);
  put_u32(h.data() + 4, 0);
  std::memcpy(h.data() + 8, "WAVE", 4);
  std::memcpy(h.data() + 12, "fmt ", 4);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, 3);  // IEEE float
  put_u16(h.data() + 22, channels);
  put_u32(h.data() + 24, sample_rate);
  put_u32(h.data() + 28, sample_rate * channels * 4u);
  put_u16(h.data() + 32, static_cast<uint16_t>(channels * 4u));
  put_u16(h.data() + 34, 32);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, 0);
  return h;
}

// Writes all bytes, retrying after interruptions. Returns the bytes written and the error that
// stopped it (0 when all went out).
std::pair<size_t, int> write_all(int fd, const uint8_t* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return {done, errno};
    }
    if (w == 0) return {done, ENOSPC};
    done += static_cast<size_t>(w);
  }
  return {done, 0};
}

}  // namespace

WavWriter::~WavWriter() { finish(); }

uint64_t WavWriter::samples_written() const {
  std::lock_guard lock(mu_);
  return samples_written_;
}

Result<void> WavWriter::write(const RuntimeData::Audio& audio) {
  std::lock_guard lock(mu_);
  if (stopped_) return std::unexpected(Error::execution(*stopped_));
  if (fd_ < 0) {
    if (audio.channels > std::numeric_limits<uint16_t>::max()) {
      // The header holds 16 bits of channel count; a wrapped count would describe another layout.
      return std::unexpected(Error::execution(
          fmt::format("AudioFileWriterNode: {} channels do not fit a WAV header", audio.channels)));
    }
    const std::filesystem::path path(path_);
    if (path.has_parent_path()) {
      std::error_code ignored;
      std::filesystem::create_directories(path.parent_path(), ignored);
    }
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      return std::unexpected(Error::execution(
          fmt::format("AudioFileWriterNode: open {}: {}", path_, os_error(errno))));
    }
    const auto header = wav_header(audio.sample_rate, static_cast<uint16_t>(audio.channels));
    auto [n, err] = write_all(fd, header.data(), header.size());
    if (err != 0) {
      ::close(fd);
      return std::unexpected(Error::execution(fmt::format("WAV header write: {}", os_error(err))));
    }
    fd_ = fd;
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
  std::vector<uint8_t> bytes(samples.size() * 4);
  for (size_t i = 0; i < samples.size(); ++i) {
    uint32_t bits;
    std::memcpy(&bits, &samples[i], 4);
    put_u32(bytes.data() + 4 * i, bits);
  }
  auto [n, err] = write_all(fd_, bytes.data(), bytes.size());
  if (err != 0) {
    // Part of the frame may be on disk. Cut it off so the file ends on the last whole frame,
    // and stop: appending later frames after a torn one would shift every channel.
    const off_t keep = static_cast<off_t>(kHeaderBytes + samples_written_ * 4);
    if (n > 0 && (::ftruncate(fd_, keep) != 0 || ::lseek(fd_, keep, SEEK_SET) < 0)) {
      samples_written_ += n / 4;  // the file keeps what could not be cut; count whole samples
    }
    std::string message = fmt::format("AudioFileWriterNode: write: {}", os_error(err));
    stopped_ = message;
    return std::unexpected(Error::execution(std::move(message)));
  }
  samples_written_ += samples.size();
  return {};
}

Result<void> WavWriter::patch_sizes(const std::string& path, uint64_t samples) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0)
    return std::unexpected(Error::execution(fmt::format("WAV reopen: {}", os_error(errno))));
  const uint64_t data = samples * 4;
  const uint64_t cap = std::numeric_limits<uint32_t>::max();
  std::array<uint8_t, 4> v{};
  auto fail = [&](std::string_view what) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(Error::execution(fmt::format("{}: {}", what, os_error(e))));
  };
  if (::lseek(fd, 4, SEEK_SET) < 0) return fail("WAV seek");
  put_u32(v.data(), static_cast<uint32_t>(std::min(data + 36, cap)));
  if (write_all(fd, v.data(), 4).second != 0) return fail("WAV write riff size");
  if (::lseek(fd, 40, SEEK_SET) < 0) return fail("WAV seek2");
  put_u32(v.data(), static_cast<uint32_t>(std::min(data, cap)));
  if (write_all(fd, v.data(), 4).second != 0) return fail("WAV write data size");
  ::close(fd);
  return {};
}

void WavWriter::finish() {
  std::string path;
  uint64_t samples = 0;
  {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    path = path_;
    samples = samples_written_;
  }
  auto patched = patch_sizes(path, samples);
  if (!patched) {
    LK_LOG(warn, kAudioWavTarget, "AudioFileWriterNode: failed to patch sizes in {}: {}", path,
           patched.error().message());
  }
}

Result<RuntimeData> AudioFileWriterNode::process(RuntimeData input) const {
  const auto* audio = input.get_if<RuntimeData::Audio>();
  if (audio == nullptr) return input;
  auto written = writer_->write(*audio);
  if (!written) return std::unexpected(std::move(written.error()));
  return input;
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
  return node::make_inline_node<AudioFileWriterNode>(path->get<std::string>());
}

}  // namespace larkspindle::nodes::audio
