// Plugin control messages, as the plugin layer delivers them: (session id, node id, payload).
//   "PROGRESS:" + {"status"?, "message"?}        a loading record on the session's "__system__"
//   "PUBLISH:" + {"target", "port", "payload"?}  the payload published into target's input port
//   anything else                                dropped with a debug line
// The text after the prefix is read as UTF-8; invalid UTF-8 reads as "{}".

// g++ 12 inlines asio's awaitable frame allocation and then mistakes its recycling operator
// delete for a mismatch with the global operator new (a false positive); set before the includes
// so it also covers the coroutine templates of base/ instantiated here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "larkspindle/control/session_control_bus.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/control/log_targets.h"
#include "larkspindle/control/plugin_control_hook.h"
#include "larkspindle/types/utf8.h"

namespace larkspindle::control {
namespace {

// Keeps a registry of session control planes by session id and turns plugin control messages into
// operations on the matching one. `install_global` fixes the process-wide bus and installs a hook;
// each message the hook receives goes through `handle_plugin_control_message`, which finds the
// bus, then the session, then picks a handler by prefix. Progress is emitted at once on the
// caller's thread, while a publish may have to wait for room and so runs as a spawned task. The
// global cell has its own mutex and the session map a reader/writer lock. A session must be
// registered before its messages arrive, or they are dropped with a warning.
std::mutex& global_mutex() {
  static std::mutex mu;
  return mu;
}
// Hands out a reference to the cell itself, so callers hold `global_mutex()` for as long as they
// read or assign it.
std::shared_ptr<SessionControlBus>& global_cell() {
  static std::shared_ptr<SessionControlBus> bus;
  return bus;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The first `n` code points of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte alone gives the length of the code point: 0xC3 >> 5 is 0x6, so 2 bytes; 0xE2
    // >> 4 is 0xE, so 3; any other non-ASCII lead counts as 4. Stepping by whole code points keeps
    // the cut from splitting a character.
    i += b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
  }
  return text.substr(0, std::min(i, text.size()));
}

// The fallback covers a payload that is not an object, a missing key and a value of another type.
// An empty string that is present is returned as it is.
std::string string_or(const nlohmann::json& j, std::string_view key, std::string_view fallback) {
  if (j.is_object()) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

// Unlike `string_or`, treats an empty string as absent, so a caller needs only one check before
// using the value as a node or port name.
std::optional<std::string> non_empty_string(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  std::string s = it->get<std::string>();
  if (s.empty()) return std::nullopt;
  return s;
}

void handle_progress(const std::shared_ptr<SessionControl>& control, std::string_view session_id,
                     std::string_view node_id, std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed) {
    LK_LOG(warn, kSessionControlTarget,
           "[plugin-ctrl] node {} PROGRESS: payload was not valid JSON: {}", node_id,
           parsed.error().to_string());
    return;
  }
  // Both fields are optional: the payload {} still produces a record, with status "loading" and an
  // empty message.
  const std::string status = string_or(*parsed, "status", "loading");
  const std::string message = string_or(*parsed, "message", "");
  LK_LOG(info, kSessionControlTarget, "[{}] Plugin node {} runtime progress: {} - {}", session_id,
         node_id, status, message);
  control->emit(kSystemNode, std::nullopt,
                loading_record(node_id, status, message, wall_ms(control->clock())));
}

void handle_publish(const SessionControlBus::HookState& state,
                    std::shared_ptr<SessionControl> control, std::string_view node_id,
                    std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed) {
    LK_LOG(warn, kSessionControlTarget,
           "[plugin-ctrl] node {} PUBLISH: payload was not valid JSON: {}", node_id,
           parsed.error().to_string());
    return;
  }
  std::optional<std::string> target = non_empty_string(*parsed, "target");
  std::optional<std::string> port = non_empty_string(*parsed, "port");
  // Returning here also guarantees that the parsed value is an object, since neither string can be
  // found in anything else; the payload lookup below relies on that.
  if (!target || !port) return;
  // A message without "payload" is still published, carrying JSON null.
  nlohmann::json payload = nullptr;
  if (auto it = parsed->find("payload"); it != parsed->end()) payload = std::move(*it);

