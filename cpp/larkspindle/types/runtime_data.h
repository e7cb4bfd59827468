#pragma once

// RuntimeData: the single value type of the system. Every node input and output is one, and
// so is everything that crosses a boundary (session channels, the control bus, the Python
// binding, the IPC channels, the loadable-node ABI).
//
// A closed union of ten variants in a fixed order; the order is the variant index that the
// MessagePack reader accepts and that diagnostics print:
//   0 Audio  1 Video  2 Image  3 Tensor  4 Numpy  5 Json  6 Text  7 Binary
//   8 ControlMessage  9 File
//
// Building a value:
//   RuntimeData audio = RuntimeData::Audio{.samples = std::move(v), .sample_rate = 16000,
//                                          .channels = 1};
//   RuntimeData text = RuntimeData::text("hello");
//   if (auto* a = value.get_if<RuntimeData::Audio>()) { ... a->samples.as_slice() ... }
//
// Values own everything they hold, except that AudioSamples in the Arc form share their
// immutable buffer. Copying a RuntimeData (or `clone()`) is the deep clone: bytes, texts, lists
// and JSON are copied; shared samples gain one holder instead. Move values along the pipeline;
// copy only where a second holder needs its own value. No constructor validates field
// combinations (a width x height that does not match pixel_data is representable).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "larkspindle/types/audio_samples.h"
#include "larkspindle/types/control_message.h"
#include "larkspindle/types/formats.h"

namespace larkspindle::types {

using Bytes = std::vector<uint8_t>;
using JsonValue = nlohmann::json;  // objects keep their members in byte order of the keys

// The kind of a RuntimeData, in variant order.
enum class DataKind : uint8_t {
  kAudio,
  kVideo,
  kImage,
  kTensor,
  kNumpy,
  kJson,
  kText,
  kBinary,
  kControlMessage,
  kFile,
};
inline constexpr size_t kDataKindCount = 10;

// "audio", "video", "image", "tensor", "numpy", "json", "text", "binary", "control_message",
// "file".
std::string_view kind_name(DataKind kind);
// "Audio", "Video", ..., "ControlMessage", "File": the variant names of the MessagePack form and
// of the debug text.
std::string_view variant_name(DataKind kind);

class RuntimeData {
 public:
  struct Audio {
    AudioSamples samples{};                   // all channels, interleaved
    uint32_t sample_rate = 0;                 // frames per second, Hz
    uint32_t channels = 0;                    // interleaved channels
    std::optional<std::string> stream_id{};   // logical stream (e.g. one speaker)
    std::optional<uint64_t> timestamp_us{};   // media timestamp, microseconds
    std::optional<uint64_t> arrival_ts_us{};  // wall clock at session entry (router writes it)
    std::optional<JsonValue> metadata{};      // producer's annotations
    friend bool operator==(const Audio&, const Audio&) = default;
  };

  struct Video {
    Bytes pixel_data{};  // raw pixels in `format`, or a bitstream
    uint32_t width = 0;
    uint32_t height = 0;
    PixelFormat format = PixelFormat::kUnspecified;
    std::optional<VideoCodec> codec{};  // the bitstream's codec when format is Encoded
    uint64_t frame_number = 0;
    uint64_t timestamp_us = 0;  // required for video
    bool is_keyframe = false;
    std::optional<std::string> stream_id{};
    std::optional<uint64_t> arrival_ts_us{};
    friend bool operator==(const Video&, const Video&) = default;
  };

  struct Image {
    Bytes data{};  // a JPEG/PNG/WebP file, or raw pixels
    ImageFormat format{};
    uint32_t width = 0;
    uint32_t height = 0;
    std::optional<uint64_t> timestamp_us{};
    std::optional<std::string> stream_id{};
    std::optional<JsonValue> metadata{};
    friend bool operator==(const Image&, const Image&) = default;
  };

  struct Tensor {
    Bytes data{};  // element bytes
    std::vector<int32_t> shape{};
    int32_t dtype = 0;  // element-type code agreed by producer/consumer
    std::optional<JsonValue> metadata{};
    friend bool operator==(const Tensor&, const Tensor&) = default;
  };

