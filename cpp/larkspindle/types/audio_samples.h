#pragma once

// AudioSamples: the sample buffer of an Audio value, 32-bit float samples of all channels,
// interleaved frame by frame (stereo reads L0, R0, L1, R1, ...).
//
// Two forms:
//   Vec  an owned vector, held by this value alone (what decoders, resamplers, the Python
//        binding and the MessagePack reader produce);
//   Arc  a shared, immutable buffer with an atomic holder count. Copying an Arc buffer is one
//        count increment: this is how one buffer fans out to many consumers without a copy.
// Readers see the same thing either way (`as_slice`). Copying (or `clone`) a Vec buffer copies
// the samples into a vector of exactly `len` capacity.
//
// Thread safety: a value is used by one holder at a time; the samples of a shared buffer never
// change, so any number of threads may read them at once.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace larkspindle::types {

class AudioSamples {
 public:
  // An empty owned buffer.
  AudioSamples() = default;
  // Takes the vector over unchanged (spare capacity included): the Vec form.
  AudioSamples(std::vector<float> samples)  // NOLINT: implicit on purpose
      : repr_(std::move(samples)) {}

  // The Arc form over `len` samples at `data`, kept alive by `owner` (any shared object: a
  // shared vector, a shared array, a foreign buffer's keeper). REQUIRES: the samples never
  // change while any holder exists.
  static AudioSamples shared(std::shared_ptr<const void> owner, const float* data, size_t len) {
    return AudioSamples(Shared{std::shared_ptr<const float>(std::move(owner), data), len});
  }
  // The Arc form over a whole shared array of `len` samples, or `len` samples from `offset`.
  static AudioSamples shared(std::shared_ptr<const float[]> buffer, size_t len, size_t offset = 0) {
    const float* p = buffer.get() + offset;
    return shared(std::shared_ptr<const void>(std::move(buffer), p), p, len);
  }
  // The Arc form over a shared vector.
  static AudioSamples shared(std::shared_ptr<const std::vector<float>> buffer) {
    const float* p = buffer->data();
    const size_t n = buffer->size();
    return shared(std::shared_ptr<const void>(std::move(buffer)), p, n);
  }
  // Moves `samples` into a new shared buffer (one allocation for the control block).
  static AudioSamples make_shared(std::vector<float> samples) {
    return shared(std::make_shared<const std::vector<float>>(std::move(samples)));
  }

  // Copy = clone: Vec copies into exactly `len` capacity, Arc adds a holder.
  AudioSamples(const AudioSamples& other) : repr_(clone_repr(other.repr_)) {}
  AudioSamples& operator=(const AudioSamples& other) {
    if (this != &other) repr_ = clone_repr(other.repr_);
    return *this;
  }
  AudioSamples(AudioSamples&&) noexcept = default;
  AudioSamples& operator=(AudioSamples&&) noexcept = default;

  AudioSamples clone() const { return *this; }

  // Number of samples, all channels together.
  size_t len() const {
    if (const auto* v = std::get_if<std::vector<float>>(&repr_)) return v->size();
    return std::get<Shared>(repr_).len;
  }
  size_t size() const { return len(); }
  bool empty() const { return len() == 0; }

  // The `len` samples in order, whichever the form.
  std::span<const float> as_slice() const {
    if (const auto* v = std::get_if<std::vector<float>>(&repr_)) return {v->data(), v->size()};
    const auto& s = std::get<Shared>(repr_);
    return {s.data.get(), s.len};
  }
  const float* data() const { return as_slice().data(); }
  float operator[](size_t i) const { return as_slice()[i]; }
  auto begin() const { return as_slice().begin(); }
  auto end() const { return as_slice().end(); }

  bool is_shared() const { return std::holds_alternative<Shared>(repr_); }
  // "Vec" or "Arc".
  std::string_view variant_name() const { return is_shared() ? "Arc" : "Vec"; }

  // The owned vector, or nullptr for a shared buffer.
  std::vector<float>* as_mut_vec() { return std::get_if<std::vector<float>>(&repr_); }
  // The owned vector for writing; a shared buffer is first copied into the Vec form (the other
  // holders keep theirs unchanged).
  std::vector<float>& make_mut() {
    if (auto* v = as_mut_vec()) return *v;
    auto s = as_slice();
    repr_ = std::vector<float>(s.begin(), s.end());
    return std::get<std::vector<float>>(repr_);
  }

  // Gives the buffer up: Vec hands back its vector uncopied; Arc copies exactly `len` samples
  // into a new vector and lets go of the shared buffer.
  std::vector<float> into_vec() && {
    if (auto* v = as_mut_vec()) return std::move(*v);
    auto s = as_slice();
    std::vector<float> out(s.begin(), s.end());
    repr_ = std::vector<float>();
    return out;
  }

  // AudioSamples { variant: "Vec", len: 960 }: the samples themselves are never written.
  std::string debug() const;

  // Equal when the sample bits are equal (so a NaN sample equals itself); the form is ignored.
  friend bool operator==(const AudioSamples& a, const AudioSamples& b);

 private:
  struct Shared {
    std::shared_ptr<const float> data;  // aliasing pointer: the owner's count, our samples
    size_t len = 0;
  };
  using Repr = std::variant<std::vector<float>, Shared>;

  explicit AudioSamples(Shared s) : repr_(std::move(s)) {}

  static Repr clone_repr(const Repr& r) {
    if (const auto* v = std::get_if<std::vector<float>>(&r)) {
      std::vector<float> copy;
      copy.reserve(v->size());
      copy.assign(v->begin(), v->end());
      return copy;
    }
    return std::get<Shared>(r);
  }

  Repr repr_;
};

}  // namespace larkspindle::types
