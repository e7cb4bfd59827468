#pragma once
// PyStreamingSession: a long-lived session held from Python, and create_streaming_session.
//
// The object holds the input sender and the session handle, each behind its own asynchronous
// mutex, and the session's outputs (session::SessionOutputs: the receivers, the put-back of
// values a cancelled receive took, the receive priority, the closing signal and the bounded
// close drain). Every awaitable takes its own references to what it uses, so work may finish
// after the Python object is gone. This file only converts and bridges to asyncio.
//
// Ending a session:
// - signal_input_complete drops the input sender and ends the handle's input: the session routes
//   what was sent, drains, and its output channels close once everything has flowed out.
// - close never waits behind a pending receive: it first raises the session's closing signal,
//   which makes pending receives give up (they resolve to None), then shuts the session down,
//   drops the input sender, drains the outputs until the session has ended (bounded) and waits
//   for its router.
// - When the last reference to the handle goes without close (the Python object was dropped),
//   the session is shut down then, so a forgotten session does not run forever.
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