  struct Numpy {
    Bytes data{};
    std::vector<uint64_t> shape{};
    std::string dtype{};             // "float32", "float64", ...
    std::vector<int64_t> strides{};  // byte steps, may be negative
    bool c_contiguous = false;
    bool f_contiguous = false;
    friend bool operator==(const Numpy&, const Numpy&) = default;
  };

  struct Json {
    JsonValue value{};
    friend bool operator==(const Json&, const Json&) = default;
  };

  struct Text {
    std::string text{};  // UTF-8; may carry a channel tag (tagged_text.h)
    friend bool operator==(const Text&, const Text&) = default;
  };

  struct Binary {
    Bytes data{};
    friend bool operator==(const Binary&, const Binary&) = default;
  };

  struct ControlMessage {
    ControlMessageType message_type{};
    std::optional<std::string> segment_id{};
    uint64_t timestamp_ms = 0;
    JsonValue metadata{};  // never absent: no details is JSON null
    friend bool operator==(const ControlMessage&, const ControlMessage&) = default;
  };

  struct File {
    std::string path{};
    std::optional<std::string> filename{};
    std::optional<std::string> mime_type{};
    std::optional<uint64_t> size{};
    std::optional<uint64_t> offset{};
    std::optional<uint64_t> length{};
    std::optional<std::string> stream_id{};
    friend bool operator==(const File&, const File&) = default;
  };

  using Variant =
      std::variant<Audio, Video, Image, Tensor, Numpy, Json, Text, Binary, ControlMessage, File>;

  // An empty Text, so that containers of values can be default-constructed.
  RuntimeData() : v_(Text{}) {}
  RuntimeData(Audio v) : v_(std::move(v)) {}           // NOLINT: implicit on purpose
  RuntimeData(Video v) : v_(std::move(v)) {}           // NOLINT
  RuntimeData(Image v) : v_(std::move(v)) {}           // NOLINT
  RuntimeData(Tensor v) : v_(std::move(v)) {}          // NOLINT
  RuntimeData(Numpy v) : v_(std::move(v)) {}           // NOLINT
  RuntimeData(Json v) : v_(std::move(v)) {}            // NOLINT
  RuntimeData(Text v) : v_(std::move(v)) {}            // NOLINT
  RuntimeData(Binary v) : v_(std::move(v)) {}          // NOLINT
  RuntimeData(ControlMessage v) : v_(std::move(v)) {}  // NOLINT
  RuntimeData(File v) : v_(std::move(v)) {}            // NOLINT

  static RuntimeData text(std::string s) { return Text{std::move(s)}; }
  static RuntimeData json(JsonValue j) { return Json{std::move(j)}; }
  static RuntimeData binary(Bytes b) { return Binary{std::move(b)}; }
  // An Audio value with only the three always-present fields set.
  static RuntimeData audio(AudioSamples samples, uint32_t sample_rate, uint32_t channels) {
    Audio a;
    a.samples = std::move(samples);
    a.sample_rate = sample_rate;
    a.channels = channels;
    return a;
  }

  DataKind kind() const { return static_cast<DataKind>(v_.index()); }
  size_t index() const { return v_.index(); }
  // The kind name ("audio", ..., "control_message", "file"). Never fails.
  std::string_view data_type() const { return kind_name(kind()); }

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <typename T>
  T* get_if() {
    return std::get_if<T>(&v_);
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  Variant& variant() { return v_; }
  const Variant& variant() const { return v_; }

  // The deep clone (the same as copying).
  RuntimeData clone() const { return *this; }

  // The structural debug text, e.g.
  // Audio { samples: AudioSamples { variant: "Vec", len: 960 }, sample_rate: 48000, ... }
  // Text("hello"), Binary([1, 2, 3]). Pixel and image bytes are written in full.
  std::string debug() const;

  // Field-by-field equality (samples by bits; JSON values as nlohmann compares them).
  friend bool operator==(const RuntimeData&, const RuntimeData&) = default;

 private:
  Variant v_;
};

}  // namespace larkspindle::types
