#pragma once
// The control-plane classes: PyAttachedSession (an in-process attach to a running session's
// control plane), PySubscription (a tap on a node port) and PyInterceptSession (the Python end of
// an intercept: requests in, pass/replace/drop decisions out).

#include <nanobind/nanobind.h>

#include <string>

namespace larkspindle::python {

namespace nb = nanobind;

PyObject* attached_session_type();
PyObject* subscription_type();
PyObject* intercept_type();

// PyStreamingSession.control(): a new PyAttachedSession over the session registered under
// `session_id` on the process-wide control bus, or SessionNotFoundError.
// REQUIRES: the interpreter lock.
nb::object open_control_attach(const std::string& session_id);

}  // namespace larkspindle::python
