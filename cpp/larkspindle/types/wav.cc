/*
 * Decodes WAV bytes into float samples and writes float samples back out as a WAV file. Reading
 * goes in two stages: a chunk walk fills a small header record, then the reader settles how many
 * data bytes to use, checks the format and converts sample by sample. Writing runs every refusal
 * check first, then creates the directory, opens the file, builds header and samples in one buffer
 * and sends it to the descriptor. The header and sample encoders also stand alone for callers that
 * stream, and failures travel as values with an outer text and a cause.
 */
#include "larkspindle/types/wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "larkspindle/base/log.h"
#include "larkspindle/base/output_path.h"
#include "larkspindle/types/error.h"

namespace larkspindle::types {

namespace {

constexpr std::string_view kEndOfInput = "failed to fill whole buffer";
// Used in both directions: the reader takes it as "data runs to the end", and the writer's size
// fields are capped at it.
constexpr uint32_t kStreamingSize = 0xFFFFFFFFu;
constexpr uint16_t kExtensibleFormat = 0xFFFE;

// Little-endian reads without a bounds check of their own; the caller must have made sure that the
// bytes from `at` on exist.
uint16_t get_u16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
// Each byte is widened to unsigned before its shift, because a byte of 0x80 or more shifted by 24
// as a plain int would land in the sign bit.
uint32_t get_u32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

std::string os_error(int code) { return types::IoError::from_errno(code).to_string(); }

struct Header {
  uint16_t format = 0;
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint16_t bits = 0;
  uint32_t data_size = 0;
  // Absolute offset from the start of the file, not relative to the chunk.
  size_t data_start = 0;
};

// The RIFF/WAVE preamble and the chunk walk up to the data chunk. The error is the cause only;
// the caller adds the header text around it.
std::expected<Header, std::string> read_header(std::span<const uint8_t> b) {
  const size_t len = b.size();
  // The length is checked in steps, so four bytes with the wrong magic are reported as not RIFF,
  // while a file that starts correctly and stops before byte 12 is reported as too short.
  if (len < 4) return std::unexpected(std::string(kEndOfInput));
  if (std::memcmp(b.data(), "RIFF", 4) != 0) {
    return std::unexpected(std::string("Not a valid WAV file: missing RIFF header"));
  }
  if (len < 12) return std::unexpected(std::string(kEndOfInput));
  if (std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    return std::unexpected(std::string("Not a valid WAV file: missing WAVE format"));
  }
  Header h;
  bool have_fmt = false;
  bool have_data = false;
  size_t pos = 12;
  // `pos` can end up one past `len` when the last chunk is odd-sized and its pad byte is absent;
  // testing `pos < len` first keeps the subtraction from wrapping. One to three leftover bytes end
  // the walk quietly, four to seven are an error.
  while (pos < len && len - pos >= 4) {
    if (len - pos < 8)
      return std::unexpected(fmt::format("Failed to read chunk size: {}", kEndOfInput));
    const std::string_view id(reinterpret_cast<const char*>(b.data() + pos), 4);
    const uint32_t size = get_u32(b, pos + 4);
    const size_t body = pos + 8;
    const size_t remaining = len - body;
    // The walk stops here, so a fmt chunk placed after the data is not found. The declared size is
    // taken over unchecked, since read_wav reconciles it with the bytes present.
    if (id == "data") {
      h.data_size = size;
      h.data_start = body;
      have_data = true;
      break;
    }
    if (id == "fmt ") {
      // The fixed fields take 16 bytes whatever size the chunk declares, so this check covers the
      // reads up to body + 15.
      if (remaining < 16)
        return std::unexpected(fmt::format("Failed to read fmt chunk: {}", kEndOfInput));
      if (size > remaining) {
        return std::unexpected(
            fmt::format("fmt chunk of {} bytes runs past the end of the file ({} bytes remain)",
                        size, remaining));
      }
      h.format = get_u16(b, body);
      h.channels = get_u16(b, body + 2);
      h.sample_rate = get_u32(b, body + 4);
      h.bits = get_u16(b, body + 14);
      // The extensible layout (what sox and ffmpeg write for 24- and 32-bit samples and for more
      // than two channels) names the real format in the first two bytes of its sub-format GUID;
      // PCM and IEEE float are read like their plain codes, anything else stays unsupported.
      if (h.format == kExtensibleFormat && size >= 40 && remaining >= 40) {
        static constexpr uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                  0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        // The sub-format follows the 16 fixed bytes, a 2-byte extension size, 2 bytes of valid
        // bits and a 4-byte channel mask: 16 + 2 + 2 + 4 = 24. With its 16 bytes the GUID ends at
        // 40, the minimum required above.
        const uint16_t sub = get_u16(b, body + 24);
        // Without a match the format stays 65534, and that is the code the later error text shows.
        if ((sub == 1 || sub == 3) && std::memcmp(b.data() + body + 26, kGuidTail, 14) == 0)
          h.format = sub;
      }
      have_fmt = true;
      // A size below 16 still covers the 16 bytes read; an odd size is followed by a pad byte.
      pos = body + (size > 16 ? size + (size & 1u) : 16);
      continue;
    }
    if (size > remaining) {
      return std::unexpected(
          fmt::format("chunk '{}' of {} bytes runs past the end of the file ({} bytes remain)", id,
                      size, remaining));
    }
    // An odd size takes one extra byte: a 5-byte chunk whose body starts at 20 leads to 26.
    pos = body + size + (size & 1u);
  }
  if (!have_fmt) return std::unexpected(std::string("WAV file missing fmt chunk"));
  // A file with a fmt chunk but no data chunk is accepted as having no samples; placing the start
  // at `len` makes the remaining byte count 0.
  if (!have_data) {
    h.data_size = 0;
    h.data_start = len;
  }
  return h;
}

// Gatekeeper for decode_sample, which does not check the pair again. A width added here needs a
// branch there, or it would be decoded as 32-bit.
bool supported(uint16_t format, uint16_t bits) {
  if (format == 1) return bits == 8 || bits == 16 || bits == 24 || bits == 32;
  if (format == 3) return bits == 32 || bits == 64;
  return false;
}

// Expects a pair that supported() accepts and bits / 8 readable bytes at `p`.
float decode_sample(const uint8_t* p, uint16_t format, uint16_t bits) {
  if (format == 3) {
    if (bits == 32)
      return std::bit_cast<float>(static_cast<uint32_t>(p[0]) | (p[1] << 8) | (p[2] << 16) |
                                  (static_cast<uint32_t>(p[3]) << 24));
    uint64_t v = 0;
    // Starts with the highest byte, so p[0] ends up in the lowest position whatever the byte order
    // of the machine.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return static_cast<float>(std::bit_cast<double>(v));
  }
  switch (bits) {
    case 8:
      // 8-bit samples are unsigned around 128: 0 gives -1.0, 128 gives 0.0 and 255 gives 127/128 =
      // 0.9921875.
      return (static_cast<float>(p[0]) - 128.0f) / 128.0f;
    case 16:
      // The narrowing to int16_t restores the sign: bytes 00 80 become -32768 and so -1.0.
      return static_cast<float>(static_cast<int16_t>(p[0] | (p[1] << 8))) / 32768.0f;
    case 24: {
      int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
      // Extends the 24-bit sign by hand: 0x800000 is 8388608, minus 16777216 gives -8388608, which
      // scales to -1.0.
      if ((p[2] & 0x80) != 0) v -= 1 << 24;
      return static_cast<float>(v) / 8388608.0f;
    }
    default: {
      const auto v = static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (p[1] << 8) | (p[2] << 16) |
                                          (static_cast<uint32_t>(p[3]) << 24));
      // A double holds every 32-bit integer exactly, so rounding happens once, in the final
      // narrowing to float.
      return static_cast<float>(static_cast<double>(v) / 2147483648.0);
    }
  }
}

}  // namespace

