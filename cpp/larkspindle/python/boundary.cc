#include "larkspindle/python/boundary.h"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "larkspindle/base/join_handle.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/types/validation_error.h"

namespace larkspindle::python {

using types::Error;
using types::ErrorKind;

namespace {
std::atomic<bool> g_finalizing{false};

// Worker sections holding (or about to take) the interpreter lock.
struct WorkerSections {
  std::mutex mu;
  std::condition_variable idle;
  int active = 0;
};
WorkerSections& worker_sections() {
  static auto* w = new WorkerSections();
  return *w;
}

// How long interpreter exit waits for worker sections in progress.
constexpr auto kExitWaitLimit = std::chrono::seconds(5);
}  // namespace

bool interpreter_finalizing() noexcept {
  return g_finalizing.load(std::memory_order_acquire) || !Py_IsInitialized();
}

void install_finalization_hook(nb::module_& m) {
  nb::module_::import_("atexit").attr("register")(nb::cpp_function([]() {
    g_finalizing.store(true, std::memory_order_release);
    // Let the sections in progress finish (they may need the lock this thread holds).
    nb::gil_scoped_release unlocked;
    auto& w = worker_sections();
    std::unique_lock lock(w.mu);
    w.idle.wait_for(lock, kExitWaitLimit, [&w] { return w.active == 0; });
  }));
}

WorkerGil::WorkerGil() {
  auto& w = worker_sections();
  {
    std::lock_guard lock(w.mu);
    if (interpreter_finalizing()) return;
    ++w.active;
  }
  state_ = PyGILState_Ensure();
  held_ = true;
}

WorkerGil::~WorkerGil() {
  if (!held_) return;
  PyGILState_Release(state_);
  auto& w = worker_sections();
  std::lock_guard lock(w.mu);
  if (--w.active == 0) w.idle.notify_all();
}

namespace {

// References dropped by threads that do not hold the interpreter lock. They are released by the
// next thread that holds it (a pending call the interpreter runs, or any guarded call), never by
// the dropping thread taking the lock itself: a runtime worker that waited for the lock while the
// interpreter began to finalise would be ended on the spot, and taking the lock per drop would
// also make every worker contend with the Python thread.
struct DeferredReleases {
  std::mutex mu;
  std::vector<PyObject*> objects;
  bool scheduled = false;
  std::atomic<bool> nonempty{false};
};
DeferredReleases& deferred() {
  static auto* d = new DeferredReleases();  // used until the very end of the process
  return *d;
}

int release_deferred_call(void*) {
  release_deferred_references();
  return 0;
}

void defer_release(PyObject* obj) {
  auto& d = deferred();
  std::lock_guard lock(d.mu);
  d.objects.push_back(obj);
  d.nonempty.store(true, std::memory_order_release);
  // The interpreter's pending-call queue is small: one entry serves the whole batch, and a full
  // queue leaves the batch to the next guarded call.
  if (!d.scheduled) d.scheduled = Py_AddPendingCall(&release_deferred_call, nullptr) == 0;
}

}  // namespace

void release_deferred_references() noexcept {
  auto& d = deferred();
  if (!d.nonempty.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(d.mu);
    batch.swap(d.objects);
    d.scheduled = false;
    d.nonempty.store(false, std::memory_order_release);
  }
  for (PyObject* o : batch) Py_DECREF(o);
}

PyRef::~PyRef() {
  if (ptr_ == nullptr) return;
  // At interpreter exit a worker may still drop its last reference; the object is then left to
  // the process's end.
  if (interpreter_finalizing()) return;
  if (PyGILState_Check()) {
    Py_DECREF(ptr_);
    return;
  }
  defer_release(ptr_);
}

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw nb::python_error();
}

void throw_pending() {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  throw nb::python_error();
}

std::string py_type_name(nb::handle h) {
  nb::handle t = reinterpret_cast<PyObject*>(Py_TYPE(h.ptr()));
  PyObject* n = PyObject_GetAttrString(t.ptr(), "__name__");
  if (n == nullptr) {
    PyErr_Clear();
    return "object";
  }
  nb::object name = nb::steal(n);
  const char* s = PyUnicode_AsUTF8AndSize(name.ptr(), nullptr);
  if (s == nullptr) {
    PyErr_Clear();
    return "object";
  }
  return s;
}

// ---- exception types ------------------------------------------------------------------------

