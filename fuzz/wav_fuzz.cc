// Fuzz target for the WAV reader (benchmark inputs are files from outside).
//
// Invariants checked on every input, besides "no crash, no hang, no leak, no UB": a refusal has
// a text, and a file that reads yields no more samples than it has bytes (samples are returned
// as stored; callers take whole frames of them).

#include <cstdint>
#include <cstdlib>
#include <span>

#include "larkspindle/types/wav.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto wav = larkspindle::types::read_wav(std::span<const std::uint8_t>(data, size));
  if (!wav) {
    check(!wav.error().to_string().empty());
    return 0;
  }
  check(wav->samples.size() <= size);
  return 0;
}