std::string WavError::to_string() const {
  return cause.empty() ? message : fmt::format("{}: {}", message, cause);
}

WavResult<WavAudio> read_wav(std::span<const uint8_t> bytes) {
  auto header = read_header(bytes);
  if (!header) {
    return std::unexpected(
        WavError{fmt::format("Failed to read WAV header (data size: {} bytes)", bytes.size()),
                 std::move(header.error())});
  }
  const Header& h = *header;
  LK_LOG(debug, kWavLogTarget, "WAV header: format={}, channels={}, rate={}, bits={}, data_size={}",
         h.format, h.channels, h.sample_rate, h.bits, h.data_size);
  // Cannot wrap: read_header sets data_start either just behind a complete chunk header or at the
  // end of the bytes.
  const size_t remaining = bytes.size() - h.data_start;
  auto samples_error = [&](size_t position, std::string cause) {
    return std::unexpected(WavError{
        fmt::format("Failed to read WAV samples (declared {} bytes, {} remaining at position {})",
                    h.data_size, remaining, position),
        std::move(cause)});
  };
  // Taking everything is the default; the last branch below narrows it when the declared size fits
  // in the file.
  size_t taken = remaining;
  if (h.data_size == 0 || h.data_size == kStreamingSize) {
    LK_LOG(debug, kWavLogTarget, "Streaming WAV: read {} bytes of audio data", remaining);
  } else if (h.data_size > remaining) {
    // A file cut short (or still being written): read what is there, and say so.
    LK_LOG(warn, kWavLogTarget,
           "WAV data chunk declares {} bytes but the file holds {}; reading what is there",
           h.data_size, remaining);
  } else {
    taken = h.data_size;
  }
  // Must come before the width is computed: 4 bits would give a width of 0 and a division by zero.
  // It follows the size logic because the reported position is the end of the data taken.
  if (!supported(h.format, h.bits)) {
    return samples_error(h.data_start + taken,
                         fmt::format("Unsupported WAV format: audio_format={}, bits_per_sample={}",
                                     h.format, h.bits));
  }
  const size_t width = h.bits / 8;
  // Integer division drops a trailing partial sample: 5 bytes of 16-bit data give 2 samples.
  const size_t count = taken / width;
  WavAudio out;
  out.sample_rate = h.sample_rate;
  out.channels = h.channels;
  out.samples.resize(count);
  const uint8_t* p = bytes.data() + h.data_start;
  for (size_t i = 0; i < count; ++i)
    out.samples[i] = decode_sample(p + i * width, h.format, h.bits);
  LK_LOG(debug, kWavLogTarget, "Parsed WAV: {} samples, {}Hz, {} channels, {} bits", count,
         h.sample_rate, h.channels, h.bits);
  return out;
}

