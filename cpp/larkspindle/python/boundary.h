#pragma once
// The rules every Python-callable entry of the module follows: argument matching with the
// standard texts, argument conversion, the call guard that turns any C++ failure into a Python
// exception, the Error-to-exception table, and the bridge that hands an asynchronous body back
// to the caller as an awaitable of its own asyncio loop.
//
// Everything here runs with the interpreter lock held unless a comment says otherwise.

#include <nanobind/nanobind.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/base/task.h"
#include "larkspindle/types/error.h"

namespace larkspindle::python {

namespace nb = nanobind;

// ---- owned Python references that may die on any thread --------------------------------------

// A strong reference that can be released from a thread that does not hold the interpreter lock
// (a runtime worker): released at once when the dropping thread holds the lock, else handed to
// the next thread that does (release_deferred_references). Create it with the lock held.
// Shared through std::shared_ptr so copies never touch the reference count (which needs the lock).
class PyRef {
 public:
  explicit PyRef(nb::handle h) : ptr_(h.ptr()) { Py_XINCREF(ptr_); }
  ~PyRef();
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  // A new reference. REQUIRES: the interpreter lock.
  nb::object get() const { return nb::borrow(ptr_); }
  PyObject* ptr() const { return ptr_; }

 private:
  PyObject* ptr_;
};
using SharedPyRef = std::shared_ptr<PyRef>;
inline SharedPyRef share(nb::handle h) { return std::make_shared<PyRef>(h); }

// True once the interpreter has begun to shut down (set by an atexit hook the module installs).
// From then on no thread of the runtime touches the interpreter: references still held are
// left to the process's end, since taking the interpreter lock during finalisation would end
// the calling thread.
bool interpreter_finalizing() noexcept;
// Releases the references dropped meanwhile by threads without the lock. REQUIRES: the lock.
void release_deferred_references() noexcept;

// The interpreter lock taken by a runtime worker, unless the interpreter is shutting down (then
// it is not taken and the section tests false). The exit hook waits for the sections in progress
// to end before the interpreter goes on to finalise, so no worker holds or waits for the lock
// while the interpreter is being torn down (a thread that did would be ended on the spot).
class WorkerGil {
 public:
  WorkerGil();
  ~WorkerGil();
  WorkerGil(const WorkerGil&) = delete;
  WorkerGil& operator=(const WorkerGil&) = delete;
  explicit operator bool() const { return held_; }

