// The awaitable bridge: bodies run on runtime workers and their outcomes reach the caller's
// asyncio loop.
#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "larkspindle/base/join_handle.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/python/boundary.h"
#include "larkspindle/python/callables.h"

namespace larkspindle::python {

// ---- the awaitable bridge ----------------------------------------------------------------

namespace {

// The loop found within the outermost RunningLoopScope of this thread (none yet: nullptr), and
// how deep the scopes go. Only the outermost scope keeps what it finds: a loop running when a
// call from Python starts runs until that call has returned, but one that Python code called
// from within starts and ends (asyncio.run in a callback, say) must not outlive itself here.
thread_local PyObject* tl_scope_loop = nullptr;
thread_local int tl_scope_depth = 0;

// asyncio.get_running_loop (looked up once), or the loop the current scope found already.
nb::object running_loop() {
  if (tl_scope_loop != nullptr) return nb::borrow(tl_scope_loop);
  static nb::object* fn = new nb::object(nb::module_::import_("asyncio").attr("get_running_loop"));
  nb::object loop = (*fn)();
  if (tl_scope_depth == 1) tl_scope_loop = nb::object(loop).release().ptr();
  return loop;
}

}  // namespace

RunningLoopScope::RunningLoopScope() noexcept { ++tl_scope_depth; }

RunningLoopScope::~RunningLoopScope() {
  if (--tl_scope_depth == 0 && tl_scope_loop != nullptr) {
    PyObject* loop = std::exchange(tl_scope_loop, nullptr);
    Py_DECREF(loop);
  }
}

namespace {

// The finished awaitables queued for each loop, shared with busy-waiting callers of that loop.
std::shared_ptr<const std::atomic<std::size_t>> queued_count_for(nb::handle loop);

// The loop attribute `name` (interned once by the caller), or an invalid object (error cleared).
nb::object loop_attr(nb::handle loop, PyObject* name) {
  nb::object value = nb::steal(PyObject_GetAttr(loop.ptr(), name));
  if (!value.is_valid()) PyErr_Clear();
  return value;
}

}  // namespace

LoopIdleWindow running_loop_idle_window(std::chrono::nanoseconds limit) {
  static PyObject* const kReady = PyUnicode_InternFromString("_ready");          // made once, kept
  static PyObject* const kScheduled = PyUnicode_InternFromString("_scheduled");  // made once, kept
  static PyObject* const kWhen = PyUnicode_InternFromString("_when");            // made once, kept
  nb::object loop = running_loop();
  nb::object ready = loop_attr(loop, kReady);
  if (!ready.is_valid()) return {};
  const Py_ssize_t queued = PyObject_Length(ready.ptr());
  if (queued != 0) {
    if (queued < 0) PyErr_Clear();
    return {};
  }
  nb::object scheduled = loop_attr(loop, kScheduled);
  if (!scheduled.is_valid() || !PyList_Check(scheduled.ptr())) return {};
  std::chrono::nanoseconds length = limit;
  if (PyList_Size(scheduled.ptr()) > 0) {
    // The heap's first timer is the next one due; the loop's clock is the monotonic clock.
    nb::object when = loop_attr(PyList_GetItem(scheduled.ptr(), 0), kWhen);
    if (!when.is_valid()) return {};
    const double due = PyFloat_AsDouble(when.ptr());
    if (due == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return {};
    }
    const double now =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    if (due <= now) return {};
    length =
        std::min(length, std::chrono::nanoseconds(static_cast<std::int64_t>((due - now) * 1e9)));
  }
  return LoopIdleWindow{length, queued_count_for(loop)};
}

namespace {

// One finished body waiting to be handed to its future.
struct Completion {
  SharedPyRef future;
  std::optional<Deliver> produce;
  std::optional<std::string> panic;
  // The value is built when the caller takes it (OnTake), not when the future is completed.
  bool on_take = false;
};

// The body's outcome as Python sees it: (true, result) or (false, exception). Releases the
// producer. REQUIRES: the interpreter lock is held.
std::pair<bool, nb::object> outcome_of(Completion& c) {
  nb::object value;
  bool ok = true;
  try {
    if (c.panic) {
      PyErr_SetString(panic_exception_type(), c.panic->c_str());
      throw nb::python_error();
    }
    value = (*c.produce)();
    if (!value.is_valid()) value = nb::none();
  } catch (nb::python_error& e) {
    ok = false;
    value = nb::borrow(e.value());
  } catch (const std::exception& e) {
    ok = false;
    PyErr_SetString(panic_exception_type(), e.what());
    nb::python_error pe;
    value = nb::borrow(pe.value());
  }
  c.produce.reset();
  return {ok, std::move(value)};
}

// A value built when the caller takes it: the result a future is completed with when its value
// is costly to build (a received frame). The future's result() and exception() call it; the
// first call runs the producer and keeps its outcome, later calls hand back the same. So a batch
// of futures completed in one turn of the loop does not hold a batch of built values at once:
// each is built as its task resumes (the task's wake-up asks for the result), and usually
// dropped before the next one is built.
struct OnTake final : NativeState {
  explicit OnTake(Deliver p) : produce(std::move(p)) {}
  std::optional<Deliver> produce;
  nb::object value;  // once built
  nb::object error;  // once the producer raised
};

PyObject* on_take_call(PyObject* self, PyObject*, PyObject*) {
  return guarded([&]() -> nb::object {
    auto& t = native_state<OnTake>(self);
    if (t.produce) {
      Completion c{nullptr, std::move(t.produce), std::nullopt};
      t.produce.reset();
      auto [ok, value] = outcome_of(c);
      (ok ? t.value : t.error) = std::move(value);
    }
    if (t.error.is_valid()) {
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(t.error.ptr())), t.error.ptr());
      throw nb::python_error();
    }
    return t.value;
  });
}

