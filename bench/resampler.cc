// Resampler throughput and quality, side by side with libsoxr (HQ) and libsamplerate
// (SRC_SINC_MEDIUM_QUALITY) on the same signal in the same run.
//
// Throughput: each benchmark streams 10 s of audio through the converter in 10 ms frames, as a
// pipeline would; the "xRT" counter is seconds of audio per second of CPU time (times real time
// per core, single-threaded).
//
// Quality (printed after the benchmarks): passband ripple from a sweep of tones below the lower
// Nyquist frequency, and rejection of the aliases (downsampling) or images (upsampling) that
// tones near and above the output band would leave, for every converter.

#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "larkspindle/nodes/audio/fast_resample.h"
#include "larkspindle/nodes/audio/sinc_resampler.h"
#include "larkspindle/nodes/audio/test_signals.h"

namespace {

using larkspindle::nodes::audio::FastResampler;
using larkspindle::nodes::audio::ResampleQuality;

constexpr double kSeconds = 10.0;

// A streaming converter over interleaved float frames.
class Converter {
 public:
  virtual ~Converter() = default;
  // Appends the output of one input frame to `out`.
  virtual void push(const float* in, size_t frames, std::vector<float>& out) = 0;
};

class Ours : public Converter {
 public:
  Ours(uint32_t from, uint32_t to, ResampleQuality q, size_t ch)
      : ch_(ch), from_(from), engine_(*FastResampler::create(from, to, q, ch)) {}
  void push(const float* in, size_t frames, std::vector<float>& out) override {
    (void)engine_.resample_into(std::span<const float>(in, frames * ch_), ch_, from_, out);
  }

 private:
  size_t ch_;
  uint32_t from_;
  FastResampler engine_;
};

class Soxr : public Converter {
 public:
  Soxr(double from, double to, size_t ch) : ch_(ch), ratio_(to / from) {
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    s_ = soxr_create(from, to, static_cast<unsigned>(ch), &err, &io, &q, nullptr);
  }
  ~Soxr() override { soxr_delete(s_); }
  void push(const float* in, size_t frames, std::vector<float>& out) override {
    const size_t room = static_cast<size_t>(static_cast<double>(frames) * ratio_) + 256;
    const size_t base = out.size();
    out.resize(base + room * ch_);
    size_t idone = 0;
    size_t odone = 0;
    soxr_process(s_, in, frames, &idone, out.data() + base, room, &odone);
    out.resize(base + odone * ch_);
  }

 private:
  size_t ch_;
  double ratio_;
  soxr_t s_ = nullptr;
};

class Src : public Converter {
 public:
  Src(double from, double to, size_t ch) : ch_(ch), ratio_(to / from) {
    int err = 0;
    s_ = src_new(SRC_SINC_MEDIUM_QUALITY, static_cast<int>(ch), &err);
  }
  ~Src() override { src_delete(s_); }
  void push(const float* in, size_t frames, std::vector<float>& out) override {
    const size_t room = static_cast<size_t>(static_cast<double>(frames) * ratio_) + 256;
    const size_t base = out.size();
    out.resize(base + room * ch_);
    SRC_DATA d{};
    d.data_in = in;
    d.input_frames = static_cast<long>(frames);
    d.data_out = out.data() + base;
    d.output_frames = static_cast<long>(room);
    d.src_ratio = ratio_;
    d.end_of_input = 0;
    src_process(s_, &d);
    out.resize(base + static_cast<size_t>(d.output_frames_gen) * ch_);
  }

