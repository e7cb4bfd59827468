/*
 * Builds test signals and measures them, using plain float buffers and no shared state.
 * Multi-channel data is interleaved frame by frame, and the measuring functions expect a single
 * channel, so a channel is extracted first.
 */
#include "larkspindle/nodes/audio/test_signals.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace larkspindle::nodes::audio::testing {

std::vector<float> sine(double freq, double rate, size_t frames, double amplitude, double phase) {
  std::vector<float> v(frames);
  const double w = 2.0 * std::numbers::pi * freq / rate;
  for (size_t n = 0; n < frames; ++n) {
    v[n] = static_cast<float>(amplitude * std::sin(w * static_cast<double>(n) + phase));
  }
  return v;
}

std::vector<float> interleave(const std::vector<std::vector<float>>& channels) {
  const size_t c = channels.size();
  // The first channel sets the length; a shorter one after it would be read past its end. {1, 2}
  // and {3, 4} become 1, 3, 2, 4.
  const size_t frames = channels.empty() ? 0 : channels[0].size();
  std::vector<float> out(c * frames);
  for (size_t f = 0; f < frames; ++f) {
    for (size_t ch = 0; ch < c; ++ch) out[f * c + ch] = channels[ch][f];
  }
  return out;
}

std::vector<float> channel_of(std::span<const float> x, size_t channels, size_t ch) {
  std::vector<float> out;
  // `channels` must be at least 1, or the index would never advance.
  for (size_t i = ch; i < x.size(); i += channels) out.push_back(x[i]);
  return out;
}

double tone_amplitude(std::span<const float> x, double freq, double rate) {
  const size_t n = x.size();
  // A single sample would make the window's n - 1 divisor zero.
  if (n < 2) return 0.0;
  double re = 0.0;
  double im = 0.0;
  double wsum = 0.0;
  const double w = 2.0 * std::numbers::pi * freq / rate;
  for (size_t i = 0; i < n; ++i) {
    const double u = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1);
    const double win =
        0.35875 - 0.48829 * std::cos(u) + 0.14128 * std::cos(2 * u) - 0.01168 * std::cos(3 * u);
    const double v = static_cast<double>(x[i]) * win;
    re += v * std::cos(w * static_cast<double>(i));
    im -= v * std::sin(w * static_cast<double>(i));
    wsum += win;
  }
  // A real sine splits evenly between positive and negative frequency, so the sum holds half its
  // amplitude times the window's weight; the factor 2 and `wsum` undo both.
  return 2.0 * std::sqrt(re * re + im * im) / wsum;
}

double zero_crossing_frequency(std::span<const float> x, double rate) {
  // Sub-sample crossing positions by linear interpolation.
  double first = -1.0;
  double last = -1.0;
  size_t count = 0;
  for (size_t i = 1; i < x.size(); ++i) {
    // Only one side of the test includes zero, so -1, 0, 1 counts as one crossing.
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      const double t = static_cast<double>(i - 1) +
                       static_cast<double>(-x[i - 1]) / static_cast<double>(x[i] - x[i - 1]);
      if (first < 0.0) first = t;
      last = t;
      ++count;
    }
  }
  if (count < 2) return 0.0;
  // N crossings enclose N - 1 periods: 5 crossings spanning 400 samples at 16000 Hz give 160 Hz.
  return static_cast<double>(count - 1) * rate / (last - first);
}

// The floor keeps silence finite, at -240 dB.
double to_db(double amplitude) { return 20.0 * std::log10(std::max(amplitude, 1e-12)); }

bool has_line(const base::LogCapture& logs, base::LogLevel level, std::string_view message) {
  for (const auto& r : logs.records()) {
    if (r.level == level && r.message == message) return true;
  }
  return false;
}

}  // namespace larkspindle::nodes::audio::testing