PyObject* on_take_type() {
  static PyObject* t = create_native_type("larkspindle.runtime._OnTake", nullptr, nullptr, nullptr,
                                          nullptr, &on_take_call);
  return t;
}

// Completes the future unless the caller cancelled it first. Runs on the loop's thread with the
// interpreter lock: the outcome is converted to Python there, by the thread that owns it (for
// an OnTake completion, later, when the caller takes it).
void complete(Completion& c) {
  nb::object fut = c.future->get();
  if (c.on_take && !c.panic) {
    if (nb::cast<bool>(fut.attr("done")())) return;  // cancelled meanwhile
    nb::object later = new_native(on_take_type(), std::make_unique<OnTake>(std::move(*c.produce)));
    c.produce.reset();
    fut.attr("set_result")(later);
    return;
  }
  auto [ok, value] = outcome_of(c);
  if (nb::cast<bool>(fut.attr("done")())) return;  // cancelled meanwhile
  if (ok) {
    fut.attr("set_result")(value);
  } else {
    fut.attr("set_exception")(value);
  }
}

// How long one turn of a loop's completion drain may run (LoopCompletions::drain): about what
// 30 to 100 audio frames take to convert, well under the 20 ms of a real-time frame.
constexpr std::chrono::nanoseconds kCompletionSlice = std::chrono::milliseconds(1);
// How many completions one turn hands over at most: a value built when the caller takes it costs
// the turn little, but the task it wakes builds it in the loop's next turn, before the timers.
constexpr std::size_t kCompletionsPerTurn = 32;
std::atomic<std::chrono::nanoseconds> g_completion_slice{kCompletionSlice};

}  // namespace

// The loop whose finished awaitables this thread queues without a wake-up (HandOverHere).
thread_local LoopCompletions* tl_hand_over_here = nullptr;

// The completions of one event loop. Workers queue finished bodies without the interpreter lock
// and wake the loop through an eventfd it watches (loop.add_reader); the loop's thread drains
// the queue. So a worker never takes the interpreter lock to finish an awaitable, and the
// loop's thread never waits for a worker to hand the lock back.
class LoopCompletions {
 public:
  LoopCompletions() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~LoopCompletions() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopCompletions(const LoopCompletions&) = delete;
  LoopCompletions& operator=(const LoopCompletions&) = delete;

  int fd() const { return fd_; }
  // How many finished awaitables wait for the loop's thread; read by busy-waiting callers.
  std::shared_ptr<const std::atomic<std::size_t>> queued() const { return queued_; }

