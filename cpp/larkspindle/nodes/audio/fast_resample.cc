/*
 * Converts interleaved float audio between sample rates, taking input of any length and releasing
 * output in whole converter chunks. FastResampler splits the input into one accumulator per
 * channel, runs the converter while those hold enough frames, and interleaves what comes out.
 * Unconverted frames, a cut-off trailing frame and the filter's own history carry over between
 * calls, so one engine serves one stream, fed in order, until flush_into drains it and makes it
 * ready for another. AutoRateResampler sits on top with at most one engine, and swaps it when the
 * rates or the channel count change, handing the old stream's tail to the caller.
 */
#include "larkspindle/nodes/audio/fast_resample.h"

#include <fmt/format.h>

#include <algorithm>

#include "larkspindle/base/log.h"

namespace larkspindle::nodes::audio {

namespace {

// Relative ratio headroom the converter is built with.
constexpr double kMaxRelativeRatio = 2.0;

// Lets the debug lines print three samples even when a frame holds fewer: for a span of 2 samples,
// index 2 gives 0.
float at_or_zero(std::span<const float> v, size_t i) { return i < v.size() ? v[i] : 0.0f; }

}  // namespace

std::string_view resample_quality_name(ResampleQuality q) {
  switch (q) {
    case ResampleQuality::kLow:
      return "Low";
    case ResampleQuality::kMedium:
      return "Medium";
    case ResampleQuality::kHigh:
      return "High";
  }
  // Reached only when q holds a value outside the three enumerators. It then counts as Medium, in
  // step with the default branches of the two size functions below.
  return "Medium";
}

size_t resample_chunk_size(ResampleQuality q) {
  switch (q) {
    case ResampleQuality::kLow:
      return 512;
    case ResampleQuality::kHigh:
      return 2048;
    default:
      return 1024;
  }
}

size_t resample_sinc_len(ResampleQuality q) {
  switch (q) {
    case ResampleQuality::kLow:
      return 64;
    case ResampleQuality::kHigh:
      return 256;
    default:
      return 128;
  }
}

FastResampler::FastResampler(SincResampler converter, uint32_t source_rate, uint32_t target_rate,
                             ResampleQuality quality, size_t channels)
    : converter_(std::move(converter)),
      source_rate_(source_rate),
      target_rate_(target_rate),
      quality_(quality),
      channels_(channels),
      accumulators_(channels),
      chunk_out_(channels),
      in_spans_(channels),
      out_spans_(channels) {
  // Ask converter_, not the parameter, which has been moved from by now. The accumulators only
  // reserve room and still grow with long frames, whereas each output buffer gets its full chunk
  // length because the converter writes straight into it.
  const size_t chunk = converter_.chunk_size();
  for (auto& a : accumulators_) a.reserve(4 * chunk);
  for (auto& c : chunk_out_) c.assign(chunk, 0.0f);
  partial_.reserve(channels);
}

types::Result<FastResampler> FastResampler::create(uint32_t source_rate, uint32_t target_rate,
                                                   ResampleQuality quality, size_t channels,
                                                   SimdLevel simd) {
  // A source rate of 0 does no harm here: floating-point division gives infinity or NaN, which is
  // only logged before the check below returns. Since the log line comes before the checks,
  // refused settings are logged too.
  const double ratio = static_cast<double>(target_rate) / static_cast<double>(source_rate);
  const size_t chunk = resample_chunk_size(quality);
  const size_t sinc_len = resample_sinc_len(quality);
  LK_LOG(info, kResampleFastTarget,
         "Creating FastResampleNode: {} Hz -> {} Hz, ratio: {:.3f}, quality: {}, "
         "channels: {}, chunk_size: {}, sinc_len: {}",
         source_rate, target_rate, ratio, resample_quality_name(quality), channels, chunk,
         sinc_len);
  if (source_rate == 0) {
    return std::unexpected(
        types::Error::execution("Failed to create resampler: source sample rate is 0"));
  }
  // Only the upper bound is tested here, naming the rate at fault. A target rate of 0 or a channel
  // count of 0 goes on to SincResampler::create, and its refusal is wrapped with the same prefix.
  for (auto [which, rate] : {std::pair{"source", source_rate}, std::pair{"target", target_rate}}) {
    if (rate > kMaxResampleRate) {
      return std::unexpected(types::Error::execution(
          fmt::format("Failed to create resampler: {} sample rate {} Hz is out of range (1 to {} "
                      "Hz)",
                      which, rate, kMaxResampleRate)));
    }
  }
  // Quality reaches the converter only through sinc_len and the chunk size; cutoff and
  // oversampling are the same for all three steps. With fixed output, each chunk yields a set
  // number of frames while the input it needs may vary, so input_frames_next has to be asked again
  // before every chunk.
  SincParameters params;
  params.sinc_len = sinc_len;
  params.f_cutoff = 0.95f;
  params.oversampling_factor = 256;
  auto conv = SincResampler::create(ratio, kMaxRelativeRatio, params, chunk, channels,
                                    SincMode::kFixedOutput, simd);
  if (!conv) {
    return std::unexpected(types::Error::execution(
        fmt::format("Failed to create resampler: {}", conv.error().text())));
  }
  return FastResampler(std::move(*conv), source_rate, target_rate, quality, channels);
}

types::Result<FastAudioBuffer> FastResampler::resample(const FastAudioBuffer& input) {
  const std::vector<float>* samples = input.f32_samples();
  if (samples == nullptr) {
    return std::unexpected(types::Error::execution("Resample requires F32 format"));
  }
  std::vector<float> out;
  auto r = resample_into(*samples, input.channels, input.sample_rate, out);
  if (!r) return std::unexpected(std::move(r.error()));
  return FastAudioBuffer::f32(std::move(out), input.channels, target_rate_);
}

types::Result<void> FastResampler::resample_into(std::span<const float> in, size_t c,
                                                 uint32_t sample_rate, std::vector<float>& out) {
  // Deinterleaving a frame with another channel count than the converter was built for would
  // smear one channel into the next, so such frames are refused whole.
  if (c != channels_) {
    return std::unexpected(types::Error::execution(fmt::format(
        "Resampling failed: input has {} channels, the resampler was built for {}", c, channels_)));
  }
  const size_t n = in.size();
  // Serves the log lines only. It misses a frame completed from held-over samples: with one stereo
  // sample held and 7 new ones it is 3, yet 4 frames are added. frames_in_ is therefore counted
  // separately below.
  const size_t frames = n / c;
  const bool debug = base::log_enabled(base::LogLevel::kDebug, kResampleFastTarget);
  if (debug) {
    LK_LOG(debug, kResampleFastTarget,
           "Resampler input: {} frames, {} channels, {} samples, rate: {} Hz, "
           "first 3 samples: [{:.6f}, {:.6f}, {:.6f}]",
           frames, c, n, sample_rate, at_or_zero(in, 0), at_or_zero(in, 1), at_or_zero(in, 2));
  }

  // Deinterleave, completing a frame left incomplete by the previous call first.
  size_t pos = 0;
  // The held samples are older than this input, so they must be completed and stored before
  // anything else. If the input is too short to fill the frame, everything goes into partial_, pos
  // reaches n and the steps below find nothing to do.
  if (!partial_.empty()) {
    while (partial_.size() < c && pos < n) partial_.push_back(in[pos++]);
    if (partial_.size() == c) {
      for (size_t ch = 0; ch < c; ++ch) accumulators_[ch].push_back(partial_[ch]);
      partial_.clear();
      ++frames_in_;
    }
  }
  // Whole frames after the completed one. With stereo, one sample held and 7 new: one completes
  // the old frame, then (7 - 1) / 2 = 3 whole frames follow and nothing is left over.
  const size_t whole = (n - pos) / c;
  for (size_t ch = 0; ch < c; ++ch) {
    auto& acc = accumulators_[ch];
    const size_t base = acc.size();
    // Every channel grows by the same count, here and in the partial-frame step. Equal lengths are
    // an invariant: the size of channel 0 alone decides whether a chunk can run, and read_ applies
    // to all channels.
    acc.resize(base + whole);
    const float* src = in.data() + pos + ch;
    for (size_t f = 0; f < whole; ++f) acc[base + f] = src[f * c];
  }
  pos += whole * c;
  frames_in_ += whole;
  while (pos < n) partial_.push_back(in[pos++]);

  if (debug) {
    const auto& a0 = accumulators_[0];
    const size_t len = a0.size() - read_;
    // Start of the last `frames` frames, so that the log shows newly arrived audio instead of what
    // earlier calls left behind.
    const size_t start = len >= frames ? len - frames : 0;
    std::span<const float> live(a0.data() + read_, len);
    LK_LOG(debug, kResampleFastTarget,
           "After deinterleave: channel 0 buffer has {} samples, first 3: "
           "[{:.6f}, {:.6f}, {:.6f}]",
           len, at_or_zero(live, start), at_or_zero(live, start + 1), at_or_zero(live, start + 2));
  }

  size_t chunks = 0;
  // The caller's vector may already hold samples, so the output of this call is counted from here.
  const size_t out_base = out.size();
  if (auto done = convert_buffered(out, chunks); !done) return done;
  // One move per call, after all chunks are done. Resetting read_ together with the erase keeps it
  // pointing at the first unconsumed frame.
  if (read_ > 0) {
    for (auto& acc : accumulators_) {
      acc.erase(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(read_));
    }
    read_ = 0;
  }
  if (debug) {
    const size_t have = accumulators_[0].size();
    LK_LOG(debug, kResampleFastTarget,
           "Buffering: need {} frames, have {} frames (buffered {} more)",
           converter_.input_frames_next(), have, frames);
    const size_t produced = out.size() - out_base;
    LK_LOG(debug, kResampleFastTarget,
           "Resampler output: {} frames, {} samples, rate: {} Hz (processed {} "
           "chunks, {} frames buffered)",
           produced / c, produced, target_rate_, chunks, have);
  }
  return {};
}

types::Result<void> FastResampler::convert_buffered(std::vector<float>& out, size_t& chunks) {
  const size_t c = channels_;
  const bool debug = base::log_enabled(base::LogLevel::kDebug, kResampleFastTarget);
  for (;;) {
    // Example at 48 kHz to 16 kHz, Low: the first chunk needs 511 x 3 + 1 = 1534 frames, later
    // ones 1536. With 2000 frames buffered, one chunk runs and the loop stops with 466 left.
    const size_t need = converter_.input_frames_next();
    if (accumulators_[0].size() - read_ < need) break;
    for (size_t ch = 0; ch < c; ++ch) {
      // The input spans must be set again each round because read_ moves on. They stay valid
      // during the call since the accumulators are not resized inside this loop.
      in_spans_[ch] = std::span<const float>(accumulators_[ch].data() + read_, need);
      out_spans_[ch] = std::span<float>(chunk_out_[ch]);
    }
    auto done = converter_.process(in_spans_, out_spans_);
    if (!done) {
      return std::unexpected(
          types::Error::execution(fmt::format("Resampling failed: {}", done.error().text())));
    }
    read_ += done->frames_read;
    const size_t produced = done->frames_written;
    frames_out_ += produced;
    if (debug) {
      LK_LOG(debug, kResampleFastTarget,
             "Chunk {}: consumed {} input frames → produced {} output frames, "
             "first 3 output: [{:.6f}, {:.6f}, {:.6f}]",
             chunks, need, produced, at_or_zero(chunk_out_[0], 0), at_or_zero(chunk_out_[0], 1),
             at_or_zero(chunk_out_[0], 2));
    }
    const size_t base = out.size();
    out.resize(base + produced * c);
    float* dst = out.data() + base;
    if (c == 1) {
      std::copy_n(chunk_out_[0].data(), produced, dst);
    } else {
      for (size_t f = 0; f < produced; ++f) {
        for (size_t ch = 0; ch < c; ++ch) dst[f * c + ch] = chunk_out_[ch][f];
      }
    }
    ++chunks;
  }
  return {};
}

types::Result<void> FastResampler::flush_into(std::vector<float>& out) {
  const size_t c = channels_;
  if (!partial_.empty()) {
    LK_LOG(debug, kResampleFastTarget,
           "Resampler flush: dropping {} samples of an incomplete frame", partial_.size());
    partial_.clear();
  }
  // The converted length of everything taken in, rounded to the nearest frame; split so that no
  // product overflows 64 bits.
  const uint64_t whole_seconds = frames_in_ / source_rate_;
  const uint64_t rest = frames_in_ % source_rate_;
  const uint64_t expected =
      whole_seconds * target_rate_ + (rest * target_rate_ + source_rate_ / 2) / source_rate_;
  // Each round pads the held-back input with silence up to one chunk's need; the filter then
  // pushes the real tail out. The delay line is finite, so few rounds are needed.
  size_t chunks = 0;
  while (frames_out_ < expected) {
    const size_t need = converter_.input_frames_next();
    const size_t have = accumulators_[0].size() - read_;
    if (have < need) {
      for (auto& acc : accumulators_) acc.resize(acc.size() + (need - have), 0.0f);
    }
    // Converted into a local buffer so that surplus frames can be cut before they reach `out`.
    // Continuing the example at Low: 512 frames are already out, 466 are held, 1070 zeros complete
    // the 1536 needed, and the new chunk brings the total to 1024. That is 357 over 667, so 155
    // frames are kept.
    std::vector<float> chunk;
    const uint64_t before = frames_out_;
    if (auto done = convert_buffered(chunk, chunks); !done) return done;
    if (frames_out_ == before) break;  // cannot happen with a full chunk's input; never spin
    const uint64_t over = frames_out_ > expected ? frames_out_ - expected : 0;
    chunk.resize(chunk.size() - static_cast<size_t>(over) * c);
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  // The converter's history and the counters must be cleared together. Old history would leak into
  // the next stream, and old counts would make its expected length wrong.
  converter_.reset();
  for (auto& acc : accumulators_) acc.clear();
  read_ = 0;
  frames_in_ = 0;
  frames_out_ = 0;
  return {};
}

types::Result<AutoRateResampler::Output> AutoRateResampler::process(std::span<const float> samples,
                                                                    uint32_t source,
                                                                    uint32_t target, size_t ch) {
  Output result;
  result.channels = ch;
  // The stream the current engine converts has ended: its filter tail belongs to it.
  auto retire = [&]() -> types::Result<void> {
    if (!engine_) return {};
    result.previous_rate = engine_->target_rate();
    result.previous_channels = engine_->channels();
    auto done = engine_->flush_into(result.previous_tail);
    engine_.reset();
    return done;
  };
  // An equal-rate frame ends any running stream. Its samples are not copied: `converted` stays
  // false, result.samples stays empty, and the caller goes on using its own input.
  if (source == target) {
    if (!engine_) {
      LK_LOG(info, kResampleStreamingTarget, "[{}] No resampling needed (source == target = {}Hz)",
             node_id_, source);
    }
    if (auto done = retire(); !done) return std::unexpected(std::move(done).error());
    result.sample_rate = source;
    return result;
  }
  const bool stale = engine_ && (engine_->source_rate() != source ||
                                 engine_->target_rate() != target || engine_->channels() != ch);
  if (!engine_ || stale) {
    // A different stream layout needs a different converter; the old one's held-back input
    // belongs to the old layout and leaves as its tail.
    if (auto done = retire(); !done) return std::unexpected(std::move(done).error());
    LK_LOG(info, kResampleStreamingTarget,
           "[{}] Creating resampler: {}Hz -> {}Hz, {} channels, quality: {}", node_id_, source,
           target, ch, resample_quality_name(quality_));
    auto made = FastResampler::create(source, target, quality_, ch);
    if (!made) return std::unexpected(std::move(made.error()));
    engine_.emplace(std::move(*made));
  }
  result.converted = true;
  result.sample_rate = engine_->target_rate();
  // Only a capacity estimate. The extra 2048 frames per channel match the largest chunk size,
  // because input held from earlier calls can complete one chunk more than this frame's own length
  // accounts for. 4800 mono samples at 48 kHz to 16 kHz reserve 1600 + 2048 = 3648.
  result.samples.reserve(samples.size() * target / std::max<uint32_t>(source, 1) + 2048 * ch);
  auto r = engine_->resample_into(samples, ch, source, result.samples);
  if (!r) return std::unexpected(std::move(r.error()));
  return result;
}

}  // namespace larkspindle::nodes::audio
