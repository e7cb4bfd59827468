#include "larkspindle/nodes/audio/sinc_resampler.h"

#include <fmt/format.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>
#include <utility>

namespace larkspindle::nodes::audio {

namespace {

// Ratios beyond this would need per-call buffers far larger than any audio use justifies
// (48 kHz -> 1 Hz would ask for tens of millions of frames per call).
constexpr double kMaxRatio = 1024.0;
constexpr double kMinRatio = 1.0 / 1024.0;
constexpr size_t kMaxChannels = 1024;

// 4-term Blackman-Harris window coefficients; the window is used squared.
constexpr double kBh0 = 0.35875;
constexpr double kBh1 = 0.48829;
constexpr double kBh2 = 0.14128;
constexpr double kBh3 = 0.01168;

DotPair dot_scalar(const float* x, const float* a, const float* b, size_t n) {
  // Plain sequential sums: this is the reference the vector kernels are held against.
  float sa = 0.0f;
  float sb = 0.0f;
  for (size_t k = 0; k < n; ++k) {
    sa += x[k] * a[k];
    sb += x[k] * b[k];
  }
  return {sa, sb};
}

float hsum128(__m128 v) {
  __m128 shuf = _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1));
  __m128 sums = _mm_add_ps(v, shuf);
  shuf = _mm_movehl_ps(shuf, sums);
  sums = _mm_add_ss(sums, shuf);
  return _mm_cvtss_f32(sums);
}

// SSE2 is part of the x86-64 baseline, so this kernel needs no run-time check.
DotPair dot_sse(const float* x, const float* a, const float* b, size_t n) {
  __m128 a0 = _mm_setzero_ps();
  __m128 a1 = _mm_setzero_ps();
  __m128 b0 = _mm_setzero_ps();
  __m128 b1 = _mm_setzero_ps();
  for (size_t k = 0; k < n; k += 8) {
    const __m128 x0 = _mm_loadu_ps(x + k);
    const __m128 x1 = _mm_loadu_ps(x + k + 4);
    a0 = _mm_add_ps(a0, _mm_mul_ps(x0, _mm_load_ps(a + k)));
    a1 = _mm_add_ps(a1, _mm_mul_ps(x1, _mm_load_ps(a + k + 4)));
    b0 = _mm_add_ps(b0, _mm_mul_ps(x0, _mm_load_ps(b + k)));
    b1 = _mm_add_ps(b1, _mm_mul_ps(x1, _mm_load_ps(b + k + 4)));
  }
  return {hsum128(_mm_add_ps(a0, a1)), hsum128(_mm_add_ps(b0, b1))};
}

__attribute__((target("avx2,fma"))) float hsum256(__m256 v) {
  const __m128 lo = _mm256_castps256_ps128(v);
  const __m128 hi = _mm256_extractf128_ps(v, 1);
  __m128 s = _mm_add_ps(lo, hi);
  __m128 shuf = _mm_movehdup_ps(s);
  s = _mm_add_ps(s, shuf);
  shuf = _mm_movehl_ps(shuf, s);
  s = _mm_add_ss(s, shuf);
  return _mm_cvtss_f32(s);
}

// Two accumulators per row keep two FMA chains in flight per output; the rows are 32-byte
// aligned (the table is), the input is not.
__attribute__((target("avx2,fma"))) DotPair dot_avx2(const float* x, const float* a, const float* b,
                                                     size_t n) {
  __m256 a0 = _mm256_setzero_ps();
  __m256 a1 = _mm256_setzero_ps();
  __m256 b0 = _mm256_setzero_ps();
  __m256 b1 = _mm256_setzero_ps();
  size_t k = 0;
  for (; k + 16 <= n; k += 16) {
    const __m256 x0 = _mm256_loadu_ps(x + k);
    const __m256 x1 = _mm256_loadu_ps(x + k + 8);
    a0 = _mm256_fmadd_ps(x0, _mm256_load_ps(a + k), a0);
    a1 = _mm256_fmadd_ps(x1, _mm256_load_ps(a + k + 8), a1);
    b0 = _mm256_fmadd_ps(x0, _mm256_load_ps(b + k), b0);
    b1 = _mm256_fmadd_ps(x1, _mm256_load_ps(b + k + 8), b1);
  }
  if (k < n) {
    const __m256 x0 = _mm256_loadu_ps(x + k);
    a0 = _mm256_fmadd_ps(x0, _mm256_load_ps(a + k), a0);
    b0 = _mm256_fmadd_ps(x0, _mm256_load_ps(b + k), b0);
  }
  return {hsum256(_mm256_add_ps(a0, a1)), hsum256(_mm256_add_ps(b0, b1))};
}

