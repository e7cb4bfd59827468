// Failures crossing the boundary: raising, the module's exception types, the Error-to-exception
// table, and the call guard that keeps C++ failures out of the interpreter.
#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <vector>

#include "larkspindle/python/boundary.h"
#include "larkspindle/types/validation_error.h"

namespace larkspindle::python {

using types::Error;
using types::ErrorKind;

// The `nb::python_error` constructor takes the pending exception out of the interpreter, so it has
// to be set first. `guarded` puts it back with `restore()` once the C++ stack has unwound.
void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw nb::python_error();
}

// For use after a C API call has reported failure. `nb::python_error` needs a pending exception to
// take, hence the SystemError when none was set.
void throw_pending() {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  throw nb::python_error();
}

// Looks the name up on the type of `h`, so a handle to the integer 3 gives "int". `h` must not be
// null, as `Py_TYPE` reads through it. A failed lookup is cleared and answered with "object",
// leaving no exception pending.
std::string py_type_name(nb::handle h) {
  nb::handle t = reinterpret_cast<PyObject*>(Py_TYPE(h.ptr()));
  PyObject* n = PyObject_GetAttrString(t.ptr(), "__name__");
  if (n == nullptr) {
    PyErr_Clear();
    return "object";
  }
  // `s` points into storage owned by this string object, so `name` must live until the return has
  // copied the text.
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
  // Built on the first call and then reused, so `except` clauses keep matching one type object. If
  // creation throws, the static stays uninitialised and the next call tries again.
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
      // Without the payload both fields come out empty: "Invalid input for node '': ".
      const auto* info = error.payload_if<types::InvalidInputInfo>();
      return {PyExc_ValueError,
              fmt::format("Invalid input for node '{}': {}", info ? info->node_id : std::string(),
                          info ? info->message : std::string())};
    }
    case ErrorKind::kValidation: {
      const auto* list = error.payload_if<std::vector<types::ValidationError>>();
      std::string body;
      // A failure to render the list must not hide the validation error itself, so the plain
      // message stands in. The count still comes from the list: two entries give "(2 error(s))", a
      // missing payload gives 0.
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

// Only leaves the exception pending and returns normally, unlike `raise`; the caller still has to
// report failure to the interpreter.
void set_python_error(const Error& error) {
  auto info = to_python_error(error);
  PyErr_SetString(info.type, info.message.c_str());
}

// ---- the guard ----------------------------------------------------------------------------

PyObject* guarded(const std::function<nb::object()>& body) noexcept {
  release_deferred_references();
  try {
    try {
      RunningLoopScope loop_lookups;
      nb::object r = body();
      // Hands the reference to the interpreter; without `release()` the destructor of `r` would
      // drop it.
      return r.release().ptr();
    } catch (nb::python_error& e) {
      e.restore();
      return nullptr;
    } catch (const std::exception& e) {
      // The first use of this type creates it, which can itself throw; that lands in the outer
      // handler and aborts.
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

}  // namespace larkspindle::python
