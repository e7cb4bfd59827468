#pragma once

// The control texts a node's runner sends on its control channel ("control/{session}_{node}"),
// defined once for every reader (the node's start-up wait, its IPC thread, the plugin runner):
//
//   "READY"                      the runner has built its node and serves inputs
//   "DEPS:" text                 the packages the node declared (logged only)
//   "PROGRESS:" {"status", "message"}              loading progress (status "loading" when absent)
//   "PUBLISH:" {"target", "port", "payload"}      a JSON value for another node's input port
//
// Anything else is Unknown. Parsing is pure and thread-safe; JSON payloads are read with the
// runtime's reader (invalid UTF-8 replaced first).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "larkspindle/types/error.h"

namespace larkspindle::ipc {

inline constexpr std::string_view kControlReady = "READY";
inline constexpr std::string_view kControlDeps = "DEPS:";
inline constexpr std::string_view kControlProgress = "PROGRESS:";
inline constexpr std::string_view kControlPublish = "PUBLISH:";

struct ControlReady {};
struct ControlDeps {
  std::string text;
};
struct ControlProgress {
  std::string status = "loading";
  std::string message;
};
struct ControlPublish {
  std::string target;
  std::string port;
  nlohmann::json payload;  // null when absent
};
struct ControlUnknown {
  std::string text;
};
using ControlMessage =
    std::variant<ControlReady, ControlDeps, ControlProgress, ControlPublish, ControlUnknown>;

// Whether the message is exactly "READY".
bool is_control_ready(std::span<const std::uint8_t> message);

// The message, or what is wrong with it (an IpcError whose text is "PROGRESS: payload was not
// valid JSON: {}", "PUBLISH: payload was not valid JSON: {}", "PUBLISH missing/empty 'target':
// {}" or "PUBLISH missing/empty 'port': {}", with the payload's compact JSON).
types::Result<ControlMessage> parse_control_message(std::span<const std::uint8_t> message);

}  // namespace larkspindle::ipc
