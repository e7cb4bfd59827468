#pragma once

// SessionControl: one session's control plane.
//
// Read side: taps (one broadcast channel of capacity 1024 per (node, port), created on first
// use), the retention and replay of "__system__" records, subscriber counts, named snapshot
// channels and wire clock channels. Write side: publish into a node input through the router's
// input channel, intercepts that hold a node's outputs until outside code decides on each, and
// per-node state overrides. The router feeds the taps and runs the intercept exchange through
// `tap_output` and `intercept_output`.
//
// Always held through std::shared_ptr (router, bus, transports and forwarding tasks each hold
// one). When the session ends the router calls `end_session`: every tap, snapshot, wire clock and
// intercept channel closes, so subscribers see the values still held and then the end instead
// of waiting forever on a control plane that outlives its session through a late holder.
//
// Thread safety: every operation may be called from any thread or task at any time. Map locks
// are held only for a lookup or an insertion, never across a wait; "__system__" emits append and
// send under one lock so a subscriber's replay and live values never overlap or leave a gap.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "larkspindle/base/broadcast.h"
#include "larkspindle/base/channel.h"
#include "larkspindle/base/clock.h"
#include "larkspindle/base/oneshot.h"
#include "larkspindle/base/sync.h"
#include "larkspindle/base/task.h"
#include "larkspindle/control/control_address.h"
#include "larkspindle/node/any_ref.h"
#include "larkspindle/node/node_context.h"
#include "larkspindle/types/error.h"

namespace larkspindle::control {

using base::Task;
using types::Error;
using types::Result;

// A per-node override of whether the router runs the node. A node without an entry is Enabled.
enum class NodeState : std::uint8_t { kEnabled = 0, kBypass = 1, kDisabled = 2 };

// One item of a session router's input channel. The router reads `data` and `target_node`.
struct RouterInput {
  RuntimeData data;
  std::string source;  // "client", or "__control__:{session id}"
  std::string session_id;
  std::optional<std::string> target_node;  // absent: every source node
  std::uint64_t sequence = 0;              // producer's sequence (publish: 0, 1, 2, ...)
  std::uint64_t sequence_extra = 0;        // second sequence word; publish leaves it 0
};

// The answer to one intercepted value.
struct InterceptDecision {
  enum class Kind : std::uint8_t { kPassThrough = 0, kReplace = 1, kDrop = 2 };
  Kind kind = Kind::kPassThrough;
  std::optional<RuntimeData> replacement;  // set for kReplace only

  static InterceptDecision pass_through() { return {}; }
  static InterceptDecision replace(RuntimeData value) { return {Kind::kReplace, std::move(value)}; }
  static InterceptDecision drop() { return {Kind::kDrop, std::nullopt}; }
};

// One value offered to the opener of an intercept.
struct InterceptRequest {
  std::uint64_t correlation_id = 0;
  ControlAddress address;  // node and port of the output, direction Out
  RuntimeData value;       // a copy of the output
};

// One tick of a wire clock, as its producer publishes it on the session's channel for a key.
struct WireClockTick {
  std::string medium;
  std::string stream_id;
  std::uint64_t now_us = 0;
  std::uint64_t sequence = 0;
  std::uint64_t deadline_us = 0;
};

// What snapshot channels carry: an immutable type-erased record the control plane never looks
// into (the router's capability records).
using SnapshotRecord = node::SharedAny;

// The intercept registered on one (node, port). Shared by the control plane and a router that is
// waiting for a decision, so replacing or removing it never pulls it from under that wait.
class InterceptSlot {
 public:
  InterceptSlot(base::Sender<InterceptRequest> requests, base::Duration deadline)
      : requests_(std::move(requests)), deadline_(deadline) {}

  base::Duration deadline() const { return deadline_; }
  // Answers the request `id` if it is still pending here; false when it is not.
  bool deliver(std::uint64_t id, InterceptDecision& decision);
  // Number of requests waiting for a decision.
  std::size_t pending_count() const;
  // The intercept was removed, replaced or its session ended: every value it holds goes on
  // unchanged at once (instead of at its deadline), later values pass it by, and its opener
  // sees the end of its requests.
  void withdraw();
  bool withdrawn() const;

 private:
  friend class SessionControl;
  std::atomic<std::uint64_t> next_id_{0};
  mutable std::mutex pending_mu_;
  std::unordered_map<std::uint64_t, base::OneshotSender<InterceptDecision>> pending_;
  base::Sender<InterceptRequest> requests_;  // guarded by pending_mu_; released by withdraw
  bool withdrawn_ = false;                   // guarded by pending_mu_
  const base::Duration deadline_;
};

// What `open_intercept` gives: the requests and the slot they come from, so decisions can be
// delivered to that slot only.
struct InterceptRegistration {
  base::Receiver<InterceptRequest> requests;
  std::weak_ptr<InterceptSlot> slot;
};

// The retained "__system__" records and a receiver of the values emitted after them.
struct SystemSubscription {
  std::vector<RuntimeData> replay;  // oldest first
  base::BroadcastReceiver<RuntimeData> live;
};

class SessionControl : public std::enable_shared_from_this<SessionControl> {
 public:
  static constexpr std::size_t kTapCapacity = 1024;
  static constexpr std::size_t kWireClockCapacity = 64;
  static constexpr std::size_t kSnapshotCapacity = 8;
  static constexpr std::size_t kInterceptCapacity = 1024;
  static constexpr std::size_t kDefaultSystemRetention = 256;
  static constexpr base::Duration kDefaultInterceptDeadline = std::chrono::milliseconds(50);
  // Set to any value (the empty one included) it turns "__system__" retention off.
  static constexpr const char* kDisableReplayEnv = "RUNTIME_DISABLE_SYSTEM_REPLAY";

