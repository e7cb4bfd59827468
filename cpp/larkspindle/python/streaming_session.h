#pragma once
// PyStreamingSession: a long-lived session held from Python, and create_streaming_session.
//
// The object holds the session's client (session::SessionClient: input order, the race between a
// send and a close, ending input, the close ordering and its bounded drain, close-on-drop) and
// its outputs (session::SessionOutputs: the receivers, the put-back of values a cancelled
// receive took, the receive priority). Every awaitable takes its own references to what it
// uses, so work may finish after the Python object is gone. This file only converts and bridges
// to asyncio.
//
// A node's failure (session/node_failure.h) comes out of recv_output as the item
// ("error", {"node_id": ..., "error": ...}), in order with the outputs; the kind receives raise
// it as RuntimeError "Node '{}' failed: {}".

#include <nanobind/nanobind.h>

#include <string>

#include "larkspindle/python/boundary.h"

namespace larkspindle::python {

// The class object, built once per process.
PyObject* streaming_session_type();

// create_streaming_session: the awaitable resolving to a new PyStreamingSession.
// REQUIRES: the interpreter lock.
nb::object create_streaming_session_call(const TaskLocals& locals, std::string manifest_json);

}  // namespace larkspindle::python
