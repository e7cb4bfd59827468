/*
 * Keeps one process-wide control message hook and forwards plugin payloads to it. A mutex guards
 * the single cell; the first install fills it, and nothing here clears it again. Each invocation
 * copies the hook out under that mutex and then calls it.
 */
#include "larkspindle/control/plugin_control_hook.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "larkspindle/base/log.h"
#include "larkspindle/control/log_targets.h"

namespace larkspindle::control {
namespace {

std::mutex& hook_mutex() {
  static std::mutex mu;
  return mu;
}
ControlMessageHook& hook_cell() {
  static ControlMessageHook hook;
  return hook;
}
std::atomic<std::uint64_t> g_invocations{0};

}  // namespace

// The SDK's lines go through the logger like every other line of the runtime, so
// LARKSPINDLE_LOG decides whether they show.
std::optional<ControlMessageHook> install_control_message_hook(ControlMessageHook hook) {
  {
    std::lock_guard lock(hook_mutex());
    // The test is for an empty pointer, so installing a null hook leaves the cell free for a later
    // call.
    if (!hook_cell()) {
      hook_cell() = std::move(hook);
      LK_LOG(info, kControlHookTarget,
             "[plugin-sdk control_hook] hook installed \u2014 runtime PROGRESS/PUBLISH from Python "
             "source plugins will be forwarded");
      return std::nullopt;
    }
  }
  LK_LOG(warn, kControlHookTarget,
         "[plugin-sdk control_hook] install_control_message_hook called twice \u2014 keeping the "
         "first hook");
  return hook;
}

void invoke_control_message_hook(std::string_view session_id, std::string_view node_id,
                                 std::span<const std::uint8_t> payload) {
  // Copied as a shared pointer and called after the lock is released, so a hook may call back into
  // these functions without deadlocking.
  ControlMessageHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_cell();
  }
  const std::uint64_t n = g_invocations.fetch_add(1) + 1;
  if (n <= 20) {
    LK_LOG(debug, kControlHookTarget,
           "[plugin-sdk control_hook] invoke #{} session={} node={} bytes={} hook={}", n,
           session_id, node_id, payload.size(), hook ? "installed" : "none");
  }
  if (hook) (*hook)(session_id, node_id, payload);
}

bool control_message_hook_installed() {
  std::lock_guard lock(hook_mutex());
  return static_cast<bool>(hook_cell());
}

}  // namespace larkspindle::control
