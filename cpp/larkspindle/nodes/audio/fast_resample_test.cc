/*
 * Checks the resampling engine and its auto-rate slot on synthetic tones whose output can be
 * worked out by hand. Chunk and leftover counts are compared exactly, since the converter's input
 * need is known for simple ratios, while sound quality is judged by tone amplitude and by distance
 * from an ideal delayed sine. Other tests pin the log texts and the error prefixes. The tests stop
 * short of flushing an engine directly, so their lengths count whole chunks only and the remainder
 * stays buffered.
 */
#include "larkspindle/nodes/audio/fast_resample.h"

#include <gtest/gtest.h>

#include <random>

#include "larkspindle/base/log.h"
#include "larkspindle/nodes/audio/test_signals.h"

namespace larkspindle::nodes::audio {
namespace {

using base::LogCapture;
using base::LogLevel;
using testing::has_line;
using testing::sine;
using testing::tone_amplitude;

// Leaves the simd argument at its default, kAuto, so the tolerances in these tests have to hold
// for whichever level that selects.
FastResampler make_engine(uint32_t from, uint32_t to, ResampleQuality q, size_t channels) {
  auto e = FastResampler::create(from, to, q, channels);
  EXPECT_TRUE(e.has_value()) << e.error().text();
  return std::move(*e);
}

// Feeds interleaved `x` in frames whose sample counts come from `sizes` (cycled) and collects
// everything the engine releases.
std::vector<float> feed(FastResampler& e, const std::vector<float>& x, size_t channels,
                        uint32_t rate, const std::vector<size_t>& sizes) {
  // Sizes count samples, not frames, so an odd size cuts a stereo frame in two. `sizes` must not
  // be empty and needs a non-zero entry, or pos would never advance. No flush follows: input short
  // of a chunk stays in the engine and is missing from the result.
  std::vector<float> out;
  size_t pos = 0;
  for (size_t k = 0; pos < x.size(); ++k) {
    const size_t n = std::min(sizes[k % sizes.size()], x.size() - pos);
    auto r = e.resample(FastAudioBuffer::f32({x.data() + pos, x.data() + pos + n}, channels, rate));
    EXPECT_TRUE(r.has_value());
    if (!r) break;
    EXPECT_EQ(r->channels, channels);
    EXPECT_EQ(r->sample_rate, e.target_rate());
    const auto& s = *r->f32_samples();
    out.insert(out.end(), s.begin(), s.end());
    pos += n;
  }
  return out;
}

TEST(ResampleQualityTest, SettingsTable) {
  struct Row {
    ResampleQuality q;
    const char* name;
    size_t chunk;
    size_t sinc;
  };
  // The expected values are written out here, not taken from the functions under test. Building an
  // engine for each row also shows that the settings reach the converter itself.
  for (const Row& r : {Row{ResampleQuality::kLow, "Low", 512, 64},
                       Row{ResampleQuality::kMedium, "Medium", 1024, 128},
                       Row{ResampleQuality::kHigh, "High", 2048, 256}}) {
    EXPECT_EQ(resample_quality_name(r.q), r.name);
    EXPECT_EQ(resample_chunk_size(r.q), r.chunk);
    EXPECT_EQ(resample_sinc_len(r.q), r.sinc);
    auto e = make_engine(48000, 16000, r.q, 1);
    EXPECT_EQ(e.chunk_size(), r.chunk);
    EXPECT_EQ(e.sinc_len(), r.sinc);
  }
}

TEST(FastResamplerTest, CreationLogAndRefusals) {
  LogCapture logs;
  make_engine(48000, 16000, ResampleQuality::kMedium, 1);
  EXPECT_TRUE(has_line(logs, LogLevel::kInfo,
                       "Creating FastResampleNode: 48000 Hz -> 16000 Hz, ratio: 0.333, quality: "
                       "Medium, channels: 1, chunk_size: 1024, sinc_len: 128"));
  // The creation line must be the first record, ahead of anything else building an engine might
  // log.
  EXPECT_EQ(logs.records().front().target, kResampleFastTarget);

  // One bad setting per case: target rate 0, source rate 0, no channels. They are refused at
  // different points in create but must share the error kind and the prefix.
  for (auto [from, to, ch] : {std::tuple{48000u, 0u, size_t{1}}, std::tuple{0u, 16000u, size_t{1}},
                              std::tuple{48000u, 16000u, size_t{0}}}) {
    auto e = FastResampler::create(from, to, ResampleQuality::kMedium, ch);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind(), types::ErrorKind::kExecution);
    EXPECT_TRUE(e.error().text().starts_with("Failed to create resampler: ")) << e.error().text();
  }
}

TEST(FastResamplerTest, RefusesFramesItCannotConvert) {
  auto e = make_engine(48000, 16000, ResampleQuality::kMedium, 1);
  // The sample format is checked before the channel count. This frame has the right rate and
  // channel count, so only its format can cause the refusal.
  auto i16 = e.resample(FastAudioBuffer::i16({1, 2, 3}, 1, 48000));
  ASSERT_FALSE(i16.has_value());
  EXPECT_EQ(i16.error(), types::Error::execution("Resample requires F32 format"));
  // Two channels for a mono engine. The refusal comes before deinterleaving, which is why the
  // buffer is still empty at the end.
  auto stereo = e.resample(FastAudioBuffer::f32({0.1f, 0.2f}, 2, 48000));
  ASSERT_FALSE(stereo.has_value());
  EXPECT_TRUE(stereo.error().text().starts_with("Resampling failed: ")) << stereo.error().text();
  // Refused frames leave nothing behind.
  EXPECT_EQ(e.buffered_frames(), 0u);
}

TEST(FastResamplerTest, SmallFramesAreHeldUntilTheyCompleteAChunk) {
  // 960 mono samples per frame, 48 kHz -> 16 kHz, High: a chunk of 2048 output frames needs
  // about 6144 input frames, so six frames come out empty and the seventh releases one chunk.
  auto e = make_engine(48000, 16000, ResampleQuality::kHigh, 1);
  const auto x = sine(440.0, 48000.0, std::size_t{960} * 20, 0.5);
  size_t total_out = 0;
  for (size_t k = 0; k < 20; ++k) {
    auto r =
        e.resample(FastAudioBuffer::f32({x.data() + k * 960, x.data() + (k + 1) * 960}, 1, 48000));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->sample_rate, 16000u);
    const size_t n = r->sample_count();
    // Output leaves in whole chunks only, so each call yields 0 samples or a multiple of 2048.
    EXPECT_EQ(n % 2048, 0u);
    // The first chunk needs 2047 x 3 + 1 = 6142 frames. Six calls bring 5760, the seventh makes it
    // 6720.
    if (k < 6) {
      EXPECT_EQ(n, 0u) << k;
    }
    total_out += n;
  }
  // 19200 frames went in. Three chunks take 6142 + 2 x 6144 = 18430, and a fourth would need 24574
  // in total.
  EXPECT_EQ(total_out, 2048u * 3u);
  // Nothing is lost: what was not released is held.
  EXPECT_EQ(e.buffered_frames(), 960u * 20u - (2047u * 3u + 1u) - 2u * 2048u * 3u);
}

