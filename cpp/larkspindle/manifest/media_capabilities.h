#pragma once

// The media capability model: per port, which media kind a node accepts or produces and
// the constraints on that kind's properties. Plain, owned data; comparing two declarations
// lives in caps/constraint_match.h, negotiation in caps/negotiation.h.
//
// The model sits in the manifest layer because a node entry of the manifest may carry a
// declaration (`media_capabilities`), and the capability layer builds on the manifest.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "larkspindle/node/capabilities.h"

namespace larkspindle::manifest {

// ---------------------------------------------------------------------------------------
// Capability enums. The declaration order is the comparison order used by ranges.

enum class AudioSampleFormat : std::uint8_t { kF32 = 0, kI16 = 1, kI32 = 2, kU8 = 3 };
enum class CapabilityPixelFormat : std::uint8_t {
  kRgb24 = 0,
  kRgba = 1,
  kBgr24 = 2,
  kBgra = 3,
  kYuv420 = 4,
  kYuv422 = 5,
  kNv12 = 6,
  kNv21 = 7,
};
enum class TensorDataType : std::uint8_t {
  kFloat32 = 0,
  kFloat64 = 1,
  kInt32 = 2,
  kInt64 = 3,
  kUint8 = 4,
  kBool = 5,
};

// JSON names ("f32", "RGB24", "float32").
std::string_view json_name(AudioSampleFormat v);
std::string_view json_name(CapabilityPixelFormat v);
std::string_view json_name(TensorDataType v);
// Variant names as shown in mismatch reports ("F32", "RGB24", "Float32").
std::string_view variant_name(AudioSampleFormat v);
std::string_view variant_name(CapabilityPixelFormat v);
std::string_view variant_name(TensorDataType v);
// Exact, case-sensitive lookups of the JSON names.
std::optional<AudioSampleFormat> audio_sample_format_from_name(std::string_view name);
std::optional<CapabilityPixelFormat> capability_pixel_format_from_name(std::string_view name);
std::optional<TensorDataType> tensor_data_type_from_name(std::string_view name);

// One dimension of a tensor shape: a size, or empty (any size; null in JSON).
using ShapeDim = std::optional<std::uint64_t>;
using Shape = std::vector<ShapeDim>;
using StringList = std::vector<std::string>;

// ---------------------------------------------------------------------------------------
// ConstraintValue<T>: exactly one value, an inclusive range, or a set of acceptable values.

template <typename T>
struct ConstraintRange {
  T min;
  T max;
  bool operator==(const ConstraintRange&) const = default;
};

template <typename T>
class ConstraintValue {
 public:
  using Element = T;
  using Range = ConstraintRange<T>;

  // Exact(T{}); readers start from it.
  ConstraintValue() = default;

  static ConstraintValue exact(T v) {
    return ConstraintValue(Storage(std::in_place_index<0>, std::move(v)));
  }
  static ConstraintValue range(T min, T max) {
    return ConstraintValue(Storage(std::in_place_index<1>, Range{std::move(min), std::move(max)}));
  }
  static ConstraintValue set(std::vector<T> values) {
    return ConstraintValue(Storage(std::in_place_index<2>, std::move(values)));
  }

  // Null when the value is of another variant.
  const T* as_exact() const { return std::get_if<0>(&v_); }
  const Range* as_range() const { return std::get_if<1>(&v_); }
  const std::vector<T>* as_set() const { return std::get_if<2>(&v_); }

  // True when some value satisfies both constraints. Bounds are inclusive; ranges are taken
  // as written (an inverted range holds no value but may still overlap another range); an
  // empty set is compatible with nothing. Symmetric.
  bool is_compatible_with(const ConstraintValue& other) const;

  bool operator==(const ConstraintValue&) const = default;

