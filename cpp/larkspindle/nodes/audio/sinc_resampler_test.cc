/*
 * Checks the converter mostly by what comes out of it: synthetic sines go through a converter
 * built for one ratio, and the output's length, frequency, amplitude or sample values are compared
 * with figures worked out from the rates. Most tests build a mono converter and push the whole
 * signal through a shared loop that asks for the next input size before each call, because that
 * size changes from call to call. Converter state carries over between calls, so each case builds
 * its own. Other tests compare kernels or filter paths with one another, check refusals and
 * reported settings, and cover the whole-buffer helpers.
 */
#include "larkspindle/nodes/audio/sinc_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "larkspindle/nodes/audio/offline_resample.h"
#include "larkspindle/nodes/audio/test_signals.h"

namespace larkspindle::nodes::audio {
namespace {

using testing::sine;
using testing::to_db;
using testing::tone_amplitude;

// Runs a mono signal through a fixed-output converter, feeding whatever it asks for, until the
// input runs out. Returns all output.
std::vector<float> run_fixed_output(SincResampler& conv, std::span<const float> x) {
  std::vector<float> out;
  // Sized once for the largest output at any allowed ratio, so the same buffer serves each call.
  std::vector<float> chunk(conv.output_frames_max());
  size_t pos = 0;
  for (;;) {
    const size_t need = conv.input_frames_next();
    // pos never passes x.size(), so the unsigned subtraction cannot wrap. A tail shorter than the
    // next request is left unread, so the output can end up to about one chunk early.
    if (x.size() - pos < need) break;
    const std::span<const float> in[1] = {x.subspan(pos, need)};
    const std::span<float> o[1] = {chunk};
    auto done = conv.process(in, o);
    EXPECT_TRUE(done.has_value());
    // EXPECT only records the failure and carries on, so the loop has to leave by itself before
    // done is dereferenced.
    if (!done) break;
    EXPECT_EQ(done->frames_read, need);
    pos += need;
    out.insert(out.end(), chunk.data(), chunk.data() + done->frames_written);
  }
  return out;
}

// The maximum relative ratio is fixed at 2.0, so a converter built here accepts later ratios from
// half to twice the given one. The check is an EXPECT because gtest's ASSERT macros need a
// function returning void.
SincResampler make_mono(double ratio, size_t sinc_len = 128, size_t chunk = 1024,
                        SimdLevel simd = SimdLevel::kAuto, SincMode mode = SincMode::kFixedOutput) {
  SincParameters p;
  p.sinc_len = sinc_len;
  auto r = SincResampler::create(ratio, 2.0, p, chunk, 1, mode, simd);
  EXPECT_TRUE(r.has_value()) << r.error();
  return std::move(*r);
}

TEST(SincResamplerTest, RefusesUnusableSettings) {
  struct Case {
    double ratio;
    double max_rel;
    size_t sinc_len;
    size_t chunk;
    size_t channels;
    const char* reason_part;
  };
  // Each row spoils one setting and keeps the others valid, so the expected text ties the refusal
  // to that setting. 1e-6 is positive and finite, so it must get past the first check and be
  // refused by the range check instead.
  const Case cases[] = {
      {0.0, 2.0, 128, 1024, 1, "not a positive finite number"},
      {-1.0, 2.0, 128, 1024, 1, "not a positive finite number"},
      {INFINITY, 2.0, 128, 1024, 1, "not a positive finite number"},
      {NAN, 2.0, 128, 1024, 1, "not a positive finite number"},
      {1e-6, 2.0, 128, 1024, 1, "outside the supported range"},
      {1.0, 0.5, 128, 1024, 1, "maximum relative ratio"},
      {1.0, 2.0, 0, 1024, 1, "sinc length"},
      {1.0, 2.0, 128, 0, 1, "chunk size"},
      {1.0, 2.0, 128, 1024, 0, "channel count"},
      {1.0, 2.0, 128, 1024, size_t{1} << 40, "channel count"},
  };
  for (const Case& c : cases) {
    SincParameters p;
    p.sinc_len = c.sinc_len;
    auto r =
        SincResampler::create(c.ratio, c.max_rel, p, c.chunk, c.channels, SincMode::kFixedOutput);
    // Must stop here on success, since the next line reads the error, which exists only in a
    // refused result.
    ASSERT_FALSE(r.has_value()) << c.reason_part;
    EXPECT_NE(r.error().text().find(c.reason_part), std::string::npos) << r.error();
  }
}

TEST(SincResamplerTest, SettingsAsBuilt) {
  SincParameters p;
  // 60 becomes 64, so the delay expected below is 64 / 2 = 32 input frames.
  p.sinc_len = 60;  // rounded up to a multiple of 8
  auto down = SincResampler::create(1.0 / 3.0, 2.0, p, 1024, 2, SincMode::kFixedOutput);
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(down->sinc_len(), 64u);
  // Downsampling scales the cut-off by the ratio: 0.95 / 3 is about 0.317 of the input Nyquist.
  // The upsampling case further down keeps the plain 0.95.
  EXPECT_FLOAT_EQ(down->cutoff(), 0.95f * static_cast<float>(1.0 / 3.0));
  EXPECT_EQ(down->delay_input_frames(), 32u);
  auto up = SincResampler::create(48000.0 / 44100.0, 2.0, p, 1024, 2, SincMode::kFixedOutput);
  ASSERT_TRUE(up.has_value());
  EXPECT_FLOAT_EQ(up->cutoff(), 0.95f);
}

TEST(SincResamplerTest, InnerProductKernelsAgreeWithScalar) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (size_t n : {8u, 16u, 24u, 64u, 128u, 256u}) {
    // 256 floats hold the longest length tried; shorter lengths use only the front.
    alignas(64) float a[256];
    alignas(64) float b[256];
    // Three spare floats let the input start 12 bytes into the buffer and still leave n values to
    // read.
    std::vector<float> x(n + 3);
    for (size_t k = 0; k < n; ++k) {
      a[k] = d(rng);
      b[k] = d(rng);
    }
    for (float& v : x) v = d(rng);
    // An unaligned input pointer, as the converter's history always gives.
    const float* xp = x.data() + 3;
    const DotPair ref = dot_pair(SimdLevel::kScalar, xp, a, b, n);
    for (SimdLevel level : {SimdLevel::kSse, detected_simd_level()}) {
      const DotPair got = dot_pair(level, xp, a, b, n);
      // The kernels add in different orders, so rounding differs and the tolerance grows with
      // length: 8e-5 for 8 values, about 2.6e-3 for 256.
      EXPECT_NEAR(got.a, ref.a, 1e-5f * static_cast<float>(n)) << simd_level_name(level) << n;
      EXPECT_NEAR(got.b, ref.b, 1e-5f * static_cast<float>(n)) << simd_level_name(level) << n;
    }
  }
}

TEST(SincResamplerTest, VectorPathsMatchScalarPathOnRealSignals) {
  const auto x = sine(997.0, 44100.0, 44100, 0.8);
  // Both filter paths run at both ratios, one raising the rate and one lowering it, so each kernel
  // is exercised with cached and with per-output interpolated filters.
  for (bool cache : {true, false}) {
    for (double ratio : {48000.0 / 44100.0, 16000.0 / 48000.0}) {
      SincParameters p;
      p.cache_phases = cache;
      auto build = [&](SimdLevel level) {
        return *SincResampler::create(ratio, 2.0, p, 1024, 1, SincMode::kFixedOutput, level);
      };
      auto scalar = build(SimdLevel::kScalar);
      const auto ref = run_fixed_output(scalar, x);
      for (SimdLevel level : {SimdLevel::kSse, SimdLevel::kAvx2}) {
        auto vec = build(level);
        const auto got = run_fixed_output(vec, x);
        // Equal sizes are required before the loop, which indexes both outputs with one counter.
        ASSERT_EQ(got.size(), ref.size());
        float worst = 0.0f;
        for (size_t i = 0; i < got.size(); ++i) {
          worst = std::max(worst, std::abs(got[i] - ref[i]));
        }
        // The message names the level the converter reports, not the one requested.
        EXPECT_LT(worst, 2e-6f) << simd_level_name(vec.simd_level()) << " ratio " << ratio
                                << " cache " << cache;
      }
    }
  }
}

TEST(SincResamplerTest, PhaseCacheMatchesPerOutputInterpolation) {
  const auto x = sine(1234.5, 44100.0, 20000, 0.7);
  // The input steps per output are 147/160, 160/147 and 80/441, so the phases repeat after 160,
  // 147 and 441 outputs.
  for (double ratio : {48000.0 / 44100.0, 44100.0 / 48000.0, 44100.0 / 8000.0}) {
    SincParameters cached;
    SincParameters direct;
    direct.cache_phases = false;
    auto a = SincResampler::create(ratio, 2.0, cached, 512, 1, SincMode::kFixedOutput);
    auto b = SincResampler::create(ratio, 2.0, direct, 512, 1, SincMode::kFixedOutput);
    ASSERT_TRUE(a && b);
    const auto ya = run_fixed_output(*a, x);
    const auto yb = run_fixed_output(*b, x);
    ASSERT_EQ(ya.size(), yb.size());
    for (size_t i = 0; i < ya.size(); ++i) ASSERT_NEAR(ya[i], yb[i], 2e-6f) << ratio << " @" << i;
  }
}

TEST(SincResamplerTest, FixedOutputReportsWhatItNeeds) {
  auto conv = make_mono(16000.0 / 48000.0);
  // The first call reaches from half a filter before the first frame: 1023 steps of 3 frames.
  EXPECT_EQ(conv.input_frames_next(), 1023u * 3u + 1u);
  EXPECT_EQ(conv.output_frames_next(), 1024u);
  // Zero-filled and as long as the largest possible request, so the same buffer also satisfies the
  // valid call after the refused one.
  std::vector<float> in(conv.input_frames_max(), 0.0f);
  std::vector<float> out(1024);
  const std::span<const float> ins[1] = {std::span<const float>(in).first(10)};
  const std::span<float> outs[1] = {out};
  auto short_input = conv.process(ins, outs);
  ASSERT_FALSE(short_input.has_value());
  EXPECT_NE(short_input.error().text().find("input frames"), std::string::npos);
  // The refused call changed nothing; later calls need exactly 3 frames per output.
  const std::span<const float> full[1] = {in};
  ASSERT_TRUE(conv.process(full, outs).has_value());
  // 1024 outputs x 3 = 3072, two more than the first call's 3070: the step from the previous
  // call's last frame to this call's first now counts as well.
  EXPECT_EQ(conv.input_frames_next(), 3072u);
}

TEST(SincResamplerTest, ResampledToneHasTheRightFrequencyAndAmplitude) {
  struct Case {
    double from;
    double to;
    size_t sinc_len;
    double tone;
  };
  // Each tone lies below the effective cut-off. For 48000 to 16000 that is 0.95 x 8000 = 7600 Hz,
  // well above the 3000 Hz tone.
  const Case cases[] = {
      {48000, 16000, 128, 1000.0},  {48000, 16000, 64, 3000.0}, {44100, 48000, 128, 997.0},
      {16000, 48000, 256, 440.0},   {8000, 44100, 128, 3000.0}, {44100, 22050, 256, 7000.0},
      {48000, 44100, 128, 15000.0},
  };
  for (const Case& c : cases) {
    const auto x = sine(c.tone, c.from, static_cast<size_t>(c.from), 0.5);
    auto conv = make_mono(c.to / c.from, c.sinc_len);
    auto y = run_fixed_output(conv, x);
    // Skip the filter's run-in.
    const size_t skip =
        static_cast<size_t>(static_cast<double>(conv.sinc_len()) * c.to / c.from) + 8;
    // For 48000 to 16000 with 128 taps, skip is 42 + 8 = 50 output frames. The check also keeps
    // the unsigned length below from wrapping and leaves enough signal to measure.
    ASSERT_GT(y.size(), skip + 4000);
    std::span<const float> steady(y.data() + skip, y.size() - skip);
    const double freq = testing::zero_crossing_frequency(steady, c.to);
    EXPECT_NEAR(freq, c.tone, c.tone * 1e-4) << c.from << "->" << c.to;
    EXPECT_NEAR(tone_amplitude(steady, c.tone, c.to), 0.5, 0.5 * 0.003)
        << c.from << "->" << c.to << " tone " << c.tone;
  }
}

TEST(SincResamplerTest, RejectsAliasesAndImages) {
  // Downsampling: tones above the output Nyquist must not fold back into the band.
  // Upsampling: the spectral images of a tone (rate_in - f, rate_in + f) must be suppressed.
  struct Case {
    double from;
    double to;
    size_t sinc_len;
    double tone;
    double unwanted;  // where an alias or image would appear in the output
    double max_db;
  };
  // An alias lands at the output rate minus the tone, as in 22050 - 16000 = 6050 Hz; an image
  // lands at the input rate minus or plus the tone, as in 16000 + 1000 = 17000 Hz.
  const Case cases[] = {
      {48000, 16000, 128, 12000.0, 4000.0, -80.0},  // alias of 12 kHz at 4 kHz
      {48000, 16000, 256, 10000.0, 6000.0, -80.0}, {44100, 22050, 128, 16000.0, 6050.0, -80.0},
      {16000, 48000, 128, 1000.0, 15000.0, -80.0},  // image at 16 kHz - 1 kHz
      {16000, 48000, 128, 1000.0, 17000.0, -80.0}, {22050, 44100, 256, 5000.0, 17050.0, -80.0},
  };
  for (const Case& c : cases) {
    const auto x = sine(c.tone, c.from, static_cast<size_t>(c.from), 0.9);
    auto conv = make_mono(c.to / c.from, c.sinc_len);
    auto y = run_fixed_output(conv, x);
    const size_t skip =
        static_cast<size_t>(static_cast<double>(conv.sinc_len()) * c.to / c.from) + 8;
    std::span<const float> steady(y.data() + skip, y.size() - skip);
    // Measured relative to the input amplitude of 0.9, so -80 dB allows a residue of about
    // 0.00009.
    const double level = to_db(tone_amplitude(steady, c.unwanted, c.to) / 0.9);
    EXPECT_LT(level, c.max_db) << c.from << "->" << c.to << " tone " << c.tone << " at "
                               << c.unwanted;
  }
}

TEST(SincResamplerTest, FixedInputYieldsAllTheSignalItCan) {
  SincParameters p;
  // A maximum relative ratio of 1.0 pins the ratio to its starting value.
  auto conv = SincResampler::create(48000.0 / 44100.0, 1.0, p, 1024, 1, SincMode::kFixedInput);
  ASSERT_TRUE(conv.has_value());
  EXPECT_EQ(conv->input_frames_next(), 1024u);
  const auto x = sine(1000.0, 44100.0, std::size_t{1024} * 40, 0.5);
  std::vector<float> out;
  std::vector<float> buf(conv->output_frames_max());
  for (size_t b = 0; b < 40; ++b) {
    // Has to be read before process, which moves the position on and so changes the answer.
    const size_t expect = conv->output_frames_next();
    const std::span<const float> in[1] = {std::span<const float>(x).subspan(b * 1024, 1024)};
    const std::span<float> o[1] = {buf};
    auto done = conv->process(in, o);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->frames_read, 1024u);
    EXPECT_EQ(done->frames_written, expect);
    out.insert(out.end(), buf.data(), buf.data() + done->frames_written);
  }
  // Everything up to the filter's look-ahead has come out: no output was lost between blocks.
  const double expected = 40 * 1024 * 48000.0 / 44100.0;
  // 40960 x 160 / 147 is about 44582.3, so 44581 to 44584 frames pass. The bound covers all 40
  // blocks together, so a loss of even one frame per block would show.
  EXPECT_NEAR(static_cast<double>(out.size()), expected, 2.0);
  std::span<const float> steady(out.data() + 200, out.size() - 200);
  EXPECT_NEAR(tone_amplitude(steady, 1000.0, 48000.0), 0.5, 0.002);
}

