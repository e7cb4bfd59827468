#include "larkspindle/control/plugin_control_hook.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>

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

std::optional<ControlMessageHook> install_control_message_hook(ControlMessageHook hook) {
  {
    std::lock_guard lock(hook_mutex());
    if (!hook_cell()) {
      hook_cell() = std::move(hook);
      std::fputs(
          "[plugin-sdk control_hook] hook installed \u2014 runtime PROGRESS/PUBLISH from Python "
          "source plugins will be forwarded\n",
          stderr);
      return std::nullopt;
    }
  }
  std::fputs(
      "[plugin-sdk control_hook] install_control_message_hook called twice \u2014 keeping the "
      "first hook\n",
      stderr);
  return hook;
}

void invoke_control_message_hook(std::string_view session_id, std::string_view node_id,
                                 std::span<const std::uint8_t> payload) {
  ControlMessageHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_cell();
  }
  const std::uint64_t n = g_invocations.fetch_add(1) + 1;
  if (n <= 20) {
    std::fprintf(
        stderr, "[plugin-sdk control_hook] invoke #%llu session=%.*s node=%.*s bytes=%zu hook=%s\n",
        static_cast<unsigned long long>(n), static_cast<int>(session_id.size()), session_id.data(),
        static_cast<int>(node_id.size()), node_id.data(), payload.size(),
        hook ? "installed" : "none");
  }
  if (hook) (*hook)(session_id, node_id, payload);
}

bool control_message_hook_installed() {
  std::lock_guard lock(hook_mutex());
  return static_cast<bool>(hook_cell());
}

}  // namespace larkspindle::control