TEST(FastResamplerTest, StreamingInAnyFrameSizesEqualsOneCall) {
  // Mono and stereo; odd frame sizes split stereo frames in the middle, which must neither shift
  // the channels nor lose a sample.
  std::mt19937 rng(3);
  // Three channels are included because a cut frame can then be short by one sample or by two, and
  // may take more than one call to complete.
  for (size_t channels : {1u, 2u, 3u}) {
    std::vector<std::vector<float>> chans;
    chans.reserve(channels);
    // Each channel gets its own frequency, 300, 700 and 1100 Hz, so that a shift between channels
    // changes the output.
    for (size_t c = 0; c < channels; ++c)
      chans.push_back(sine(300.0 + 400.0 * static_cast<double>(c), 44100, 30000));
    const auto x = testing::interleave(chans);
    auto whole_engine = make_engine(44100, 48000, ResampleQuality::kMedium, channels);
    // The reference run hands in everything in a single call.
    const auto whole = feed(whole_engine, x, channels, 44100, {x.size()});
    for (int trial = 0; trial < 3; ++trial) {
      std::vector<size_t> sizes;
      sizes.reserve(50);
      std::uniform_int_distribution<size_t> d(1, 3000);
      for (int k = 0; k < 50; ++k) sizes.push_back(d(rng));
      // A fresh engine for each trial, since leftovers and filter history from the last one would
      // change the result.
      auto streamed_engine = make_engine(44100, 48000, ResampleQuality::kMedium, channels);
      const auto streamed = feed(streamed_engine, x, channels, 44100, sizes);
      ASSERT_EQ(streamed.size(), whole.size()) << channels;
      // Exact equality of floats is intended. When a chunk runs depends only on how many frames
      // have gathered, so the converter sees the same input in the same portions however the calls
      // were cut.
      EXPECT_EQ(streamed, whole) << channels << " channels, trial " << trial;
    }
  }
}