  // A control plane for `session_id`, retention from the environment (256, or 0 when
  // RUNTIME_DISABLE_SYSTEM_REPLAY is set). `clock` (intercept deadlines, record timestamps) must
  // outlive it.
  static std::shared_ptr<SessionControl> create(std::string session_id,
                                                base::Clock& clock = base::system_clock());
  // The same with an explicit retention limit.
  static std::shared_ptr<SessionControl> create_with_retention(
      std::string session_id, std::size_t retention, base::Clock& clock = base::system_clock());

  SessionControl(const SessionControl&) = delete;
  SessionControl& operator=(const SessionControl&) = delete;
  ~SessionControl();

  const std::string& session_id() const { return session_id_; }
  base::Clock& clock() const { return clock_; }

  // ---- taps -----------------------------------------------------------------------------
  // Sends `value` to the tap of (node, port), creating the tap. ("__system__", no port) values
  // are also retained. Never waits; with no receiver the value is dropped.
  void emit(std::string_view node_id, std::optional<std::string_view> port, RuntimeData value);
  // A receiver of the tap of the address; Execution "subscribe requires Direction::Out" for an
  // input address.
  Result<base::BroadcastReceiver<RuntimeData>> subscribe(const ControlAddress& address);
  // Same without the direction check.
  base::BroadcastReceiver<RuntimeData> subscribe_any(const ControlAddress& address);
  // The retained "__system__" records and a receiver of the later ones, with neither gap nor
  // overlap between them.
  SystemSubscription subscribe_system();
  // Live receivers of the tap; 0 (without creating it) when it does not exist.
  std::size_t subscriber_count(std::string_view node_id,
                               std::optional<std::string_view> port) const;
  // 0 empties the retained records and stops retention; a non-zero limit turns it on.
  void set_system_retention(std::size_t limit);
  std::size_t system_retention() const { return system_retention_.load(); }

  // Router side: a copy of a node output to the tap of (node, port) and, when the value names
  // another aux port, to the tap of (node, aux port). Only existing taps are fed.
  void tap_output(std::string_view node_id, std::optional<std::string_view> port,
                  const RuntimeData& value);
  bool has_intercept(std::string_view node_id, std::optional<std::string_view> port) const;
  // Router side: offers `value` to the intercept of (node, port) and waits for the decision or
  // the slot's deadline. Answers what continues downstream: the value, its replacement, or
  // nothing (drop). Without an intercept the value comes back at once.
  Task<std::optional<RuntimeData>> intercept_output(std::string node_id,
                                                    std::optional<std::string> port,
                                                    RuntimeData value);

  // ---- snapshots and wire clocks ------------------------------------------------------------
  base::BroadcastReceiver<SnapshotRecord> subscribe_snapshot(std::string_view name);
  // A copy of the latest record; none for a name never used or before the first record.
  std::optional<SnapshotRecord> snapshot_value(std::string_view name) const;
  // Producer side: stores the latest record of `name` and sends it to its subscribers.
  void store_snapshot(std::string_view name, SnapshotRecord record);
  base::BroadcastReceiver<WireClockTick> subscribe_wire_clock(std::string_view key);
  // Producer side: sends a tick on the channel of `key`; answers the receivers reached (0 when
  // nobody subscribed).
  std::size_t send_wire_clock(std::string_view key, WireClockTick tick);

  // ---- publish ------------------------------------------------------------------------------
  // Stores the router's input sender, replacing an earlier one (waits for publishes in flight).
  Task<void> attach_router_input(base::Sender<RouterInput> sender);
  // Sends `value` into the router's input for the address's node (wrapped in an aux-port envelope
  // when the address has a port), waiting for room. Errors (Execution): "publish requires
  // Direction::In", "session control not yet attached to router", "session {} router input
  // closed".
  Task<Result<void>> publish(ControlAddress address, RuntimeData value);