  ControlAddress address = ControlAddress::in(std::move(*target), std::move(port));
  std::string address_text = fmt::format("{}.in.{}", address.node_id, *address.port);
  LK_LOG(info, kSessionControlTarget, "[plugin-ctrl] node {} PUBLISH -> {} (spawning router send)",
         node_id, address_text);

  // The executor captured at installation comes first. Without one, a message that arrives on a
  // multi-thread runtime can still be sent through that runtime.
  std::optional<base::Executor> executor = state.executor;
  if (!executor && base::current_flavor() == base::RuntimeFlavor::kMultiThread) {
    executor = base::current_executor();
  }
  if (!executor) {
    LK_LOG(warn, kSessionControlTarget,
           "[plugin-ctrl] node {} PUBLISH -> {} dropped: no runtime handle was captured at "
           "install_global and none is current",
           node_id, address_text);
    return;
  }
  // The lambda captures nothing and takes its arguments by value, because the closure is gone once
  // this function returns while the coroutine may still be suspended. Parameters live in the
  // coroutine frame; a capture or a `string_view` of the node id would dangle.
  auto task = [](std::shared_ptr<SessionControl> control, ControlAddress address,
                 nlohmann::json payload, std::string node, std::string address_text) -> Task<void> {
    RuntimeData value = RuntimeData::json(std::move(payload));
    auto r = co_await control->publish(std::move(address), std::move(value));
    if (r) {
      LK_LOG(info, kSessionControlTarget, "[plugin-ctrl] node {} PUBLISH -> {} delivered", node,
             address_text);
    } else {
      LK_LOG(warn, kSessionControlTarget, "[plugin-ctrl] node {} PUBLISH -> {} failed: {}", node,
             address_text, r.error().message());
    }
  };
  // Detached, so the plugin's call never waits for room in the router's input and the outcome
  // shows only in the log. Each message gets its own task, and nothing here orders two of them.
  base::spawn_on(*executor, task(std::move(control), std::move(address), std::move(payload),
                                 std::string(node_id), std::move(address_text)))
      .detach();
}

}  // namespace

std::shared_ptr<SessionControlBus> SessionControlBus::create() {
  return std::shared_ptr<SessionControlBus>(new SessionControlBus());
}

void SessionControlBus::register_control(std::shared_ptr<SessionControl> control) {
  // Declared before the lock so that it is destroyed after the unlock: if this was the last
  // reference, the old control plane's destructor runs without `mu_` held. The removal methods
  // below do the same.
  std::shared_ptr<SessionControl> replaced;
  std::unique_lock lock(mu_);
  auto it = sessions_.find(control->session_id());
  if (it != sessions_.end()) {
    replaced = std::exchange(it->second, std::move(control));
  } else {
    // The id is copied out first because `session_id()` refers into the object whose pointer is
    // moved in the next call.
    std::string id = control->session_id();
    sessions_.emplace(std::move(id), std::move(control));
  }
}

void SessionControlBus::unregister(std::string_view session_id) {
  std::shared_ptr<SessionControl> removed;
  std::unique_lock lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return;
  removed = std::move(it->second);
  sessions_.erase(it);
}

// The pointer is compared for identity only. If session "a" was registered again with a new
// control plane, the late cleanup of the old one finds a different pointer and leaves the new
// entry alone.
void SessionControlBus::unregister_if(std::string_view session_id, const SessionControl* control) {
  std::shared_ptr<SessionControl> removed;
  std::unique_lock lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end() || it->second.get() != control) return;
  removed = std::move(it->second);
  sessions_.erase(it);
}

