#pragma once

// The process-wide hook through which plugin processes' control messages ("PROGRESS:",
// "PUBLISH:") reach the control plane. The multiprocess layer calls `invoke_control_message_hook`
// on its IPC threads; the session control bus installs the hook (SessionControlBus::
// install_global). It lives here, below both, so neither has to know the other.
//
// Thread safety: install and invoke may run on any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace larkspindle::control {

using ControlMessageHookFn = std::function<void(
    std::string_view session_id, std::string_view node_id, std::span<const std::uint8_t> payload)>;
using ControlMessageHook = std::shared_ptr<const ControlMessageHookFn>;

// The first call stores the hook and answers none; later calls keep the first hook and hand the
// given one back. Both write a line to standard error.
std::optional<ControlMessageHook> install_control_message_hook(ControlMessageHook hook);

// Calls the installed hook with the same arguments; nothing when none is installed. Writes a
// diagnostic line to standard error for its first 20 calls.
void invoke_control_message_hook(std::string_view session_id, std::string_view node_id,
                                 std::span<const std::uint8_t> payload);

// Whether a hook is installed.
bool control_message_hook_installed();

}  // namespace larkspindle::control