std::optional<std::string> wav_f32_format_problem(uint32_t sample_rate, uint32_t channels) {
  if (sample_rate == 0) return std::string("a sample rate of 0 Hz cannot be written to a WAV file");
  if (channels == 0) return std::string("0 channels cannot be written to a WAV file");
  // Block align (channels x 4) has 16 bits and the byte rate (rate x channels x 4) 32 bits.
  const uint64_t block = uint64_t{channels} * 4;
  // 16384 channels make a block of 65536, one above the limit. Because the block test runs first,
  // the product on the second line stays below 2^48 and cannot wrap.
  if (block > std::numeric_limits<uint16_t>::max() ||
      uint64_t{sample_rate} * block > std::numeric_limits<uint32_t>::max()) {
    return fmt::format("{}Hz x {} channels of 32-bit samples overflow the WAV header fields",
                       sample_rate, channels);
  }
  return std::nullopt;
}

std::optional<std::string> output_path_problem(std::string_view path) {
  if (base::path_has_nul(path)) {
    return std::string("the path holds a NUL character");
  }
  return std::nullopt;
}

std::array<uint8_t, kWavHeaderBytes> wav_f32_header(uint32_t sample_rate, uint16_t channels,
                                                    uint32_t riff_size, uint32_t data_size) {
  std::array<uint8_t, kWavHeaderBytes> h{};
  std::memcpy(h.data(), "RIFF", 4);
  put_u32_le(h.data() + 4, riff_size);
  std::memcpy(h.data() + 8, "WAVE", 4);
  std::memcpy(h.data() + 12, "fmt ", 4);
  put_u32_le(h.data() + 16, 16);
  put_u16(h.data() + 20, 3);  // IEEE float
  put_u16(h.data() + 22, channels);
  put_u32_le(h.data() + 24, sample_rate);
  // This product is computed in 32 bits and relies on the required format check to fit; 48000 Hz
  // with 1 channel gives 192000.
  put_u32_le(h.data() + 28, sample_rate * channels * 4u);
  put_u16(h.data() + 32, static_cast<uint16_t>(channels * 4u));
  put_u16(h.data() + 34, 32);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32_le(h.data() + 40, data_size);
  return h;
}