  // Any thread, no interpreter lock needed. The loop is woken only when nothing is queued and
  // no drain is under way: completions arriving meanwhile ride on the wake-up already sent. On
  // the loop's own thread inside a HandOverHere the scope's end hands them over instead.
  void push(Completion c) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      wake = queue_.empty() && !draining_;
      queue_.push_back(std::move(c));
      queued_->store(queue_.size(), std::memory_order_release);
      if (wake && tl_hand_over_here == this) {
        held_here_ = true;
        wake = false;
      }
    }
    if (wake) signal();
  }

  // The end of a HandOverHere: completes what it kept from waking the loop, as the wake-up would
  // have. REQUIRES: the interpreter lock, on the loop's thread.
  void hand_over_held() {
    {
      std::lock_guard lock(mu_);
      if (!held_here_) return;
      held_here_ = false;
    }
    drain(/*woken=*/false);
  }

  // The loop's reader callback. REQUIRES: the interpreter lock, on the loop's thread.
  // Completes what is queued, then looks again for completions that arrived meanwhile (they sent
  // no wake-up of their own), a bounded number of times and for at most one slice of time
  // (completion_slice), so other work on the loop is not held up: a backlog, built up while the
  // loop was busy elsewhere and the workers kept finishing, is handed over a slice per turn of
  // the loop, with its timers and ready callbacks run in between. What is left keeps its place
  // in the queue and gets a fresh wake-up.
  // `woken`: called for the wake-up, which it clears; else (hand_over_held) a wake-up sent
  // meanwhile stays and finds the queue empty.
  void drain(bool woken = true) {
    release_deferred_references();
    if (woken) {
      uint64_t count = 0;
      (void)!::read(fd_, &count, sizeof count);
    }
    const auto until =
        std::chrono::steady_clock::now() + g_completion_slice.load(std::memory_order_relaxed);
    std::vector<Completion> batch;
    bool first = true;  // at least one completion per turn, whatever the slice
    std::size_t handed = 0;
    for (int pass = 0;; ++pass) {
      bool wake_again = false;
      {
        std::lock_guard lock(mu_);
        held_here_ = false;  // this drain hands over what a HandOverHere kept
        if (queue_.empty() || pass == kMaxPasses ||
            (!first &&
             (handed == kCompletionsPerTurn || std::chrono::steady_clock::now() >= until))) {
          draining_ = false;
          wake_again = !queue_.empty();
        } else {
          draining_ = true;
          batch.swap(queue_);
          queued_->store(0, std::memory_order_release);
        }
      }
      if (batch.empty()) {
        if (wake_again) signal();
        return;
      }
      std::size_t done = 0;
      for (; done < batch.size(); ++done) {
        if (!first &&
            (handed == kCompletionsPerTurn || std::chrono::steady_clock::now() >= until)) {
          break;
        }
        first = false;
        ++handed;
        try {
          complete(batch[done]);
        } catch (nb::python_error& e) {
          e.discard_as_unraisable(
              "larkspindle.runtime: completing an awaitable");  // the rest go on
        } catch (const std::exception& e) {
          // Nothing may leave the loop mid-drain: the drain flag would stay set and no later
          // completion would wake the loop again.
          PyErr_SetString(panic_exception_type(), e.what());
          nb::python_error pe;
          pe.discard_as_unraisable("larkspindle.runtime: completing an awaitable");
        }
      }
      if (done < batch.size()) {
        // Out of time: the rest go back ahead of what arrived meanwhile, for the next turn.
        {
          std::lock_guard lock(mu_);
          const auto rest = batch.begin() + static_cast<std::ptrdiff_t>(done);
          queue_.insert(queue_.begin(), std::make_move_iterator(rest),
                        std::make_move_iterator(batch.end()));
          queued_->store(queue_.size(), std::memory_order_release);
          draining_ = false;
        }
        batch.clear();
        signal();
        return;
      }
      batch.clear();
    }
  }

  // Drops what is queued (the loop went away). REQUIRES: the interpreter lock.
  void discard() {
    std::vector<Completion> batch;
    std::lock_guard lock(mu_);
    batch.swap(queue_);
    queued_->store(0, std::memory_order_release);
  }

 private:
  static constexpr int kMaxPasses = 8;

  void signal() {
    const uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }

  int fd_;
  std::mutex mu_;
  std::vector<Completion> queue_;
  std::shared_ptr<std::atomic<std::size_t>> queued_ =
      std::make_shared<std::atomic<std::size_t>>(0);  // queue_.size(), written under mu_
  bool draining_ = false;  // a drain is completing a batch and looks again before it returns
  // A completion was queued without a wake-up, for a HandOverHere to hand over (guarded by mu_).
  bool held_here_ = false;
};
using LoopCompletionsPtr = std::shared_ptr<LoopCompletions>;