namespace {
PyObject* make_exception(const char* name, PyObject* base, const char* doc) {
  PyObject* t = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
  if (t == nullptr) throw_pending();
  return t;  // one reference kept for the life of the process
}
}  // namespace

PyObject* session_not_found_error_type() {
  static PyObject* t =
      make_exception("larkspindle.runtime.SessionNotFoundError", PyExc_RuntimeError, nullptr);
  return t;
}

PyObject* control_address_error_type() {
  static PyObject* t =
      make_exception("larkspindle.runtime.ControlAddressError", PyExc_ValueError, nullptr);
  return t;
}

PyObject* panic_exception_type() {
  static PyObject* t =
      make_exception("larkspindle.runtime.PanicException", PyExc_RuntimeError,
                     "An internal failure of the native runtime, contained at the call boundary.");
  return t;
}

PythonErrorInfo to_python_error(const Error& error) {
  switch (error.kind()) {
    // These three carry the kind's own text: the kind's message would repeat the prefix
    // ("Invalid manifest: Manifest error: ..."). Only the fallback row embeds the full message.
    case ErrorKind::kManifest:
    case ErrorKind::kInvalidManifest:
      return {PyExc_ValueError, fmt::format("Invalid manifest: {}", error.text())};
    case ErrorKind::kInvalidData:
      return {PyExc_ValueError, fmt::format("Invalid data: {}", error.text())};
    case ErrorKind::kInvalidInput: {
      const auto* info = error.payload_if<types::InvalidInputInfo>();
      return {PyExc_ValueError,
              fmt::format("Invalid input for node '{}': {}", info ? info->node_id : std::string(),
                          info ? info->message : std::string())};
    }
    case ErrorKind::kValidation: {
      const auto* list = error.payload_if<std::vector<types::ValidationError>>();
      std::string body;
      try {
        body = list ? types::validation_errors_pretty_json(*list) : error.message();
      } catch (const std::exception&) {
        body = error.message();
      }
      return {PyExc_ValueError, fmt::format("Parameter validation failed ({} error(s)):\n{}",
                                            list ? list->size() : 0, body)};
    }
    default:
      return {PyExc_RuntimeError, fmt::format("Execution failed: {}", error.message())};
  }
}

void set_python_error(const Error& error) {
  auto info = to_python_error(error);
  PyErr_SetString(info.type, info.message.c_str());
}

// ---- argument matching --------------------------------------------------------------------

namespace {
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += (i + 1 == names.size()) ? " and " : ", ";
    out += "'" + names[i] + "'";
  }
  return out;
}
}  // namespace

std::vector<PyObject*> match_args(const ParamSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  const std::size_t n = spec.names.size();
  std::vector<PyObject*> out(n, nullptr);
  const auto given = static_cast<std::size_t>(nargs);
  if (given > n) {
    const char* verb = given == 1 ? "was" : "were";
    if (spec.required == n) {
      raise_type_error(fmt::format("{} takes {} positional arguments but {} {} given", spec.display,
                                   n, given, verb));
    }
    raise_type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                                 spec.display, spec.required, n, given, verb));
  }
  for (std::size_t i = 0; i < given; ++i) out[i] = args[i];
  const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GetItem(kwnames, k);
    const char* kname = PyUnicode_AsUTF8AndSize(key, nullptr);
    if (kname == nullptr) throw_pending();
    std::size_t idx = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (std::string_view(spec.names[i]) == kname) idx = i;
    }
    if (idx == n) {
      raise_type_error(
          fmt::format("{} got an unexpected keyword argument '{}'", spec.display, kname));
    }
    if (out[idx] != nullptr) {
      raise_type_error(
          fmt::format("{} got multiple values for argument '{}'", spec.display, kname));
    }
    out[idx] = args[nargs + k];
  }
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < spec.required; ++i) {
    if (out[i] == nullptr) missing.emplace_back(spec.names[i]);
  }
  if (!missing.empty()) {
    raise_type_error(fmt::format("{} missing {} required positional {}: {}", spec.display,
                                 missing.size(), missing.size() == 1 ? "argument" : "arguments",
                                 quoted_list(missing)));
  }
  return out;
}

namespace {
[[noreturn]] void arg_error(const char* name, const std::string& why) {
  raise_type_error(fmt::format("argument '{}': {}", name, why));
}
std::string not_instance(PyObject* v, const char* what) {
  return fmt::format("'{}' object is not an instance of '{}'", py_type_name(v), what);
}
}  // namespace