TEST(FastResamplerTest, LargeFramesAreConvertedWholeWithoutInjectedSilence) {
  // One long frame: the output is a clean continuous tone (no zero-padded gaps, whose edges
  // would put energy far from the tone), and the output length matches the input.
  auto e = make_engine(48000, 16000, ResampleQuality::kMedium, 1);
  const auto x = sine(1000.0, 48000.0, 48000, 0.5);
  auto r = e.resample(FastAudioBuffer::f32(x, 1, 48000));
  ASSERT_TRUE(r.has_value());
  const auto& y = *r->f32_samples();
  // The first chunk takes 1023 x 3 + 1 = 3070 frames and later ones 3072. Fifteen chunks use 46078
  // of the 48000 frames, and the 1922 left are too few for another.
  EXPECT_EQ(y.size(), 15u * 1024u);
  // The first outputs still mix in the silence before the stream began. The filter spans 128 input
  // frames, about 43 output frames, so skipping 100 leaves only settled signal.
  std::span<const float> steady(y.data() + 100, y.size() - 100);
  EXPECT_NEAR(tone_amplitude(steady, 1000.0, 16000.0), 0.5, 0.001);
  float peak = 0.0f;
  for (float v : steady) peak = std::max(peak, std::abs(v));
  EXPECT_NEAR(peak, 0.5f, 0.005f);
  double residual = 0.0;
  // Compare with the ideal tone at the output rate, delayed by the filter's half length.
  const double delay = 64.0 / 3.0;
  for (size_t i = 0; i < steady.size(); ++i) {
    // Adds back the 100 skipped frames, as the phase counts from the start of the output.
    const double t = static_cast<double>(i + 100) - delay;
    const double ideal = 0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * t / 16000.0);
    residual = std::max(residual, std::abs(steady[i] - ideal));
  }
  EXPECT_LT(residual, 2e-3);
}

TEST(FastResamplerTest, StereoChannelsStayApartAndInOrder) {
  auto e = make_engine(48000, 16000, ResampleQuality::kMedium, 2);
  const auto left = sine(440.0, 48000, 48000, 0.5);
  const auto right = sine(2500.0, 48000, 48000, 0.25);
  // The sizes are in samples. 1922 is 961 whole frames, but 7 leaves one left sample behind, which
  // the first sample of the next 4800 has to complete. If that went wrong, the two tones would
  // change sides from there on.
  const auto y = feed(e, testing::interleave({left, right}), 2, 48000, {1922, 7, 4800});
  const auto yl = testing::channel_of(y, 2, 0);
  const auto yr = testing::channel_of(y, 2, 1);
  std::span<const float> l(yl.data() + 100, yl.size() - 100);
  std::span<const float> r(yr.data() + 100, yr.size() - 100);
  EXPECT_NEAR(tone_amplitude(l, 440.0, 16000), 0.5, 0.002);
  EXPECT_NEAR(tone_amplitude(r, 2500.0, 16000), 0.25, 0.001);
  // Each side is searched for the other side's tone. Leakage must stay more than 90 dB down, which
  // even a short stretch of swapped channels would spoil.
  EXPECT_LT(testing::to_db(tone_amplitude(l, 2500.0, 16000)), -90.0);
  EXPECT_LT(testing::to_db(tone_amplitude(r, 440.0, 16000)), -90.0);
}

// The engine itself has no shortcut for equal rates; passing frames through untouched is the work
// of AutoRateResampler. Here the signal is still filtered, delayed and held back in chunks.
TEST(FastResamplerTest, EqualRatesStillFilterAndReleaseWholeChunks) {
  auto e = make_engine(16000, 16000, ResampleQuality::kLow, 1);
  const auto x = sine(1000.0, 16000, 2000, 0.5);
  auto r = e.resample(FastAudioBuffer::f32(x, 1, 16000));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->sample_count(), 1536u);  // three chunks of 512
  // Delayed by half the filter (32 frames).
  const auto& y = *r->f32_samples();
  // Starts at 64, the full Low filter length, because earlier outputs still include the silence
  // before the stream. From there output i must match input i - 32.
  for (size_t i = 64; i < 1536; ++i) EXPECT_NEAR(y[i], x[i - 32], 2e-3) << i;
}

