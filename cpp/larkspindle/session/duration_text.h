#pragma once

// Durations as log and error texts show them: the largest unit the duration reaches (s, ms, µs,
// ns) with the exact fraction of the smaller units, trailing zeros dropped:
//   30000 ms → "30s", 1500 ms → "1.5s", 250 ms → "250ms", 1500 ns → "1.5µs", 0 → "0ns".
// Negative durations are written as zero (no caller has one).

#include <string>

#include "larkspindle/base/clock.h"

namespace larkspindle::session {

std::string duration_text(base::Duration d);

}  // namespace larkspindle::session
