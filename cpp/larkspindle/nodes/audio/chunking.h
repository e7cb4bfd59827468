#pragma once

// Numeric cores of the chunker (fixed-size re-cutting of a sample stream) and of the channel
// splitter (speaker segments cut out of a mono mix).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "larkspindle/types/error.h"

namespace larkspindle::nodes::audio {

// Re-cuts a stream of samples into chunks of exactly `chunk_size` stored values (interleaved
// frames are not treated apart). Samples that do not fill a chunk wait for the next push.
// Not thread-safe.
class SampleChunker {
 public:
  // A chunk size of 0 could never be filled and is refused (kConfig).
  static types::Result<SampleChunker> create(uint64_t chunk_size);

  // Appends `samples` and returns every chunk now complete, in order.
  std::vector<std::vector<float>> push(std::span<const float> samples);
  // Takes the samples waiting for a chunk to fill (end of stream); the chunker is then empty.
  std::vector<float> take_rest();

  size_t pending() const { return pending_.size() - start_; }
  uint64_t chunk_size() const { return chunk_size_; }

 private:
  explicit SampleChunker(uint64_t chunk_size) : chunk_size_(chunk_size) {}
  uint64_t chunk_size_;
  std::vector<float> pending_;
  size_t start_ = 0;  // values before this are already cut
};

// ---- speaker splitting ----

struct DiarizationSegment {
  double start = 0.0;  // seconds
  double end = 0.0;    // seconds
  std::string speaker;
};

// The chunk size in stored values that never splits a frame of `channels` values:
// `chunk_size` rounded down to a multiple of `channels`, at least one frame.
uint64_t frame_aligned_chunk_size(uint64_t chunk_size, uint32_t channels);

// Frames of `channels` values averaged into one value each (a trailing partial frame is summed
// and divided by `channels` as well); 0 or 1 channel: a copy.
std::vector<float> mix_to_mono(std::span<const float> interleaved, size_t channels);

// Speaker `speaker`'s part of a mono signal: the values inside that speaker's segments (label
// equal to the speaker number in plain decimal), zeros elsewhere. Segment times are shifted by
// `time_offset` seconds. A sample rate of 0 gives all zeros (no time line to place segments on).
std::vector<float> speaker_signal(std::span<const float> mono, uint32_t sample_rate,
                                  std::span<const DiarizationSegment> segments, double time_offset,
                                  uint64_t speaker);

// All `speakers` signals interleaved, speaker k on channel k.
std::vector<float> speakers_interleaved(std::span<const float> mono, uint32_t sample_rate,
                                        std::span<const DiarizationSegment> segments,
                                        double time_offset, uint64_t speakers);

// Whether some value's magnitude exceeds 0.0001 (a speaker worth emitting as a stream).
bool has_speech_energy(std::span<const float> x);

}  // namespace larkspindle::nodes::audio
