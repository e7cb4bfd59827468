#pragma once

// How the health nodes stamp and round the figures of their events, and how they read their
// params: a record read only when params were given, falling back to its defaults (with the
// registry's warning naming the member) when they do not read.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "larkspindle/base/clock.h"
#include "larkspindle/registry/config_schema.h"

namespace larkspindle::nodes::health {

// Wall-clock microseconds since the Unix epoch; 0 when the clock reads before the epoch.
inline std::uint64_t wall_us(const base::Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

// a − b, 0 when b is the larger.
inline std::uint64_t floored_diff(std::uint64_t a, std::uint64_t b) { return a >= b ? a - b : 0; }

// Rounds to `decimals` places, halves away from zero.
inline double round_to(double x, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(x * scale) / scale;
}

// A float for an event: JSON null when not finite.
inline nlohmann::json finite_or_null(double x) {
  return std::isfinite(x) ? nlohmann::json(x) : nlohmann::json(nullptr);
}

// The record from params, read only when params are an object with at least one key (or, with
// `allow_array`, an array); otherwise, or when reading fails (with a warning naming the member),
// the record's defaults.
template <class T>
T read_health_config(const nlohmann::json& params, std::string_view node_type,
                     std::string_view node_id, bool allow_array = false) {
  const bool readable =
      (params.is_object() && !params.empty()) || (allow_array && params.is_array());
  if (!readable) return registry::config_record<T>().defaults();
  return registry::read_config_or_defaults<T>(params, node_type, node_id);
}

}  // namespace larkspindle::nodes::health
