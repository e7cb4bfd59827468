#include "larkspindle/python/boundary.h"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "larkspindle/base/join_handle.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/types/validation_error.h"

namespace larkspindle::python {

using types::Error;
using types::ErrorKind;

namespace {
std::atomic<bool> g_finalizing{false};
}  // namespace

bool interpreter_finalizing() noexcept {
  return g_finalizing.load(std::memory_order_acquire) || !Py_IsInitialized();
}

void install_finalization_hook(nb::module_& m) {
  nb::module_::import_("atexit").attr("register")(
      nb::cpp_function([]() { g_finalizing.store(true, std::memory_order_release); }));
}

PyRef::~PyRef() {
  if (ptr_ == nullptr) return;
  // At interpreter exit a worker may still drop its last reference; touching the interpreter
  // then is unsafe, so the object is left to the process's end.
  if (interpreter_finalizing()) return;
  PyGILState_STATE s = PyGILState_Ensure();
  Py_DECREF(ptr_);
  PyGILState_Release(s);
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
  static PyObject* t = make_exception(
      "larkspindle.runtime.SessionNotFoundError", PyExc_RuntimeError, nullptr);
  return t;
}

PyObject* control_address_error_type() {
  static PyObject* t =
      make_exception("larkspindle.runtime.ControlAddressError", PyExc_ValueError, nullptr);
  return t;
}

PyObject* panic_exception_type() {
  static PyObject* t = make_exception(
      "larkspindle.runtime.PanicException", PyExc_RuntimeError,
      "An internal failure of the native runtime, contained at the call boundary.");
  return t;
}

PythonErrorInfo to_python_error(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::kManifest:
    case ErrorKind::kInvalidManifest:
      return {PyExc_ValueError, fmt::format("Invalid manifest: {}", error.message())};
    case ErrorKind::kInvalidData:
      return {PyExc_ValueError, fmt::format("Invalid data: {}", error.message())};
    case ErrorKind::kInvalidInput: {
      const auto* info = error.payload_if<types::InvalidInputInfo>();
      return {PyExc_ValueError, fmt::format("Invalid input for node '{}': {}",
                                            info ? info->node_id : std::string(),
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
      raise_type_error(fmt::format("{} takes {} positional arguments but {} {} given",
                                   spec.display, n, given, verb));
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

std::vector<std::string> arg_str_list(PyObject* v, const char* name) {
  if (PyUnicode_Check(v)) arg_error(name, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(v) || PyDict_Check(v)) arg_error(name, not_instance(v, "Sequence"));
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
    nb::python_error e;
    arg_error(name, e.what());
  }
  return x;
}

uint8_t arg_u8(PyObject* v, const char* name) {
  uint64_t x = arg_u64(v, name);
  if (x > 255) arg_error(name, "out of range integral type conversion attempted");
  return static_cast<uint8_t>(x);
}

// ---- the guard ----------------------------------------------------------------------------

PyObject* guarded(const std::function<nb::object()>& body) noexcept {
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

// Completes the future unless the caller cancelled it first. Runs on the loop's thread.
nb::object& completer() {
  static nb::object* fn = new nb::object(nb::cpp_function(
      [](nb::handle fut, bool ok, nb::handle value) {
        if (nb::cast<bool>(fut.attr("done")())) return;
        if (ok) {
          fut.attr("set_result")(value);
        } else {
          fut.attr("set_exception")(value);
        }
      }));
  return *fn;
}

struct Target {
  SharedPyRef loop;
  SharedPyRef future;
};

// With the lock held: turn the outcome into (ok, value) and post it to the loop.
void deliver(const Target& target, Deliver* produce, const std::string* panic) {
  if (interpreter_finalizing()) return;
  nb::gil_scoped_acquire gil;
  nb::object value;
  bool ok = true;
  try {
    if (panic != nullptr) {
      PyErr_SetString(panic_exception_type(), panic->c_str());
      throw nb::python_error();
    }
    value = (*produce)();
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
  try {
    target.loop->get().attr("call_soon_threadsafe")(completer(), target.future->get(), ok,
                                                    value);
  } catch (nb::python_error&) {
    // The loop was closed meanwhile: nobody is left to receive the outcome.
  }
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
  deliver(target, produced ? &*produced : nullptr, panic ? &*panic : nullptr);
}

}  // namespace

TaskLocals capture_task_locals() {
  nb::object loop = nb::module_::import_("asyncio").attr("get_running_loop")();
  nb::object ctx = nb::module_::import_("contextvars").attr("copy_context")();
  return TaskLocals{share(loop), share(ctx)};
}

nb::object spawn_awaitable_on(const TaskLocals& locals, Body body) {
  nb::object loop = locals.loop->get();
  nb::object fut = loop.attr("create_future")();
  Target target{locals.loop, share(fut)};
  auto handle = base::spawn_on(base::Runtime::get().next_worker(),
                               run_bridge(std::move(body), std::move(target)));
  // Cancelling the Python future aborts the body at its current wait.
  auto cell = std::make_shared<base::JoinHandle<void>>(std::move(handle));
  fut.attr("add_done_callback")(nb::cpp_function([cell](nb::handle f) {
    if (nb::cast<bool>(f.attr("cancelled")())) cell->abort();
  }));
  return fut;
}

nb::object spawn_awaitable(Body body) {
  nb::object loop = nb::module_::import_("asyncio").attr("get_running_loop")();
  return spawn_awaitable_on(TaskLocals{share(loop), nullptr}, std::move(body));
}

Body failing_body(std::string message) {
  co_return Deliver([message]() -> nb::object { raise_runtime_error(message); });
}

}  // namespace larkspindle::python