// The result shares ownership, so it stays usable after the session is unregistered; nullptr means
// the id is unknown.
std::shared_ptr<SessionControl> SessionControlBus::get(std::string_view session_id) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(session_id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::size_t SessionControlBus::size() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

void SessionControlBus::install_global(std::shared_ptr<SessionControlBus> bus) {
  {
    std::lock_guard lock(global_mutex());
    // The first bus wins; a later call leaves it in place but still goes on to build and offer a
    // hook.
    if (!global_cell()) global_cell() = std::move(bus);
  }
  bus.reset();  // a later installation's bus is released here; the first one stays

  HookState state;
  // Only the process-wide runtime lives as long as the hook; a current-thread runtime's executor
  // would dangle once its owner returns.
  if (base::current_flavor() == base::RuntimeFlavor::kMultiThread) {
    state.executor = base::current_executor();
  } else {
    LK_LOG(warn, kSessionControlTarget,
           "SessionControlBus::install_global called outside the async runtime; plugin-SDK "
           "PUBLISH messages will be dropped. Call it from inside the runtime.");
  }
  // The hook captures only the executor state, not a bus; the global bus is looked up again for
  // each message.
  auto hook = std::make_shared<const ControlMessageHookFn>(
      [state](std::string_view session_id, std::string_view node_id,
              std::span<const std::uint8_t> payload) {
        handle_plugin_control_message(state, session_id, node_id, payload);
      });
  (void)install_control_message_hook(std::move(hook));
}

std::shared_ptr<SessionControlBus> SessionControlBus::global() {
  std::lock_guard lock(global_mutex());
  return global_cell();
}

std::shared_ptr<SessionControl> SessionControlBus::get_global(std::string_view session_id) {
  auto bus = global();
  return bus ? bus->get(session_id) : nullptr;
}

void SessionControlBus::handle_plugin_control_message(const HookState& state,
                                                      std::string_view session_id,
                                                      std::string_view node_id,
                                                      std::span<const std::uint8_t> payload) {
  // A view of the caller's bytes, valid only during this call, so whatever outlives it must be
  // copied.
  const std::string_view raw = as_text(payload);
  const bool utf8 = types::is_valid_utf8(raw);
  // The log gets at most 160 code points, or just the byte count when the payload is not UTF-8.
  const std::string shown =
      utf8 ? std::string(first_chars(raw, 160)) : fmt::format("<{} non-utf8 bytes>", raw.size());
  LK_LOG(info, kSessionControlTarget,
         "[plugin-ctrl] handle_plugin_control_message node={} session={} payload={}", node_id,
         session_id, shown);

  auto bus = global();
  if (!bus) {
    LK_LOG(warn, kSessionControlTarget,
           "[plugin-ctrl] node {} payload dropped \u2014 no global SessionControlBus installed",
           node_id);
    return;
  }
  auto control = bus->get(session_id);
  if (!control) {
    LK_LOG(warn, kSessionControlTarget,
           "[plugin-ctrl] node {} payload dropped \u2014 no SessionControl for session {}", node_id,
           session_id);
    return;
  }
  auto rest_text = [&](std::size_t prefix) -> std::string_view {
    const std::string_view rest = raw.substr(prefix);
    // With "{}" in place of invalid text, a progress message still emits its default record, while
    // a publish finds no target and ends quietly.
    return types::is_valid_utf8(rest) ? rest : std::string_view("{}");
  };
  // The test amounts to at least 9 bytes, the length of the prefix, so a bare "PROGRESS:" is
  // accepted with empty text after it. Matching is case-sensitive and starts at the first byte.
  if (raw.size() > 9 - 1 && raw.starts_with("PROGRESS:")) {
    handle_progress(control, session_id, node_id, rest_text(9));
  } else if (raw.size() >= 8 && raw.starts_with("PUBLISH:")) {
    // Ownership is handed over here because the spawned task must keep the control plane alive;
    // the progress handler only borrows it.
    handle_publish(state, std::move(control), node_id, rest_text(8));
  } else {
    LK_LOG(debug, kSessionControlTarget,
           "[plugin-ctrl] node {} unknown payload prefix \u2014 dropping", node_id);
  }
}

// Does nothing when there is no global bus or the session is not registered, so callers need not
// check first. The timestamp comes from the session's own clock, as for progress records.
void publish_timeline_event(std::string_view session_id, std::string_view label,
                            std::optional<std::string_view> text, std::string_view source) {
  auto control = SessionControlBus::get_global(session_id);
  if (!control) return;
  control->emit(kTimelineNode, std::nullopt,
                timeline_event(label, text, source, wall_ms(control->clock())));
}

}  // namespace larkspindle::control