std::string arg_str(PyObject* v, const char* name) {
  if (!PyUnicode_Check(v)) arg_error(name, not_instance(v, "str"));
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(v, &len);
  if (s == nullptr) {
    nb::python_error e;
    arg_error(name, e.what());
  }
  return std::string(s, static_cast<std::size_t>(len));
}

std::optional<std::string> arg_opt_str(PyObject* v, const char* name) {
  if (v == nullptr || v == Py_None) return std::nullopt;
  return arg_str(v, name);
}

bool arg_bool(PyObject* v, const char* name, bool dflt) {
  if (v == nullptr) return dflt;
  if (!PyBool_Check(v)) arg_error(name, not_instance(v, "bool"));
  return v == Py_True;
}

std::optional<bool> arg_opt_bool(PyObject* v, const char* name) {
  if (v == nullptr || v == Py_None) return std::nullopt;
  return arg_bool(v, name, false);
}

void require_sequence_arg(PyObject* v, const char* name) {
  if (PyUnicode_Check(v)) arg_error(name, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(v) || PyDict_Check(v)) arg_error(name, not_instance(v, "Sequence"));
}

std::vector<std::string> arg_str_list(PyObject* v, const char* name) {
  require_sequence_arg(v, name);
  Py_ssize_t n = PySequence_Size(v);
  if (n < 0) {
    nb::python_error e;
    arg_error(name, e.what());
  }
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(v, i));
    if (!item.is_valid()) {
      nb::python_error e;
      arg_error(name, e.what());
    }
    out.push_back(arg_str(item.ptr(), name));
  }
  return out;
}

std::optional<std::vector<std::string>> arg_opt_str_list(PyObject* v, const char* name) {
  if (v == nullptr || v == Py_None) return std::nullopt;
  return arg_str_list(v, name);
}

uint64_t arg_u64(PyObject* v, const char* name) {
  nb::object idx = nb::steal(PyNumber_Index(v));
  if (!idx.is_valid()) {
    nb::python_error e;
    arg_error(name, e.what());
  }
  unsigned long long x = PyLong_AsUnsignedLongLong(idx.ptr());
  if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
    nb::python_error e;
    arg_error(name, e.what());
  }
  return x;
}

uint8_t arg_u8(PyObject* v, const char* name) {
  nb::object idx = nb::steal(PyNumber_Index(v));
  if (!idx.is_valid()) {
    nb::python_error e;
    arg_error(name, e.what());
  }
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
  if (x == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow != 0 || x < 0 || x > 255) {
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  return static_cast<uint8_t>(x);
}

// ---- the guard ----------------------------------------------------------------------------

PyObject* guarded(const std::function<nb::object()>& body) noexcept {
  release_deferred_references();
  try {
    try {
      nb::object r = body();
      return r.release().ptr();
    } catch (nb::python_error& e) {
      e.restore();
      return nullptr;
    } catch (const std::exception& e) {
      PyErr_SetString(panic_exception_type(), e.what());
      return nullptr;
    } catch (...) {
      PyErr_SetString(panic_exception_type(), "unknown internal failure");
      return nullptr;
    }
  } catch (...) {
    // A failure while containing a failure leaves no sound state to return to.
    fmt::print(stderr, "uncaught panic at ffi boundary\n");
    std::abort();
  }
}

// ---- the awaitable bridge ----------------------------------------------------------------

namespace {

// asyncio.get_running_loop, looked up once.
nb::object running_loop() {
  static nb::object* fn = new nb::object(nb::module_::import_("asyncio").attr("get_running_loop"));
  return (*fn)();
}

// One finished body waiting to be handed to its future.
struct Completion {
  SharedPyRef future;
  std::optional<Deliver> produce;
  std::optional<std::string> panic;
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

// Completes the future unless the caller cancelled it first. Runs on the loop's thread with the
// interpreter lock: the outcome is converted to Python there, by the thread that owns it.
void complete(Completion& c) {
  nb::object fut = c.future->get();
  auto [ok, value] = outcome_of(c);
  if (nb::cast<bool>(fut.attr("done")())) return;  // cancelled meanwhile
  if (ok) {
    fut.attr("set_result")(value);
  } else {
    fut.attr("set_exception")(value);
  }
}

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

  // Any thread, no interpreter lock needed.
  void push(Completion c) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      wake = queue_.empty();
      queue_.push_back(std::move(c));
    }
    if (wake) {
      const uint64_t one = 1;
      (void)!::write(fd_, &one, sizeof one);
    }
  }

  // The loop's reader callback. REQUIRES: the interpreter lock, on the loop's thread.
  void drain() {
    release_deferred_references();
    uint64_t count = 0;
    (void)!::read(fd_, &count, sizeof count);
    std::vector<Completion> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(queue_);
    }
    for (Completion& c : batch) {
      try {
        complete(c);
      } catch (nb::python_error& e) {
        e.discard_as_unraisable("larkspindle.runtime: completing an awaitable");  // the rest go on
      }
    }
  }

  // Drops what is queued (the loop went away). REQUIRES: the interpreter lock.
  void discard() {
    std::vector<Completion> batch;
    std::lock_guard lock(mu_);
    batch.swap(queue_);
  }

 private:
  int fd_;
  std::mutex mu_;
  std::vector<Completion> queue_;
};
using LoopCompletionsPtr = std::shared_ptr<LoopCompletions>;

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
};