namespace {

// The completions of each live loop, keyed by the loop object; an entry goes when its loop is
// collected (a weak reference's callback) or fails to register.
struct LoopEntry {
  LoopCompletionsPtr completions;
  PyObject* weakref = nullptr;  // owned; kept here so its callback outlives the loop
};
struct LoopTable {
  std::mutex mu;
  std::map<PyObject*, LoopEntry> by_loop;
};
LoopTable& loop_table() {
  static auto* t = new LoopTable();
  return *t;
}

// The completions of `loop`, registered with it on first use; nullptr when the loop cannot watch
// a file descriptor (then the future is completed through call_soon_threadsafe).
// REQUIRES: the interpreter lock, on the loop's thread.
LoopCompletionsPtr completions_for(nb::handle loop) {
  auto& t = loop_table();
  {
    std::lock_guard lock(t.mu);
    auto it = t.by_loop.find(loop.ptr());
    if (it != t.by_loop.end()) return it->second.completions;
  }
  auto c = std::make_shared<LoopCompletions>();
  if (c->fd() < 0) return nullptr;
  try {
    PyObject* key = loop.ptr();
    nb::object on_gone = nb::cpp_function([key](nb::handle) {
      LoopEntry gone;
      {
        auto& table = loop_table();
        std::lock_guard lock(table.mu);
        auto it = table.by_loop.find(key);
        if (it == table.by_loop.end()) return;
        gone = std::move(it->second);
        table.by_loop.erase(it);
      }
      gone.completions->discard();
      Py_XDECREF(gone.weakref);
    });
    nb::object ref = nb::steal(PyWeakref_NewRef(loop.ptr(), on_gone.ptr()));
    if (!ref.is_valid()) {
      PyErr_Clear();
      return nullptr;
    }
    std::weak_ptr<LoopCompletions> weak = c;
    nb::object reader = nb::cpp_function([weak]() {
      if (auto live = weak.lock()) live->drain();
    });
    loop.attr("add_reader")(c->fd(), reader);
    std::lock_guard lock(t.mu);
    t.by_loop.emplace(loop.ptr(), LoopEntry{c, ref.release().ptr()});
  } catch (nb::python_error&) {
    PyErr_Clear();
    return nullptr;
  }
  return c;
}

std::shared_ptr<const std::atomic<std::size_t>> queued_count_for(nb::handle loop) {
  LoopCompletionsPtr completions = completions_for(loop);
  return completions ? completions->queued() : nullptr;
}

}  // namespace

HandOverHere::HandOverHere() : completions_(completions_for(running_loop())) {
  outer_ = std::exchange(tl_hand_over_here, completions_.get());
}

HandOverHere::~HandOverHere() {
  tl_hand_over_here = outer_;
  if (completions_ && completions_.get() != outer_) completions_->hand_over_held();
}