TEST(SincResamplerTest, ResampleInputConvertsWholeFiles) {
  const auto x = sine(440.0, 44100.0, 44100 + 300, 0.5);
  auto y = resample_input(x, 44100, 48000);
  ASSERT_TRUE(y.has_value());
  // round(44400 x 48000 / 44100) would be 48327; the tail still inside the filter is not there.
  EXPECT_LE(y->size(), 48327u);
  EXPECT_GT(y->size(), 48327u - 64u);
  // Drops 200 frames at each end, keeping the filter's run-in and the end of the signal out of the
  // measurement.
  std::span<const float> steady(y->data() + 200, y->size() - 400);
  EXPECT_NEAR(tone_amplitude(steady, 440.0, 48000.0), 0.5, 0.002);

  auto same = resample_input(x, 48000, 48000);
  ASSERT_TRUE(same.has_value());
  // Exact equality: with equal rates the samples must come back unfiltered, not merely close.
  EXPECT_EQ(*same, x);
  EXPECT_TRUE(resample_input({}, 16000, 48000)->empty());
  EXPECT_FALSE(resample_input(x, 0, 48000).has_value());
  EXPECT_FALSE(resample_input(x, 48000, 0).has_value());
}

TEST(SincResamplerTest, DownmixAveragesWholeFrames) {
  const float stereo[] = {1.0f, 0.0f, 0.5f, -0.5f, 0.25f};
  // Five samples make two stereo frames, averaging to 0.5 and 0; the unpaired 0.25 is dropped.
  // With a channel count of 1 or 0 all five samples are kept.
  EXPECT_EQ(downmix_to_mono(stereo, 2), (std::vector<float>{0.5f, 0.0f}));
  EXPECT_EQ(downmix_to_mono(stereo, 1).size(), 5u);
  EXPECT_EQ(downmix_to_mono(stereo, 0).size(), 5u);
}

