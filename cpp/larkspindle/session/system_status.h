#pragma once

// Start-up progress of a session, published on the reserved "__system__" port so that clients
// can watch a session come up node by node: "initializing", "loading_node", then "node_ready"
// (or "error") per node, and finally "ready" with "Pipeline ready".

#include <cstdint>
#include <optional>
#include <string_view>

#include "larkspindle/base/clock.h"
#include "larkspindle/types/runtime_data.h"

namespace larkspindle::control {
class SessionControl;
}

namespace larkspindle::session {

// Wall-clock milliseconds since the Unix epoch; 0 when the clock reads before the epoch.
std::uint64_t wall_ms(const base::Clock& clock);
// Wall-clock microseconds since the Unix epoch; 0 when the clock reads before the epoch.
std::uint64_t wall_us(const base::Clock& clock);

// The status object: {"kind": "loading", "message": <text or null>, "node": <id, only with a
// node>, "status": <word>, "ts_ms": <ms>} as a Json value (keys in byte order).
types::RuntimeData system_status_record(std::string_view status,
                                        std::optional<std::string_view> node_id,
                                        std::optional<std::string_view> message,
                                        std::uint64_t ts_ms);

// Emits the status on ("__system__", no port) of `control`, which retains it for clients that
// subscribe later. Without a control the status is dropped.
void emit_system_status(control::SessionControl* control, const base::Clock& clock,
                        std::string_view status, std::optional<std::string_view> node_id,
                        std::optional<std::string_view> message);

}  // namespace larkspindle::session