__attribute__((target("avx2,fma"))) float dot_one_avx2(const float* x, const float* a, size_t n) {
  __m256 a0 = _mm256_setzero_ps();
  __m256 a1 = _mm256_setzero_ps();
  size_t k = 0;
  for (; k + 16 <= n; k += 16) {
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k), _mm256_load_ps(a + k), a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k + 8), _mm256_load_ps(a + k + 8), a1);
  }
  if (k < n) a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k), _mm256_load_ps(a + k), a0);
  return hsum256(_mm256_add_ps(a0, a1));
}

float dot_one_sse(const float* x, const float* a, size_t n) {
  __m128 a0 = _mm_setzero_ps();
  __m128 a1 = _mm_setzero_ps();
  for (size_t k = 0; k < n; k += 8) {
    a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(x + k), _mm_load_ps(a + k)));
    a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(x + k + 4), _mm_load_ps(a + k + 4)));
  }
  return hsum128(_mm_add_ps(a0, a1));
}

float dot_one_scalar(const float* x, const float* a, size_t n) {
  float s = 0.0f;
  for (size_t k = 0; k < n; ++k) s += x[k] * a[k];
  return s;
}

// Four outputs at once: out[j] = sum x[j][k] a[j][k]. Four independent FMA chains hide the
// FMA latency, and one combined reduction serves all four.
__attribute__((target("avx2,fma"))) void dot4_avx2(const float* const* x, const float* const* a,
                                                   size_t n, float* out) {
  __m256 s0 = _mm256_setzero_ps();
  __m256 s1 = _mm256_setzero_ps();
  __m256 s2 = _mm256_setzero_ps();
  __m256 s3 = _mm256_setzero_ps();
  for (size_t k = 0; k < n; k += 8) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(x[0] + k), _mm256_load_ps(a[0] + k), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(x[1] + k), _mm256_load_ps(a[1] + k), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(x[2] + k), _mm256_load_ps(a[2] + k), s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(x[3] + k), _mm256_load_ps(a[3] + k), s3);
  }
  // hadd pairs: [s0 s1 s0 s1 | ...], then fold the two 128-bit halves.
  const __m256 h01 = _mm256_hadd_ps(s0, s1);
  const __m256 h23 = _mm256_hadd_ps(s2, s3);
  const __m256 h = _mm256_hadd_ps(h01, h23);
  const __m128 r = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
  _mm_storeu_ps(out, r);
}

// The same with one filter for all four outputs (an integer step such as 48 kHz -> 16 kHz has a
// single phase): the filter is loaded once per group.
__attribute__((target("avx2,fma"))) void dot4_shared_avx2(const float* const* x, const float* a,
                                                          size_t n, float* out) {
  __m256 s0 = _mm256_setzero_ps();
  __m256 s1 = _mm256_setzero_ps();
  __m256 s2 = _mm256_setzero_ps();
  __m256 s3 = _mm256_setzero_ps();
  for (size_t k = 0; k < n; k += 8) {
    const __m256 h = _mm256_load_ps(a + k);
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(x[0] + k), h, s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(x[1] + k), h, s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(x[2] + k), h, s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(x[3] + k), h, s3);
  }
  const __m256 h01 = _mm256_hadd_ps(s0, s1);
  const __m256 h23 = _mm256_hadd_ps(s2, s3);
  const __m256 h = _mm256_hadd_ps(h01, h23);
  const __m128 r = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
  _mm_storeu_ps(out, r);
}