namespace {

// The fallback completion: through the loop's call_soon_threadsafe. Runs on the loop's thread.
nb::object& completer() {
  static nb::object* fn = new nb::object(nb::cpp_function(
      [](nb::handle fut, bool ok, nb::handle value) {
        if (nb::cast<bool>(fut.attr("done")())) return;
        if (ok) {
          fut.attr("set_result")(value);
        } else {
          fut.attr("set_exception")(value);
        }
      },
      nb::arg("fut"), nb::arg("ok"), nb::arg("value").none()));
  return *fn;
}

struct Target {
  SharedPyRef loop;
  SharedPyRef future;
  ClaimPtr claim;
  LoopCompletionsPtr completions;  // null: complete through call_soon_threadsafe
  bool on_take = false;            // the value is built when the caller takes it (OnTake)
};

// Hands the outcome to the loop. With the loop's completion queue no interpreter lock is taken
// here; the fallback takes it to post to the loop.
void deliver(Target target, std::optional<Deliver> produce, std::optional<std::string> panic) {
  if (!target.claim->claim_result()) return;  // the caller cancelled: nobody takes the outcome
  if (target.completions) {
    target.completions->push(
        Completion{std::move(target.future), std::move(produce), std::move(panic), target.on_take});
    return;
  }
  WorkerGil gil;
  if (!gil) return;  // the interpreter is going away: nobody is left to receive the outcome
  release_deferred_references();
  Completion c{target.future, std::move(produce), std::move(panic)};
  // Converted here (this thread holds the lock now) and posted as a ready value.
  nb::object fut = c.future->get();
  auto [ok, value] = outcome_of(c);
  try {
    target.loop->get().attr("call_soon_threadsafe")(completer(), fut, ok, value);
  } catch (nb::python_error&) {  // NOLINT(bugprone-empty-catch)
    // The loop was closed meanwhile: nobody is left to receive the outcome.
  }
  c = Completion{};
  target = Target{};
}

base::Task<void> run_bridge(Body body, Target target) {
  std::optional<Deliver> produced;
  std::optional<std::string> panic;
  try {
    produced.emplace(co_await std::move(body));
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) co_return;  // the caller cancelled
    panic = e.what();
  } catch (const std::exception& e) {
    panic = e.what();
  }
  deliver(std::move(target), std::move(produced), std::move(panic));
}

// The future class: an asyncio.Future whose cancel() first asks the work (see CallClaim).
//
// A refused cancel() keeps the outcome coming, but a task that awaits the future still gets
// CancelledError at its next step: Task.cancel() marks the task when its waiter refuses
// (asyncio.timeout, and asyncio.wait_for since 3.12, cancel the waiting task this way), and the
// value the future then carries would be dropped with it. So awaiting the future catches a
// CancelledError that arrives after a refusal, waits for the outcome and hands it over; the
// cancellation is not lost either: unless a time-out took it back (Task.uncancel) by the time the
// task next suspends, it is requested again then.
constexpr const char* kFutureClassSource = R"(
def _cancel_again(task, count, args):
    if not task.done() and task.cancelling() >= count:
        task.uncancel()
        task.cancel(*args)

class RuntimeFuture(asyncio.Future):
    _lk_cancel = None
    _lk_refused = False

    def cancel(self, msg=None):
        if not self.done():
            if self._lk_cancel is None or self._lk_cancel():
                return super().cancel(msg)
        elif self.cancelled():
            return False
        self._lk_refused = True
        return False

    def __await__(self):
        if not self.done():
            self._asyncio_future_blocking = True
            try:
                yield self
            except asyncio.CancelledError as e:
                if not self._lk_refused:
                    raise
                task = asyncio.current_task()
                if task is not None and task.cancelling():
                    task.get_loop().call_soon(
                        _cancel_again, task, task.cancelling(), e.args[:1])
                while not self.done():
                    self._asyncio_future_blocking = True
                    yield self
        return self.result()

    __iter__ = __await__

    def result(self):
        value = super().result()
        if value.__class__ is _OnTake:
            return value()
        return value

    def exception(self):
        exc = super().exception()
        if exc is None:
            value = super().result()
            if value.__class__ is _OnTake:
                try:
                    value()
                except BaseException as e:
                    return e
        return exc
)";

nb::handle future_class() {
  static nb::object* cls = [] {
    nb::dict scope;
    scope["asyncio"] = nb::module_::import_("asyncio");
    scope["_OnTake"] = nb::borrow(on_take_type());
    nb::module_::import_("builtins").attr("exec")(nb::str(kFutureClassSource), scope);
    nb::object c = scope["RuntimeFuture"];
    c.attr("__module__") = "larkspindle.runtime";
    return new nb::object(std::move(c));
  }();
  return *cls;
}

// The future's cancel hook: called with no arguments, answers whether the cancellation won
// (see CallClaim) and then aborts the body at its current wait. A small native callable rather
// than a bound C++ function object: one is made per awaitable, so its cost is per call.
struct CancelHook final : NativeState {
  CancelHook(ClaimPtr c, base::JoinHandle<void> h) : claim(std::move(c)), handle(std::move(h)) {}
  ClaimPtr claim;
  base::JoinHandle<void> handle;
};