TEST(FastResamplerTest, DebugLinesDescribeEachCall) {
  // Built before the log capture starts, so the creation line is not among the captured records.
  auto e = make_engine(48000, 16000, ResampleQuality::kLow, 1);
  LogCapture logs;
  std::vector<float> x(2000, 0.25f);
  ASSERT_TRUE(e.resample(FastAudioBuffer::f32(x, 1, 48000)).has_value());
  EXPECT_TRUE(has_line(logs, LogLevel::kDebug,
                       "Resampler input: 2000 frames, 1 channels, 2000 samples, rate: 48000 Hz, "
                       "first 3 samples: [0.250000, 0.250000, 0.250000]"));
  EXPECT_TRUE(has_line(logs, LogLevel::kDebug,
                       "After deinterleave: channel 0 buffer has 2000 samples, first 3: "
                       "[0.250000, 0.250000, 0.250000]"));
  // Low: the first chunk takes 511 steps of 3 frames plus one, later ones 512 x 3.
  EXPECT_TRUE(has_line(logs, LogLevel::kDebug,
                       "Buffering: need 1536 frames, have 466 frames (buffered 2000 more)"));
  EXPECT_TRUE(has_line(logs, LogLevel::kDebug,
                       "Resampler output: 512 frames, 512 samples, rate: 16000 Hz (processed 1 "
                       "chunks, 466 frames buffered)"));
}

TEST(AutoRateResamplerTest, PassesEqualRatesAndRebuildsOnLayoutChange) {
  LogCapture logs;
  AutoRateResampler slot("rs", ResampleQuality::kMedium);
  const auto x16 = sine(440.0, 16000, 1600, 0.5);
  auto same = slot.process(x16, 16000, 16000, 1);
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->converted);
  EXPECT_EQ(same->sample_rate, 16000u);
  EXPECT_TRUE(
      has_line(logs, LogLevel::kInfo, "[rs] No resampling needed (source == target = 16000Hz)"));
  // Equal rates must not build an engine.
  EXPECT_FALSE(slot.engine().has_value());

  const auto x48 = sine(440.0, 48000, 4800, 0.5);
  // 4800 frames cover the 3070 that the first Medium chunk needs, so this call already releases
  // 1024 samples.
  auto conv = slot.process(x48, 48000, 16000, 1);
  ASSERT_TRUE(conv.has_value());
  EXPECT_TRUE(conv->converted);
  EXPECT_EQ(conv->sample_rate, 16000u);
  EXPECT_TRUE(has_line(logs, LogLevel::kInfo,
                       "[rs] Creating resampler: 48000Hz -> 16000Hz, 1 channels, quality: Medium"));
  EXPECT_EQ(slot.engine()->source_rate(), 48000u);

  // A stream that changes to 44.1 kHz stereo gets an engine for that layout.
  const auto st = testing::interleave({sine(440.0, 44100, 4410), sine(880.0, 44100, 4410)});
  // Source rate and channel count change at once, while the target stays the same. Either change
  // alone would make the engine stale.
  auto changed = slot.process(st, 44100, 16000, 2);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(slot.engine()->source_rate(), 44100u);
  EXPECT_EQ(slot.engine()->channels(), 2u);
  // Interleaved stereo must come out in whole frames, hence an even number of samples.
  EXPECT_EQ(changed->samples.size() % 2, 0u);

  // A frame at the target rate passes through even with an engine in place.
  auto through = slot.process(x16, 16000, 16000, 1);
  ASSERT_TRUE(through.has_value());
  EXPECT_FALSE(through->converted);
  EXPECT_EQ(slot.engine()->source_rate(), 44100u);

  AutoRateResampler bad("b", ResampleQuality::kLow);
  // A target rate of 0 differs from the source, so an engine is attempted and refused. The second
  // round shows that the failure left the slot empty and that the next frame tries again with the
  // same error.
  for (int k = 0; k < 2; ++k) {
    auto r = bad.process(x48, 48000, 0, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with("Failed to create resampler: "));
    EXPECT_FALSE(bad.engine().has_value());
  }
}

}  // namespace
}  // namespace larkspindle::nodes::audio
