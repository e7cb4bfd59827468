// g++ 12 inlines asio's awaitable frame allocation and then mistakes its recycling operator
// delete for a mismatch with the global operator new (a false positive); set before the includes
// so it also covers the coroutine templates of base/ instantiated here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "larkspindle/control/session_control.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>
#include <utility>

#include "larkspindle/base/env.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/time.h"
#include "larkspindle/control/log_targets.h"

namespace larkspindle::control {
namespace {

// Gives late subscribers a receiver whose only sender is already gone, so they see the end at once
// and need no separate error path.
template <class T>
base::BroadcastReceiver<T> closed_receiver() {
  auto [tx, rx] = base::broadcast<T>(1);
  tx.reset();
  return std::move(rx);
}

// Stored map keys own their port text, while lookups use views to avoid building a string.
std::optional<std::string> owned(std::optional<std::string_view> port) {
  if (!port) return std::nullopt;
  return std::string(*port);
}

// The view points into the argument, so the optional passed in must outlive every use of the
// result.
std::optional<std::string_view> borrowed(const std::optional<std::string>& port) {
  if (!port) return std::nullopt;
  return std::string_view(*port);
}

// Durations past this are taken as "no deadline": adding them to the clock would overflow.
constexpr base::Duration kNoDeadline = std::chrono::hours(24 * 365 * 100);

}  // namespace

std::string_view node_state_name(NodeState state) {
  switch (state) {
    case NodeState::kEnabled:
      return "Enabled";
    case NodeState::kBypass:
      return "Bypass";
    case NodeState::kDisabled:
      return "Disabled";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Bypass";
}

// ---- InterceptSlot ------------------------------------------------------------------------------

bool InterceptSlot::deliver(std::uint64_t id, InterceptDecision& decision) {
  // The reply sender is taken out under the lock and used after it. Erasing the entry makes each
  // request answerable once: a second decision for the same id returns false.
  base::OneshotSender<InterceptDecision> reply;
  {
    std::lock_guard lock(pending_mu_);
    auto it = pending_.find(id);
    // `decision` is still untouched on this path, which lets deliver_intercept offer the same
    // object to the next slot.
    if (it == pending_.end()) return false;
    reply = std::move(it->second);
    pending_.erase(it);
  }
  // A router that stopped waiting has dropped its receiver: the decision is then discarded.
  (void)reply.send(std::move(decision));
  return true;
}

std::size_t InterceptSlot::pending_count() const {
  std::lock_guard lock(pending_mu_);
  return pending_.size();
}

void InterceptSlot::withdraw() {
  // Both locals are declared outside the locked block, so their contents are destroyed only after
  // the mutex is free. Dropping the request sender also ends the interceptor's request stream.
  std::unordered_map<std::uint64_t, base::OneshotSender<InterceptDecision>> released;
  base::Sender<InterceptRequest> requests;
  {
    std::lock_guard lock(pending_mu_);
    withdrawn_ = true;
    released.swap(pending_);
    requests = std::move(requests_);
  }
  // Released outside the lock: each waiting router wakes to a reply channel without an answer.
}

bool InterceptSlot::withdrawn() const {
  std::lock_guard lock(pending_mu_);
  return withdrawn_;
}

// ---- construction -------------------------------------------------------------------------------

std::shared_ptr<SessionControl> SessionControl::create(std::string session_id, base::Clock& clock) {
  // A retention of 0 turns replay off: emit then stores no system records and subscribe_system
  // returns an empty replay. The variable is looked up for each new session.
  const std::size_t retention = base::env_text(kDisableReplayEnv) ? 0 : kDefaultSystemRetention;
  return create_with_retention(std::move(session_id), retention, clock);
}

std::shared_ptr<SessionControl> SessionControl::create_with_retention(std::string session_id,
                                                                      std::size_t retention,
                                                                      base::Clock& clock) {
  // The session must be owned by a shared_ptr, because control_plane and from_control_plane rely
  // on shared_from_this.
  return std::shared_ptr<SessionControl>(
      new SessionControl(std::move(session_id), retention, clock));
}

// Only the sending half of the session-end channel is kept; receivers are made on demand by
// subscribe_session_end.
SessionControl::SessionControl(std::string session_id, std::size_t retention, base::Clock& clock)
    : session_id_(std::move(session_id)),
      clock_(clock),
      session_end_(base::broadcast<std::optional<std::string>>(4).first),
      system_retention_(retention) {}

SessionControl::~SessionControl() = default;

// ---- taps ------------------------------------------------------------------------------------

base::BroadcastSender<RuntimeData> SessionControl::tap_sender(KeyView key) {
  {
    // Fast path: a tap that exists is found under the shared lock, so concurrent emitters do not
    // block each other.
    std::shared_lock lock(taps_mu_);
    auto it = taps_.find(key);
    if (it != taps_.end()) return it->second;
  }
  std::unique_lock lock(taps_mu_);
  // end_session sets the flag and empties the map under this same lock. Checking it here means
  // that no tap can be added to the map after the session has ended.
  if (ended_.load(std::memory_order_acquire)) {
    lock.unlock();
    auto [tx, rx] = base::broadcast<RuntimeData>(1);
    return tx;  // the caller's handle is the only one: receivers see the end once it goes
  }
  // Looked up again because another thread may have created the tap between the two locks.
  // Replacing it would cut off that tap's receivers.
  auto it = taps_.find(key);
  if (it == taps_.end()) {
    it = taps_
             .emplace(Key{std::string(key.node_id), owned(key.port)},
                      base::broadcast<RuntimeData>(kTapCapacity).first)
             .first;
  }
  return it->second;
}

void SessionControl::emit(std::string_view node_id, std::optional<std::string_view> port,
                          RuntimeData value) {
  if (ended_.load(std::memory_order_acquire)) return;
  const KeyView key{node_id, port};
  // Only the system node without a port is retained; with a port it is an ordinary tap.
  if (node_id == kSystemNode && !port) {
    // Fetched before the retention lock is taken, so the tap lock and the retention lock are not
    // nested.
    base::BroadcastSender<RuntimeData> tx = tap_sender(key);
    const std::size_t limit = system_retention_.load();
    // Storing and sending happen under one lock, which subscribe_system also holds while it copies
    // and subscribes. A new subscriber therefore gets each record either in its replay or live,
    // not twice and not missing in between.
    std::lock_guard lock(system_retained_mu_);
    // The new record is added first and the oldest are then dropped, so with a limit of 3 a fourth
    // record pushes out the first.
    if (limit != 0) {
      system_retained_.push_back(value);
      while (system_retained_.size() > limit) system_retained_.pop_front();
    }
    (void)tx.send(std::move(value));
    return;
  }
  {
    // Broadcast sends never wait, so sending under the shared map lock is safe and saves a
    // sender-count round trip on the hot path.
    std::shared_lock lock(taps_mu_);
    auto it = taps_.find(key);
    // When there is no tap yet the code leaves this block first, because tap_sender may need the
    // exclusive side of the lock held here.
    if (it != taps_.end()) {
      base::BroadcastSender<RuntimeData>& tx = it->second;
      (void)tx.send(std::move(value));
      return;
    }
  }
  (void)tap_sender(key).send(std::move(value));
}

Result<base::BroadcastReceiver<RuntimeData>> SessionControl::subscribe(
    const ControlAddress& address) {
  if (address.direction != Direction::kOut) {
    return std::unexpected(Error::execution("subscribe requires Direction::Out"));
  }
  return subscribe_any(address);
}

// Skips the direction check of subscribe. The tap key holds only node and port, so both directions
// of an address share one tap. The tap is created when missing, so a listener may subscribe before
// the node has emitted anything.
base::BroadcastReceiver<RuntimeData> SessionControl::subscribe_any(const ControlAddress& address) {
  return tap_sender(KeyView{address.node_id, borrowed(address.port)}).subscribe();
}

SystemSubscription SessionControl::subscribe_system() {
  base::BroadcastSender<RuntimeData> tx = tap_sender(KeyView{kSystemNode, std::nullopt});
  SystemSubscription out;
  // Held across both the copy and the subscription; releasing it in between would let a record
  // fall into the gap or arrive twice.
  std::lock_guard lock(system_retained_mu_);
  out.replay.assign(system_retained_.begin(), system_retained_.end());
  out.live = tx.subscribe();
  return out;
}

// A pure lookup: asking about an unknown tap gives 0 and does not create it.
std::size_t SessionControl::subscriber_count(std::string_view node_id,
                                             std::optional<std::string_view> port) const {
  std::shared_lock lock(taps_mu_);
  auto it = taps_.find(KeyView{node_id, port});
  return it == taps_.end() ? 0 : it->second.receiver_count();
}

void SessionControl::set_system_retention(std::size_t limit) {
  system_retention_.store(limit);
  // Declared before the lock guard and so destroyed after it: the removed records are freed
  // without holding up emitters.
  std::deque<RuntimeData> dropped;
  std::lock_guard lock(system_retained_mu_);
  // The oldest go first: with 5 records retained and a new limit of 2, the first 3 are removed.
  while (system_retained_.size() > limit) {
    dropped.push_back(std::move(system_retained_.front()));
    system_retained_.pop_front();
  }
}

// Mirrors a node output to its listeners. Unlike emit it does not create taps, so an output nobody
// has asked for costs a lookup and no copy.
void SessionControl::tap_output(std::string_view node_id, std::optional<std::string_view> port,
                                const RuntimeData& value) {
  std::shared_lock lock(taps_mu_);
  // Also the path taken after the session has ended, since end_session leaves the map empty for
  // good.
  if (taps_.empty()) return;
  if (auto it = taps_.find(KeyView{node_id, port}); it != taps_.end()) {
    (void)it->second.send(value);
  }
  // A value that carries an aux port also goes to the tap of that port. An output without a port
  // whose aux port is "x" reaches both the plain tap and the "x" tap; if it was already sent on
  // port "x", the check below keeps it from being delivered twice.
  if (std::optional<std::string> aux = aux_port_of(value)) {
    if (!port || *aux != *port) {
      if (auto it = taps_.find(KeyView{node_id, std::string_view(*aux)}); it != taps_.end()) {
        (void)it->second.send(value);
      }
    }
  }
}

// ---- intercepts -----------------------------------------------------------------------------

std::shared_ptr<InterceptSlot> SessionControl::find_intercept(KeyView key) const {
  // The slot is returned as a shared pointer, so it stays valid for the caller even if the
  // intercept is removed meanwhile.
  std::shared_lock lock(intercepts_mu_);
  auto it = intercepts_.find(key);
  return it == intercepts_.end() ? nullptr : it->second;
}

bool SessionControl::has_intercept(std::string_view node_id,
                                   std::optional<std::string_view> port) const {
  std::shared_lock lock(intercepts_mu_);
  return intercepts_.find(KeyView{node_id, port}) != intercepts_.end();
}

// Offers one output to the interceptor of its address and waits for the verdict. No intercept, a
// full queue, a withdrawal, a timeout and a lost reply all hand back the original value; only an
// explicit drop gives none. The arguments are taken by value because the coroutine suspends and
// views could dangle by then.
Task<std::optional<RuntimeData>> SessionControl::intercept_output(std::string node_id,
                                                                  std::optional<std::string> port,
                                                                  RuntimeData value) {
  std::shared_ptr<InterceptSlot> slot = find_intercept(KeyView{node_id, borrowed(port)});
  if (!slot) co_return std::move(value);

  // Ids count up per slot, so an id identifies a request only together with its slot.
  const std::uint64_t id = slot->next_id_.fetch_add(1);
  // No structured bindings in coroutines: g++ 12 mishandles them in the coroutine frame.
  auto reply_channel = base::oneshot<InterceptDecision>();
  base::OneshotReceiver<InterceptDecision>& reply_rx = reply_channel.second;
  // The request carries its own copy of the value; the original stays here for every path that
  // passes it through.
  InterceptRequest request{id, ControlAddress{node_id, port, Direction::kOut}, value};
  // Registered and offered under the slot's lock, so a withdrawal either sees this request
  // pending (and releases it) or comes first (and the value passes by).
  enum class Offer : std::uint8_t { kOffered, kSaturated, kWithdrawn };
  Offer offer = Offer::kOffered;
  {
    // Nothing in this block suspends: try_send fails at once when the queue is full, so a slow
    // interceptor cannot stall the router while the mutex is held.
    std::lock_guard lock(slot->pending_mu_);
    if (slot->withdrawn_) {
      offer = Offer::kWithdrawn;
    } else if (!slot->requests_.try_send(std::move(request))) {
      offer = Offer::kSaturated;
    } else {
      // The interceptor may already have the request at this point, but a quick answer has to wait
      // for this lock in deliver, so it finds the entry.
      slot->pending_.emplace(id, std::move(reply_channel.first));
    }
  }
  if (offer == Offer::kWithdrawn) co_return std::move(value);
  if (offer == Offer::kSaturated) {
    LK_LOG(warn, kSessionControlTarget, "intercept event channel saturated; passing through",
           base::field("session", session_id_), base::field("node", node_id));
    co_return std::move(value);
  }
  // Removes the pending entry after a timeout. Without it the map would grow with each unanswered
  // request; with it a late decision finds nothing and deliver returns false.
  auto forget = [&slot, id] {
    std::lock_guard lock(slot->pending_mu_);
    slot->pending_.erase(id);
  };

  // Only a starting value, since the type needs one; both branches below replace it or leave the
  // coroutine.
  std::expected<InterceptDecision, base::OneshotError> reply =
      std::unexpected(base::OneshotError::kClosed);
  // Deadlines of 100 years (365-day years) or more wait without a timer, so only an answer or a
  // withdrawal ends the wait.
  if (slot->deadline() >= kNoDeadline) {
    reply = co_await reply_rx.recv();
  } else {
    // Timed on the session's own clock, so a manual clock can drive the deadline in tests.
    auto timed = co_await base::timeout(slot->deadline(), reply_rx.recv(), clock_);
    if (!timed) {
      forget();
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(slot->deadline()).count();
      LK_LOG(warn, kSessionControlTarget, "intercept deadline exceeded; passing through",
             base::field("session", session_id_), base::field("node", node_id),
             base::field("deadline_ms", ms));
      co_return std::move(value);
    }
    reply = std::move(*timed);
  }
  if (!reply) {
    // A withdrawn intercept released the value on purpose: nothing to warn about.
    if (!slot->withdrawn()) {
      LK_LOG(warn, kSessionControlTarget, "intercept reply channel dropped; passing through",
             base::field("session", session_id_), base::field("node", node_id));
    }
    co_return std::move(value);
  }
  switch (reply->kind) {
    case InterceptDecision::Kind::kPassThrough:
      co_return std::move(value);
    case InterceptDecision::Kind::kReplace:
      // A replace decision without a replacement counts as a pass-through, not as a drop.
      if (reply->replacement) co_return std::move(*reply->replacement);
      co_return std::move(value);
    case InterceptDecision::Kind::kDrop:
      co_return std::nullopt;
  }
  co_return std::move(value);
}

// Registers an interceptor for one output address. At most one slot is held per address, so a
// second opener displaces the first. The map owns the slot and the caller gets a weak handle,
// which expires once the slot has been removed and is no longer in use.
Result<InterceptRegistration> SessionControl::open_intercept(
    const ControlAddress& address, std::optional<base::Duration> deadline) {
  if (address.direction != Direction::kOut) {
    return std::unexpected(Error::execution("intercept requires Direction::Out"));
  }
  auto [tx, rx] = base::channel<InterceptRequest>(kInterceptCapacity);
  // `tx` is destroyed on return, which closes the returned receiver; the empty handle makes a
  // later removal do nothing.
  if (ended_.load(std::memory_order_acquire)) {
    // The session is over: nothing will ever be offered, so the opener sees the end at once.
    return InterceptRegistration{std::move(rx), {}};
  }
  auto slot =
      std::make_shared<InterceptSlot>(std::move(tx), deadline.value_or(kDefaultInterceptDeadline));
  // Taken before the slot is moved into the map, after which `slot` is empty.
  std::weak_ptr<InterceptSlot> weak = slot;
  std::shared_ptr<InterceptSlot> replaced;
  {
    std::unique_lock lock(intercepts_mu_);
    auto it = intercepts_.find(KeyView{address.node_id, borrowed(address.port)});
    if (it != intercepts_.end()) {
      replaced = std::exchange(it->second, std::move(slot));
    } else {
      intercepts_.emplace(Key{address.node_id, address.port}, std::move(slot));
    }
  }
  if (replaced) {
    // Runs after the map lock is released. Routers waiting on the old interceptor wake up and pass
    // their values through.
    replaced->withdraw();
    LK_LOG(warn, kSessionControlTarget, "replaced existing intercept",
           base::field("session", session_id_), base::field("node", address.node_id));
  }
  return InterceptRegistration{std::move(rx), std::move(weak)};
}

// Discards the slot handle, so a caller of this form can only remove by address, which takes out
// whatever is registered there at that time.
Result<base::Receiver<InterceptRequest>> SessionControl::intercept(
    const ControlAddress& address, std::optional<base::Duration> deadline) {
  auto reg = open_intercept(address, deadline);
  if (!reg) return std::unexpected(std::move(reg).error());
  return std::move(reg->requests);
}

void SessionControl::remove_intercept(const ControlAddress& address) {
  std::shared_ptr<InterceptSlot> removed;
  {
    std::unique_lock lock(intercepts_mu_);
    auto it = intercepts_.find(KeyView{address.node_id, borrowed(address.port)});
    if (it == intercepts_.end()) return;
    removed = std::move(it->second);
    intercepts_.erase(it);
  }
  removed->withdraw();
}

// Removes only the caller's own registration. If A opens an address and B then replaces it, A's
// removal finds a different slot in the map and leaves B in place.
void SessionControl::remove_intercept(const ControlAddress& address,
                                      const std::weak_ptr<InterceptSlot>& slot) {
  std::shared_ptr<InterceptSlot> removed = slot.lock();
  if (!removed) return;  // gone already: whatever is registered now is someone else's
  {
    std::unique_lock lock(intercepts_mu_);
    auto it = intercepts_.find(KeyView{address.node_id, borrowed(address.port)});
    if (it != intercepts_.end() && it->second == removed) intercepts_.erase(it);
  }
  // Harmless when the slot was already withdrawn by a replacement: nothing is pending any more.
  removed->withdraw();
}

void SessionControl::deliver_intercept(std::uint64_t id, InterceptDecision decision) {
  // The slots are copied out first so that the map lock is not held while each slot's own lock is
  // taken.
  std::vector<std::shared_ptr<InterceptSlot>> slots;
  {
    std::shared_lock lock(intercepts_mu_);
    slots.reserve(intercepts_.size());
    for (const auto& [key, slot] : intercepts_) slots.push_back(slot);
  }
  for (const auto& slot : slots) {
    // Stops at the first slot that has this id pending, since the decision has been moved from by
    // then. If none has it, the decision is discarded silently.
    if (slot->deliver(id, decision)) return;
  }
}

void SessionControl::deliver_intercept_to(const std::weak_ptr<InterceptSlot>& slot,
                                          std::uint64_t id, InterceptDecision decision) {
  // An expired handle means the slot is gone, and the decision is ignored.
  if (auto s = slot.lock()) s->deliver(id, decision);
}

// ---- snapshots and wire clocks
// -------------------------------------------------------------------

std::shared_ptr<SessionControl::SnapshotSlot> SessionControl::snapshot_slot(std::string_view name) {
  {
    std::shared_lock lock(snapshots_mu_);
    auto it = snapshots_.find(name);
    if (it != snapshots_.end()) return it->second;
  }
  std::unique_lock lock(snapshots_mu_);
  // Null tells the callers that the session is over; each of them has to check for it.
  if (ended_.load(std::memory_order_acquire)) return nullptr;
  // Second lookup, as in tap_sender: another thread may have added the slot between the locks.
  auto it = snapshots_.find(name);
  if (it == snapshots_.end()) {
    auto slot = std::make_shared<SnapshotSlot>();
    slot->sender = base::broadcast<SnapshotRecord>(kSnapshotCapacity).first;
    it = snapshots_.emplace(std::string(name), std::move(slot)).first;
  }
  return it->second;
}

base::BroadcastReceiver<SnapshotRecord> SessionControl::subscribe_snapshot(std::string_view name) {
  auto slot = snapshot_slot(name);
  if (!slot) return closed_receiver<SnapshotRecord>();
  return slot->sender.subscribe();
}

// Does not create a slot for an unknown name. None is also the answer when a slot exists only
// because somebody subscribed and nothing has been stored yet.
std::optional<SnapshotRecord> SessionControl::snapshot_value(std::string_view name) const {
  std::shared_ptr<SnapshotSlot> slot;
  {
    std::shared_lock lock(snapshots_mu_);
    auto it = snapshots_.find(name);
    if (it == snapshots_.end()) return std::nullopt;
    slot = it->second;
  }
  std::shared_lock lock(slot->mu);
  return slot->latest;
}

void SessionControl::store_snapshot(std::string_view name, SnapshotRecord record) {
  auto slot = snapshot_slot(name);
  if (!slot) return;
  {
    std::unique_lock lock(slot->mu);
    // Stored before it is broadcast, so a subscriber that wakes on the record and reads
    // snapshot_value does not see an older one.
    slot->latest = record;
  }
  (void)slot->sender.send(std::move(record));
}

base::BroadcastReceiver<WireClockTick> SessionControl::subscribe_wire_clock(std::string_view key) {
  {
    std::shared_lock lock(wire_mu_);
    auto it = wire_clocks_.find(key);
    if (it != wire_clocks_.end()) return it->second.subscribe();
  }
  std::unique_lock lock(wire_mu_);
  // Checked under the lock end_session uses to empty this map, so a clock cannot be added behind
  // its back.
  if (ended_.load(std::memory_order_acquire)) return closed_receiver<WireClockTick>();
  auto it = wire_clocks_.find(key);
  if (it == wire_clocks_.end()) {
    it = wire_clocks_
             .emplace(std::string(key), base::broadcast<WireClockTick>(kWireClockCapacity).first)
             .first;
  }
  return it->second.subscribe();
}

// Ticks for a key nobody has subscribed to are dropped and no channel is created. The result is 0
// in that case and also when the send fails.
std::size_t SessionControl::send_wire_clock(std::string_view key, WireClockTick tick) {
  std::shared_lock lock(wire_mu_);
  auto it = wire_clocks_.find(key);
  if (it == wire_clocks_.end()) return 0;
  return it->second.send(std::move(tick)).value_or(0);
}

// ---- publish ---------------------------------------------------------------------------------

Task<void> SessionControl::attach_router_input(base::Sender<RouterInput> sender) {
  // The write side waits for publishes that hold the read side, so they finish on the old sender
  // before the new one takes over.
  auto guard = co_await router_input_.write();
  *guard = std::move(sender);
}

Task<Result<void>> SessionControl::publish(ControlAddress address, RuntimeData value) {
  // Publishing feeds a node's input, the opposite of subscribe and intercept, which accept only
  // outputs.
  if (address.direction != Direction::kIn) {
    co_return std::unexpected(Error::execution("publish requires Direction::In"));
  }
  // The read side is held across the send, so a re-attach waits for publishes in flight.
  auto guard = co_await router_input_.read();
  if (!guard->has_value()) {
    co_return std::unexpected(Error::execution("session control not yet attached to router"));
  }
  base::Sender<RouterInput> tx = **guard;
  // The target port travels inside the value, as an aux port envelope.
  if (address.port) value = aux_port_envelope(*address.port, std::move(value));
  // For session "s1" the item is marked as coming from "__control__:s1". The sequence number is
  // used up here even if the send below fails.
  RouterInput item{std::move(value),
                   fmt::format("__control__:{}", session_id_),
                   session_id_,
                   std::move(address.node_id),
                   publish_sequence_.fetch_add(1),
                   0};
  auto sent = co_await tx.send(std::move(item));
  if (!sent) {
    co_return std::unexpected(
        Error::execution(fmt::format("session {} router input closed", session_id_)));
  }
  co_return types::ok();
}

// ---- node states ---------------------------------------------------------------------------

NodeState SessionControl::node_state(std::string_view node_id) const {
  std::shared_lock lock(states_mu_);
  auto it = node_states_.find(node_id);
  // Nodes without an entry are enabled, so clearing a state is the same as enabling the node.
  return it == node_states_.end() ? NodeState::kEnabled : it->second;
}

void SessionControl::set_node_state(std::string_view node_id, NodeState state) {
  std::unique_lock lock(states_mu_);
  auto it = node_states_.find(node_id);
  if (it != node_states_.end()) {
    it->second = state;
  } else {
    node_states_.emplace(std::string(node_id), state);
  }
}

void SessionControl::clear_node_state(std::string_view node_id) {
  std::unique_lock lock(states_mu_);
  auto it = node_states_.find(node_id);
  if (it != node_states_.end()) node_states_.erase(it);
}

// ---- barge-in signal -------------------------------------------------------------------------

Task<void> SessionControl::install_signal_sender(
    std::optional<base::Sender<std::monostate>> sender) {
  auto guard = co_await signal_slot_.write();
  *guard = std::move(sender);
}

// Does not wait for room in the channel. False means that no sender is installed or that the
// signal could not be queued.
Task<bool> SessionControl::raise_signal() {
  auto guard = co_await signal_slot_.read();
  if (!guard->has_value()) co_return false;
  base::Sender<std::monostate> tx = **guard;
  co_return tx.try_send(std::monostate{}).has_value();
}

// ---- session end -------------------------------------------------------------------------------

base::BroadcastReceiver<std::optional<std::string>> SessionControl::subscribe_session_end() {
  // The tap lock also guards `session_end_`, which end_session moves out under its exclusive side.
  // A subscriber gets either a receiver made before that or one that is already closed.
  std::shared_lock lock(taps_mu_);
  if (ended_.load(std::memory_order_acquire)) return closed_receiver<std::optional<std::string>>();
  return session_end_.subscribe();
}

// Ends the session once: marks it over, sends the notice, empties the maps one lock at a time,
// then withdraws the intercepts.
void SessionControl::end_session(std::optional<std::string> notice) {
  decltype(taps_) taps;
  decltype(intercepts_) intercepts;
  decltype(snapshots_) snapshots;
  decltype(wire_clocks_) wire_clocks;
  base::BroadcastSender<std::optional<std::string>> end;
  {
    std::unique_lock lock(taps_mu_);
    // Only the first caller goes on, so its notice is the one sent and later ones are dropped.
    // Setting the flag before the other maps are emptied matters: snapshot_slot and
    // subscribe_wire_clock test it under their own locks and add nothing afterwards.
    if (ended_.exchange(true, std::memory_order_acq_rel)) return;
    taps.swap(taps_);
    end = std::move(session_end_);
  }
  (void)end.send(std::move(notice));
  {
    std::unique_lock lock(intercepts_mu_);
    intercepts.swap(intercepts_);
  }
  {
    std::unique_lock lock(snapshots_mu_);
    snapshots.swap(snapshots_);
  }
  {
    std::unique_lock lock(wire_mu_);
    wire_clocks.swap(wire_clocks_);
  }
  // Wakes routers still waiting for a decision, so their values pass through and no output is held
  // up by the end of the session.
  for (auto& [key, slot] : intercepts) slot->withdraw();
  // Everything taken out is released here, outside the locks: the senders go and every
  // receiver sees what it still holds, then the end.
}

// ---- node contract ---------------------------------------------------------------------------

void SessionControl::NodePlane::emit(std::string_view node_id, std::string_view port,
                                     RuntimeData value) {
  // Nodes publish their loading records with the port "__system__"; the records belong to the
  // session-wide "__system__" node (no port), where they are retained and replayed.
  if (port == kSystemNode) {
    owner_.emit(kSystemNode, std::nullopt, std::move(value));
    return;
  }
  // In this interface an empty port stands for no port; passing "" on would address a different
  // tap from the one plain subscribers use.
  owner_.emit(node_id, port.empty() ? std::nullopt : std::optional<std::string_view>(port),
              std::move(value));
}

std::shared_ptr<node::ControlPlane> SessionControl::control_plane() {
  // Aliasing constructor: the pointer refers to the member but shares ownership of the whole
  // session, so holding the plane keeps the session alive.
  return std::shared_ptr<node::ControlPlane>(shared_from_this(), &node_plane_);
}

std::shared_ptr<SessionControl> SessionControl::from_control_plane(
    const std::shared_ptr<node::ControlPlane>& plane) {
  auto* np = dynamic_cast<NodePlane*>(plane.get());
  // Covers a null pointer as well as a plane of another type, since dynamic_cast gives null for
  // both.
  if (np == nullptr) return nullptr;
  return np->owner_.shared_from_this();
}

}  // namespace larkspindle::control