 private:
  size_t ch_;
  double ratio_;
  SRC_STATE* s_ = nullptr;
};

enum Kind { kOursMedium, kOursHigh, kSoxrHq, kSrcMedium };
const char* kind_name(int k) {
  switch (k) {
    case kOursMedium:
      return "ours_medium";
    case kOursHigh:
      return "ours_high";
    case kSoxrHq:
      return "soxr_hq";
    default:
      return "libsamplerate_medium";
  }
}

std::unique_ptr<Converter> make_converter(int kind, uint32_t from, uint32_t to, size_t ch) {
  switch (kind) {
    case kOursMedium:
      return std::make_unique<Ours>(from, to, ResampleQuality::kMedium, ch);
    case kOursHigh:
      return std::make_unique<Ours>(from, to, ResampleQuality::kHigh, ch);
    case kSoxrHq:
      return std::make_unique<Soxr>(from, to, ch);
    default:
      return std::make_unique<Src>(from, to, ch);
  }
}

// Speech-band-like test signal: a few partials plus low-level noise, different per channel.
std::vector<float> test_signal(double rate, size_t ch, double seconds) {
  const size_t frames = static_cast<size_t>(rate * seconds);
  std::vector<float> x(frames * ch);
  uint32_t seed = 12345;
  for (size_t f = 0; f < frames; ++f) {
    const double t = static_cast<double>(f) / rate;
    for (size_t c = 0; c < ch; ++c) {
      seed = seed * 1664525u + 1013904223u;
      const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.02;
      const double base = 180.0 + 40.0 * static_cast<double>(c);
      double v = 0.0;
      for (int h = 1; h <= 8; ++h) v += 0.3 / h * std::sin(2 * std::numbers::pi * base * h * t);
      x[f * ch + c] = static_cast<float>(v + noise);
    }
  }
  return x;
}

void BM_Resample(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const auto from = static_cast<uint32_t>(state.range(1));
  const auto to = static_cast<uint32_t>(state.range(2));
  const auto ch = static_cast<size_t>(state.range(3));
  const auto x = test_signal(from, ch, kSeconds);
  const size_t frame = from / 100;  // 10 ms
  const size_t frames = x.size() / ch;
  std::vector<float> out;
  out.reserve(static_cast<size_t>(static_cast<double>(x.size()) * (double(to) / from)) + 65536);
  // Built once: the figure is the steady-state cost of streaming, not of building filters.
  auto conv = make_converter(kind, from, to, ch);
  for (auto _ : state) {
    out.clear();
    for (size_t f = 0; f + frame <= frames; f += frame) conv->push(x.data() + f * ch, frame, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["xRT"] =
      benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(std::string(kind_name(kind)) + " " + std::to_string(from) + "->" +
                 std::to_string(to) + (ch == 1 ? " mono" : " stereo"));
}

void resample_args(benchmark::internal::Benchmark* b) {
  for (auto [from, to] : {std::pair{48000, 16000}, std::pair{44100, 48000}}) {
    for (int ch : {1, 2}) {
      for (int kind : {kOursMedium, kOursHigh, kSoxrHq, kSrcMedium}) b->Args({kind, from, to, ch});
    }
  }
}
BENCHMARK(BM_Resample)->Apply(resample_args)->Unit(benchmark::kMillisecond);

// ---- quality ----

// Level of `freq` in `y` after its first `skip` samples (the converter's start-up).
double tone_amplitude(const std::vector<float>& y, size_t skip, double freq, double rate) {
  return larkspindle::nodes::audio::testing::tone_amplitude(std::span<const float>(y).subspan(skip),
                                                            freq, rate);
}

double db(double a) { return 20.0 * std::log10(std::max(a, 1e-12)); }

std::vector<float> convert_tone(int kind, uint32_t from, uint32_t to, double freq) {
  std::vector<float> x(from);  // 1 s
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = static_cast<float>(
        0.5 * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / from));
  }
  auto conv = make_converter(kind, from, to, 1);
  std::vector<float> out;
  const size_t frame = from / 100;
  for (size_t f = 0; f + frame <= x.size(); f += frame) conv->push(x.data() + f, frame, out);
  return out;
}

// Where a tone at `f` (input rate `from`) lands in the output band (rate `to`) when it is not
// removed: the alias for downsampling, the nearest image for upsampling.
double unwanted_frequency(double f, double from, double to) {
  if (to < from) {
    double a = std::fmod(f, to);
    return a > to / 2 ? to - a : a;
  }
  return from - f;
}

void quality_report() {
  std::printf("\n== resampler quality (mono, 1 s tones at -6 dBFS, 10 ms frames) ==\n");
  for (auto [from, to] : {std::pair{48000u, 16000u}, std::pair{44100u, 48000u}}) {
    const double nyq = std::min(from, to) / 2.0;
    std::printf("\n%u -> %u Hz (lower Nyquist %.0f Hz)\n", from, to, nyq);
    std::printf("  %-22s %12s %12s %12s %10s %14s %14s\n", "converter", "ripple<0.5N",
                "ripple<0.8N", "ripple<0.9N", "-3dB at", "reject A", "reject B");
    for (int kind : {kOursMedium, kOursHigh, kSoxrHq, kSrcMedium}) {
      double lo5 = 1e9, hi5 = -1e9, lo8 = 1e9, hi8 = -1e9, lo9 = 1e9, hi9 = -1e9;
      double f3 = 0.0;
      for (double frac = 0.01; frac <= 0.995; frac += 0.01) {
        const double f = frac * nyq;
        const auto y = convert_tone(kind, from, to, f);
        const double g = db(tone_amplitude(y, y.size() / 5, f, to) / 0.5);
        if (frac <= 0.5) lo5 = std::min(lo5, g), hi5 = std::max(hi5, g);
        if (frac <= 0.8) lo8 = std::min(lo8, g), hi8 = std::max(hi8, g);
        if (frac <= 0.9) lo9 = std::min(lo9, g), hi9 = std::max(hi9, g);
        if (g >= -3.0) f3 = f;
      }
      // Unwanted components, worst case over a sweep of tones. Downsampling: aliases of tones
      // above the output Nyquist frequency, for tones from 1.1 x (column A) and from 1.25 x
      // (column B) the lower Nyquist frequency up to the input Nyquist frequency. Upsampling:
      // images (input rate - tone) that fall inside the output band, for tones up to 0.95 x
      // (column A) and up to the input Nyquist frequency (column B).
      const bool down = to < from;
      double worst_a = -300.0;
      double worst_b = -300.0;
      std::vector<double> tones;
      if (down) {
        for (double f = 1.1 * nyq; f < from / 2.0; f += nyq / 40) tones.push_back(f);
      } else {
        const double first = from - to / 2.0 + 1.0;  // lowest tone whose image is in band
        for (double f = first; f < from / 2.0; f += (from / 2.0 - first) / 20) tones.push_back(f);
      }
      for (double tone : tones) {
        const double u = unwanted_frequency(tone, from, to);
        if (u <= 0 || u >= to / 2.0) continue;
        const auto y = convert_tone(kind, from, to, tone);
        const double level = db(tone_amplitude(y, y.size() / 5, u, to) / 0.5);
        const bool in_a = down || tone <= 0.95 * nyq;
        const bool in_b = !down || tone >= 1.25 * nyq;
        if (in_a) worst_a = std::max(worst_a, level);
        if (in_b) worst_b = std::max(worst_b, level);
      }
      std::printf("  %-22s %9.4f dB %9.4f dB %9.4f dB %7.0f Hz %11.1f dB %11.1f dB\n",
                  kind_name(kind), hi5 - lo5, hi8 - lo8, hi9 - lo9, f3, -worst_a, -worst_b);
    }
  }
  std::printf(
      "\n(ripple: max - min gain over tones from 0.01 to the given fraction N of the lower "
      "Nyquist frequency. reject: worst alias/image level below the tone, in dB; "
      "downsampling: A = tones from 1.1 N, B = tones from 1.25 N up to the input Nyquist; "
      "upsampling: images inside the output band, A = tones up to 0.95 N, B = tones up "
      "to N)\n");
  std::printf("SIMD kernel: %s\n", larkspindle::nodes::audio::simd_level_name(
                                       larkspindle::nodes::audio::detected_simd_level()));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  quality_report();
  return 0;
}
