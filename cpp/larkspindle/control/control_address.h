#pragma once

// The shared vocabulary of the control plane: node port addresses, the reserved node names on
// which the runtime publishes its own records, the aux-port envelope that carries a port name
// inside a value, and the two JSON records published on the reserved names.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "larkspindle/base/clock.h"
#include "larkspindle/types/error.h"
#include "larkspindle/types/runtime_data.h"

namespace larkspindle::control {

using types::RuntimeData;

// Reserved node names (used without a port) and the envelope key.
inline constexpr std::string_view kSystemNode = "__system__";      // loading records, retained
inline constexpr std::string_view kTimelineNode = "__timeline__";  // timeline events
inline constexpr std::string_view kPerfNode = "__perf__";          // performance snapshots
inline constexpr std::string_view kAuxPortKey = "__aux_port__";

// Which side of a node an address names.
enum class Direction : std::uint8_t { kIn, kOut };

// One port of one node. Taps and intercepts are keyed by (node_id, port) only; the direction is
// checked by the operations that care.
struct ControlAddress {
  std::string node_id;
  std::optional<std::string> port;  // absent: the node's default port
  Direction direction = Direction::kOut;

  static ControlAddress in(std::string node_id, std::optional<std::string> port = std::nullopt) {
    return {std::move(node_id), std::move(port), Direction::kIn};
  }
  static ControlAddress out(std::string node_id, std::optional<std::string> port = std::nullopt) {
    return {std::move(node_id), std::move(port), Direction::kOut};
  }

  // The same address with `port` set, replacing any earlier port.
  ControlAddress with_port(std::string port) const {
    ControlAddress a = *this;
    a.port = std::move(port);
    return a;
  }

  // "node.in", "node.in.port", "node.out", "node.out.port".
  std::string to_string() const;

  friend bool operator==(const ControlAddress&, const ControlAddress&) = default;
};

// Parses "node_id.in[.port]" / "node_id.out[.port]". The node id ends at the first dot; the
// direction word runs to the second dot and must be exactly "in" or "out"; everything after the
// second dot is the port (it may hold further dots; empty means no port). The error is Execution
// carrying the text shown to the caller, addresses quoted.
types::Result<ControlAddress> parse_control_address(std::string_view text);

// Wraps `value` into {"__aux_port__": port, "payload": ...}: Json as is, Text as {"text"},
// Binary as {"binary_b64"} (standard Base64 with padding), every other kind as
// {"_unsupported_for_envelope": "Discriminant(N)"} with N the variant's position (content lost).
RuntimeData aux_port_envelope(std::string port, RuntimeData value);

// The port named by an envelope: a Json object's string "__aux_port__", or the same inside a
// Text (after its channel tag and leading white space) that parses as a JSON object. Never fails.
std::optional<std::string> aux_port_of(const RuntimeData& value);

// Wall-clock milliseconds since the Unix epoch (0 before the epoch).
std::uint64_t wall_ms(const base::Clock& clock);

// {"kind": "loading", "message", "node"?, "status", "ts_ms"}: "node" is left out for the
// router's session-wide records.
RuntimeData loading_record(std::optional<std::string_view> node_id, std::string_view status,
                           std::string_view message, std::uint64_t ts_ms);

// {"kind": "timeline_event", "label", "source", "text" (null when absent), "ts_ms"}.
RuntimeData timeline_event(std::string_view label, std::optional<std::string_view> text,
                           std::string_view source, std::uint64_t ts_ms);

}  // namespace larkspindle::control