void dot4_sse(const float* const* x, const float* const* a, size_t n, float* out) {
  for (int j = 0; j < 4; ++j) out[j] = dot_one_sse(x[j], a[j], n);
}

void dot4_scalar(const float* const* x, const float* const* a, size_t n, float* out) {
  for (int j = 0; j < 4; ++j) out[j] = dot_one_scalar(x[j], a[j], n);
}

using DotPairFn = DotPair (*)(const float*, const float*, const float*, size_t);
using Dot4Fn = void (*)(const float* const*, const float* const*, size_t, float*);
using DotOneFn = float (*)(const float*, const float*, size_t);

struct AlignedFree {
  void operator()(float* p) const { ::operator delete[](p, std::align_val_t{64}); }
};
using AlignedFloats = std::unique_ptr<float[], AlignedFree>;

AlignedFloats aligned_floats(size_t n) {
  auto* p = static_cast<float*>(::operator new[](n * sizeof(float), std::align_val_t{64}));
  std::fill_n(p, n, 0.0f);
  return AlignedFloats(p);
}

}  // namespace

SimdLevel detected_simd_level() {
  static const SimdLevel level = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return SimdLevel::kAvx2;
    return SimdLevel::kSse;
  }();
  return level;
}

const char* simd_level_name(SimdLevel level) {
  switch (level) {
    case SimdLevel::kAuto:
      return "auto";
    case SimdLevel::kScalar:
      return "scalar";
    case SimdLevel::kSse:
      return "sse";
    case SimdLevel::kAvx2:
      return "avx2";
  }
  return "?";
}

DotPair dot_pair(SimdLevel level, const float* x, const float* a, const float* b, size_t n) {
  if (level == SimdLevel::kAuto) level = detected_simd_level();
  if (level == SimdLevel::kAvx2 && detected_simd_level() != SimdLevel::kAvx2)
    level = SimdLevel::kSse;
  switch (level) {
    case SimdLevel::kAvx2:
      return dot_avx2(x, a, b, n);
    case SimdLevel::kSse:
      return dot_sse(x, a, b, n);
    default:
      return dot_scalar(x, a, b, n);
  }
}

struct SincResampler::State {
  // Settings.
  SincMode mode = SincMode::kFixedOutput;
  size_t channels = 0;
  size_t chunk = 0;
  size_t taps = 0;  // sinc length, a multiple of 8
  size_t half = 0;
  size_t oversampling = 0;
  float cutoff = 0.0f;
  double base_ratio = 1.0;
  double max_relative = 1.0;
  SimdLevel simd = SimdLevel::kScalar;
  DotPairFn dot2 = dot_scalar;
  DotOneFn dot1 = dot_one_scalar;
  Dot4Fn dot4 = dot4_scalar;

  // (oversampling + 1) rows of `taps` coefficients: row p is the filter for an output that
  // lies p / oversampling of an input frame after the integer position.
  AlignedFloats table;

  // Position of an output frame in input frames: frame `i` plus a fraction in [0, 1). While the
  // ratio is the rational one the converter was built for, the fraction is kept exactly as
  // `ph` / `den`; otherwise as the double `f`.
  struct Pos {
    int64_t i = 0;
    double f = 0.0;
    int64_t ph = 0;
  };

  // Step between output frames, split into whole and fractional parts so the position never
  // loses precision however long the stream runs.
  double ratio = 1.0;
  int64_t step_int = 1;
  double step_frac = 0.0;
  // Exact form of the step, step_int + step_rem / den, when the built ratio is rational with a
  // small denominator; `exact` says whether it is in use.
  bool exact = false;
  int64_t den = 0;
  int64_t step_rem = 0;
  int64_t base_step_int = 0;
  int64_t base_step_rem = 0;
  // For the exact form: one interpolated filter per phase (ph / den), so each output is one
  // inner product instead of two. Each row equals the linear interpolation between the two
  // nearest table rows that the general path computes per output.
  AlignedFloats phase_table;