 private:
  using Storage = std::variant<T, Range, std::vector<T>>;
  explicit ConstraintValue(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

template <typename T>
bool ConstraintValue<T>::is_compatible_with(const ConstraintValue& other) const {
  // Written with <= only, so a not-a-number float lies in no range and equals nothing.
  auto in = [](const T& x, const T& lo, const T& hi) { return lo <= x && x <= hi; };
  auto contains = [](const std::vector<T>& s, const T& x) {
    for (const auto& e : s) {
      if (e == x) return true;
    }
    return false;
  };
  if (const T* x = as_exact()) {
    if (const T* y = other.as_exact()) return *x == *y;
    if (const Range* r = other.as_range()) return in(*x, r->min, r->max);
    return contains(*other.as_set(), *x);
  }
  if (const Range* a = as_range()) {
    if (const T* y = other.as_exact()) return in(*y, a->min, a->max);
    if (const Range* r = other.as_range()) return a->min <= r->max && r->min <= a->max;
    for (const auto& t : *other.as_set()) {
      if (in(t, a->min, a->max)) return true;
    }
    return false;
  }
  const std::vector<T>& s = *as_set();
  if (const T* y = other.as_exact()) return contains(s, *y);
  if (const Range* r = other.as_range()) {
    for (const auto& e : s) {
      if (in(e, r->min, r->max)) return true;
    }
    return false;
  }
  for (const auto& e : s) {
    if (contains(*other.as_set(), e)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// Per-kind constraint records. Every field is optional; absent places no constraint.

struct AudioConstraints {
  std::optional<ConstraintValue<std::uint32_t>> sample_rate;
  std::optional<ConstraintValue<std::uint32_t>> channels;
  std::optional<ConstraintValue<AudioSampleFormat>> format;
  bool operator==(const AudioConstraints&) const = default;
};

struct VideoConstraints {
  std::optional<ConstraintValue<std::uint32_t>> width;
  std::optional<ConstraintValue<std::uint32_t>> height;
  std::optional<ConstraintValue<float>> framerate;
  std::optional<ConstraintValue<CapabilityPixelFormat>> pixel_format;
  bool operator==(const VideoConstraints&) const = default;
};

struct TensorConstraints {
  std::optional<ConstraintValue<Shape>> shape;
  std::optional<ConstraintValue<TensorDataType>> dtype;
  bool operator==(const TensorConstraints&) const = default;
};

struct TextConstraints {
  std::optional<ConstraintValue<std::string>> encoding;
  std::optional<ConstraintValue<std::string>> format;
  bool operator==(const TextConstraints&) const = default;
};

struct FileConstraints {
  std::optional<ConstraintValue<StringList>> extensions;
  std::optional<ConstraintValue<StringList>> mime_types;
  bool operator==(const FileConstraints&) const = default;
};

struct JsonConstraints {
  // Stored unchanged; never compared.
  std::optional<nlohmann::json> schema;
  bool operator==(const JsonConstraints&) const = default;
};

struct BinaryConstraints {
  bool operator==(const BinaryConstraints&) const = default;
};

// The constraint on one port: one media kind with its record. The variant index is the
// kind's index (audio 0 ... binary 6).
struct MediaConstraints {
  using Variant =
      std::variant<AudioConstraints, VideoConstraints, TensorConstraints, TextConstraints,
                   FileConstraints, JsonConstraints, BinaryConstraints>;
  Variant value;

  MediaConstraints() : value(BinaryConstraints{}) {}
  template <typename R>
  requires std::is_constructible_v<Variant, R&&> MediaConstraints(R&& r)
      : value(std::forward<R>(r)) {}  // NOLINT: implicit by design

  // "audio", "video", "tensor", "text", "file", "json" or "binary".
  std::string_view tag() const;
  nlohmann::json to_json() const;

  const AudioConstraints* audio() const { return std::get_if<AudioConstraints>(&value); }
  const VideoConstraints* video() const { return std::get_if<VideoConstraints>(&value); }

  bool operator==(const MediaConstraints&) const = default;
};

// The seven tag values in variant order.
inline constexpr std::string_view kMediaKindTags[] = {"audio", "video", "tensor", "text",
                                                      "file",  "json",  "binary"};

// A node's capability declaration, per port. Ports are kept sorted by name so every walk
// over them is deterministic.
struct MediaCapabilities {
  std::map<std::string, MediaConstraints> inputs;
  std::map<std::string, MediaConstraints> outputs;

  static MediaCapabilities with_input(MediaConstraints input);
  static MediaCapabilities with_input_output(MediaConstraints input, MediaConstraints output);

  // The constraint of the "default" input / output port, or null.
  const MediaConstraints* default_input() const;
  const MediaConstraints* default_output() const;

  // "inputs" / "outputs" only when non-empty; an empty declaration is {}.
  nlohmann::json to_json() const;

  bool operator==(const MediaCapabilities&) const = default;
};

inline constexpr std::string_view kDefaultPort = "default";

// How a node's capabilities follow its neighbours' (defined with the node contract, which
// answers it). Passthrough is the default answer.
using node::CapabilityBehavior;
// "Static", "Configured", "Passthrough", "Adaptive", "RuntimeDiscovered".
inline std::string_view behavior_name(CapabilityBehavior b) { return node::to_string(b); }

// JSON form of one ConstraintValue: Exact as the bare element, Range as {"min","max"}, Set
// as an array. Floats are widened exactly to double; enums are written by JSON name.
nlohmann::json to_json(const ConstraintValue<std::uint32_t>& v);
nlohmann::json to_json(const ConstraintValue<float>& v);
nlohmann::json to_json(const ConstraintValue<std::string>& v);
nlohmann::json to_json(const ConstraintValue<StringList>& v);
nlohmann::json to_json(const ConstraintValue<Shape>& v);
nlohmann::json to_json(const ConstraintValue<AudioSampleFormat>& v);
nlohmann::json to_json(const ConstraintValue<CapabilityPixelFormat>& v);
nlohmann::json to_json(const ConstraintValue<TensorDataType>& v);

}  // namespace larkspindle::manifest
