#pragma once

// The MessagePack form of RuntimeData: the byte form of every value crossing the loadable-node
// boundary and arriving from Python node processes.
//
// One MessagePack value per RuntimeData: a one-entry map from the variant name ("Audio", ...,
// "File") to its body. Struct bodies are field maps with the field names written out, in field
// order; optional fields are left out when absent (Video "codec", ControlMessage "segment_id"
// and "metadata" are written as nil instead). Samples are float32 (0xCA), JSON doubles float64
// (0xCB), byte sequences arrays of small integers (never bin), integers always in their shortest
// form, enums by name.
//
// The reader accepts that shape and the usual peer alternatives: array bodies in place of field
// maps, variant and field positions in place of names, bin in place of text, bin or integer
// arrays for byte sequences. Its failures are texts in the wording peers print and log
// ("missing field `samples`", "invalid length 2, expected struct variant RuntimeData::Audio with
// 7 elements", "depth limit exceeded", "IO error while reading marker: failed to fill whole
// buffer", ...). Declared counts are never trusted for memory: at most 1 MiB worth of items is
// reserved up front, the rest grows as items actually arrive.
//
// Both functions are pure: no shared state, callable from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/types/error.h"
#include "larkspindle/types/runtime_data.h"

namespace larkspindle::types {

// Nesting allowed below the envelope: arrays, maps and extension values each take one level.
inline constexpr size_t kMsgpackDepthLimit = 1024;
// Items reserved up front for a list whose count comes from the wire.
inline constexpr size_t kMsgpackReserveBytes = 1 << 20;

// The value's MessagePack form (appended to `out`). Never fails.
void runtime_data_to_msgpack(const RuntimeData& value, std::vector<uint8_t>& out);
std::vector<uint8_t> runtime_data_to_msgpack(const RuntimeData& value);

// Reads one value from the start of `bytes`; bytes after its end are not examined. The result
// owns all its data (samples in the owned form). `depth_limit` is the nesting counter's start.
// Failure: InvalidData carrying the decoder's message.
Result<RuntimeData> runtime_data_msgpack_decode(std::span<const uint8_t> bytes,
                                                size_t depth_limit = kMsgpackDepthLimit);

// The optional 12-byte prefix of payloads on the Python IPC channels: "LK_AUD_LKP1" and a zero
// byte. Nothing in the system writes it; receivers skip it.
inline constexpr std::string_view kIpcPayloadMarker{"LK_AUD_LKP1\0", 12};

// A payload received from a Python node process: skips the marker when the payload begins with
// it, decodes the rest (nesting limit 1024) and words a failure as "msgpack deserialize: {}"
// (InvalidData).
Result<RuntimeData> runtime_data_from_msgpack(std::span<const uint8_t> payload);

}  // namespace larkspindle::types
