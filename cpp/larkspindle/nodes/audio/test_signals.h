#pragma once

// Signals and measurements for the audio engine tests.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "larkspindle/base/log.h"

namespace larkspindle::nodes::audio::testing {

// amplitude x sin(2 pi f n / rate + phase), n = 0 .. frames - 1.
std::vector<float> sine(double freq, double rate, size_t frames, double amplitude = 1.0,
                        double phase = 0.0);

// Interleaves equally long channels.
std::vector<float> interleave(const std::vector<std::vector<float>>& channels);
// Channel `ch` of an interleaved buffer.
std::vector<float> channel_of(std::span<const float> interleaved, size_t channels, size_t ch);

// Amplitude of the component at `freq` (any frequency, not only bin centres), measured with a
// Blackman-Harris window so that a strong tone elsewhere leaks less than -90 dB into it.
double tone_amplitude(std::span<const float> x, double freq, double rate);

// Frequency estimated from the interval between the first and last upward zero crossing.
double zero_crossing_frequency(std::span<const float> x, double rate);

double to_db(double amplitude);

// Whether the capture holds a line of exactly this level and text (the log's own `contains`
// matches parts of messages; the node texts are asserted whole).
bool has_line(const base::LogCapture& logs, base::LogLevel level, std::string_view message);

}  // namespace larkspindle::nodes::audio::testing
