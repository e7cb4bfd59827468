/*
 * Prepares a complete recording for processing at one rate: interleaved channels are averaged to
 * mono, and mono samples are converted through a sinc resampler in fixed blocks. The two functions
 * are independent, but resample_input handles a single channel, so multichannel audio has to be
 * downmixed first. Each conversion creates its own resampler, so no state carries over between
 * calls.
 */
#include "larkspindle/nodes/audio/offline_resample.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "larkspindle/nodes/audio/sinc_resampler.h"

namespace larkspindle::nodes::audio {

std::vector<float> downmix_to_mono(std::span<const float> x, size_t channels) {
  const size_t c = std::max<size_t>(channels, 1);
  // Integer division drops an incomplete last frame: 7 samples in 2 channels give 3 frames.
  const size_t frames = x.size() / c;
  std::vector<float> mono(frames);
  for (size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (size_t ch = 0; ch < c; ++ch) sum += x[f * c + ch];
    mono[f] = sum / static_cast<float>(c);
  }
  return mono;
}

types::Result<std::vector<float>> resample_input(std::span<const float> mono, uint32_t source_rate,
                                                 uint32_t target_rate) {
  // This test comes before the zero check, so empty input succeeds even with a source rate of 0.
  if (mono.empty() || source_rate == target_rate) {
    return std::vector<float>(mono.begin(), mono.end());
  }
  if (source_rate == 0) {
    return std::unexpected(types::Error::execution("source sample rate is 0"));
  }
  const double ratio = static_cast<double>(target_rate) / static_cast<double>(source_rate);
  SincParameters params;
  params.sinc_len = 128;
  params.f_cutoff = 0.95f;
  params.oversampling_factor = 256;
  auto conv =
      SincResampler::create(ratio, 1.0, params, kOfflineBlockFrames, 1, SincMode::kFixedInput);
  if (!conv) return std::unexpected(types::Error::execution(conv.error().text()));

  // For example, 1000 samples from 48000 to 16000 Hz give round(333.3) = 333.
  const size_t expected =
      static_cast<size_t>(std::llround(static_cast<double>(mono.size()) * ratio));
  std::vector<float> out;
  out.reserve(expected + conv->output_frames_max());
  std::vector<float> block(kOfflineBlockFrames, 0.0f);
  std::vector<float> chunk_out(conv->output_frames_max());
  for (size_t start = 0; start < mono.size(); start += kOfflineBlockFrames) {
    const size_t take = std::min(kOfflineBlockFrames, mono.size() - start);
    std::copy_n(mono.data() + start, take, block.data());
    // The block is reused, so without this the last, shorter block would still end in samples from
    // the one before.
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(take), block.end(), 0.0f);
    const std::span<const float> in_spans[1] = {block};
    const std::span<float> out_spans[1] = {chunk_out};
    auto done = conv->process(in_spans, out_spans);
    if (!done) return std::unexpected(types::Error::execution(done.error().text()));
    out.insert(out.end(), chunk_out.begin(),
               chunk_out.begin() + static_cast<std::ptrdiff_t>(done->frames_written));
  }
  // Zero padding can yield extra frames. Shorter output is left as it is.
  if (out.size() > expected) out.resize(expected);
  return out;
}

}  // namespace larkspindle::nodes::audio