 private:
  bool held_ = false;
  PyGILState_STATE state_{};
};
void install_finalization_hook(nb::module_& m);

// ---- raising -------------------------------------------------------------------------------

// Sets the exception and throws nb::python_error so the guard hands it to Python unchanged.
[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] inline void raise_type_error(const std::string& m) { raise(PyExc_TypeError, m); }
[[noreturn]] inline void raise_value_error(const std::string& m) { raise(PyExc_ValueError, m); }
[[noreturn]] inline void raise_runtime_error(const std::string& m) { raise(PyExc_RuntimeError, m); }
// Throws when a Python exception is pending (after a raw C-API call reported failure).
[[noreturn]] void throw_pending();

// The type name of an object, as Python error texts show it ("int", "NoneType").
std::string py_type_name(nb::handle h);

// ---- module-wide exception types -------------------------------------------------------------

// Created once per process, on first use. SessionNotFoundError derives from RuntimeError,
// ControlAddressError from ValueError. The panic type (RuntimeError subclass) carries internal
// failures that must not cross the boundary as C++ exceptions.
PyObject* session_not_found_error_type();
PyObject* control_address_error_type();
PyObject* panic_exception_type();

// The Python exception for a runtime Error (kind table: ValueError for manifest, data, input and
// validation problems, RuntimeError "Execution failed: ..." for the rest). Sets it as the
// current exception.
void set_python_error(const types::Error& error);
// The message text the table gives, and the exception type; exposed for tests.
struct PythonErrorInfo {
  PyObject* type;
  std::string message;
};
PythonErrorInfo to_python_error(const types::Error& error);

// ---- argument matching --------------------------------------------------------------------

// How a callable takes its arguments: display name ("f()" or "Class.m()"), parameter names in
// order, how many leading parameters are required. Every parameter is positional-or-keyword.
struct ParamSpec {
  const char* display;
  std::vector<const char*> names;
  std::size_t required;
};

// Matches a vectorcall argument list against the parameter description. The result has one borrowed
// entry per parameter, nullptr where the caller passed nothing. Raises TypeError with the standard
// texts.
std::vector<PyObject*> match_args(const ParamSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames);

// Conversions of one argument; failures raise TypeError "argument '{name}': {why}".
std::string arg_str(PyObject* v, const char* name);
std::optional<std::string> arg_opt_str(PyObject* v, const char* name);  // nullptr/None: absent
bool arg_bool(PyObject* v, const char* name, bool dflt);                // None refused
std::optional<bool> arg_opt_bool(PyObject* v, const char* name);
// A non-str sequence of str; a str is refused with "Can't extract `str` to `Vec`".
std::vector<std::string> arg_str_list(PyObject* v, const char* name);
// A list argument of any values: a non-str sequence (list, tuple, ...); a str is refused with
// "Can't extract `str` to `Vec`", a dict or any other non-sequence with "'{}' object is not an
// instance of 'Sequence'".
void require_sequence_arg(PyObject* v, const char* name);
std::optional<std::vector<std::string>> arg_opt_str_list(PyObject* v, const char* name);
// Integers: a value that is not an integer raises TypeError naming the argument; one outside the
// range raises OverflowError, with the interpreter's own text for u64 and "out of range integral
// type conversion attempted" for u8.
uint64_t arg_u64(PyObject* v, const char* name);
uint8_t arg_u8(PyObject* v, const char* name);
// An integer in 0..max for a setting of that width (REQUIRES: max < 2**63): a value that is not
// an integer, or one outside the range, raises TypeError naming the argument ("out of range
// integral type conversion attempted" for the latter).
uint64_t arg_uint(PyObject* v, const char* name, uint64_t max);
// A real number (int or float, or anything with __float__); TypeError naming the argument else.
double arg_f64(PyObject* v, const char* name);

// ---- the call guard ----------------------------------------------------------------------

// Runs `body` and returns its result as a new reference, or nullptr with a Python exception set:
// a Python exception passes through unchanged, any other C++ failure becomes the panic
// exception with the failure's text. Nothing escapes into the interpreter.
PyObject* guarded(const std::function<nb::object()>& body) noexcept;

// While one lives (the call guard holds one for each call from Python), the running asyncio loop
// is looked up once and kept: asyncio's lookup makes a system call (it checks the process id),
// and one call of ours may need the loop several times. Only the outermost scope keeps a loop;
// nested ones share it.
// REQUIRES: the interpreter lock, for the scope's whole life.
class RunningLoopScope {
 public:
  RunningLoopScope() noexcept;
  ~RunningLoopScope();
  RunningLoopScope(const RunningLoopScope&) = delete;
  RunningLoopScope& operator=(const RunningLoopScope&) = delete;
};

// ---- the awaitable bridge ----------------------------------------------------------------

// What an asynchronous body hands back: a function run on the caller's loop thread with the
// interpreter lock held, producing the Python result or throwing nb::python_error. It must not
// own plain Python references (it may be destroyed on a worker thread): capture C++ values or
// SharedPyRef.
using Deliver = std::move_only_function<nb::object()>;
using Body = base::Task<Deliver>;

// The caller's task locals: its running loop and a copy of its contextvars context. Captured per
// call (never kept in a process-wide slot) and handed to the work that needs them.
struct TaskLocals {
  SharedPyRef loop;
  SharedPyRef context;
};
// Raises (the asyncio RuntimeError) when no loop runs in the calling thread.
TaskLocals capture_task_locals();

// Who owns an awaitable's outcome when the caller cancels just as the work finishes: the first
// to claim. The future's cancel() claims the cancellation (and aborts the work at its current
// wait); it is refused (cancel() returns False) once the work has claimed its result, which then
// arrives as usual (asyncio.wait_for returns such a result). A body that takes something it must
// not lose (a received value) claims the result itself before keeping it; when that fails, the
// caller has gone and the body gives the value back for the next receive.
class CallClaim {
 public:
  // The work keeps its result. False when the caller cancelled first.
  bool claim_result() noexcept {
    int expected = kRunning;
    return phase_.compare_exchange_strong(expected, kResult) || expected == kResult;
  }
  // The caller cancels. False when a result is already on its way.
  bool claim_cancel() noexcept {
    int expected = kRunning;
    return phase_.compare_exchange_strong(expected, kCancelled) || expected == kCancelled;
  }

