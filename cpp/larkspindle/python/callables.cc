/*
 * Builds the heap types behind the module's classes and ties one C++ state to each instance:
 * new_native hands the state over, and native_dealloc deletes it when the last reference goes.
 */
#include "larkspindle/python/callables.h"

namespace larkspindle::python {

namespace {

void native_dealloc(PyObject* self) {
  // Read before the memory is freed, as self is unusable afterwards. An instance of a heap type
  // holds a reference to its type, dropped last.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
  // Release runs under the guard too: a failure here must not take the interpreter down.
  PyObject* r = guarded([&]() -> nb::object {
    auto* o = reinterpret_cast<NativeObject*>(self);
    delete o->state;
    o->state = nullptr;
    return nb::none();
  });
  // A deallocator cannot raise to a caller, so the error is reported and freeing continues.
  if (r == nullptr) PyErr_WriteUnraisable(self);
  Py_XDECREF(r);
  freefunc free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(Py_TYPE(self), Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

}  // namespace

// The type keeps pointing into methods and getset, so both arrays must outlive it.
PyObject* create_native_type(const char* name, const char* doc, PyMethodDef* methods,
                             PyGetSetDef* getset, reprfunc repr, ternaryfunc call) {
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&native_dealloc)});
  if (methods) slots.push_back({Py_tp_methods, methods});
  if (getset) slots.push_back({Py_tp_getset, getset});
  if (repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(repr)});
  if (call) slots.push_back({Py_tp_call, reinterpret_cast<void*>(call)});
  slots.push_back({0, nullptr});
  PyType_Spec spec{name, static_cast<int>(sizeof(NativeObject)), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots.data()};
  PyObject* t = PyType_FromSpec(&spec);
  if (t == nullptr) throw nb::python_error();
  return t;
}

nb::object new_native(PyObject* type, std::unique_ptr<NativeState> state) {
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* obj = alloc(tp, 0);
  if (obj == nullptr) throw nb::python_error();
  // Ownership moves only once allocation has succeeded; before that, the unique_ptr frees the
  // state on a throw.
  reinterpret_cast<NativeObject*>(obj)->state = state.release();
  return nb::steal(obj);
}

}  // namespace larkspindle::python