TEST(SincResamplerTest, RatioChangeMidStreamStaysContinuous) {
  // 1 kHz at 16 kHz through ratio 1, then ratio 2 (twice the output frames per input frame):
  // the tone continues at half the frequency in output-frame terms, without a jump.
  auto conv = make_mono(1.0, 128, 256);
  const auto x = sine(1000.0, 16000.0, 32000, 0.5);
  std::vector<float> out;
  std::vector<float> buf(conv.output_frames_max());
  size_t pos = 0;
  size_t switch_at = 0;
  while (true) {
    // A zero switch_at means the ratio has not changed yet. Output grows by 256 frames a call, so
    // the switch comes at 8192, the first multiple of 256 not below 8000.
    if (out.size() >= 8000 && switch_at == 0) {
      // 2.0 is exactly the upper bound that make_mono sets for a starting ratio of 1.0.
      ASSERT_TRUE(conv.set_resample_ratio(2.0).has_value());
      switch_at = out.size();
    }
    const size_t need = conv.input_frames_next();
    if (x.size() - pos < need) break;
    const std::span<const float> in[1] = {std::span<const float>(x).subspan(pos, need)};
    const std::span<float> o[1] = {buf};
    ASSERT_TRUE(conv.process(in, o).has_value());
    pos += need;
    out.insert(out.end(), buf.begin(), buf.begin() + 256);
  }
  ASSERT_GT(switch_at, 0u);
  std::span<const float> before(out.data() + 200, switch_at - 200);
  // Starts right at the switch with no run-in skipped, so the filter history has to survive the
  // ratio change for the frequency to hold.
  std::span<const float> after(out.data() + switch_at, out.size() - switch_at);
  EXPECT_NEAR(testing::zero_crossing_frequency(before, 16000.0), 1000.0, 0.5);
  // The output now has 32000 frames per second of signal but is still measured as 16000, so the
  // 1000 Hz tone reads as 500 Hz.
  EXPECT_NEAR(testing::zero_crossing_frequency(after, 16000.0), 500.0, 0.5);
  // No jump at the switch: neighbouring samples differ by at most one step of the slower tone.
  float worst = 0.0f;
  // Covers 16 neighbouring pairs; the one at switch_at - 1 straddles the two ratios.
  for (size_t i = switch_at - 8; i < switch_at + 8; ++i) {
    worst = std::max(worst, std::abs(out[i + 1] - out[i]));
  }
  // Amplitude x 2 pi x 1000 / 16000 is about 0.196, the steepest step of the tone at ratio 1, plus
  // 0.01 of slack.
  EXPECT_LT(worst, 0.5f * 2.0f * 3.1416f * 1000.0f / 16000.0f + 0.01f);
}

TEST(SincResamplerTest, RatioChangesWithinBoundsOnly) {
  auto conv = make_mono(1.0);
  EXPECT_TRUE(conv.set_resample_ratio(2.0).has_value());
  // The bounds are relative to the ratio given at creation, not the current one: measured from
  // 2.0, a change to 0.5 would be a factor of four and refused.
  EXPECT_TRUE(conv.set_resample_ratio(0.5).has_value());
  EXPECT_FALSE(conv.set_resample_ratio(2.5).has_value());
  EXPECT_FALSE(conv.set_resample_ratio(0.4).has_value());
  // At the lowest allowed ratio the need stays within the advertised maximum.
  EXPECT_LE(conv.input_frames_next(), conv.input_frames_max());
  conv.reset();
  // The last accepted ratio was 0.5, so reading 1.0 shows that reset restores the starting ratio
  // along with the position and history.
  EXPECT_DOUBLE_EQ(conv.ratio(), 1.0);
}

}  // namespace
}  // namespace larkspindle::nodes::audio