PyObject* cancel_hook_call(PyObject* self, PyObject*, PyObject*) {
  return guarded([&]() -> nb::object {
    auto& hook = native_state<CancelHook>(self);
    if (!hook.claim->claim_cancel()) return nb::bool_(false);
    hook.handle.abort();
    return nb::bool_(true);
  });
}

PyObject* cancel_hook_type() {
  static PyObject* t = create_native_type("larkspindle.runtime._CancelHook", nullptr, nullptr,
                                          nullptr, nullptr, &cancel_hook_call);
  return t;
}

// ("loop",): the keyword names of the future's construction.
nb::object& loop_kwnames() {
  static auto* names = [] {
    nb::object key = nb::steal(PyUnicode_InternFromString("loop"));
    if (!key.is_valid()) throw_pending();
    nb::object tuple = nb::steal(PyTuple_Pack(1, key.ptr()));
    if (!tuple.is_valid()) throw_pending();
    return new nb::object(std::move(tuple));
  }();
  return *names;
}
// cls(loop=loop) for a future class, through vectorcall with the keyword name interned once.
nb::object new_future(nb::handle cls, nb::handle loop) {
  PyObject* args[] = {loop.ptr()};
  nb::object fut = nb::steal(PyObject_Vectorcall(cls.ptr(), args, 0, loop_kwnames().ptr()));
  if (!fut.is_valid()) throw_pending();
  return fut;
}
nb::object& cancel_key() {
  static auto* key = [] {
    nb::object k = nb::steal(PyUnicode_InternFromString("_lk_cancel"));
    if (!k.is_valid()) throw_pending();
    return new nb::object(std::move(k));
  }();
  return *key;
}
// Gives a RuntimeFuture its cancel hook: cancel() first asks `claim`, and when the cancellation
// wins aborts `work` (the body behind the future, if any) at its current wait.
void attach_cancel_hook(nb::handle fut, ClaimPtr claim, base::JoinHandle<void> work) {
  nb::object hook = new_native(cancel_hook_type(),
                               std::make_unique<CancelHook>(std::move(claim), std::move(work)));
  if (PyObject_SetAttr(fut.ptr(), cancel_key().ptr(), hook.ptr()) != 0) throw_pending();
}

}  // namespace

TaskLocals capture_task_locals() {
  // contextvars.copy_context, looked up once (the C call is outside the limited API).
  static nb::object* copy_context =
      new nb::object(nb::module_::import_("contextvars").attr("copy_context"));
  nb::object loop = running_loop();
  nb::object ctx = (*copy_context)();
  return TaskLocals{share(loop), share(ctx)};
}

namespace {

nb::object spawn_with(const TaskLocals& locals, Body body, const base::Executor& worker,
                      ClaimPtr claim, bool on_take) {
  if (!claim) claim = std::make_shared<CallClaim>();
  nb::object loop = locals.loop->get();
  nb::object fut = new_future(future_class(), loop);
  Target target{locals.loop, share(fut), claim, completions_for(loop), on_take};
  auto handle = base::spawn_on(worker, run_bridge(std::move(body), std::move(target)));
  // Cancelling the Python future aborts the body at its current wait, unless its result is
  // already on the way.
  attach_cancel_hook(fut, std::move(claim), std::move(handle));
  return fut;
}

}  // namespace

nb::object spawn_awaitable_on(const TaskLocals& locals, Body body, const base::Executor& worker,
                              ClaimPtr claim) {
  return spawn_with(locals, std::move(body), worker, std::move(claim), /*on_take=*/false);
}

nb::object spawn_receive_awaitable(Body body, const base::Executor& worker, ClaimPtr claim) {
  return spawn_with(TaskLocals{share(running_loop()), nullptr}, std::move(body), worker,
                    std::move(claim), /*on_take=*/true);
}

nb::object spawn_awaitable_on(const TaskLocals& locals, Body body, ClaimPtr claim) {
  return spawn_awaitable_on(locals, std::move(body), base::Runtime::get().awake_worker(),
                            std::move(claim));
}

