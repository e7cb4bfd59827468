#include "larkspindle/python/streaming_session.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "larkspindle/base/inline_pass_policy.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/runtime_borrow.h"
#include "larkspindle/base/spin.h"
#include "larkspindle/python/callables.h"
#include "larkspindle/python/control_classes.h"
#include "larkspindle/python/marshal.h"
#include "larkspindle/python/pipeline_calls.h"
#include "larkspindle/session/node_failure.h"
#include "larkspindle/session/pipeline_executor.h"
#include "larkspindle/session/session_client.h"
#include "larkspindle/session/session_outputs.h"
#ifdef LK_PY_TEST_HOOKS
#include "larkspindle/python/testing_hooks.h"
#endif

namespace larkspindle::python {

using types::RuntimeData;

namespace {

using Outputs = std::shared_ptr<session::SessionOutputs>;
using session::OutputKind;
using session::SessionClient;

// A receive that finds nothing waiting waits for up to this long on the calling thread (with the
// GIL released) before it hands the wait to the worker: a frame that is on its way through the
// pipeline then reaches the caller without a wake-up of the event loop's thread. It waits only
// while the event loop has nothing else to do: no callback ready, no timer due before the wait
// would end (it is cut short to the next one), and it stops as soon as another awaitable of the
// loop finishes. It is tried less and less often after waits that came to nothing
// (base::SpinAdvice).
// How it waits depends on the pace of the receives. One that comes soon after the previous
// waiting one (frames back to back: the caller waits for little else) polls through the wait.
// One that comes at a slower pace (a real-time stream, a frame every few milliseconds) polls only
// for about what a sleep and a wake-up cost, then sleeps until the session's worker runs out of
// work (base::FedWorker::wait_idle) and looks again: a pass that starts on a worker that had
// to be woken takes tens of microseconds, which polling would burn as a second processor's time.
// An awaitable of the loop that finishes while it sleeps is seen when it wakes, within the window.
// While it polls it gives way to the session's worker whenever that worker last ran on this
// thread's processor (base::give_way_to), and it marks this thread as the worker's feeder, so the
// worker's own poll for more input gives way to this thread in turn.
constexpr std::chrono::microseconds kRecvSpin{100};
// A window shorter than this is not worth waiting in.
constexpr std::chrono::microseconds kRecvSpinMin{5};
// Waiting receives closer together than this are back to back.
constexpr std::chrono::milliseconds kRecvBackToBack{1};
// How long a paced receive polls before it sleeps.
constexpr std::chrono::microseconds kRecvPollBeforeSleep{10};

// A frame sent while the session's worker is parked may go through the pipeline on the calling
// thread (with the GIL released): the worker is lent to it (base::WorkerBorrow) instead of being
// woken for a pass that costs less than the wake-up, and the caller's receive then finds the
// outputs waiting. base::InlinePassPolicy decides where each pass runs (the table in
// base/inline_pass_policy.h); sessions whose nodes may wait or block keep their worker from being
// lent (SessionRouter::run).

struct Cells {
  std::string session_id;
  std::shared_ptr<base::SpinAdvice> recv_spin = std::make_shared<base::SpinAdvice>();
  // What this session's passes on a sending thread cost (base::InlinePassPolicy).
  std::shared_ptr<base::InlinePassRecord> passes = std::make_shared<base::InlinePassRecord>();
  // When the last receive that had to wait began waiting (steady_clock ticks; see kRecvBackToBack).
  std::shared_ptr<std::atomic<std::int64_t>> last_wait =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<SessionClient> client;  // input, ending, and the executor's lifetime
  Outputs outputs;                        // the client's receiving side
  base::Executor worker;                  // the worker the session runs on
  std::optional<base::FedWorker> fed;     // that worker as this side feeds it (none: not one)
};

struct SessionState final : NativeState {
  explicit SessionState(Cells c) : cells(std::move(c)) {}
  Cells cells;
};

Cells& cells_of(PyObject* self) { return native_state<SessionState>(self).cells; }

// The receive's caller still takes a value unless it cancelled first.
session::KeepCheck keep_for(ClaimPtr claim) {
  return [claim = std::move(claim)] { return claim->claim_result(); };
}

Deliver deliver_none() {
  return Deliver([]() -> nb::object { return nb::none(); });
}

// A value of one kind in its Python form; a node's failure record (on the data kind, see
// session/node_failure.h) is raised instead, as RuntimeError "Node '{}' failed: {}".
nb::object kind_value(RuntimeData&& value) {
  if (auto failure = session::node_failure_of(value)) raise_runtime_error(failure->message());
  return runtime_data_to_python(std::move(value));
}

Deliver deliver_value(RuntimeData value) {
  return Deliver(
      [value = std::move(value)]() mutable -> nb::object { return kind_value(std::move(value)); });
}

// ---- send_input ---------------------------------------------------------------------------

Body send_body(base::Task<types::Result<void>> sending) {
  auto sent = co_await std::move(sending);
  if (!sent) {
    co_return Deliver([text = sent.error().text()]() -> nb::object { raise_runtime_error(text); });
  }
  co_return deliver_none();
}

// ---- receiving ------------------------------------------------------------------------------

// A receive that skipped its poll because polls had stopped paying (SpinAdvice) still learns
// whether this one would have: a value that comes within kRecvSpin of the receive's start sends
// the next receive back to polling. Without that, a stream back to back again after a slow spell
// would keep skipping its polls for 2, 4, 8, ... receives, each of which then waits for a wake-up
// of the event loop's thread, where a poll would have found the value in microseconds.
struct SkippedPoll {
  std::shared_ptr<base::SpinAdvice> advice;  // null: the receive did not skip a poll
  std::chrono::steady_clock::time_point since{};

