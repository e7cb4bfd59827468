/*
 * Writes a duration as text in integer arithmetic: the nanosecond count is split into whole units
 * and a remainder, so no digit is rounded or lost.
 */
#include "larkspindle/session/duration_text.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>

namespace larkspindle::session {
namespace {

// `whole` units plus `rest` of `rest_per_unit` (a power of ten) as a decimal without trailing
// zeros.
std::string decimal(std::uint64_t whole, std::uint64_t rest, std::uint64_t rest_per_unit,
                    const char* unit) {
  std::string out = fmt::format("{}", whole);
  if (rest != 0) {
    std::string digits;
    // Starts at the tenths digit, which keeps leading zeros: for 1.05 s the rest 50'000'000 of
    // 1'000'000'000 gives "050000000", trimmed to "05".
    for (std::uint64_t div = rest_per_unit / 10; div > 0; div /= 10) {
      digits.push_back(static_cast<char>('0' + (rest / div) % 10));
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += unit;
  return out;
}

}  // namespace

std::string duration_text(base::Duration d) {
  const auto ns_count = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // Clamped before the cast, since a negative count would turn into a huge unsigned one.
  const std::uint64_t ns = ns_count < 0 ? 0 : static_cast<std::uint64_t>(ns_count);
  constexpr std::uint64_t kSecond = 1'000'000'000;
  constexpr std::uint64_t kMilli = 1'000'000;
  constexpr std::uint64_t kMicro = 1'000;
  if (ns >= kSecond) return decimal(ns / kSecond, ns % kSecond, kSecond, "s");
  if (ns >= kMilli) return decimal(ns / kMilli, ns % kMilli, kMilli, "ms");
  if (ns >= kMicro) return decimal(ns / kMicro, ns % kMicro, kMicro, "µs");
  return fmt::format("{}ns", ns);
}

}  // namespace larkspindle::session