  Pos pos;

  // Per channel, the input frames from absolute index `buf_start` on that the filter can still
  // reach (history), followed by frames not yet reached.
  std::vector<std::vector<float>> buf;
  int64_t buf_start = 0;

  const float* row(size_t p) const { return table.get() + p * taps; }
  int64_t buf_end() const { return buf_start + static_cast<int64_t>(buf[0].size()); }

  void set_step(double r) {
    need_valid = false;
    if (r == base_ratio && den > 0) {
      if (!exact)
        pos.ph = std::clamp<int64_t>(std::llround(pos.f * static_cast<double>(den)), 0, den - 1);
      exact = true;
      step_int = base_step_int;
      step_rem = base_step_rem;
    } else {
      if (exact) pos.f = static_cast<double>(pos.ph) / static_cast<double>(den);
      exact = false;
    }
    ratio = r;
    const double step = 1.0 / r;
    if (!exact) {
      step_int = static_cast<int64_t>(std::floor(step));
      step_frac = step - static_cast<double>(step_int);
    }
  }

  void advance(Pos& q) const {
    q.i += step_int;
    if (exact) {
      q.ph += step_rem;
      if (q.ph >= den) {
        q.ph -= den;
        q.i += 1;
      }
    } else {
      q.f += step_frac;
      if (q.f >= 1.0) {
        q.f -= 1.0;
        q.i += 1;
      }
    }
  }

  // Last input frame the filter of an output at integer position i reads.
  int64_t last_tap(int64_t i) const { return i + static_cast<int64_t>(half); }
  int64_t first_tap(int64_t i) const { return i - static_cast<int64_t>(half) + 1; }

  void reset() {
    need_valid = false;
    buf.assign(channels, std::vector<float>());
    for (auto& b : buf) {
      b.reserve(taps + 2 * std::max(chunk, static_cast<size_t>(16)) + 64);
      b.assign(taps, 0.0f);
    }
    // Silence before the first frame lets the first outputs run the filter in.
    buf_start = -static_cast<int64_t>(taps);
    pos = Pos{-static_cast<int64_t>(half), 0.0, 0};
    exact = false;
    set_step(base_ratio);
  }

  // Input frames the next fixed-output call needs; remembered until the position or the
  // buffered input changes, since callers ask before every call and the answer walks a chunk.
  mutable size_t cached_need = 0;
  mutable bool need_valid = false;

  size_t need_for_outputs(size_t n) const {
    if (need_valid) return cached_need;
    cached_need = compute_need(n);
    need_valid = true;
    return cached_need;
  }

  size_t compute_need(size_t n) const {
    Pos q = pos;
    for (size_t m = 1; m < n; ++m) advance(q);
    const int64_t need = last_tap(q.i) + 1 - buf_end();
    return need > 0 ? static_cast<size_t>(need) : 0;
  }

  size_t outputs_available(int64_t end) const {
    Pos q = pos;
    size_t n = 0;
    while (last_tap(q.i) < end) {
      ++n;
      advance(q);
    }
    return n;
  }

  // Table row and interpolation weight for a fraction.
  void phase_of(double frac, size_t& p, float& w) const {
    const double pf = frac * static_cast<double>(oversampling);
    p = static_cast<size_t>(pf);
    if (p >= oversampling) p = oversampling - 1;
    w = static_cast<float>(pf - static_cast<double>(p));
  }