 private:
  static constexpr int kRunning = 0;
  static constexpr int kResult = 1;
  static constexpr int kCancelled = 2;
  std::atomic<int> phase_{kRunning};
};
using ClaimPtr = std::shared_ptr<CallClaim>;

// A future of the caller's running loop, completed with the body's outcome. The body runs on the
// runtime's workers without the interpreter lock; cancelling the future aborts it at its current
// wait (see CallClaim). Raises when no loop runs in the calling thread (the body is then never
// started). `claim` is the one the body was given, when it claims its result itself.
nb::object spawn_awaitable(Body body, ClaimPtr claim = nullptr);
// The same, on a loop the caller already looked up.
nb::object spawn_awaitable_on(const TaskLocals& locals, Body body, ClaimPtr claim = nullptr);
// The same, with the body run on a given runtime worker (a session's operations stay on the
// worker that runs the session, so hand-offs to its channels need no cross-thread wake-up).
nb::object spawn_awaitable_on(const TaskLocals& locals, Body body, const base::Executor& worker,
                              ClaimPtr claim = nullptr);
nb::object spawn_awaitable(Body body, const base::Executor& worker, ClaimPtr claim = nullptr);
// The same, for a body whose value is costly to build (a received frame): the future is completed
// with a placeholder, and the value is built when the caller takes it (the awaiting task as it
// resumes, or result() / exception()), so a batch of completions handed over in one turn of the
// loop does not build a batch of values at once.
nb::object spawn_receive_awaitable(Body body, const base::Executor& worker,
                                   ClaimPtr claim = nullptr);

// An awaitable that is complete already: for operations that could finish at once on the
// calling thread (no runtime hop). REQUIRES: a running loop in the calling thread.
nb::object ready_awaitable(nb::handle value);

// How long the caller may busy-wait (with the GIL released) without holding up anything else
// on the running event loop: none while the loop has a callback ready to run, else up to
// `limit`, cut short by the loop's next timer. Reads the loop's ready queue and timer heap; a
// loop that has none (another loop implementation) gets no window. `loop_has_work()` turns true
// once an awaitable of this loop finished meanwhile: the wait should end then too.
// REQUIRES: the GIL, inside a running loop (loop_has_work() needs neither).
struct LoopIdleWindow {
  std::chrono::nanoseconds length{0};
  std::shared_ptr<const std::atomic<std::size_t>> queued;  // finished awaitables not yet handed
  bool loop_has_work() const { return queued && queued->load(std::memory_order_acquire) != 0; }
};
LoopIdleWindow running_loop_idle_window(std::chrono::nanoseconds limit);
nb::object failed_awaitable(PyObject* type, const std::string& message);

// Whether finished awaitables of the running loop wait for its thread to hand them over: the
// tasks they wake have not been scheduled yet. REQUIRES: the GIL, inside a running loop.
bool running_loop_has_queued();
// How long one turn of a loop's hand-over of finished awaitables may run before the loop's other
// callbacks and timers get their turn (1 ms; at least one awaitable per turn). For tests.
void set_completion_slice(std::chrono::nanoseconds slice);
// An awaitable for an outcome the caller already has, handed over behind the finished ones
// queued for the running loop, so that the caller yields to the tasks those wake instead of
// going on ahead of them. Its cancel() is refused: the outcome always arrives. The value is built
// when the caller takes it, as for spawn_receive_awaitable.
// REQUIRES: the GIL, inside a running loop.
nb::object queued_awaitable(Deliver produce);

// While it lives, awaitables of the running loop that finish on this thread (in a pass of a
// session's worker run here with the GIL released) are queued without a wake-up of the loop;
// when it ends it hands them to their futures at once. This thread runs the loop, so the wake-up
// would only have come back to it, a turn later: a write to the loop's wake-up descriptor, the
// loop's poll that sees it, a read that clears it and a turn of the loop through its reader
// callback. Awaitables of other loops, and those finishing on other threads, wake their loop as
// usual.
// REQUIRES: the GIL, inside a running loop, at construction and destruction; no Python
// exception pending at destruction.
class LoopCompletions;
class HandOverHere {
 public:
  HandOverHere();
  ~HandOverHere();
  HandOverHere(const HandOverHere&) = delete;
  HandOverHere& operator=(const HandOverHere&) = delete;

 private:
  std::shared_ptr<LoopCompletions> completions_;  // the running loop's (none: it has no queue)
  LoopCompletions* outer_ = nullptr;  // what the scope this one is nested in held, if any
};

// A body that fails with RuntimeError(message): entries whose machinery is not in this build.
Body failing_body(std::string message);

// "TypeError: message", the way a Python exception reads in error texts and log lines.
// REQUIRES: the interpreter lock is held.
std::string exception_text(nb::handle exc);
std::string exception_text(nb::python_error& e);

}  // namespace larkspindle::python