  // ---- intercepts ------------------------------------------------------------------------------
  // Registers an intercept on the address (replacing an earlier one of the same node and port,
  // whose held values go on unchanged) with `deadline` (50 ms when absent). Execution "intercept
  // requires Direction::Out" for an input address.
  Result<base::Receiver<InterceptRequest>> intercept(const ControlAddress& address,
                                                     std::optional<base::Duration> deadline);
  Result<InterceptRegistration> open_intercept(const ControlAddress& address,
                                               std::optional<base::Duration> deadline);
  // Removes whatever intercept is registered on the address's (node, port); the values it holds
  // go on unchanged.
  void remove_intercept(const ControlAddress& address);
  // The same, only while the intercept registered there is `slot`: the owner of an older
  // intercept never removes the one that replaced it.
  void remove_intercept(const ControlAddress& address, const std::weak_ptr<InterceptSlot>& slot);
  // Delivers a decision to the first slot, in map order, where `id` is pending; otherwise the
  // decision is discarded. Correlation ids count per slot, so with several intercepts prefer
  // `deliver_intercept_to`.
  void deliver_intercept(std::uint64_t id, InterceptDecision decision);
  // Delivers a decision to one slot only; discarded when the slot is gone or `id` not pending.
  static void deliver_intercept_to(const std::weak_ptr<InterceptSlot>& slot, std::uint64_t id,
                                   InterceptDecision decision);

  // ---- node states ----------------------------------------------------------------------------
  NodeState node_state(std::string_view node_id) const;
  void set_node_state(std::string_view node_id, NodeState state);
  void clear_node_state(std::string_view node_id);

  // ---- barge-in signal ----------------------------------------------------------------------
  // Installs (or removes) the sender the router listens on for barge-in signals.
  Task<void> install_signal_sender(std::optional<base::Sender<std::monostate>> sender);
  // Posts one signal without waiting; false when none is installed or the channel is full/closed.
  Task<bool> raise_signal();

  // ---- session end
  // -------------------------------------------------------------------------------
  base::BroadcastReceiver<std::optional<std::string>> subscribe_session_end();
  // Called once by the router when the session ends: sends the session-end notice, then closes
  // every tap, snapshot, wire clock and intercept channel. Later subscriptions are closed at once
  // (a "__system__" subscription still gets its replay); later emits are dropped.
  void end_session(std::optional<std::string> notice = std::nullopt);
  bool is_ended() const { return ended_.load(std::memory_order_acquire); }

  // ---- node contract --------------------------------------------------------------------------
  // This control plane as the node contract sees it (node contexts and sinks). Its emit maps the
  // loading records nodes publish with port "__system__" to node "__system__" without a port.
  std::shared_ptr<node::ControlPlane> control_plane();
  // The SessionControl behind a control plane made by `control_plane`, else nullptr.
  static std::shared_ptr<SessionControl> from_control_plane(
      const std::shared_ptr<node::ControlPlane>& plane);

 private:
  struct Key {
    std::string node_id;
    std::optional<std::string> port;
  };
  struct KeyView {
    std::string_view node_id;
    std::optional<std::string_view> port;
  };
  struct KeyLess {
    using is_transparent = void;
    static KeyView view(const Key& k) {
      return {k.node_id, k.port ? std::optional<std::string_view>(*k.port) : std::nullopt};
    }
    static KeyView view(const KeyView& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      const KeyView x = view(a), y = view(b);
      if (x.node_id != y.node_id) return x.node_id < y.node_id;
      return x.port < y.port;
    }
  };
  struct SnapshotSlot {
    base::BroadcastSender<SnapshotRecord> sender;
    mutable std::shared_mutex mu;
    std::optional<SnapshotRecord> latest;
  };
  class NodePlane final : public node::ControlPlane {
   public:
    explicit NodePlane(SessionControl& owner) : owner_(owner) {}
    void emit(std::string_view node_id, std::string_view port, RuntimeData value) override;
    SessionControl& owner_;
  };

  SessionControl(std::string session_id, std::size_t retention, base::Clock& clock);

  // The tap's sender, created when absent (a closed one after the session ended).
  base::BroadcastSender<RuntimeData> tap_sender(KeyView key);
  std::shared_ptr<InterceptSlot> find_intercept(KeyView key) const;
  std::shared_ptr<SnapshotSlot> snapshot_slot(std::string_view name);

  const std::string session_id_;
  base::Clock& clock_;
  NodePlane node_plane_{*this};
  std::atomic<bool> ended_{false};

  mutable std::shared_mutex taps_mu_;
  std::map<Key, base::BroadcastSender<RuntimeData>, KeyLess> taps_;
  mutable std::shared_mutex intercepts_mu_;
  std::map<Key, std::shared_ptr<InterceptSlot>, KeyLess> intercepts_;
  mutable std::shared_mutex states_mu_;
  std::map<std::string, NodeState, std::less<>> node_states_;
  mutable std::shared_mutex snapshots_mu_;
  std::map<std::string, std::shared_ptr<SnapshotSlot>, std::less<>> snapshots_;
  mutable std::shared_mutex wire_mu_;
  std::map<std::string, base::BroadcastSender<WireClockTick>, std::less<>> wire_clocks_;

  base::RwLock<std::optional<base::Sender<RouterInput>>> router_input_;
  std::atomic<std::uint64_t> publish_sequence_{0};
  base::RwLock<std::optional<base::Sender<std::monostate>>> signal_slot_;
  base::BroadcastSender<std::optional<std::string>> session_end_;

  std::mutex system_retained_mu_;  // "system_retained"
  std::deque<RuntimeData> system_retained_;
  std::atomic<std::size_t> system_retention_;
};

// "Enabled", "Bypass", "Disabled".
std::string_view node_state_name(NodeState state);

}  // namespace larkspindle::control