  void render(size_t frames, std::span<const std::span<float>> out) {
    need_valid = false;
    size_t m = 0;
    if (exact) {
      // Four outputs per kernel call.
      size_t offs[4];
      const float* ks[4];
      const float* xs[4];
      float res[4];
      for (; m + 4 <= frames; m += 4) {
        for (size_t j = 0; j < 4; ++j) {
          offs[j] = static_cast<size_t>(first_tap(pos.i) - buf_start);
          ks[j] = phase_table.get() + static_cast<size_t>(pos.ph) * taps;
          advance(pos);
        }
        for (size_t c = 0; c < channels; ++c) {
          const float* base = buf[c].data();
          for (size_t j = 0; j < 4; ++j) xs[j] = base + offs[j];
          if (den == 1 && simd == SimdLevel::kAvx2) {
            dot4_shared_avx2(xs, ks[0], taps, res);
          } else {
            dot4(xs, ks, taps, res);
          }
          for (size_t j = 0; j < 4; ++j) out[c][m + j] = res[j];
        }
      }
    }
    for (; m < frames; ++m) {
      const size_t offset = static_cast<size_t>(first_tap(pos.i) - buf_start);
      if (exact) {
        const float* k = phase_table.get() + static_cast<size_t>(pos.ph) * taps;
        for (size_t c = 0; c < channels; ++c) out[c][m] = dot1(buf[c].data() + offset, k, taps);
      } else {
        size_t p = 0;
        float w = 0.0f;
        phase_of(pos.f, p, w);
        const float* ra = row(p);
        if (w == 0.0f) {
          for (size_t c = 0; c < channels; ++c) {
            out[c][m] = dot1(buf[c].data() + offset, ra, taps);
          }
        } else {
          const float* rb = row(p + 1);
          for (size_t c = 0; c < channels; ++c) {
            const DotPair d = dot2(buf[c].data() + offset, ra, rb, taps);
            out[c][m] = d.a + w * (d.b - d.a);
          }
        }
      }
      advance(pos);
    }
    // Drop history the next output can no longer reach.
    const int64_t keep_from = first_tap(pos.i);
    if (keep_from > buf_start) {
      const size_t drop = std::min(static_cast<size_t>(keep_from - buf_start), buf[0].size());
      for (auto& b : buf) b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(drop));
      buf_start += static_cast<int64_t>(drop);
    }
  }

  // Finds step = whole + rem / den with a small den, and if the per-phase filters fit in a
  // modest cache, builds them.
  void build_phase_table() {
    const double step = 1.0 / base_ratio;
    const int64_t whole = static_cast<int64_t>(std::floor(step));
    const double frac = step - static_cast<double>(whole);
    constexpr int64_t kMaxDen = 4096;
    constexpr size_t kMaxCacheFloats = size_t{1} << 20;  // 4 MiB
    for (int64_t d = 1; d <= kMaxDen; ++d) {
      const double n = frac * static_cast<double>(d);
      const double r = std::round(n);
      if (std::abs(n - r) > 1e-9 * static_cast<double>(d)) continue;
      if (static_cast<size_t>(d) * taps > kMaxCacheFloats) return;
      den = d;
      base_step_int = whole;
      base_step_rem = static_cast<int64_t>(r);
      if (base_step_rem == d) {
        base_step_int += 1;
        base_step_rem = 0;
      }
      break;
    }
    if (den == 0) return;
    phase_table = aligned_floats(static_cast<size_t>(den) * taps);
    for (int64_t ph = 0; ph < den; ++ph) {
      size_t p = 0;
      float w = 0.0f;
      phase_of(static_cast<double>(ph) / static_cast<double>(den), p, w);
      const float* ra = row(p);
      const float* rb = row(p + 1);
      float* dst = phase_table.get() + static_cast<size_t>(ph) * taps;
      for (size_t k = 0; k < taps; ++k) dst[k] = ra[k] + w * (rb[k] - ra[k]);
    }
  }

  void build_table() {
    const size_t rows = oversampling + 1;
    table = aligned_floats(rows * taps);
    std::vector<double> values(rows * taps);
    const double fc = static_cast<double>(cutoff);
    const double len = static_cast<double>(taps);
    const double h = static_cast<double>(half);
    double sum = 0.0;
    for (size_t p = 0; p < rows; ++p) {
      const double frac = static_cast<double>(p) / static_cast<double>(oversampling);
      for (size_t k = 0; k < taps; ++k) {
        // Distance from the tap's frame to the output position, in input frames.
        const double tau = frac + h - 1.0 - static_cast<double>(k);
        const double u = (tau + h) / len;  // 0 .. 1 across the window
        double win = 0.0;
        if (u >= 0.0 && u <= 1.0) {
          const double a = 2.0 * std::numbers::pi * u;
          win = kBh0 - kBh1 * std::cos(a) + kBh2 * std::cos(2.0 * a) - kBh3 * std::cos(3.0 * a);
          win *= win;
        }
        const double x = std::numbers::pi * fc * tau;
        const double sinc = x == 0.0 ? 1.0 : std::sin(x) / x;
        const double v = fc * sinc * win;
        values[p * taps + k] = v;
        if (p < oversampling) sum += v;
      }
    }
    // Unit gain at DC, averaged over all phases.
    const double gain = sum / static_cast<double>(oversampling);
    for (size_t n = 0; n < values.size(); ++n) table[n] = static_cast<float>(values[n] / gain);
  }
};

