#pragma once

// The project's one WAV reader and writer: the file-writer node streams 32-bit float frames
// through the header and sample encoders below, the benchmark harness reads its input files
// with read_wav and stores captured audio with write_wav_f32.
//
// Reader contract (read_wav):
// - Integer PCM of 8, 16, 24 and 32 bits and IEEE float of 32 and 64 bits, also when the fmt
//   chunk is the extensible one (code 65534) whose sub-format is PCM or IEEE float; every other
//   pair of format code and bits is refused.
// - Chunks are walked from byte 12; an odd-sized chunk is followed by one pad byte (RIFF), which
//   is skipped. A chunk before the data whose declared size runs past the end of the bytes is
//   refused. A data chunk that declares more than the file holds (cut short, or still being
//   written) is read up to the last whole sample there, with a warning; a data size of 0 or
//   0xFFFFFFFF means "to the end of the file", as streaming writers use it.
// - Errors carry an outer text ("Failed to read WAV header (data size: N bytes)" or
//   "Failed to read WAV samples (declared D bytes, R remaining at position P)") and the specific
//   cause; `to_string()` shows both.
//
// Writer contract: a 44-byte header (RIFF, "fmt " of 16 bytes with format 3, "data") followed by
// little-endian floats. Formats whose header fields cannot hold them (rate 0, 0 channels,
// channels x 4 beyond 16 bits or rate x channels x 4 beyond 32 bits) and paths holding a NUL
// character are refused before anything is written.
//
// Thread safety: free functions without shared state.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspindle::types {

inline constexpr std::string_view kWavLogTarget = "larkspindle_bench::wav";
inline constexpr std::size_t kWavHeaderBytes = 44;

// A failure with its outer text and, when there is one, the cause behind it.
struct WavError {
  std::string message;
  std::string cause;
  // "message: cause", or the message alone.
  std::string to_string() const;
};
template <class T>
using WavResult = std::expected<T, WavError>;

struct WavAudio {
  std::vector<float> samples;  // interleaved exactly as stored
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
};

// Decodes the complete bytes of a WAV file.
WavResult<WavAudio> read_wav(std::span<const uint8_t> bytes);

// Why a float WAV of this format cannot be written, or none when it can.
std::optional<std::string> wav_f32_format_problem(uint32_t sample_rate, uint32_t channels);
// Why `path` cannot name a file to write (a NUL character would cut it short), or none.
std::optional<std::string> output_path_problem(std::string_view path);

// The 44-byte header of a float WAV with the given size fields (both 0 while a stream is open).
// REQUIRES: wav_f32_format_problem(sample_rate, channels) is none.
std::array<uint8_t, kWavHeaderBytes> wav_f32_header(uint32_t sample_rate, uint16_t channels,
                                                    uint32_t riff_size, uint32_t data_size);
inline void put_u32_le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Appends the samples as little-endian IEEE floats.
void append_f32_le(std::vector<uint8_t>& out, std::span<const float> samples);
// The RIFF and data size fields for `data_bytes` of samples, capped at 0xFFFFFFFF.
uint32_t wav_riff_size(uint64_t data_bytes);
uint32_t wav_data_size(uint64_t data_bytes);

// Writes all `n` bytes to the descriptor, retrying after interruptions. Returns the bytes written
// and the errno that stopped it (0 when all went out).
std::pair<size_t, int> write_all_fd(int fd, const uint8_t* data, size_t n);

// Writes the samples as a float WAV file, creating the parent directory and its missing
// ancestors and replacing an existing file; returns the bytes written (44 + 4n). Errors:
// "create wav parent dir {}", "create wav {}" with the OS error as cause; a failed write gives
// the bare OS error (the partly written file stays); a format or path above gives its reason.
WavResult<uint64_t> write_wav_f32(const std::string& path, std::span<const float> samples,
                                  uint32_t sample_rate, uint16_t channels);

}  // namespace larkspindle::types
