#pragma once
// Plain CPython callables for the module's functions and methods, and the native objects behind
// the module's classes.
//
// Functions and methods are METH_FASTCALL|METH_KEYWORDS (or METH_NOARGS) callables so each
// carries its exact text signature in its doc head ("name(args)\n--\n\n"); every one goes through
// match_args and the call guard of boundary.h. An entry is a struct with a `static const
// ParamSpec spec` and `static nb::object run(PyObject* self, std::vector<PyObject*>& args)` (or
// `run(PyObject* self)` for one without arguments).
//
// A class instance is a NativeObject: the object header and one owned C++ state. The state is
// released under the call guard when the object dies, so a failure there never reaches the
// interpreter as a C++ exception.

#include <nanobind/nanobind.h>

#include <memory>
#include <utility>
#include <vector>

#include "larkspindle/python/boundary.h"

namespace larkspindle::python {

template <class E>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> nb::object {
    std::vector<PyObject*> a = match_args(E::spec, args, nargs, kwnames);
    return E::run(self, a);
  });
}

template <class E>
PyObject* noargs(PyObject* self, PyObject*) {
  return guarded([&]() -> nb::object { return E::run(self); });
}

template <class E>
constexpr PyMethodDef fastcall_def(const char* name, const char* doc) {
  return PyMethodDef{name,
                     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall<E>)),
                     METH_FASTCALL | METH_KEYWORDS, doc};
}

template <class E>
constexpr PyMethodDef noargs_def(const char* name, const char* doc) {
  return PyMethodDef{name, &noargs<E>, METH_NOARGS, doc};
}

// ---- native objects ----------------------------------------------------------------------

// The C++ side of one class instance. Destroyed with the interpreter lock held.
struct NativeState {
  virtual ~NativeState() = default;
};

struct NativeObject {
  PyObject_HEAD NativeState* state;
};

// A heap type whose instances are NativeObjects and which Python code cannot instantiate.
// `repr` may be null; with `call` its instances are callable. Raises on failure.
PyObject* create_native_type(const char* name, const char* doc, PyMethodDef* methods,
                             PyGetSetDef* getset, reprfunc repr, ternaryfunc call = nullptr);

// A new instance of `type` owning `state`.
nb::object new_native(PyObject* type, std::unique_ptr<NativeState> state);

// The state of an instance of one of the module's classes. REQUIRES: `self` was made by
// new_native with a state of type S.
template <class S>
S& native_state(PyObject* self) {
  return *static_cast<S*>(reinterpret_cast<NativeObject*>(self)->state);
}

}  // namespace larkspindle::python