// Hands the outcome to the loop. With the loop's completion queue no interpreter lock is taken
// here; the fallback takes it to post to the loop.
void deliver(Target target, std::optional<Deliver> produce, std::optional<std::string> panic) {
  if (!target.claim->claim_result()) return;  // the caller cancelled: nobody takes the outcome
  if (target.completions) {
    target.completions->push(
        Completion{std::move(target.future), std::move(produce), std::move(panic)});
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
  } catch (nb::python_error&) {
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
nb::handle future_class() {
  static nb::object* cls = [] {
    nb::dict scope;
    scope["asyncio"] = nb::module_::import_("asyncio");
    nb::module_::import_("builtins")
        .attr("exec")(nb::str("class RuntimeFuture(asyncio.Future):\n"
                              "    _lk_cancel = None\n"
                              "    def cancel(self, msg=None):\n"
                              "        if not self.done() and self._lk_cancel is not None and not "
                              "self._lk_cancel():\n"
                              "            return False\n"
                              "        return super().cancel(msg)\n"),
                      scope);
    nb::object c = scope["RuntimeFuture"];
    c.attr("__module__") = "larkspindle.runtime";
    return new nb::object(std::move(c));
  }();
  return *cls;
}

}  // namespace

TaskLocals capture_task_locals() {
  nb::object loop = running_loop();
  nb::object ctx = nb::module_::import_("contextvars").attr("copy_context")();
  return TaskLocals{share(loop), share(ctx)};
}

nb::object spawn_awaitable_on(const TaskLocals& locals, Body body, const base::Executor& worker,
                              ClaimPtr claim) {
  if (!claim) claim = std::make_shared<CallClaim>();
  nb::object loop = locals.loop->get();
  nb::dict kwargs;
  kwargs["loop"] = loop;
  nb::object fut = future_class()(**kwargs);
  Target target{locals.loop, share(fut), claim, completions_for(loop)};
  auto handle = base::spawn_on(worker, run_bridge(std::move(body), std::move(target)));
  auto cell = std::make_shared<base::JoinHandle<void>>(std::move(handle));
  // Cancelling the Python future aborts the body at its current wait, unless its result is
  // already on the way.
  fut.attr("_lk_cancel") = nb::cpp_function([cell, claim]() -> bool {
    if (!claim->claim_cancel()) return false;
    cell->abort();
    return true;
  });
  return fut;
}

nb::object spawn_awaitable_on(const TaskLocals& locals, Body body, ClaimPtr claim) {
  return spawn_awaitable_on(locals, std::move(body), base::Runtime::get().next_worker(),
                            std::move(claim));
}

nb::object spawn_awaitable(Body body, const base::Executor& worker, ClaimPtr claim) {
  return spawn_awaitable_on(TaskLocals{share(running_loop()), nullptr}, std::move(body), worker,
                            std::move(claim));
}

nb::object ready_awaitable(nb::object value) {
  nb::object fut = running_loop().attr("create_future")();
  fut.attr("set_result")(value);
  return fut;
}

nb::object failed_awaitable(PyObject* type, const std::string& message) {
  nb::object fut = running_loop().attr("create_future")();
  nb::object exc = nb::borrow(type)(nb::str(message.c_str(), message.size()));
  fut.attr("set_exception")(exc);
  return fut;
}

nb::object spawn_awaitable(Body body, ClaimPtr claim) {
  return spawn_awaitable(std::move(body), base::Runtime::get().next_worker(), std::move(claim));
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