SincResampler::SincResampler(std::unique_ptr<State> state) : state_(std::move(state)) {}
SincResampler::SincResampler(SincResampler&&) noexcept = default;
SincResampler& SincResampler::operator=(SincResampler&&) noexcept = default;
SincResampler::~SincResampler() = default;

types::Result<SincResampler> SincResampler::create(double ratio, double max_relative_ratio,
                                                   const SincParameters& params, size_t chunk_size,
                                                   size_t channels, SincMode mode, SimdLevel simd) {
  if (!(ratio > 0.0) || !std::isfinite(ratio)) {
    return std::unexpected(types::Error::config(
        fmt::format("resample ratio {} is not a positive finite number", ratio)));
  }
  if (ratio < kMinRatio || ratio > kMaxRatio) {
    return std::unexpected(types::Error::config(
        fmt::format("resample ratio {} is outside the supported range 1/1024 to 1024", ratio)));
  }
  if (!(max_relative_ratio >= 1.0) || !std::isfinite(max_relative_ratio)) {
    return std::unexpected(types::Error::config(
        fmt::format("maximum relative ratio {} must be at least 1.0", max_relative_ratio)));
  }
  if (params.sinc_len == 0 || params.sinc_len > 8192) {
    return std::unexpected(
        types::Error::config(fmt::format("sinc length {} is not in 1 to 8192", params.sinc_len)));
  }
  if (params.oversampling_factor == 0 || params.oversampling_factor > 4096) {
    return std::unexpected(types::Error::config(
        fmt::format("oversampling factor {} is not in 1 to 4096", params.oversampling_factor)));
  }
  if (!(params.f_cutoff > 0.0f) || params.f_cutoff > 1.0f) {
    return std::unexpected(
        types::Error::config(fmt::format("cut-off {} is not in (0, 1]", params.f_cutoff)));
  }
  if (chunk_size == 0)
    return std::unexpected(types::Error::config("chunk size must be at least 1"));
  if (channels == 0)
    return std::unexpected(types::Error::config("channel count must be at least 1"));
  // Every channel owns buffers; a runaway count from a bad parameter must not exhaust memory.
  if (channels > kMaxChannels) {
    return std::unexpected(types::Error::config(fmt::format(
        "channel count {} exceeds the supported maximum of {}", channels, kMaxChannels)));
  }

  auto st = std::make_unique<State>();
  st->mode = mode;
  st->channels = channels;
  st->chunk = chunk_size;
  st->taps = (params.sinc_len + 7) / 8 * 8;
  st->half = st->taps / 2;
  st->oversampling = params.oversampling_factor;
  // Single precision, as the cut-off is specified.
  st->cutoff = ratio >= 1.0 ? params.f_cutoff : params.f_cutoff * static_cast<float>(ratio);
  st->base_ratio = ratio;
  st->max_relative = max_relative_ratio;
  if (simd == SimdLevel::kAuto) simd = detected_simd_level();
  if (simd == SimdLevel::kAvx2 && detected_simd_level() != SimdLevel::kAvx2) simd = SimdLevel::kSse;
  st->simd = simd;
  switch (simd) {
    case SimdLevel::kAvx2:
      st->dot2 = dot_avx2;
      st->dot1 = dot_one_avx2;
      st->dot4 = dot4_avx2;
      break;
    case SimdLevel::kSse:
      st->dot2 = dot_sse;
      st->dot1 = dot_one_sse;
      st->dot4 = dot4_sse;
      break;
    default:
      st->dot2 = dot_scalar;
      st->dot1 = dot_one_scalar;
      st->dot4 = dot4_scalar;
      break;
  }
  st->build_table();
  if (params.cache_phases) st->build_phase_table();
  st->reset();
  return SincResampler(std::move(st));
}

