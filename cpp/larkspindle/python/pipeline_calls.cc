#include "larkspindle/python/pipeline_calls.h"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/manifest/manifest_json.h"
#include "larkspindle/python/marshal.h"
#include "larkspindle/python/node_registries.h"
#include "larkspindle/session/session_client.h"

namespace larkspindle::python {

using types::Error;
using types::RuntimeData;

// ---- the executor of one call ------------------------------------------------------------

namespace {

// The inline Python node types, bound to the loop of `locals`.
session::ClientFactories inline_factories(TaskLocals locals) {
  session::ClientFactories factories;
  for (const InlineNodeSpec& spec : inline_registry_snapshot()) {
    factories.bound_types.push_back(spec.node_type);
  }
  // A copy of the registry's inline factory that carries this call's loop; a type a
  // higher-priority provider claimed keeps the factory the registry chose.
  factories.bind =
      [locals = std::move(locals)](
          const registry::StreamingNodeFactoryPtr& chosen) -> registry::StreamingNodeFactoryPtr {
    const auto* factory = dynamic_cast<const multiprocess::PythonNodeFactory*>(chosen.get());
    const auto* inline_nodes =
        factory != nullptr ? dynamic_cast<const InlinePythonNodes*>(&factory->maker()) : nullptr;
    if (inline_nodes == nullptr) return nullptr;
    return inline_node_factory(inline_nodes->spec(), locals);
  };
  return factories;
}

}  // namespace

base::Task<std::shared_ptr<session::PipelineExecutor>> new_call_executor(
    std::optional<TaskLocals> locals, bool loaded_libraries) {
  ensure_node_providers();
  session::ClientFactories factories;
  if (locals) factories = inline_factories(std::move(*locals));
  co_return co_await session::client_executor(std::move(factories), loaded_libraries);
}

base::Task<void> bind_inline_nodes(session::PipelineExecutor& executor, TaskLocals locals) {
  co_await session::bind_client_factories(executor, inline_factories(std::move(locals)));
}

types::Result<manifest::ManifestPtr> parse_manifest_text(const std::string& text) {
  auto parsed = manifest::read_manifest_text(text);
  if (!parsed) {
    return std::unexpected(
        Error::manifest("Failed to parse manifest: " + parsed.error().to_string()));
  }
  return std::make_shared<const manifest::Manifest>(std::move(*parsed));
}

nb::object with_metrics(nb::object value) {
  nb::dict out;
  out["outputs"] = std::move(value);
  out["metrics"] = nb::str("{}");
  return out;
}

namespace {

Deliver raise_error_value(Error error) {
  return Deliver([error = std::move(error)]() -> nb::object {
    set_python_error(error);
    throw nb::python_error();
  });
}

Deliver raise_value_error_text(std::string text) {
  return Deliver([text = std::move(text)]() -> nb::object { raise_value_error(text); });
}

// ---- execute_pipeline(_with_input) -------------------------------------------------------

Body execute_body(TaskLocals locals, std::string manifest_json, std::optional<RuntimeData> input,
                  bool metrics) {
  auto manifest = parse_manifest_text(manifest_json);
  if (!manifest) co_return raise_value_error_text(manifest.error().text());
  std::optional<TaskLocals> bound(std::move(locals));
  std::shared_ptr<session::PipelineExecutor> executor = co_await new_call_executor(bound);
  RuntimeData data = input ? std::move(*input) : RuntimeData::text("");
  session::TransportData envelope = session::TransportData::create(std::move(data));
  manifest::ManifestPtr shared = *manifest;
  auto output = co_await executor->execute_with_input(std::move(shared), std::move(envelope));
  if (!output) co_return raise_error_value(output.error());
  co_return Deliver([value = std::move(output->data), metrics]() mutable -> nb::object {
    nb::object converted = runtime_data_to_python(std::move(value));
    return metrics ? with_metrics(std::move(converted)) : converted;
  });
}

// ---- list_registered_node_types ------------------------------------------------------------

Body list_types_body() {
  std::shared_ptr<session::PipelineExecutor> executor = co_await new_call_executor(std::nullopt);
  std::vector<std::string> names;
  {
    auto guard = co_await executor->registry().read();
    names = guard->list_types();
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  co_return Deliver([names = std::move(names)]() -> nb::object {
    nb::list out;
    for (const auto& n : names) out.append(nb::str(n.c_str(), n.size()));
    return out;
  });
}

// ---- execute_pipeline_with_instances ----------------------------------------------------

bool has_attr(nb::handle obj, const char* name) {
  int r = PyObject_HasAttrString(obj.ptr(), name);
  if (PyErr_Occurred()) PyErr_Clear();
  return r == 1;
}

// Drives one Python object of the chain. Everything here REQUIRES the interpreter lock.
// cleanup() runs at most once per object: explicitly after a successful run, or when the
// executor is released without one.
class InstanceExecutor {
 public:
  InstanceExecutor(nb::handle instance, std::string node_id)
      : node_id_(std::move(node_id)), instance_(nb::borrow(instance)) {
    if (!has_attr(instance, "process")) {
      raise(PyExc_AttributeError,
            fmt::format("Node '{}' missing required process() method", node_id_));
    }
    if (!has_attr(instance, "initialize")) {
      raise(PyExc_AttributeError,
            fmt::format("Node '{}' missing required initialize() method", node_id_));
    }
    PyObject* flag = PyObject_GetAttrString(instance.ptr(), "is_streaming");
    if (flag == nullptr) {
      PyErr_Clear();
    } else {
      is_streaming_ = flag == Py_True;
      Py_DECREF(flag);
    }
    LK_LOG(debug, kInstanceLogTarget, "Created InstanceExecutor for node: {} (streaming: {})",
           node_id_, is_streaming_);
  }
  InstanceExecutor(const InstanceExecutor&) = delete;
  InstanceExecutor& operator=(const InstanceExecutor&) = delete;

  ~InstanceExecutor() {
    if (!cleaned_) {
      try {
        cleanup();
      } catch (nb::python_error& e) {
        LK_LOG(warn, kInstanceLogTarget, "Cleanup during drop failed for '{}': {}", node_id_,
               exception_text(e));
      }
    }
    LK_LOG(debug, kInstanceLogTarget, "Dropping InstanceExecutor for node: {}", node_id_);
  }

  const std::string& node_id() const { return node_id_; }

  std::optional<RuntimeData> process(const RuntimeData& value) {
    nb::object arg = runtime_data_to_python(value);
    nb::object result;
    try {
      result = instance_.attr("process")(arg);
    } catch (nb::python_error& e) {
      LK_LOG(error, kInstanceLogTarget, "Node '{}' process() failed: {}", node_id_,
             exception_text(e));
      throw;
    }
    if (result.is_none()) {
      LK_LOG(debug, kInstanceLogTarget, "Node '{}' returned None (no output)", node_id_);
      return std::nullopt;
    }
    RuntimeData out = python_to_runtime_data(result);
    LK_LOG(debug, kInstanceLogTarget, "Node '{}' produced output", node_id_);
    return out;
  }

  void cleanup() {
    cleaned_ = true;
    try {
      (void)instance_.attr("cleanup")();
    } catch (nb::python_error& e) {
      LK_LOG(warn, kInstanceLogTarget, "Failed to cleanup node '{}': {}", node_id_,
             exception_text(e));
      throw;
    }
    LK_LOG(debug, kInstanceLogTarget, "Cleaned up node: {}", node_id_);
  }

 private:
  std::string node_id_;
  nb::object instance_;
  bool is_streaming_ = false;  // reported in the creation log only
  bool cleaned_ = false;
};

// Releases the executors in chain order, whichever way the run ends.
struct InstanceChain {
  std::vector<std::unique_ptr<InstanceExecutor>> executors;
  ~InstanceChain() {
    for (auto& e : executors) e.reset();
  }
};

nb::object run_instances(nb::handle node_instances, std::optional<RuntimeData> input,
                         bool metrics) {
  InstanceChain chain;
  const Py_ssize_t n = PyList_Size(node_instances.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::handle obj = PyList_GetItem(node_instances.ptr(), i);
    chain.executors.push_back(
        std::make_unique<InstanceExecutor>(obj, fmt::format("instance_{}", i)));
  }
  if (chain.executors.empty()) raise_value_error("Cannot execute empty pipeline");
  for (const auto& e : chain.executors) {
    LK_LOG(debug, kInstanceLogTarget, "InstanceExecutor::initialize() stub for node: {}",
           e->node_id());
  }
  RuntimeData current = input ? std::move(*input) : RuntimeData::text("");
  for (const auto& e : chain.executors) {
    std::optional<RuntimeData> out = e->process(current);
    if (!out) raise_runtime_error(fmt::format("Node '{}' produced no output", e->node_id()));
    current = std::move(*out);
  }
  for (const auto& e : chain.executors) e->cleanup();
  nb::object value = runtime_data_to_python(std::move(current));
  if (metrics) value = with_metrics(std::move(value));
  return value;
}

// What the chain's run hands back to the caller's loop: the converted result, or the exception
// the run raised. Held as shared references: the run ends on a pool thread without the lock.
struct InstancesOutcome {
  SharedPyRef value;
  SharedPyRef error;
};

Body instances_body(SharedPyRef node_instances, std::optional<RuntimeData> input, bool metrics) {
  // The chain is user code that may take its time: it runs on the blocking pool, taking the
  // interpreter lock there, never on the caller's loop thread (which would stall the loop for
  // the whole run) nor on a runtime worker (which would stall that worker's sessions). The
  // objects are called strictly one after another, all on that one pool thread.
  auto running = base::spawn_blocking(
      [node_instances, input = std::move(input), metrics]() mutable -> InstancesOutcome {
        InstancesOutcome out;
        WorkerGil gil;
        if (!gil) return out;  // the interpreter is going away: nobody is left to answer
        try {
          out.value = share(run_instances(node_instances->get(), std::move(input), metrics));
        } catch (nb::python_error& e) {
          out.error = share(e.value());
        }
        return out;
      });
  auto joined = co_await running.join();
  if (!joined) {
    std::string why = joined.error().message;
    co_return Deliver([why]() -> nb::object {
      raise_runtime_error(fmt::format("execute_pipeline_with_instances: {}", why));
    });
  }
  InstancesOutcome outcome = std::move(*joined);
  co_return Deliver([outcome = std::move(outcome)]() -> nb::object {
    if (outcome.error) {
      nb::object exc = outcome.error->get();
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
      throw nb::python_error();
    }
    if (!outcome.value) raise_runtime_error("the interpreter is shutting down");
    return outcome.value->get();
  });
}

}  // namespace

nb::object execute_pipeline_call(const TaskLocals& locals, std::string manifest_json,
                                 std::optional<RuntimeData> input, bool metrics) {
  return spawn_awaitable_on(
      locals, execute_body(locals, std::move(manifest_json), std::move(input), metrics));
}

nb::object execute_with_instances_call(nb::handle node_instances, std::optional<RuntimeData> input,
                                       bool metrics) {
  // A list copy: the chain is fixed at call time, whatever the caller does to its sequence.
  nb::object list = nb::steal(PySequence_List(node_instances.ptr()));
  if (!list.is_valid()) throw nb::python_error();
  return spawn_awaitable(instances_body(share(list), std::move(input), metrics));
}

nb::object list_registered_node_types_call() { return spawn_awaitable(list_types_body()); }

}  // namespace larkspindle::python
