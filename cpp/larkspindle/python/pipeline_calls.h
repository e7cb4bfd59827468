#pragma once
// The bodies of the one-shot module functions: execute_pipeline(_with_input),
// execute_pipeline_with_instances and list_registered_node_types, plus the executor every call
// builds for itself.
//
// Every function returning nb::object REQUIRES the interpreter lock and answers the awaitable.

#include <nanobind/nanobind.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "larkspindle/base/task.h"
#include "larkspindle/manifest/manifest.h"
#include "larkspindle/python/boundary.h"
#include "larkspindle/session/pipeline_executor.h"
#include "larkspindle/types/runtime_data.h"

namespace larkspindle::python {

inline constexpr const char* kInstanceLogTarget = "larkspindle_ffi::instance_handler";

// A fresh executor for one call (session::client_executor decides what it holds). Its inline
// Python node factories are bound to `locals`, so coroutines of nodes of this call run on the
// loop of the caller that made it (never on the loop of whichever call came last).
// `loaded_libraries`: streaming sessions also see the node libraries loaded with load_plugin.
base::Task<std::shared_ptr<session::PipelineExecutor>> new_call_executor(
    std::optional<TaskLocals> locals, bool loaded_libraries = false);
// The inline-node part of new_call_executor, for an executor made elsewhere (the benchmark
// harness makes its own).
base::Task<void> bind_inline_nodes(session::PipelineExecutor& executor, TaskLocals locals);

// "Failed to parse manifest: {reader text}" as a ValueError, or the manifest.
// Runs without the interpreter lock; the failure is handed back as a Manifest error carrying
// that text.
types::Result<manifest::ManifestPtr> parse_manifest_text(const std::string& text);

// execute_pipeline / execute_pipeline_with_input: one input (the empty text when absent).
nb::object execute_pipeline_call(const TaskLocals& locals, std::string manifest_json,
                                 std::optional<types::RuntimeData> input, bool metrics);

// execute_pipeline_with_instances: the objects of `node_instances` run in order.
nb::object execute_with_instances_call(nb::handle node_instances,
                                       std::optional<types::RuntimeData> input, bool metrics);

// list_registered_node_types.
nb::object list_registered_node_types_call();

// {"outputs": value, "metrics": "{}"}.
nb::object with_metrics(nb::object value);

}  // namespace larkspindle::python
