/*
 * Backs the Python classes through which a script watches and steers a running session inside the
 * same process. A call enters through a `run` function, which checks and converts its arguments at
 * once and then hands a coroutine to `spawn_awaitable`. That coroutine awaits the transport
 * without touching Python objects and ends in a Deliver closure, which builds the Python result or
 * raises the exception. Subscriptions and intercepts keep their state in a mutex-guarded cell
 * shared between the Python object and its pending receives. Both kinds of receive look first at a
 * value left over from a cancelled call, and only then wait for a new one.
 */
#include "larkspindle/python/control_classes.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "larkspindle/base/sync.h"
#include "larkspindle/control/control_address.h"
#include "larkspindle/control/control_transport.h"
#include "larkspindle/control/session_control_bus.h"
#include "larkspindle/python/boundary.h"
#include "larkspindle/python/callables.h"
#include "larkspindle/python/marshal.h"
#include "larkspindle/session/session_outputs.h"
#include "larkspindle/types/debug_text.h"

namespace larkspindle::python {

using control::ControlAddress;
using control::Direction;
using control::InProcControlTransport;
using types::Error;
using types::RuntimeData;

namespace {

using TransportPtr = std::shared_ptr<InProcControlTransport>;

// None is created when the closure runs, not here, so the coroutine returning it needs no
// interpreter lock of its own.
Deliver deliver_none() {
  return Deliver([]() -> nb::object { return nb::none(); });
}

// The text is formatted now because `e` belongs to the caller's result, which is gone by the time
// the closure runs. With op "publish" and message "closed", Python sees "publish failed: closed".
Deliver raise_failed(const char* op, const Error& e) {
  std::string text = fmt::format("{} failed: {}", op, e.message());
  return Deliver([text = std::move(text)]() -> nb::object { raise_runtime_error(text); });
}

// ---- state of each class ------------------------------------------------------------------

struct AttachedState final : NativeState {
  // The transport is shared with the coroutines: each call copies the pointer, so a call in flight
  // keeps the transport alive after Python has dropped the handle.
  explicit AttachedState(TransportPtr t) : transport(std::move(t)) {}
  TransportPtr transport;
};

// The tap, and a value a receive took for a caller that cancelled meanwhile.
struct TapSlot {
  explicit TapSlot(control::Subscription s) : sub(std::move(s)) {}
  // Read only with the cell's lock held, by one receive at a time.
  control::Subscription sub;
  // A value held here is older than anything still waiting in `sub`, so it has to be taken first
  // to keep the items in order.
  session::PutBack<RuntimeData> kept;
};
using SubscriptionCell = std::shared_ptr<base::Mutex<TapSlot>>;
struct SubscriptionState final : NativeState {
  // The state holds a shared cell, not the slot itself, because a pending recv must be able to
  // outlive this Python object.
  explicit SubscriptionState(SubscriptionCell c) : cell(std::move(c)) {}
  SubscriptionCell cell;
};

// The intercept stays registered while the InterceptSession lives: the object and every pending
// recv hold the cell; the reply hook alone does not keep it.
struct RequestSlot {
  // Empty until intercept_body fills it, and empty again once a receive finds the channel closed.
  // A receive that finds it empty, with nothing in `kept`, yields None without waiting.
  std::optional<control::InterceptSession> session;
  // The correlation id is kept together with the data, so whoever receives the request next can
  // still answer it.
  session::PutBack<std::pair<std::uint64_t, RuntimeData>> kept;
};
using InterceptCell = std::shared_ptr<base::Mutex<RequestSlot>>;
struct InterceptState final : NativeState {
  InterceptState(InterceptCell c, std::shared_ptr<const control::InterceptReply> r)
      : requests(std::move(c)), reply(std::move(r)) {}
  // A receive locks this cell for as long as it waits for a request.
  InterceptCell requests;
  // Held apart from the cell so that complete() needs no lock. If it went through the cell, an
  // answer given while another recv is waiting would be stuck until that recv got its next
  // request.
  std::shared_ptr<const control::InterceptReply> reply;
};

// Returns a new shared reference, which the coroutine then owns, so it need not keep the Python
// object alive.
TransportPtr transport_of(PyObject* self) { return native_state<AttachedState>(self).transport; }

// ---- call-time checks ---------------------------------------------------------------------

ControlAddress parse_address(PyObject* arg) {
  std::string text = arg_str(arg, "address");
  auto parsed = control::parse_control_address(text);
  // Raised straight from the Python call, before an awaitable exists. The next line dereferences
  // `parsed`, so control must not pass this line on a failed parse.
  if (!parsed) raise(control_address_error_type(), parsed.error().text());
  return std::move(*parsed);
}

// Callers run this before converting any data, so an address of the wrong direction is reported
// ahead of an object that cannot be converted.
void require_direction(const ControlAddress& a, Direction d, const char* text) {
  if (a.direction != d) raise(control_address_error_type(), text);
}

// ---- PyAttachedSession --------------------------------------------------------------------

Body publish_body(TransportPtr t, ControlAddress address, RuntimeData value, bool out) {
  // Declared outside the branches so that both transport calls share one error path. The
  // parameters are taken by value because the coroutine goes on after `run` and its locals are
  // gone.
  types::Result<void> r;
  if (out) {
    r = co_await t->publish_out(std::move(address), std::move(value));
  } else {
    r = co_await t->publish(std::move(address), std::move(value));
  }
  if (!r) co_return raise_failed("publish", r.error());
  co_return deliver_none();
}

// `in` only picks the transport call; direction was already checked by the caller. A failure is
// delivered as an exception when the coroutine is awaited, not when subscribe() is called.
Body subscribe_body(TransportPtr t, ControlAddress address, bool in) {
  types::Result<control::Subscription> r;
  if (in) {
    r = co_await t->subscribe_in(std::move(address));
  } else {
    r = co_await t->subscribe(std::move(address));
  }
  if (!r) co_return raise_failed("subscribe", r.error());
  // The subscription moves into the cell before any Python object exists. If the closure is
  // dropped without running, the last reference to the cell goes with it and the subscription is
  // destroyed.
  auto cell = std::make_shared<base::Mutex<TapSlot>>(std::move(*r));
  co_return Deliver([cell]() -> nb::object {
    return new_native(subscription_type(), std::make_unique<SubscriptionState>(cell));
  });
}

// The intercept deadline of `deadline_ms`. Any u64 is accepted, but a nanosecond duration holds
// only about 9.2e12 ms: a longer deadline saturates at the longest duration (which the control
// plane treats as no deadline) rather than wrapping to a negative one that expires at once.
base::Duration intercept_deadline(uint64_t deadline_ms) {
  // The cast truncates, giving 9223372036854 ms for a 64-bit count of nanoseconds. Any smaller
  // whole number of milliseconds therefore converts back without overflow.
  constexpr auto kMaxMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::Duration::max());
  // The comparison is made unsigned and comes before the signed cast below, so a value beyond the
  // int64 range never reaches that cast. A deadline of 5000 passes on and becomes 5000000000 ns.
  if (deadline_ms >= static_cast<uint64_t>(kMaxMs.count())) return base::Duration::max();
  return std::chrono::duration_cast<base::Duration>(
      std::chrono::milliseconds(static_cast<int64_t>(deadline_ms)));
}

Body intercept_body(TransportPtr t, ControlAddress address, uint64_t deadline_ms) {
  // The optional is filled in every case: a `deadline_ms` of 0 becomes a zero duration, not a
  // missing deadline.
  std::optional<base::Duration> deadline = intercept_deadline(deadline_ms);
  auto r = co_await t->intercept(std::move(address), deadline);
  if (!r) co_return raise_failed("intercept", r.error());
  // The hook must be fetched before the session is moved out of `r` two lines below.
  std::shared_ptr<const control::InterceptReply> reply = r->reply_hook();
  auto cell = std::make_shared<base::Mutex<RequestSlot>>();
  // Nobody else has seen the cell yet, so try_lock cannot find it taken and there is no need to
  // await the lock.
  cell->try_lock().value()->session.emplace(std::move(*r));
  // The closure holds both the cell and the hook, so the intercept stays registered between the
  // end of this coroutine and the creation of the Python object.
  co_return Deliver([cell, reply]() -> nb::object {
    return new_native(intercept_type(), std::make_unique<InterceptState>(cell, reply));
  });
}

// One body serves both methods: a filled `state` sets it on the node, an empty one clears the
// override. The two branches differ in the error prefix as well, so the message names the method
// that Python called.
Body node_state_body(TransportPtr t, std::string node_id, std::optional<control::NodeState> state) {
  if (state) {
    auto r = co_await t->set_node_state(std::move(node_id), *state);
    if (!r) co_return raise_failed("set_node_state", r.error());
  } else {
    auto r = co_await t->clear_node_state(std::move(node_id));
    if (!r) co_return raise_failed("clear_node_state", r.error());
  }
  co_return deliver_none();
}

// The data is converted here, during the call, while the caller's Python object is at hand. The
// coroutine carries only the RuntimeData, and an object that cannot be converted raises from
// publish() itself rather than from the await.
struct AttachedPublish {
  static inline const ParamSpec spec{"PyAttachedSession.publish()", {"address", "data"}, 2};
  static nb::object run(PyObject* self, std::vector<PyObject*>& a) {
    ControlAddress address = parse_address(a[0]);
    require_direction(address, Direction::kIn, "publish requires an '.in' address");
    RuntimeData value = python_to_runtime_data(a[1]);
    return spawn_awaitable(
        publish_body(transport_of(self), std::move(address), std::move(value), false));
  }
};

// Follows the same path as AttachedPublish with the direction check reversed; the final `true`
// makes publish_body call publish_out.
struct AttachedPublishOut {
  static inline const ParamSpec spec{"PyAttachedSession.publish_out()", {"address", "data"}, 2};
  static nb::object run(PyObject* self, std::vector<PyObject*>& a) {
    ControlAddress address = parse_address(a[0]);
    require_direction(address, Direction::kOut,
                      "publish_out requires an '.out' address (use publish for '.in')");
    RuntimeData value = python_to_runtime_data(a[1]);
    return spawn_awaitable(
        publish_body(transport_of(self), std::move(address), std::move(value), true));
  }
};

// The direction is checked before anything is spawned, so a '.in' address raises at the call and
// never reaches the transport.
struct AttachedSubscribe {
  static inline const ParamSpec spec{"PyAttachedSession.subscribe()", {"address"}, 1};
  static nb::object run(PyObject* self, std::vector<PyObject*>& a) {
    ControlAddress address = parse_address(a[0]);
    require_direction(address, Direction::kOut, "subscribe requires an '.out' address");
    return spawn_awaitable(subscribe_body(transport_of(self), std::move(address), false));
  }
};

// The mirror of AttachedSubscribe: it accepts only '.in' addresses, and the final `true` selects
// subscribe_in. The object it resolves to is the same PySubscription type.
struct AttachedSubscribeIn {
  static inline const ParamSpec spec{"PyAttachedSession.subscribe_in()", {"address"}, 1};
  static nb::object run(PyObject* self, std::vector<PyObject*>& a) {
    ControlAddress address = parse_address(a[0]);
    require_direction(address, Direction::kIn,
                      "subscribe_in requires an '.in' address (use subscribe for '.out')");
    return spawn_awaitable(subscribe_body(transport_of(self), std::move(address), true));
  }
};

struct AttachedIntercept {
  static inline const ParamSpec spec{
      "PyAttachedSession.intercept()", {"address", "deadline_ms"}, 2};
  static nb::object run(PyObject* self, std::vector<PyObject*>& a) {
    // Both arguments are read before the address is parsed, so a deadline that arg_u64 rejects is
    // reported ahead of a malformed address.
    std::string text = arg_str(a[0], "address");
    uint64_t deadline_ms = arg_u64(a[1], "deadline_ms");
    auto parsed = control::parse_control_address(text);
    if (!parsed) raise(control_address_error_type(), parsed.error().text());
    // The direction is the control plane's to refuse.
    return spawn_awaitable(intercept_body(transport_of(self), std::move(*parsed), deadline_ms));
  }
};

struct AttachedSetNodeState {
  static inline const ParamSpec spec{"PyAttachedSession.set_node_state()", {"node_id", "state"}, 2};
  static nb::object run(PyObject* self, std::vector<PyObject*>& a) {
    std::string node_id = arg_str(a[0], "node_id");
    uint8_t value = arg_u8(a[1], "state");
    control::NodeState state = control::NodeState::kEnabled;
    // 0 and 1 both mean enabled, and every accepted value sets `state` explicitly, so the initial
    // value above is never what decides. A value of 7 raises "unknown NodeState value 7; expected
    // 0-3" before any coroutine is spawned.
    switch (value) {
      case 0:
      case 1:
        state = control::NodeState::kEnabled;
        break;
      case 2:
        state = control::NodeState::kBypass;
        break;
      case 3:
        state = control::NodeState::kDisabled;
        break;
      default:
        raise_value_error(fmt::format("unknown NodeState value {}; expected 0-3", value));
    }
    return spawn_awaitable(node_state_body(transport_of(self), std::move(node_id), state));
  }
};

// Passing nullopt is what makes node_state_body take its clearing branch.
struct AttachedClearNodeState {
  static inline const ParamSpec spec{"PyAttachedSession.clear_node_state()", {"node_id"}, 1};
  static nb::object run(PyObject* self, std::vector<PyObject*>& a) {
    std::string node_id = arg_str(a[0], "node_id");
    return spawn_awaitable(node_state_body(transport_of(self), std::move(node_id), std::nullopt));
  }
};

PyObject* attached_session_id_get(PyObject* self, void*) {
  return guarded([&]() -> nb::object {
    // A reference is enough here, since `self` keeps the transport alive during the call and the
    // string is copied into a Python str.
    const std::string& id = native_state<AttachedState>(self).transport->session_id();
    // Pointer and length are both passed, so an id containing a NUL byte is not cut short.
    return nb::str(id.c_str(), id.size());
  });
}

PyObject* attached_repr(PyObject* self) {
  return guarded([&]() -> nb::object {
    std::string text = fmt::format("PyAttachedSession(session_id='{}')",
                                   native_state<AttachedState>(self).transport->session_id());
    return nb::str(text.c_str(), text.size());
  });
}

// CPython reads this table up to the entry with a null name and keeps pointing into it, so it must
// have static storage. The part of each docstring before "--" is parsed by CPython as the
// signature that inspect shows, so its layout matters.
PyMethodDef kAttachedMethods[] = {
    fastcall_def<AttachedSubscribe>(
        "subscribe",
        "subscribe($self, address)\n--\n\n"
        "Subscribe to outputs from a node port. Returns a coroutine that\nresolves to a "
        "[`PySubscription`]. The caller must await the coroutine.\n\n`address` format: "
        "`\"node_id.out[.port]\"`."),
    fastcall_def<AttachedSubscribeIn>(
        "subscribe_in",
        "subscribe_in($self, address)\n--\n\n"
        "Subscribe to a `.in` address — bypasses the direction check of\n:meth:`subscribe`.\n\n"
        "Used for control-plane communication where an external process must\nread from a "
        "``.in`` address that the publisher writes to.\n\n`address` format: "
        "`\"node_id.in[.port]\"`."),
    fastcall_def<AttachedPublish>(
        "publish",
        "publish($self, address, data)\n--\n\n"
        "Inject `data` at a node's input. `data` is a Python object in the\nsame shapes that "
        "`python_to_runtime_data` accepts (dict, str, bytes).\n\n`address` format: "
        "`\"node_id.in[.port]\"`.\n\nThe object is taken as is and converted on the runtime "
        "side with\n`python_to_runtime_data` rather than as serialized bytes, which keeps the\n"
        "Python adapter thin."),
    fastcall_def<AttachedPublishOut>(
        "publish_out",
        "publish_out($self, address, data)\n--\n\n"
        "Publish data to a ``.out`` address — bypasses the direction check of\n:meth:`publish`."
        "\n\nUsed for control-plane communication where an external process must\nwrite to a "
        "``.out`` address that a subscriber reads from.\n\n`address` format: "
        "`\"node_id.out[.port]\"`."),
    fastcall_def<AttachedSetNodeState>(
        "set_node_state",
        "set_node_state($self, node_id, state)\n--\n\n"
        "Set the execution state of a node. `state` is the integer value of the\nPython "
        "`NodeState` enum (0/1=Enabled, 2=Bypass, 3=Disabled)."),
    fastcall_def<AttachedClearNodeState>(
        "clear_node_state",
        "clear_node_state($self, node_id)\n--\n\n"
        "Clear any runtime state override for a node (returns it to `Enabled`)."),
    fastcall_def<AttachedIntercept>(
        "intercept",
        "intercept($self, address, deadline_ms)\n--\n\n"
        "Open an intercept slot on `addr`. Returns a coroutine that resolves to\na "
        "[`PyInterceptSession`]. The caller drives the session by calling\n`await sess.recv()` "
        "to obtain `(correlation_id, data)` tuples and\n`await sess.complete(cid, kind, "
        "replacement)` to reply.\n\n`address` format: `\"node_id.out[.port]\"`.\n"
        "`deadline_ms`: how long (in ms) the bus waits for a reply before\npassing the frame "
        "through unconditionally."),
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes `session_id` read-only from Python.
PyGetSetDef kAttachedGetSet[] = {
    {"session_id", &attached_session_id_get, nullptr, "Session id this handle is bound to.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kAttachedClassDoc =
    "In-proc control-bus handle. Wraps [`InProcControlTransport`] and exposes\n"
    "coroutine-returning methods that the Python `_InProcTransport` adapter\n"
    "calls directly (no gRPC round-trip).\n\nObtain via `PyStreamingSession.control()`.";

// ---- PySubscription -----------------------------------------------------------------------

Body subscription_recv_body(SubscriptionCell cell, ClaimPtr claim) {
  // Filled by one of the two branches below; afterwards it holds either a value or the error that
  // tells a lag from a closed channel.
  control::Subscription::Item item;
  {
    // The lock is held through the whole wait for an item. Concurrent recv calls on one
    // subscription therefore queue up here, and each takes a different item.
    auto guard = co_await cell->lock();
    if (auto kept = guard->kept.take()) {
      item = std::move(*kept);
    } else {
      item = co_await guard->sub.recv();
    }
    // Only real values are offered for hand-over. A lag or a closed channel goes to the current
    // caller and is not kept for the next one.
    if (item) {
      // A caller that cancelled meanwhile leaves the value for the next receive.
      auto value = guard->kept.hand_over(std::move(*item), [&] { return claim->claim_result(); });
      // Empty means the claim was refused and the value now sits in `kept`. The claim is decided
      // while the cell is still locked, so no other receive can slip in and take a newer item
      // first.
      if (!value) co_return deliver_none();
      item = std::move(*value);
    }
  }
  // The cell is unlocked by now, so the next receive can start while this value is being
  // converted.
  if (item) {
    // The value is moved out when the closure runs, hence `mutable`; the closure can deliver only
    // once.
    co_return Deliver([value = std::move(*item)]() mutable -> nb::object {
      return runtime_data_to_python(std::move(value));
    });
  }
  if (item.error().is_lagged()) co_return deliver_none();  // still live: keep calling
  // This is the exception that ends an `async for` in Python; recv() raises it to tell a closed
  // tap from the None of a lag.
  co_return Deliver([]() -> nb::object { raise(PyExc_StopAsyncIteration, "tap channel closed"); });
}

struct SubscriptionRecv {
  static nb::object run(PyObject* self) {
    // One claim is shared by the coroutine and spawn_awaitable. With two separate claims,
    // hand_over could not learn that the call was cancelled, and the value taken for it would be
    // lost.
    auto claim = std::make_shared<CallClaim>();
    return spawn_awaitable(
        subscription_recv_body(native_state<SubscriptionState>(self).cell, claim), claim);
  }
};

PyObject* subscription_repr(PyObject*) {
  return guarded([]() -> nb::object { return nb::str("PySubscription(active)"); });
}

// The same table rules hold as for kAttachedMethods: static storage, a null entry at the end, and
// the signature ahead of "--".
PyMethodDef kSubscriptionMethods[] = {
    noargs_def<SubscriptionRecv>(
        "recv",
        "recv($self)\n--\n\n"
        "Await the next tap item.\n\n- Resolves to the Python form of the next `RuntimeData` "
        "value.\n- Resolves to `None` after a lag (the broadcast buffer was full; keep calling)."
        "\n- Raises `StopAsyncIteration` when the channel is closed and the session is gone."),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kSubscriptionClassDoc =
    "Async handle to a node-output tap. Created by `PyAttachedSession.subscribe`.\n\n"
    "Call `await sub.recv()` in a loop to receive items:\n"
    "- Returns the Python representation of a `RuntimeData` frame on success.\n"
    "- Returns `None` on broadcast lag (the stream is still live — keep calling).\n"
    "- Raises `StopAsyncIteration` when the tap channel is closed (session ended).";

// ---- PyInterceptSession -------------------------------------------------------------------

Body intercept_recv_body(InterceptCell cell, ClaimPtr claim) {
  // Stays empty if the session has already ended, which becomes None for Python below.
  std::optional<std::pair<std::uint64_t, RuntimeData>> request;
  {
    // Held while waiting, so receives on one intercept run one after another. Answers do not pass
    // through this lock.
    auto guard = co_await cell->lock();
    if (auto kept = guard->kept.take()) {
      // A request left by a cancelled call is served even if the session has since been reset,
      // because `kept` is looked at first.
      request = std::move(kept);
    } else if (guard->session) {
      request = co_await guard->session->recv();
      if (!request) guard->session.reset();  // the bus closed the channel: later recvs are None
    }
    if (request) {
      // A caller that cancelled meanwhile leaves the request for the next receive.
      request = guard->kept.hand_over(std::move(*request), [&] { return claim->claim_result(); });
      // The request is back in `kept` with its id, so it is not lost; this None belongs to the
      // call that was cancelled.
      if (!request) co_return deliver_none();
    }
  }
  // Reached with the channel closed, or on any later call after that. The None is what ends the
  // `while` loop shown in the class documentation.
  if (!request) co_return deliver_none();
  // Converting to Python waits until the closure runs. The request is moved out there, so the
  // closure can run only once.
  co_return Deliver([request = std::move(*request)]() mutable -> nb::object {
    nb::object value = runtime_data_to_python(std::move(request.second));
    return nb::make_tuple(nb::int_(request.first), value);
  });
}

// Takes the hook alone and not the cell, so a pending answer does not by itself keep the intercept
// registered.
Body intercept_complete_body(std::shared_ptr<const control::InterceptReply> reply, uint64_t id,
                             control::InterceptDecision decision) {
  // The decision is handed over by this call; the await below only waits for what the call
  // returned. Python gets None once that wait ends.
  auto delivered = (*reply)(id, std::move(decision));
  co_await std::move(delivered);
  co_return deliver_none();
}

struct InterceptRecv {
  static nb::object run(PyObject* self) {
    // Shared with spawn_awaitable for the same reason as in SubscriptionRecv: a cancelled call
    // must leave its request behind.
    auto claim = std::make_shared<CallClaim>();
    return spawn_awaitable(intercept_recv_body(native_state<InterceptState>(self).requests, claim),
                           claim);
  }
};

struct InterceptComplete {
  // All three arguments are required, even where the replacement is ignored, so passing a frame
  // through is written complete(id, 0, None).
  static inline const ParamSpec spec{
      "PyInterceptSession.complete()", {"correlation_id", "decision_kind", "replacement"}, 3};
  static nb::object run(PyObject* self, std::vector<PyObject*>& a) {
    uint64_t id = arg_u64(a[0], "correlation_id");
    uint8_t kind = arg_u8(a[1], "decision_kind");
    control::InterceptDecision decision;
    // The decision is fully built before anything is spawned. An error in this switch therefore
    // raises from the call itself, and the request stays unanswered, so the caller can still
    // complete it.
    switch (kind) {
      case 0:
        decision = control::InterceptDecision::pass_through();
        break;
      case 1:
        // None is refused before conversion, so complete(7, 1, None) raises ValueError and cannot
        // pass for a replacement or a drop.
        if (a[2] == Py_None) {
          raise_value_error("decision_kind=1 (replace) requires a replacement object");
        }
        // Only this case converts the third argument; for 0 and 2 it is never looked at.
        decision = control::InterceptDecision::replace(python_to_runtime_data(a[2]));
        break;
      case 2:
        decision = control::InterceptDecision::drop();
        break;
      default:
        // A kind of 3 gives "invalid intercept decision_kind 3; expected 0=pass, 1=replace,
        // 2=drop".
        raise_value_error(fmt::format(
            "invalid intercept decision_kind {}; expected 0=pass, 1=replace, 2=drop", kind));
    }
    return spawn_awaitable(
        intercept_complete_body(native_state<InterceptState>(self).reply, id, std::move(decision)));
  }
};

PyObject* intercept_repr(PyObject*) {
  return guarded([]() -> nb::object { return nb::str("PyInterceptSession(active)"); });
}

PyMethodDef kInterceptMethods[] = {
    noargs_def<InterceptRecv>(
        "recv",
        "recv($self)\n--\n\n"
        "Await the next intercept request.\n\nReturns `(correlation_id: int, data: Any)` on "
        "success.\nReturns `None` when the bus closes the upstream channel (session ended)."),
    fastcall_def<InterceptComplete>(
        "complete",
        "complete($self, correlation_id, decision_kind, replacement)\n--\n\n"
        "Resolve one intercept request.\n\n`decision_kind`:\n  0 = pass_through (replacement "
        "ignored)\n  1 = replace (replacement must be a Python data object)\n  2 = drop "
        "(replacement ignored)"),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kInterceptClassDoc =
    "Live intercept handle. Created by `PyAttachedSession.intercept`.\n\n"
    "    while (req := await sess.recv()) is not None:\n"
    "        correlation_id, data = req\n"
    "        await sess.complete(correlation_id, 0, None)\n\n"
    "Decision kinds: 0 pass through (replacement ignored); 1 replace (replacement must be\n"
    "a Python data object); 2 drop (replacement ignored). Dropping the object removes the\n"
    "intercept slot from the bus.";

}  // namespace

// The type is created on the first call and kept for the life of the process, so later calls
// return the same pointer. The first call needs the interpreter lock, because it creates a Python
// type. If creation throws, the static stays uninitialised and the next call tries again.
PyObject* attached_session_type() {
  static PyObject* t =
      create_native_type("larkspindle.runtime.PyAttachedSession", kAttachedClassDoc,
                         kAttachedMethods, kAttachedGetSet, &attached_repr);
  return t;
}

// Created once, like attached_session_type. The nullptr stands for the table of properties, of
// which this class has none.
PyObject* subscription_type() {
  static PyObject* t =
      create_native_type("larkspindle.runtime.PySubscription", kSubscriptionClassDoc,
                         kSubscriptionMethods, nullptr, &subscription_repr);
  return t;
}

// Also created once on first use; intercept_body's closure reaches it while the interpreter lock
// is held for delivery.
PyObject* intercept_type() {
  static PyObject* t =
      create_native_type("larkspindle.runtime.PyInterceptSession", kInterceptClassDoc,
                         kInterceptMethods, nullptr, &intercept_repr);
  return t;
}

nb::object open_control_attach(const std::string& session_id) {
  // The result is a shared reference, so the control object cannot vanish between this lookup and
  // the creation of the transport.
  std::shared_ptr<control::SessionControl> found =
      control::SessionControlBus::get_global(session_id);
  // An empty pointer means no session is registered under this id. The id is quoted in the
  // message, which makes an empty id or stray spaces visible.
  if (!found) {
    raise(session_not_found_error_type(),
          fmt::format("session {} not found in process-global SessionControlBus; was the session "
                      "created via create_streaming_session()?",
                      types::debug_quoted(session_id)));
  }
  // Each call makes a new transport and a new Python object, so two handles to one session share
  // only the control object underneath.
  auto transport = std::make_shared<InProcControlTransport>(std::move(found));
  return new_native(attached_session_type(), std::make_unique<AttachedState>(std::move(transport)));
}

}  // namespace larkspindle::python
