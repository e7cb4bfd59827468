// Argument matching with the interpreter's standard texts, and conversions of single arguments.
#include <fmt/format.h>

#include <vector>

#include "larkspindle/python/boundary.h"

namespace larkspindle::python {

// ---- argument matching --------------------------------------------------------------------

namespace {
// Joins names as the interpreter does, with no comma before "and": a, b, c gives "'a', 'b' and
// 'c'", and a single name stands alone in its quotes.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += (i + 1 == names.size()) ? " and " : ", ";
    out += "'" + names[i] + "'";
  }
  return out;
}
}  // namespace

// Gives one slot per parameter in spec order, holding the caller's pointers without taking
// references. Slots of omitted optional parameters stay nullptr, which the arg_opt_ conversions
// and arg_bool read as absent. The checks run in a fixed order: too many positionals, then each
// keyword, then missing names.
std::vector<PyObject*> match_args(const ParamSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  const std::size_t n = spec.names.size();
  std::vector<PyObject*> out(n, nullptr);
  const auto given = static_cast<std::size_t>(nargs);
  if (given > n) {
    const char* verb = given == 1 ? "was" : "were";
    // With no optional parameters the text names one count, else a range: required 1, n 2 and
    // given 3 reads "takes from 1 to 2 positional arguments but 3 were given".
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
    // n is no valid index, so it stands for "no parameter of this name" until the search finds
    // one.
    std::size_t idx = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (std::string_view(spec.names[i]) == kname) idx = i;
    }
    if (idx == n) {
      raise_type_error(
          fmt::format("{} got an unexpected keyword argument '{}'", spec.display, kname));
    }
    // A filled slot means the parameter already came by position or through an earlier keyword.
    if (out[idx] != nullptr) {
      raise_type_error(
          fmt::format("{} got multiple values for argument '{}'", spec.display, kname));
    }
    // Keyword values follow the positional ones in args, in the order of kwnames.
    out[idx] = args[nargs + k];
  }
  std::vector<std::string> missing;
  // Required parameters come first in the spec, so only the first spec.required slots need a
  // value.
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
    // Takes the pending exception out of the interpreter, so that its text can become the reason
    // of the argument error raised next. A str holding a lone surrogate ends up here, as it has no
    // UTF-8 form.
    nb::python_error e;
    arg_error(name, exception_text(e));
  }
  return std::string(s, static_cast<std::size_t>(len));
}

std::optional<std::string> arg_opt_str(PyObject* v, const char* name) {
  if (v == nullptr || v == Py_None) return std::nullopt;
  return arg_str(v, name);
}

bool arg_bool(PyObject* v, const char* name, bool dflt) {
  // Only an omitted argument gets the default; None goes on to the type check and is refused, as
  // is the integer 1.
  if (v == nullptr) return dflt;
  if (!PyBool_Check(v)) arg_error(name, not_instance(v, "bool"));
  return v == Py_True;
}

std::optional<bool> arg_opt_bool(PyObject* v, const char* name) {
  if (v == nullptr || v == Py_None) return std::nullopt;
  return arg_bool(v, name, false);
}

void require_sequence_arg(PyObject* v, const char* name) {
  // A str is itself a sequence of one-character strs, so without this test "abc" would pass as the
  // list "a", "b", "c".
  if (PyUnicode_Check(v)) arg_error(name, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(v) || PyDict_Check(v)) arg_error(name, not_instance(v, "Sequence"));
}

std::vector<std::string> arg_str_list(PyObject* v, const char* name) {
  require_sequence_arg(v, name);
  Py_ssize_t n = PySequence_Size(v);
  if (n < 0) {
    nb::python_error e;
    arg_error(name, exception_text(e));
  }
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The new reference keeps the item alive while arg_str copies its text. The fetch can fail
    // even below n, for instance when the sequence has shrunk since it was measured.
    nb::object item = nb::steal(PySequence_GetItem(v, i));
    if (!item.is_valid()) {
      nb::python_error e;
      arg_error(name, exception_text(e));
    }
    out.push_back(arg_str(item.ptr(), name));
  }
  return out;
}

std::optional<std::vector<std::string>> arg_opt_str_list(PyObject* v, const char* name) {
  if (v == nullptr || v == Py_None) return std::nullopt;
  return arg_str_list(v, name);
}

// Accepts ints and objects with __index__, so floats and strs are refused with an argument error.
uint64_t arg_u64(PyObject* v, const char* name) {
  nb::object idx = nb::steal(PyNumber_Index(v));
  if (!idx.is_valid()) {
    nb::python_error e;
    arg_error(name, exception_text(e));
  }
  unsigned long long x = PyLong_AsUnsignedLongLong(idx.ptr());
  // The error value equals 2^64-1, a legitimate argument, so only a pending exception tells
  // failure from success.
  if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // Negative or too large integers leave as the interpreter's own OverflowError, not reworded as
    // an argument error.
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
    nb::python_error e;
    arg_error(name, exception_text(e));
  }
  return x;
}

uint8_t arg_u8(PyObject* v, const char* name) {
  nb::object idx = nb::steal(PyNumber_Index(v));
  if (!idx.is_valid()) {
    nb::python_error e;
    arg_error(name, exception_text(e));
  }
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
  if (x == -1 && PyErr_Occurred()) throw nb::python_error();
  // Values beyond long long are reported through the overflow flag with x at -1 and no exception
  // pending, so this test catches them along with -1 and 256.
  if (overflow != 0 || x < 0 || x > 255) {
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  return static_cast<uint8_t>(x);
}

namespace {
// The interpreter's own text of the pending exception, without its type name, as the reason of
// an argument error ("'str' object cannot be interpreted as an integer").
[[noreturn]] void arg_error_from_pending(const char* name) {
  nb::python_error e;
  arg_error(name, nb::cast<std::string>(nb::str(e.value())));
}
}  // namespace

// Takes integers from 0 to max, though nothing above the long long maximum, whatever max says.
// Unlike arg_u8, it reports a value out of range as an argument error naming the parameter.
uint64_t arg_uint(PyObject* v, const char* name, uint64_t max) {
  nb::object idx = nb::steal(PyNumber_Index(v));
  if (!idx.is_valid()) arg_error_from_pending(name);
  int overflow = 0;
  const long long x = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
  if (x == -1 && overflow == 0 && PyErr_Occurred()) throw nb::python_error();
  // The sign is tested before the cast, which would turn -1 into 2^64-1 and let it pass under the
  // largest max.
  if (overflow != 0 || x < 0 || static_cast<unsigned long long>(x) > max) {
    arg_error(name, "out of range integral type conversion attempted");
  }
  return static_cast<uint64_t>(x);
}

double arg_f64(PyObject* v, const char* name) {
  // A str has no __float__, so it is refused here as the interpreter refuses it.
  const double x = PyFloat_AsDouble(v);
  // -1.0 is also an ordinary value, so it counts as failure only with an exception pending.
  if (x == -1.0 && PyErr_Occurred()) arg_error_from_pending(name);
  return x;
}

}  // namespace larkspindle::python