  void learn(bool got) const {
    if (advice && got && std::chrono::steady_clock::now() - since < kRecvSpin) advice->spun(true);
  }
};

Body recv_kind_body(Outputs outputs, OutputKind kind, ClaimPtr claim, SkippedPoll skipped) {
  std::optional<RuntimeData> value = co_await outputs->recv(kind, keep_for(std::move(claim)));
  skipped.learn(value.has_value());
  if (!value) co_return deliver_none();
  co_return deliver_value(std::move(*value));
}

// ("audio" | "video" | "data", value), or ("error", {"node_id": ..., "error": ...}) for a node's
// failure record: in order with the outputs, so a loop that waits for a turn's end marker sees
// the failure and still reaches the marker.
nb::object kind_tuple(OutputKind kind, RuntimeData&& value) {
  if (auto failure = session::node_failure_of(value)) {
    nb::dict detail;
    detail["node_id"] = nb::str(failure->node_id.c_str(), failure->node_id.size());
    detail["error"] = nb::str(failure->error.c_str(), failure->error.size());
    return nb::make_tuple(nb::str("error"), detail);
  }
  return nb::make_tuple(nb::str(session::output_kind_name(kind)),
                        runtime_data_to_python(std::move(value)));
}

Deliver deliver_kind_tuple(OutputKind kind, RuntimeData value) {
  return Deliver([kind, value = std::move(value)]() mutable -> nb::object {
    return kind_tuple(kind, std::move(value));
  });
}

Body recv_output_body(Outputs outputs, ClaimPtr claim, SkippedPoll skipped) {
  auto got = co_await outputs->recv_any(keep_for(std::move(claim)));
  skipped.learn(got.has_value());
  if (!got) co_return deliver_none();
  co_return deliver_kind_tuple(got->first, std::move(got->second));
}

// ---- ending ---------------------------------------------------------------------------------

Body signal_input_complete_body(std::shared_ptr<SessionClient> client) {
  co_await client->end_input();
  co_return deliver_none();
}

Body close_body(std::shared_ptr<SessionClient> client) {
  co_await client->close();
  co_return deliver_none();
}

// ---- methods ------------------------------------------------------------------------------

// Operations that can finish at once (room in the input channel, a value already waiting) are
// done on the calling thread and answered with a completed awaitable; only those that must wait
// go to the session's worker. A receive that finds a value while awaitables of the loop have
// finished but not been handed over yet (a send that waited for room, say) answers behind them
// instead: awaiting a completed awaitable does not yield, so a task draining outputs would
// otherwise run on until it found nothing, while the sender it keeps waiting could have been
// refilling the pipeline. The slot locks keep the order either way: a fast path runs only
// when it gets its lock without waiting, so it never overtakes an operation queued for it.

struct SendInput {
  static inline const ParamSpec spec{"PyStreamingSession.send_input()", {"data"}, 1};
  static nb::object run(PyObject* self, std::vector<PyObject*>& a) {
    RuntimeData value = python_to_runtime_data(a[0]);  // a bad value fails the call itself
    Cells& c = cells_of(self);
    // Taken before the value goes in, so that the wake-up of the session's input waits in the
    // worker's queue for this thread instead of waking the worker.
    std::optional<base::WorkerBorrow> borrow;
    // Whether the event loop has nothing else to do right now: only then is a pass's wait for a
    // Python node's child time this thread would have spent waiting anyway. With other work ready
    // the wait holds that work up, and counts as the pass's own time.
    bool loop_idle = false;
    base::PassPlace place = base::PassPlace::kWorker;
    base::InlinePassPolicy& policy = base::InlinePassPolicy::of_thread();
    if (c.fed) {
      c.fed->note_feeder();
      // What the loop has to do within a pass's budget, read at most once per send.
      std::optional<LoopIdleWindow> pass_window;
      const auto window_of_pass = [&pass_window]() -> const LoopIdleWindow& {
        if (!pass_window) pass_window = running_loop_idle_window(base::kPassBudget);
        return *pass_window;
      };
      if (base::current_flavor() == base::RuntimeFlavor::kNone) {
        place = policy.decide(*c.passes, [&] {
          const LoopIdleWindow& window = window_of_pass();
          return window.length >= base::kPassBudget && !window.loop_has_work();
        });
#ifdef LK_PY_TEST_HOOKS
        // A test that is about what follows a pass here, not about the timed choice.
        place = pinned_pass_place().value_or(place);
#endif
      }
      if (place != base::PassPlace::kWorker) {
        borrow.emplace(c.fed->index());
        if (c.fed->passes_wait_on_peers()) {
          if (*borrow) {
            const LoopIdleWindow& window = window_of_pass();
            loop_idle = window.length >= kRecvSpinMin && !window.loop_has_work();
          } else {
            // The worker is busy or polling: it parks as soon as it is done, so that the next
            // frame's pass runs here, and this thread and the child are the only ones that poll.
            c.fed->park_when_idle();
          }
        }
#ifdef LK_PY_TEST_HOOKS
        // Pinned by a test to this thread: likewise, so that a worker that keeps finding work
        // does not keep polling for more through every frame.
        if (!*borrow && pinned_pass_place()) c.fed->park_when_idle();
#endif
      }
    }
    SessionClient::TrySend now = c.client->try_send(std::move(value));
    if (now.state == SessionClient::TrySend::State::kSent) {
      if (borrow && *borrow) {
        // A receive of this loop that the pass completes wakes its task from here.
        HandOverHere here;
        nb::gil_scoped_release unlocked;
        bool policy_runs = true;
#ifdef LK_PY_TEST_HOOKS
        if (pinned_pass_place()) {
          // Pinned by a test: the pass runs to its end here, bounded by its steps, not by the
          // time (the hook's kPinnedPassLimit only guards against a hang).
          if (borrow->run(base::kPassSteps, kPinnedPassLimit)) note_pinned_pass_here();
          policy_runs = false;
        }
#endif
        if (policy_runs) (void)policy.run(*borrow, place, *c.passes, loop_idle);
      }
      return ready_awaitable(nb::none());
    }
    borrow.reset();
    if (now.state == SessionClient::TrySend::State::kFailed) {
      return failed_awaitable(PyExc_RuntimeError, now.error);
    }
    // Counted as waiting from here on, so a later send cannot overtake it.
    return spawn_awaitable(send_body(c.client->send(std::move(*now.value))), c.worker);
  }
};

using Found = session::SessionOutputs::Found;

// The non-waiting step of a receive (`take`), repeated for up to kRecvSpin (GIL released) when
// waiting is worth trying and the event loop is idle; see kRecvSpin for how it waits. A receive
// that finds nothing and skips the poll on the advice's word is noted in `skipped`.
template <class Take>
session::SessionOutputs::Take take_soon(Cells& c, Take take, SkippedPoll& skipped) {
  using Clock = std::chrono::steady_clock;
  session::SessionOutputs::Take got = take();
  if (got.found != Found::kEmpty) return got;
  if (!c.recv_spin->worth_spinning()) {
    skipped = SkippedPoll{c.recv_spin, Clock::now()};
    return got;
  }
  const LoopIdleWindow window = running_loop_idle_window(kRecvSpin);
  if (window.length < kRecvSpinMin) return got;
  const base::CpuMark* worker_cpu = nullptr;
  if (c.fed) {
    c.fed->note_feeder();
    worker_cpu = &c.fed->cpu();
  }
  const Clock::time_point start = Clock::now();
  const Clock::duration since_last = Clock::duration(
      start.time_since_epoch().count() -
      c.last_wait->exchange(start.time_since_epoch().count(), std::memory_order_relaxed));
  const bool paced = since_last >= kRecvBackToBack && c.fed.has_value();
  {
    nb::gil_scoped_release unlocked;
    auto over = [&] {
      got = take();
      return got.found != Found::kEmpty || window.loop_has_work();
    };
    const std::chrono::nanoseconds poll =
        paced ? std::min<std::chrono::nanoseconds>(kRecvPollBeforeSleep, window.length)
              : window.length;
    const bool found = base::spin_until(over, poll, worker_cpu);
    if (!found && paced) {
      const Clock::time_point until = start + window.length;
      for (;;) {
        // The epoch first, then the look: a pass that ends in between wakes no one, but the
        // look sees what it left.
        const std::uint32_t epoch = c.fed->idle_epoch();
        if (over()) break;
        const Clock::duration left = until - Clock::now();
        if (left <= Clock::duration::zero()) break;
        (void)c.fed->wait_idle(epoch, left);
      }
    }
  }
  c.recv_spin->spun(got.found != Found::kEmpty);
  return got;
}

// A receive that has to wait starts on the session's worker (it registers its wait there). While
// that worker is parked the start runs on this thread instead (with the GIL released): the worker
// is lent for those few steps (base::WorkerBorrow) rather than woken for them.
constexpr std::size_t kWaitStartSteps = 8;

template <class Spawn>
nb::object spawn_receive(Cells& c, Spawn spawn) {
  std::optional<base::WorkerBorrow> borrow;
  if (c.fed && base::current_flavor() == base::RuntimeFlavor::kNone) {
    borrow.emplace(c.fed->index());
  }
  nb::object awaitable = spawn();
  if (borrow && *borrow) {
    HandOverHere here;
    nb::gil_scoped_release unlocked;
    (void)borrow->run(kWaitStartSteps, base::kPassBudget);
  }
  return awaitable;
}

template <OutputKind K>
struct RecvKind {
  static nb::object run(PyObject* self) {
    Cells& c = cells_of(self);
    SkippedPoll skipped;
    auto now = take_soon(
        c, [&c] { return c.outputs->try_take(K); }, skipped);
    if (now.found == Found::kValue) {
      if (auto failure = session::node_failure_of(*now.value)) {
        return failed_awaitable(PyExc_RuntimeError, failure->message());
      }
      if (running_loop_has_queued()) return queued_awaitable(deliver_value(std::move(*now.value)));
      return ready_awaitable(runtime_data_to_python(std::move(*now.value)));
    }
    if (now.found == Found::kEnded) return ready_awaitable(nb::none());
    auto claim = std::make_shared<CallClaim>();
    return spawn_receive(c, [&] {
      return spawn_receive_awaitable(recv_kind_body(c.outputs, K, claim, std::move(skipped)),
                                     c.worker, claim);
    });
  }
};

template <OutputKind K>
struct TryRecvKind {
  static nb::object run(PyObject* self) {
    std::optional<RuntimeData> value = cells_of(self).outputs->try_recv(K);
    if (!value) return nb::none();
    return kind_value(std::move(*value));
  }
};

struct RecvOutput {
  static nb::object run(PyObject* self) {
    Cells& c = cells_of(self);
    SkippedPoll skipped;
    auto now = take_soon(
        c, [&c] { return c.outputs->try_take_any(); }, skipped);
    if (now.found == Found::kValue) {
      if (running_loop_has_queued()) {
        return queued_awaitable(deliver_kind_tuple(now.kind, std::move(*now.value)));
      }
      return ready_awaitable(kind_tuple(now.kind, std::move(*now.value)));
    }
    if (now.found == Found::kEnded) return ready_awaitable(nb::none());
    auto claim = std::make_shared<CallClaim>();
    return spawn_receive(c, [&] {
      return spawn_receive_awaitable(recv_output_body(c.outputs, claim, std::move(skipped)),
                                     c.worker, claim);
    });
  }
};

struct SignalInputComplete {
  static nb::object run(PyObject* self) {
    Cells& c = cells_of(self);
    return spawn_awaitable(signal_input_complete_body(c.client), c.worker);
  }
};

struct Close {
  static nb::object run(PyObject* self) {
    Cells& c = cells_of(self);
    return spawn_awaitable(close_body(c.client), c.worker);
  }
};

struct Control {
  static nb::object run(PyObject* self) { return open_control_attach(cells_of(self).session_id); }
};

PyObject* session_id_get(PyObject* self, void*) {
  return guarded([&]() -> nb::object {
    const std::string& id = cells_of(self).session_id;
    return nb::str(id.c_str(), id.size());
  });
}

PyObject* session_repr(PyObject* self) {
  return guarded([&]() -> nb::object {
    std::string text =
        fmt::format("PyStreamingSession(session_id='{}')", cells_of(self).session_id);
    return nb::str(text.c_str(), text.size());
  });
}

PyMethodDef kSessionMethods[] = {
    fastcall_def<SendInput>(
        "send_input",
        "send_input($self, data)\n--\n\n"
        "Push one input frame. `data` accepts the same shapes\n`execute_pipeline_with_input` "
        "does: numpy arrays, `{\"type\":\"audio\", ...}`\ndicts, strings, bytes, or anything "
        "`python_to_runtime_data` recognises.\n\nReturns a coroutine resolving to `None`. Raises "
        "`RuntimeError` if the\ninput channel is closed."),
    noargs_def<RecvKind<OutputKind::kAudio>>(
        "recv_audio",
        "recv_audio($self)\n--\n\n"
        "Await the next audio-kind output. Resolves to a Python dict (same\nshape "
        "`runtime_data_to_python` produces) or `None` when the channel\ncloses."),
    noargs_def<RecvKind<OutputKind::kData>>(
        "recv_data",
        "recv_data($self)\n--\n\n"
        "Await the next data-kind output (text / json / numpy / tensor / etc.)."),
    noargs_def<RecvKind<OutputKind::kVideo>>(
        "recv_video", "recv_video($self)\n--\n\nAwait the next video-kind output."),
    noargs_def<RecvOutput>(
        "recv_output",
        "recv_output($self)\n--\n\n"
        "Await the next output across all kinds. Resolves to `(kind, data)` or\n`None` once "
        "every kind channel is closed. `kind` is one of\n`\"audio\" | \"video\" | \"data\"`."),
    noargs_def<TryRecvKind<OutputKind::kAudio>>(
        "try_recv_audio",
        "try_recv_audio($self)\n--\n\n"
        "Non-blocking peek on audio. Returns the next frame, or `None` if\nthe channel is empty "
        "/ closed / locked."),
    noargs_def<TryRecvKind<OutputKind::kData>>("try_recv_data", "try_recv_data($self)\n--\n\n"),
    noargs_def<TryRecvKind<OutputKind::kVideo>>("try_recv_video", "try_recv_video($self)\n--\n\n"),
    noargs_def<SignalInputComplete>(
        "signal_input_complete",
        "signal_input_complete($self)\n--\n\n"
        "Signal end-of-input. After this, `send_input` raises. Outputs continue\nto drain until "
        "each kind channel closes naturally."),
    noargs_def<Close>("close", "close($self)\n--\n\nGracefully tear down the session. Idempotent."),
    noargs_def<Control>(
        "control",
        "control($self)\n--\n\n"
        "Open an in-proc control attach against this session.\n\nReturns a `PyAttachedSession` "
        "resolved through the process-global\n`SessionControlBus`. Raises "
        "`SessionNotFoundError` if the session is\nnot yet registered (e.g. called before "
        "`create_streaming_session`\ncompletes, or after `close`)."),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kSessionGetSet[] = {
    {"session_id", &session_id_get, nullptr, "Session id assigned by the executor.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kSessionClassDoc =
    "Long-lived streaming session handle, callable from Python.\n\n"
    "The handle is cheap to copy and every shared cell sits behind its own lock, so\n"
    "several Python tasks can share the session: one driving input and one draining\n"
    "each output kind.";

// ---- creation -------------------------------------------------------------------------------

Deliver raise_runtime_text(std::string text) {
  return Deliver([text = std::move(text)]() -> nb::object { raise_runtime_error(text); });
}

Body create_body(TaskLocals locals, std::string manifest_json) {
  std::optional<TaskLocals> bound(std::move(locals));
  std::shared_ptr<session::PipelineExecutor> executor =
      co_await new_call_executor(bound, /*loaded_libraries=*/true);
  auto manifest = parse_manifest_text(manifest_json);
  if (!manifest) {
    co_return Deliver(
        [text = manifest.error().text()]() -> nb::object { raise_value_error(text); });
  }
  manifest::ManifestPtr shared = *manifest;
  SessionClient::Opened opened =
      co_await SessionClient::open(std::move(executor), std::move(shared));
  if (!opened) co_return raise_runtime_text(opened.error().text());
  Cells cells;
  cells.client = std::move(*opened);
  cells.session_id = cells.client->session_id();
  cells.worker = cells.client->worker();
  cells.fed = base::FedWorker::of(cells.worker);
  cells.outputs = cells.client->outputs();
  auto state = std::make_unique<SessionState>(std::move(cells));
  co_return Deliver([state = std::move(state)]() mutable -> nb::object {
    return new_native(streaming_session_type(), std::move(state));
  });
}

}  // namespace

PyObject* streaming_session_type() {
  static PyObject* t =
      create_native_type("larkspindle.runtime.PyStreamingSession", kSessionClassDoc,
                         kSessionMethods, kSessionGetSet, &session_repr);
  return t;
}

nb::object create_streaming_session_call(const TaskLocals& locals, std::string manifest_json) {
  return spawn_awaitable_on(locals, create_body(locals, std::move(manifest_json)));
}

}  // namespace larkspindle::python