nb::object spawn_awaitable(Body body, const base::Executor& worker, ClaimPtr claim) {
  return spawn_awaitable_on(TaskLocals{share(running_loop()), nullptr}, std::move(body), worker,
                            std::move(claim));
}

namespace {

// A plain asyncio.Future of the running loop, completed by calling its method `setter` (interned
// by the caller) with `value`. Made directly rather than through the loop's create_future (a
// Python-level method): these are made for every frame a session takes at once.
nb::object settled_future(PyObject* setter, nb::handle value) {
  static nb::object* cls = new nb::object(nb::module_::import_("asyncio").attr("Future"));
  nb::object fut = new_future(*cls, running_loop());
  nb::object done = nb::steal(PyObject_CallMethodObjArgs(fut.ptr(), setter, value.ptr(), nullptr));
  if (!done.is_valid()) throw_pending();
  return fut;
}

}  // namespace

nb::object ready_awaitable(nb::handle value) {
  static PyObject* const kSetResult = PyUnicode_InternFromString("set_result");  // made once
  if (!value.is_none()) return settled_future(kSetResult, value);
  // A send that went in at once answers None, frame after frame: one completed future per loop
  // serves them all (a done future can be awaited, asked and cancelled any number of times, with
  // the same answers), kept on the loop itself, so that it goes with the loop. Making a new one
  // costs a call into the loop's Python code (get_debug) and set_result, about a microsecond.
  static PyObject* const kKey = PyUnicode_InternFromString("_larkspindle_done");  // made once
  static const PyObject* no_room = nullptr;  // the last loop that takes no attributes
  nb::object loop = running_loop();
  if (loop.ptr() != no_room) {
    PyObject* kept = PyObject_GetAttr(loop.ptr(), kKey);
    if (kept != nullptr) return nb::steal(kept);
    PyErr_Clear();
  }
  nb::object fut = settled_future(kSetResult, value);
  if (loop.ptr() != no_room && PyObject_SetAttr(loop.ptr(), kKey, fut.ptr()) != 0) {
    PyErr_Clear();
    no_room = loop.ptr();
  }
  return fut;
}

void set_completion_slice(std::chrono::nanoseconds slice) {
  g_completion_slice.store(slice, std::memory_order_relaxed);
}

bool running_loop_has_queued() {
  LoopCompletionsPtr completions = completions_for(running_loop());
  return completions && completions->queued()->load(std::memory_order_acquire) != 0;
}

nb::object queued_awaitable(Deliver produce) {
  nb::object loop = running_loop();
  LoopCompletionsPtr completions = completions_for(loop);
  if (!completions) return ready_awaitable(produce());
  nb::object fut = new_future(future_class(), loop);
  // The outcome is claimed already: a cancel() from here on is refused and the value arrives.
  auto claim = std::make_shared<CallClaim>();
  (void)claim->claim_result();
  attach_cancel_hook(fut, std::move(claim), base::JoinHandle<void>());
  completions->push(Completion{share(fut), std::move(produce), std::nullopt, /*on_take=*/true});
  return fut;
}

nb::object failed_awaitable(PyObject* type, const std::string& message) {
  static PyObject* const kSetException = PyUnicode_InternFromString("set_exception");  // once
  nb::object exc = nb::borrow(type)(nb::str(message.c_str(), message.size()));
  return settled_future(kSetException, exc);
}

nb::object spawn_awaitable(Body body, ClaimPtr claim) {
  return spawn_awaitable(std::move(body), base::Runtime::get().awake_worker(), std::move(claim));
}

Body failing_body(std::string message) {
  co_return Deliver([message]() -> nb::object { raise_runtime_error(message); });
}

// "TypeError: message", the way an exception reads in error texts.
std::string exception_text(nb::handle exc) {
  std::string type = py_type_name(exc);
  PyObject* s = PyObject_Str(exc.ptr());
  if (s == nullptr) {
    PyErr_Clear();
    return type;
  }
  nb::object str = nb::steal(s);
  const char* c = PyUnicode_AsUTF8AndSize(str.ptr(), nullptr);
  if (c == nullptr) {
    PyErr_Clear();
    return type;
  }
  return *c ? type + ": " + c : type;
}
std::string exception_text(nb::python_error& e) { return exception_text(e.value()); }

}  // namespace larkspindle::python