void append_f32_le(std::vector<uint8_t>& out, std::span<const float> samples) {
  const size_t start = out.size();
  out.resize(start + samples.size() * 4);
  // Taken after the resize, which may move the buffer.
  uint8_t* p = out.data() + start;
  for (size_t i = 0; i < samples.size(); ++i)
    put_u32_le(p + 4 * i, std::bit_cast<uint32_t>(samples[i]));
}

uint32_t wav_riff_size(uint64_t data_bytes) {
  // The RIFF size counts all that follows its own 8 bytes, so 44 - 8 = 36 header bytes are added.
  // Capping matters because a plain cast would turn 2^32 into 0.
  return static_cast<uint32_t>(std::min<uint64_t>(data_bytes + 36, kStreamingSize));
}
uint32_t wav_data_size(uint64_t data_bytes) {
  return static_cast<uint32_t>(std::min<uint64_t>(data_bytes, kStreamingSize));
}

std::pair<size_t, int> write_all_fd(int fd, const uint8_t* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0) {
      // Nothing was written by an interrupted call, so the same range is tried again.
      if (errno == EINTR) continue;
      return {done, errno};
    }
    // A write that accepts nothing would make this loop spin forever, so it is reported as a full
    // device.
    if (w == 0) return {done, ENOSPC};
    done += static_cast<size_t>(w);
  }
  return {done, 0};
}

WavResult<uint64_t> write_wav_f32(const std::string& path, std::span<const float> samples,
                                  uint32_t sample_rate, uint16_t channels) {
  // The checks run before any directory or file is touched, so a refused call leaves the disk as
  // it was.
  if (auto bad = output_path_problem(path)) {
    std::string shown;
    // Spells a NUL as the two characters \0, so the message shows the whole path.
    for (char c : path) shown += c == '\0' ? std::string_view("\\0") : std::string_view(&c, 1);
    return std::unexpected(WavError{fmt::format("create wav {}", shown), *bad});
  }
  if (auto bad = wav_f32_format_problem(sample_rate, channels)) {
    return std::unexpected(WavError{fmt::format("write wav {}", path), *bad});
  }
  const uint64_t data_bytes = uint64_t{samples.size()} * 4;
  // Bounds the RIFF size field: at most 1073741814 samples fit. Past this check the two size
  // helpers return exact values, not capped ones.
  if (data_bytes + 36 > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(
        WavError{fmt::format("write wav {}", path),
                 fmt::format("{} samples do not fit a WAV file", samples.size())});
  }
  const std::filesystem::path p(path);
  // A bare file name has no parent, and there is nothing to create.
  if (p.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) {
      return std::unexpected(
          WavError{fmt::format("create wav parent dir {}", p.parent_path().string()),
                   fmt::format("{} (os error {})", ec.message(), ec.value())});
    }
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(WavError{fmt::format("create wav {}", path), os_error(errno)});
  std::vector<uint8_t> bytes;
  bytes.reserve(kWavHeaderBytes + data_bytes);
  const auto header =
      wav_f32_header(sample_rate, channels, wav_riff_size(data_bytes), wav_data_size(data_bytes));
  bytes.insert(bytes.end(), header.begin(), header.end());
  append_f32_le(bytes, samples);
  // The error number was captured inside write_all_fd, so the close below cannot overwrite it.
  if (const int e = write_all_fd(fd, bytes.data(), bytes.size()).second; e != 0) {
    ::close(fd);
    return std::unexpected(WavError{os_error(e), {}});
  }
  // Some file systems report a failed write only at close, so success is declared after it.
  if (::close(fd) != 0) return std::unexpected(WavError{os_error(errno), {}});
  return static_cast<uint64_t>(bytes.size());
}

}  // namespace larkspindle::types
