/*
 * Prints and compares sample buffers through accessors that work for both forms.
 */
#include "larkspindle/types/audio_samples.h"

#include <fmt/format.h>

#include <cstring>

namespace larkspindle::types {

std::string AudioSamples::debug() const {
  return fmt::format("AudioSamples {{ variant: \"{}\", len: {} }}", variant_name(), len());
}

bool operator==(const AudioSamples& a, const AudioSamples& b) {
  const auto x = a.as_slice();
  const auto y = b.as_slice();
  if (x.size() != y.size()) return false;
  // An empty buffer may have a null data pointer, which memcmp must not receive. Comparing bits
  // makes 0.0 and -0.0 differ.
  return x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0;
}

}  // namespace larkspindle::types