size_t SincResampler::input_frames_next() const {
  const State& s = *state_;
  return s.mode == SincMode::kFixedInput ? s.chunk : s.need_for_outputs(s.chunk);
}

size_t SincResampler::output_frames_next() const {
  const State& s = *state_;
  if (s.mode == SincMode::kFixedOutput) return s.chunk;
  return s.outputs_available(s.buf_end() + static_cast<int64_t>(s.chunk));
}

size_t SincResampler::input_frames_max() const {
  const State& s = *state_;
  if (s.mode == SincMode::kFixedInput) return s.chunk;
  return static_cast<size_t>(
             std::ceil(static_cast<double>(s.chunk) * s.max_relative / s.base_ratio)) +
         2;
}

size_t SincResampler::output_frames_max() const {
  const State& s = *state_;
  if (s.mode == SincMode::kFixedOutput) return s.chunk;
  return static_cast<size_t>(
             std::ceil(static_cast<double>(s.chunk) * s.max_relative * s.base_ratio)) +
         2;
}

types::Result<SincProcessed> SincResampler::process(std::span<const std::span<const float>> input,
                                                    std::span<const std::span<float>> output) {
  State& s = *state_;
  if (input.size() != s.channels || output.size() != s.channels) {
    return std::unexpected(
        types::Error::invalid_data(fmt::format("expected {} channels, got {} input and {} output",
                                               s.channels, input.size(), output.size())));
  }
  const size_t need = input_frames_next();
  const size_t produce = s.mode == SincMode::kFixedOutput
                             ? s.chunk
                             : s.outputs_available(s.buf_end() + static_cast<int64_t>(need));
  for (size_t c = 0; c < s.channels; ++c) {
    if (input[c].size() < need) {
      return std::unexpected(types::Error::invalid_data(
          fmt::format("channel {} has {} input frames, {} needed", c, input[c].size(), need)));
    }
    if (output[c].size() < produce) {
      return std::unexpected(types::Error::invalid_data(fmt::format(
          "channel {} has room for {} output frames, {} needed", c, output[c].size(), produce)));
    }
  }
  for (size_t c = 0; c < s.channels; ++c) {
    s.buf[c].insert(s.buf[c].end(), input[c].begin(),
                    input[c].begin() + static_cast<std::ptrdiff_t>(need));
  }
  s.render(produce, output);
  return SincProcessed{need, produce};
}

types::Result<void> SincResampler::set_resample_ratio(double ratio) {
  State& s = *state_;
  const double lo = s.base_ratio / s.max_relative;
  const double hi = s.base_ratio * s.max_relative;
  // A little slack so that the bounds themselves, computed in floating point, are accepted.
  if (!(ratio >= lo * (1.0 - 1e-12)) || !(ratio <= hi * (1.0 + 1e-12))) {
    return std::unexpected(types::Error::config(
        fmt::format("resample ratio {} is outside the allowed range {} to {}", ratio, lo, hi)));
  }
  s.set_step(ratio);
  return {};
}

void SincResampler::reset() { state_->reset(); }
double SincResampler::ratio() const { return state_->ratio; }
size_t SincResampler::channels() const { return state_->channels; }
size_t SincResampler::chunk_size() const { return state_->chunk; }
size_t SincResampler::sinc_len() const { return state_->taps; }
float SincResampler::cutoff() const { return state_->cutoff; }
SimdLevel SincResampler::simd_level() const { return state_->simd; }

}  // namespace larkspindle::nodes::audio
