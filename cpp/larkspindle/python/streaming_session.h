#pragma once
// PyStreamingSession: a long-lived session held from Python, and create_streaming_session.
//
// The object holds five cells, each behind its own asynchronous mutex: the input sender, the
// audio, video and data receivers, and the session handle. Every awaitable takes its own
// references to the cells it uses, so work may finish after the Python object is gone.
//
// Ending a session:
// - signal_input_complete drops the input sender and ends the handle's input: the session routes
//   what was sent, drains, and its output channels close once everything has flowed out.
// - close never waits behind a pending receive: it first raises the session's closing signal,
//   which makes pending receives give up (they resolve to None), then empties the cells in the
//   order input, audio, video, data, handle, shutting the session down.
// - When the last reference to the handle goes without close (the Python object was dropped),
//   the session is shut down then, so a forgotten session does not run forever.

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
