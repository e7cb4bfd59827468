#pragma once

// SessionControlBus: the map from session id to SessionControl through which outside code finds
// a running session, plus the process-wide bus (installed once; the first installed stays) and
// the handling of plugin processes' "PROGRESS:" and "PUBLISH:" control messages.
//
// Thread safety: every operation may run on any thread at once; `get` hands out a shared
// reference and keeps no lock afterwards.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "larkspindle/base/task.h"
#include "larkspindle/control/session_control.h"

namespace larkspindle::control {

class SessionControlBus {
 public:
  static std::shared_ptr<SessionControlBus> create();

  // Stores the control under its session id, replacing (and releasing) an earlier one.
  void register_control(std::shared_ptr<SessionControl> control);
  // Removes the entry; an absent id is not an error.
  void unregister(std::string_view session_id);
  // Removes the entry only while it is `control` itself, in one step: an entry registered since
  // under the same id stays.
  void unregister_if(std::string_view session_id, const SessionControl* control);
  std::shared_ptr<SessionControl> get(std::string_view session_id) const;
  std::size_t size() const;

  // Installs `bus` as the process-wide bus unless one is installed already (the first stays),
  // and hooks plugin control messages to it. Call it from inside the asynchronous runtime so
  // plugin PUBLISH messages have a runtime to run on; outside it logs a warning.
  static void install_global(std::shared_ptr<SessionControlBus> bus);
  // The installed bus, or nullptr.
  static std::shared_ptr<SessionControlBus> global();
  // The control of a session on the installed bus; nullptr without a bus or such a session.
  static std::shared_ptr<SessionControl> get_global(std::string_view session_id);

  // What the plugin hook captured at installation.
  struct HookState {
    std::optional<base::Executor> executor;
  };
  // Handles one plugin control message (see the file comment of session_control_bus.cc).
  static void handle_plugin_control_message(const HookState& state, std::string_view session_id,
                                            std::string_view node_id,
                                            std::span<const std::uint8_t> payload);

 private:
  SessionControlBus() = default;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<SessionControl>, std::less<>> sessions_;
};

// Emits a timeline event {"kind": "timeline_event", "label", "source", "text", "ts_ms"} on
// "__timeline__" of the session on the process-wide bus; nothing when there is no such session.
void publish_timeline_event(std::string_view session_id, std::string_view label,
                            std::optional<std::string_view> text, std::string_view source);

}  // namespace larkspindle::control
