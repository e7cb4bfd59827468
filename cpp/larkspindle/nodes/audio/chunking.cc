/*
 * Cuts sample streams into fixed-size chunks and masks a mono signal by speaker. The chunker
 * appends each push to a waiting buffer, cuts from its front and keeps the remainder for the next
 * push or for take_rest. The splitting functions hold no state: speaker_signal works on an already
 * mixed mono signal, and speakers_interleaved calls it once for each channel.
 */
#include "larkspindle/nodes/audio/chunking.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace larkspindle::nodes::audio {

types::Result<SampleChunker> SampleChunker::create(uint64_t chunk_size) {
  if (chunk_size == 0) {
    return std::unexpected(types::Error::config("AudioChunkerNode: chunk_size must be at least 1"));
  }
  return SampleChunker(chunk_size);
}

std::vector<std::vector<float>> SampleChunker::push(std::span<const float> samples) {
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  std::vector<std::vector<float>> chunks;
  const size_t n = static_cast<size_t>(chunk_size_);
  // With n = 512, two pushes of 300 give 600 waiting values: one chunk comes out, start_ moves to
  // 512 and 88 remain. The loop ends only because create refuses a size of 0.
  while (pending_.size() - start_ >= n) {
    const auto first = pending_.begin() + static_cast<std::ptrdiff_t>(start_);
    chunks.emplace_back(first, first + static_cast<std::ptrdiff_t>(n));
    start_ += n;
  }
  // Compact once per push rather than once per chunk.
  if (start_ > 0) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  return chunks;
}

std::vector<float> SampleChunker::take_rest() {
  std::vector<float> rest(pending_.begin() + static_cast<std::ptrdiff_t>(start_), pending_.end());
  pending_.clear();
  start_ = 0;
  return rest;
}

uint64_t frame_aligned_chunk_size(uint64_t chunk_size, uint32_t channels) {
  const uint64_t c = std::max<uint32_t>(channels, 1);
  // A size of 512 with 3 channels gives 510; a size of 1 with 2 channels rounds down to 0 and is
  // raised to one frame, 2.
  return std::max(c, chunk_size - chunk_size % c);
}

std::vector<float> mix_to_mono(std::span<const float> x, size_t channels) {
  if (channels <= 1) return {x.begin(), x.end()};
  std::vector<float> mono;
  mono.reserve((x.size() + channels - 1) / channels);
  for (size_t i = 0; i < x.size(); i += channels) {
    float sum = 0.0f;
    const size_t end = std::min(x.size(), i + channels);
    for (size_t k = i; k < end; ++k) sum += x[k];
    mono.push_back(sum / static_cast<float>(channels));
  }
  return mono;
}

namespace {

// Truncation to an index, saturating: negative and NaN give 0.
size_t to_index(double v) {
  // The negated comparison also catches NaN, for which v > 0.0 is false.
  if (!(v > 0.0)) return 0;
  // Casting a double beyond the range of size_t is undefined behaviour, so large values are capped
  // before the cast.
  if (v >= static_cast<double>(std::numeric_limits<size_t>::max())) {
    return std::numeric_limits<size_t>::max();
  }
  return static_cast<size_t>(v);
}

}  // namespace

std::vector<float> speaker_signal(std::span<const float> mono, uint32_t sample_rate,
                                  std::span<const DiarizationSegment> segments, double time_offset,
                                  uint64_t speaker) {
  const size_t m = mono.size();
  std::vector<float> out(m, 0.0f);
  if (sample_rate == 0 || m == 0) return out;
  const double r = static_cast<double>(sample_rate);
  const double d = static_cast<double>(m) / r;
  const std::string label = std::to_string(speaker);
  for (const DiarizationSegment& seg : segments) {
    // Labels are compared as text, so speaker 1 matches "1" but not "01".
    if (seg.speaker != label) continue;
    const double s = seg.start - time_offset;
    const double e = seg.end - time_offset;
    if (s > d || e < 0.0) continue;
    // The range is half-open and clipped to the signal: a segment from 0 to 0.5 s with offset 0.25
    // at 16000 Hz gives i = 0 and j = 4000. NaN times give 0 for both, so nothing is copied.
    const size_t i = to_index(std::max(s, 0.0) * r);
    const size_t j = std::min(to_index(std::min(e, d) * r), m);
    for (size_t k = i; k < j; ++k) out[k] = mono[k];
  }
  return out;
}

std::vector<float> speakers_interleaved(std::span<const float> mono, uint32_t sample_rate,
                                        std::span<const DiarizationSegment> segments,
                                        double time_offset, uint64_t speakers) {
  const size_t n = static_cast<size_t>(speakers);
  std::vector<float> out(mono.size() * n, 0.0f);
  for (size_t k = 0; k < n; ++k) {
    const auto sig = speaker_signal(mono, sample_rate, segments, time_offset, k);
    // Where segments of different speakers overlap, the same samples land on each of their
    // channels.
    for (size_t f = 0; f < sig.size(); ++f) out[f * n + k] = sig[f];
  }
  return out;
}

bool has_speech_energy(std::span<const float> x) {
  return std::any_of(x.begin(), x.end(), [](float v) { return std::abs(v) > 0.0001f; });
}

}  // namespace larkspindle::nodes::audio
