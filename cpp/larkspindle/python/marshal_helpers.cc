// Small conversion helpers shared by the marshal files.
#include <fmt/format.h>

#include "larkspindle/python/boundary.h"
#include "larkspindle/python/marshal_internal.h"

namespace larkspindle::python::marshal_internal {

// PyObject_GetAttrString returns a new reference, so steal takes it over without another incref. A
// missing attribute leaves as the exception Python has already set.
nb::object getattr_or_throw(nb::handle obj, const char* name) {
  PyObject* r = PyObject_GetAttrString(obj.ptr(), name);
  if (r == nullptr) throw_pending();
  return nb::steal(r);
}

nb::object call0(nb::handle obj, const char* method) {
  nb::object fn = getattr_or_throw(obj, method);
  PyObject* r = PyObject_CallNoArgs(fn.ptr());
  if (r == nullptr) throw_pending();
  return nb::steal(r);
}

// The explicit length keeps embedded NUL characters, and the copy is needed because the UTF-8
// buffer belongs to the str object. A str with a lone surrogate has no UTF-8 form and raises.
std::string str_value(nb::handle v) {
  if (!PyUnicode_Check(v.ptr())) {
    raise_type_error(fmt::format("'{}' object is not an instance of 'str'", py_type_name(v)));
  }
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(v.ptr(), &len);
  if (s == nullptr) throw_pending();
  return std::string(s, static_cast<std::size_t>(len));
}

// An integer through the index protocol, range-checked; raises TypeError/OverflowError.
uint64_t index_u64(nb::handle v, uint64_t max) {
  // PyNumber_Index takes int and types with __index__ but refuses a float, so 3.0 is a TypeError
  // rather than 3.
  nb::object idx = nb::steal(PyNumber_Index(v.ptr()));
  if (!idx.is_valid()) throw_pending();
  unsigned long long x = PyLong_AsUnsignedLongLong(idx.ptr());
  // The cast -1 is both the error marker and the legal value 2^64-1, so only a pending exception
  // tells them apart. A negative int ends here too, as OverflowError.
  if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_pending();
  if (x > max) raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  return x;
}

bool is_str_like_refused(nb::handle v) {
  if (PyUnicode_Check(v.ptr())) raise_type_error("Can't extract `str` to `Vec`");
  return false;
}

// A non-str sequence of integers 0..255. With `strict` a bad value raises; without, the answer is
// false and no exception is left pending.
bool extract_bytes(nb::handle v, Bytes& out, bool strict) {
  if (PyBytes_Check(v.ptr())) {
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(v.ptr(), &p, &n) != 0) throw_pending();
    out.assign(reinterpret_cast<uint8_t*>(p), reinterpret_cast<uint8_t*>(p) + n);
    return true;
  }
  if (PyByteArray_Check(v.ptr())) {
    const char* p = PyByteArray_AsString(v.ptr());
    Py_ssize_t n = PyByteArray_Size(v.ptr());
    out.assign(reinterpret_cast<const uint8_t*>(p), reinterpret_cast<const uint8_t*>(p) + n);
    return true;
  }
  // A str is itself a Python sequence, so it must be turned away before the sequence check below.
  if (PyUnicode_Check(v.ptr())) {
    if (strict) is_str_like_refused(v);
    return false;
  }
  if (!PySequence_Check(v.ptr()) || PyDict_Check(v.ptr())) {
    if (strict)
      raise_type_error(
          fmt::format("'{}' object is not an instance of 'Sequence'", py_type_name(v)));
    return false;
  }
  Py_ssize_t n = PySequence_Size(v.ptr());
  if (n < 0) {
    if (strict) throw_pending();
    PyErr_Clear();
    return false;
  }
  // Items gather in tmp so that out keeps its old content if one fails: [1, 300] pushes 1, then
  // 300 exceeds 255 and index_u64 raises. Without strict, the caught exception object has already
  // taken the error from the interpreter, so nothing stays pending.
  Bytes tmp;
  tmp.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(v.ptr(), i));
    try {
      if (!item.is_valid()) throw_pending();
      tmp.push_back(static_cast<uint8_t>(index_u64(item, 255)));
    } catch (nb::python_error&) {
      if (strict) throw;
      return false;
    }
  }
  out = std::move(tmp);
  return true;
}

// dict lookup where a failing lookup counts as absent.
nb::object dict_get(nb::handle dict, const char* key) {
  // The dict keeps its own reference, so borrow adds one and the result survives a later removal
  // of the key.
  PyObject* r = PyDict_GetItemString(dict.ptr(), key);  // borrowed, swallows errors
  if (r == nullptr) return nb::object();
  return nb::borrow(r);
}

nb::object dict_get(nb::handle dict, nb::handle key) {
  PyObject* r = PyDict_GetItem(dict.ptr(), key.ptr());  // borrowed, swallows errors
  if (r == nullptr) return nb::object();
  return nb::borrow(r);
}

}  // namespace larkspindle::python::marshal_internal
