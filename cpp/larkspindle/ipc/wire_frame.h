#pragma once

// The binary frame every value travels in between the runtime and a Python node process:
//
//   u8 tag | u16 session-id length s | s bytes session id | u64 timestamp (µs since the epoch)
//   | u32 payload length p | p bytes payload            (all little-endian; 15 + s + p bytes)
//
// Tags: 1 Audio, 2 Video, 3 Text, 4 Tensor, 5 ControlMessage, 6 Numpy, 7 File, 8 EndOfInput,
// 9 Binary, 10 Image, 11 Flush. Json goes as Text (and a text that parses as JSON comes back as
// Json), so those two kinds may come back as each other; Binary and Image travel whole, both ways.
// Payload layouts are documented at each encoder in wire_frame.cc and mirrored by
// python/larkspindle/core/multiprocessing/wire.py.
//
// Binary payload: the bytes. Image payload:
//   u8 format (0 Jpeg, 1 Png, 2 WebP, 3 Raw) | u8 pixel-format code (Raw) | u32 width
//   | u32 height | u32 metadata length m | m bytes JSON | data
//
// Tensor payloads use one layout on both sides:
//   u64 data length | u32 dtype | u32 n | n × u32 shape | u32 metadata length m | m bytes JSON
//   | data
//
// All functions are pure (the writer reads the clock for the timestamp) and thread-safe. The
// readers never read past the bytes they are given.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/types/error.h"
#include "larkspindle/types/runtime_data.h"

namespace larkspindle::ipc {

using types::RuntimeData;
using Bytes = std::vector<std::uint8_t>;

enum class IpcDataType : std::uint8_t {
  kAudio = 1,
  kVideo = 2,
  kText = 3,
  kTensor = 4,
  kControlMessage = 5,
  kNumpy = 6,
  kFile = 7,
  kEndOfInput = 8,
  kBinary = 9,
  kImage = 10,
  // The runtime to a child, on its input channel: the node's input has ended for good; the node
  // hands over what it still holds (its optional `flush()`), answered like an input: its
  // outputs, then EndOfInput. Empty payload. A child never sends it.
  kFlush = 11,
};
// "Audio", "Video", "Text", "Tensor", "ControlMessage", "Numpy", "File", "EndOfInput", "Binary",
// "Image", "Flush".
std::string_view ipc_data_type_name(IpcDataType t);

inline constexpr std::size_t kWireHeaderMin = 15;

// Microseconds since the Unix epoch now; 0 before the epoch.
std::uint64_t wire_timestamp_now();
// The timestamp in a frame's header, without decoding the rest; none when the header is cut
// short.
std::optional<std::uint64_t> wire_frame_timestamp(std::span<const std::uint8_t> frame);

Bytes encode_wire_frame(std::uint8_t tag, std::string_view session_id,
                        std::span<const std::uint8_t> payload);
// The end-of-stream request to a child (tag 11, empty payload).
Bytes encode_flush_frame(std::string_view session_id);
// Chooses the tag and payload of a value; never writes tag 8 nor 11.
Bytes runtime_data_to_wire(const RuntimeData& data, std::string_view session_id);
// Checks the header and decodes the payload by tag; the error is InvalidData with the reader's
// message ("wire blob too short: 14 bytes", "unknown wire data type 12", ...).
types::Result<RuntimeData> wire_to_runtime_data(std::span<const std::uint8_t> frame);
// As wire_to_runtime_data, with failures as Execution "Invalid IPC wire data: {}".
types::Result<RuntimeData> decode_ipc_output(std::span<const std::uint8_t> frame);

// ---- the plugin SDK's codec ---------------------------------------------------------------

struct WireFrame {
  IpcDataType data_type = IpcDataType::kText;
  std::string session_id;
  std::uint64_t timestamp = 0;
  Bytes payload;

  Bytes to_bytes() const;
};

struct DecodedAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};
struct DecodedTensor {
  std::vector<std::uint32_t> shape;
  std::uint8_t dtype = 0;
  std::optional<nlohmann::json> metadata;
  Bytes data;
};

// Failures are InvalidData with the codec's message.
types::Result<WireFrame> decode_wire_frame(std::span<const std::uint8_t> bytes);
types::Result<DecodedAudio> decode_audio(const WireFrame& frame);
types::Result<DecodedTensor> decode_tensor(const WireFrame& frame);
WireFrame encode_audio_frame(std::span<const float> samples, std::uint32_t sample_rate,
                             std::uint16_t channels, std::string_view session_id);
WireFrame encode_tensor_frame(std::span<const std::uint8_t> data,
                              std::span<const std::uint32_t> shape, std::uint8_t dtype,
                              const std::optional<nlohmann::json>& metadata,
                              std::string_view session_id);
WireFrame encode_text_frame(std::string_view text, std::string_view session_id);
WireFrame encode_control_frame(const nlohmann::json& value, std::string_view session_id);

}  // namespace larkspindle::ipc
