// The extension module larkspindle.runtime.
//
// Module functions and class methods are plain CPython callables (vectorcall with keywords) so
// that each carries its exact text signature in its doc head ("name(args)\n--\n\n"); every one
// goes through match_args and the call guard of boundary.h. nanobind is used for object
// handling, NumPy arrays and the internal callbacks.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "larkspindle/base/log.h"
#include "larkspindle/base/version.h"
#include "larkspindle/python/boundary.h"
#include "larkspindle/python/inline_node.h"
#include "larkspindle/python/marshal.h"
#include "larkspindle/python/node_registries.h"
#include "larkspindle/python/testing_hooks.h"
#include "larkspindle/registry/streaming_node_registry.h"

namespace nb = nanobind;

namespace larkspindle::python {
namespace {

// ---- trampolines ---------------------------------------------------------------------------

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

std::string missing_machinery(const char* what, const char* needs) {
  return fmt::format("{} is not available yet: {} is not part of this build", what, needs);
}
constexpr const char* kNeedsExecutor = "the pipeline executor (PipelineExecutor)";
constexpr const char* kNeedsSessions = "the streaming session router";
constexpr const char* kNeedsControl = "the in-process control transport";
constexpr const char* kNeedsBench = "the benchmark harness";
constexpr const char* kNeedsTelephony = "the telephony gateway";

// ---- module functions ----------------------------------------------------------------------

struct ExecutePipeline {
  static inline const ParamSpec spec{"execute_pipeline()", {"manifest_json", "enable_metrics"}, 2};
  static nb::object run(PyObject*, std::vector<PyObject*>& a) {
    arg_str(a[0], "manifest_json");
    arg_opt_bool(a[1], "enable_metrics");
    TaskLocals locals = capture_task_locals();
    return spawn_awaitable_on(locals, failing_body(missing_machinery("execute_pipeline", kNeedsExecutor)));
  }
};

struct ExecutePipelineWithInput {
  static inline const ParamSpec spec{
      "execute_pipeline_with_input()", {"manifest_json", "input_data", "enable_metrics"}, 3};
  static nb::object run(PyObject*, std::vector<PyObject*>& a) {
    arg_str(a[0], "manifest_json");
    if (PyUnicode_Check(a[1])) {
      raise_type_error("argument 'input_data': Can't extract `str` to `Vec`");
    }
    nb::object seq = nb::steal(PySequence_Fast(a[1], "argument 'input_data': expected a sequence"));
    if (!seq.is_valid()) throw nb::python_error();
    arg_opt_bool(a[2], "enable_metrics");
    TaskLocals locals = capture_task_locals();
    // Every item is converted now: a bad item fails the call before any work starts.
    std::vector<types::RuntimeData> inputs;
    const Py_ssize_t n = PySequence_Size(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
      nb::object item = nb::steal(PySequence_GetItem(seq.ptr(), i));
      if (!item.is_valid()) throw nb::python_error();
      inputs.push_back(python_to_runtime_data(item));
    }
    return spawn_awaitable_on(
        locals, failing_body(missing_machinery("execute_pipeline_with_input", kNeedsExecutor)));
  }
};

struct ExecutePipelineWithInstances {
  static inline const ParamSpec spec{"execute_pipeline_with_instances()",
                                     {"node_instances", "input_data", "enable_metrics"}, 3};
  static nb::object run(PyObject*, std::vector<PyObject*>& a) {
    arg_opt_bool(a[2], "enable_metrics");
    return spawn_awaitable(
        failing_body(missing_machinery("execute_pipeline_with_instances", kNeedsExecutor)));
  }
};

struct BenchmarkPipeline {
  static inline const ParamSpec spec{
      "benchmark_pipeline()", {"manifest_json", "input_paths", "options_json"}, 3};
  static nb::object run(PyObject*, std::vector<PyObject*>& a) {
    arg_str(a[0], "manifest_json");
    arg_str_list(a[1], "input_paths");
    arg_opt_str(a[2], "options_json");
    TaskLocals locals = capture_task_locals();
    return spawn_awaitable_on(locals,
                              failing_body(missing_machinery("benchmark_pipeline", kNeedsBench)));
  }
};

struct GetRuntimeVersion {
  static nb::object run(PyObject*) { return nb::str(std::string(base::kVersion).c_str()); }
};

struct IsAvailable {
  static nb::object run(PyObject*) { return nb::bool_(true); }
};

struct RegisterInlineNodeClass {
  static inline const ParamSpec spec{"register_inline_node_class()",
                                     {"cls", "node_type", "multi_output", "description",
                                      "category", "accepts", "produces"},
                                     1};
  static nb::object run(PyObject*, std::vector<PyObject*>& a) {
    nb::handle cls = a[0];
    std::optional<std::string> node_type = arg_opt_str(a[1], "node_type");
    bool multi_output = arg_bool(a[2], "multi_output", false);
    auto description = arg_opt_str(a[3], "description");
    auto category = arg_opt_str(a[4], "category");
    auto accepts = arg_opt_str_list(a[5], "accepts");
    auto produces = arg_opt_str_list(a[6], "produces");
    if (!node_type) {
      PyObject* name = PyObject_GetAttrString(cls.ptr(), "__name__");
      if (name == nullptr) throw nb::python_error();
      nb::object n = nb::steal(name);
      if (!PyUnicode_Check(name)) {
        raise_value_error(fmt::format("cls has no __name__: '{}' object is not an instance of 'str'",
                                      py_type_name(n)));
      }
      node_type = nb::cast<std::string>(n);
    }
    InlineNodeSpec spec;
    spec.node_type = *node_type;
    spec.accepts = accepts.value_or(std::vector<std::string>{});
    spec.produces = produces.value_or(std::vector<std::string>{});
    spec.description = std::move(description);
    spec.category = std::move(category);
    spec.cls = share(cls);
    spec.multi_output = multi_output;
    inline_registry_insert(std::move(spec));
    return nb::str(node_type->c_str());
  }
};

struct RegisterPythonNodeType {
  static inline const ParamSpec spec{"register_python_node_type()",
                                     {"node_type", "python_class", "multi_output", "description",
                                      "category", "accepts", "produces"},
                                     1};
  static nb::object run(PyObject*, std::vector<PyObject*>& a) {
    PythonNodeSpec spec;
    spec.node_type = arg_str(a[0], "node_type");
    spec.python_class = arg_opt_str(a[1], "python_class").value_or(spec.node_type);
    spec.multi_output = arg_bool(a[2], "multi_output", false);
    spec.description = arg_opt_str(a[3], "description");
    spec.category = arg_opt_str(a[4], "category");
    spec.accepts = arg_opt_str_list(a[5], "accepts").value_or(std::vector<std::string>{});
    spec.produces = arg_opt_str_list(a[6], "produces").value_or(std::vector<std::string>{});
    register_python_node(std::move(spec));
    return nb::none();
  }
};

struct UnregisterNodeType {
  static inline const ParamSpec spec{"unregister_node_type()", {"node_type"}, 1};
  static nb::object run(PyObject*, std::vector<PyObject*>& a) {
    std::string node_type = arg_str(a[0], "node_type");
    const bool from_inline = inline_registry_remove(node_type);
    const bool from_python = unregister_python_node(node_type);  // runs either way
    return nb::bool_(from_inline || from_python);
  }
};

Body list_types_body() {
  ensure_node_providers();
  std::vector<std::string> names = registry::StreamingNodeRegistry::from_providers().list_types();
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  co_return Deliver([names = std::move(names)]() -> nb::object {
    nb::list out;
    for (const auto& n : names) out.append(nb::str(n.c_str(), n.size()));
    return out;
  });
}

struct ListRegisteredNodeTypes {
  static nb::object run(PyObject*) { return spawn_awaitable(list_types_body()); }
};

struct CreateStreamingSession {
  static inline const ParamSpec spec{"create_streaming_session()", {"manifest_json"}, 1};
  static nb::object run(PyObject*, std::vector<PyObject*>& a) {
    arg_str(a[0], "manifest_json");
    TaskLocals locals = capture_task_locals();
    return spawn_awaitable_on(
        locals, failing_body(missing_machinery("create_streaming_session", kNeedsSessions)));
  }
};

struct LoadPlugin {
  static inline const ParamSpec spec{"load_plugin()", {"path"}, 1};
  static nb::object run(PyObject*, std::vector<PyObject*>& a) {
    std::string path = arg_str(a[0], "path");
    if (auto known = loaded_bundle_types(path)) {
      nb::list out;
      for (const auto& n : *known) out.append(nb::str(n.c_str()));
      return out;
    }
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      raise_runtime_error(fmt::format("load_plugin {}: {} (os error {})", path,
                                      std::strerror(ENOENT), ENOENT));
    }
    raise_runtime_error(
        fmt::format("load_plugin {}: {}", path, missing_machinery("plugin loading", "the node plugin loader")));
  }
};

struct ListLoadedPlugins {
  static nb::object run(PyObject*) {
    nb::list out;
    for (const auto& [path, types] : list_loaded_bundles()) {
      nb::list names;
      for (const auto& n : types) names.append(nb::str(n.c_str()));
      out.append(nb::make_tuple(nb::str(path.c_str()), names));
    }
    return out;
  }
};

// ---- doc texts ----------------------------------------------------------------------------

constexpr const char* kExecutePipelineDoc =
    "execute_pipeline(manifest_json, enable_metrics)\n--\n\n"
    "Execute a pipeline from a JSON manifest\n\n"
    "Arguments:\n"
    "    manifest_json: the pipeline manifest as JSON text\n"
    "    enable_metrics: when True, resolve to {\"outputs\": ..., \"metrics\": ...}\n\n"
    "Returns:\n"
    "    An awaitable resolving to the first output of the pipeline.\n\n"
    "Example:\n"
    "    result = await execute_pipeline(manifest_json, False)";

constexpr const char* kExecuteWithInputDoc =
    "execute_pipeline_with_input(manifest_json, input_data, enable_metrics)\n--\n\n"
    "Execute a pipeline with input data\n\n"
    "Arguments:\n"
    "    manifest_json: the pipeline manifest as JSON text\n"
    "    input_data: a list of input values (the first one is sent)\n"
    "    enable_metrics: when True, resolve to {\"outputs\": ..., \"metrics\": ...}\n\n"
    "Returns:\n"
    "    An awaitable resolving to the first output of the pipeline.\n\n"
    "Example:\n"
    "    result = await execute_pipeline_with_input(manifest_json, [\"hello\"], False)";

constexpr const char* kExecuteWithInstancesDoc =
    "execute_pipeline_with_instances(node_instances, input_data, enable_metrics)\n--\n\n"
    "Execute pipeline directly with Python Node instances (Feature 011)\n\n"
    "Bypasses the node registry and runs the given instances in sequence.";

constexpr const char* kBenchmarkDoc =
    "benchmark_pipeline(manifest_json, input_paths, options_json)\n--\n\n"
    "Run the reusable Larkspindle benchmark harness from Python.\n\n"
    "The awaitable resolves to the report as JSON text. `options_json` is a JSON object with\n"
    "the keys manifest_path, utterances, warmup, realtime_pace, single_shot, output_kind,\n"
    "response_timeout_secs, capture_dir, capture_tag, output_path and prewarm.";

constexpr const char* kVersionDoc = "get_runtime_version()\n--\n\nGet runtime version information";
constexpr const char* kAvailableDoc =
    "is_available()\n--\n\nReturn True: the native runtime is available.";

constexpr const char* kRegisterInlineDoc =
    "register_inline_node_class(cls, node_type=None, multi_output=False, description=None, "
    "category=None, accepts=None, produces=None)\n--\n\n"
    "Register a Python class as an inline node — instantiated and called\n"
    "in process. Meant for classes defined inline, in `__main__` or in a REPL,\n"
    "which a child process cannot import by dotted path. The class should\n"
    "subclass `larkspindle.core.node.Node` (not verified). The runtime calls\n"
    "`cls(**params)` and then `instance.process(data)`.\n\n"
    "Returns the registered node type name.";

constexpr const char* kRegisterPythonDoc =
    "register_python_node_type(node_type, python_class=None, multi_output=False, "
    "description=None, category=None, accepts=None, produces=None)\n--\n\n"
    "Register a Python class as a dotted-path node — instantiated in a\n"
    "child process via `importlib.import_module`. The class must be importable\n"
    "from the child's `PYTHONPATH`.";

constexpr const char* kUnregisterDoc =
    "unregister_node_type(node_type)\n--\n\n"
    "Remove a node type from both inline and dotted-path registries.\n"
    "Returns true if anything was removed.";

constexpr const char* kListTypesDoc =
    "list_registered_node_types()\n--\n\n"
    "List every node type the native runtime can create: built-in native nodes,\n"
    "built-in Python nodes, late-registered dotted-path nodes and inline nodes.\n\n"
    "Resolves to a sorted, deduplicated list of node type names.";

constexpr const char* kCreateSessionDoc =
    "create_streaming_session(manifest_json)\n--\n\n"
    "Create a long-lived streaming session for the given manifest.\n\n"
    "Returns a Python coroutine resolving to a `PyStreamingSession`. Each call builds a\n"
    "fresh `PipelineExecutor`, so sessions are independent; prewarming is not used.\n\n"
    "Example:\n"
    "    session = await create_streaming_session(manifest_json)\n"
    "    await session.send_input({\"type\": \"audio\", \"samples\": samples,\n"
    "                              \"sample_rate\": 16000, \"channels\": 1})\n"
    "    out = await session.recv_audio()\n"
    "    await session.close()";

constexpr const char* kLoadPluginDoc =
    "load_plugin(path)\n--\n\n"
    "Load a `.so` / `.dll` / `.dylib` plugin and register its node types\n"
    "for streaming sessions created afterwards. Idempotent on identical paths.\n"
    "Raises `RuntimeError` when the file cannot be loaded.";

constexpr const char* kListPluginsDoc =
    "list_loaded_plugins()\n--\n\n"
    "Returns the list of `(plugin_path, exposed_node_types)` pairs for\n"
    "every plugin loaded so far in this process.";

PyMethodDef kModuleFunctions[] = {
    fastcall_def<ExecutePipeline>("execute_pipeline", kExecutePipelineDoc),
    fastcall_def<ExecutePipelineWithInput>("execute_pipeline_with_input", kExecuteWithInputDoc),
    fastcall_def<ExecutePipelineWithInstances>("execute_pipeline_with_instances",
                                               kExecuteWithInstancesDoc),
    fastcall_def<BenchmarkPipeline>("benchmark_pipeline", kBenchmarkDoc),
    noargs_def<GetRuntimeVersion>("get_runtime_version", kVersionDoc),
    noargs_def<IsAvailable>("is_available", kAvailableDoc),
    fastcall_def<RegisterInlineNodeClass>("register_inline_node_class", kRegisterInlineDoc),
    fastcall_def<RegisterPythonNodeType>("register_python_node_type", kRegisterPythonDoc),
    fastcall_def<UnregisterNodeType>("unregister_node_type", kUnregisterDoc),
    noargs_def<ListRegisteredNodeTypes>("list_registered_node_types", kListTypesDoc),
    fastcall_def<CreateStreamingSession>("create_streaming_session", kCreateSessionDoc),
};
PyMethodDef kPluginFunctions[] = {
    fastcall_def<LoadPlugin>("load_plugin", kLoadPluginDoc),
    noargs_def<ListLoadedPlugins>("list_loaded_plugins", kListPluginsDoc),
};

void add_functions(nb::module_& m, PyMethodDef* defs, std::size_t n) {
  nb::str module_name("larkspindle.runtime");
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* f = PyCFunction_NewEx(&defs[i], m.ptr(), module_name.ptr());
    if (f == nullptr) throw nb::python_error();
    if (PyModule_AddObject(m.ptr(), defs[i].ml_name, f) != 0) {
      Py_DECREF(f);
      throw nb::python_error();
    }
  }
}

// ---- classes -------------------------------------------------------------------------------

// The Python object of the session-side classes: a header and one owned C++ state. Instances
// are made only by the runtime (no constructor is callable from Python).
struct SessionObject {
  PyObject_HEAD
  std::string* session_id;
};

void session_dealloc(PyObject* self) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
  // Release runs under the guard too: a failure here must not take the interpreter down.
  PyObject* r = guarded([&]() -> nb::object {
    delete reinterpret_cast<SessionObject*>(self)->session_id;
    return nb::none();
  });
  if (r == nullptr) PyErr_WriteUnraisable(self);
  Py_XDECREF(r);
  freefunc free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(Py_TYPE(self), Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

template <const char* const* What, const char* const* Needs>
struct Unavailable {
  static nb::object run(PyObject*) { raise_runtime_error(missing_machinery(*What, *Needs)); }
  static nb::object run(PyObject*, std::vector<PyObject*>&) {
    raise_runtime_error(missing_machinery(*What, *Needs));
  }
};

#define LK_UNAVAILABLE(ident, what, needs)                 \
  constexpr const char* ident##_what = what;              \
  using ident = Unavailable<&ident##_what, &needs##_ptr>;

constexpr const char* kNeedsSessions_ptr = kNeedsSessions;
constexpr const char* kNeedsControl_ptr = kNeedsControl;
constexpr const char* kNeedsTelephony_ptr = kNeedsTelephony;

LK_UNAVAILABLE(SessionMethod, "PyStreamingSession", kNeedsSessions)
LK_UNAVAILABLE(AttachedMethod, "PyAttachedSession", kNeedsControl)
LK_UNAVAILABLE(SubscriptionMethod, "PySubscription", kNeedsControl)
LK_UNAVAILABLE(InterceptMethod, "PyInterceptSession", kNeedsControl)
LK_UNAVAILABLE(TelephonyMethod, "TelephonyServer", kNeedsTelephony)

struct SendInput : SessionMethod {
  static inline const ParamSpec spec{"PyStreamingSession.send_input()", {"data"}, 1};
};

struct AttachedPublish : AttachedMethod {
  static inline const ParamSpec spec{"PyAttachedSession.publish()", {"address", "data"}, 2};
};
struct AttachedPublishOut : AttachedMethod {
  static inline const ParamSpec spec{"PyAttachedSession.publish_out()", {"address", "data"}, 2};
};
struct AttachedSubscribe : AttachedMethod {
  static inline const ParamSpec spec{"PyAttachedSession.subscribe()", {"address"}, 1};
};
struct AttachedSubscribeIn : AttachedMethod {
  static inline const ParamSpec spec{"PyAttachedSession.subscribe_in()", {"address"}, 1};
};
struct AttachedSetNodeState : AttachedMethod {
  static inline const ParamSpec spec{
      "PyAttachedSession.set_node_state()", {"node_id", "state"}, 2};
};
struct AttachedClearNodeState : AttachedMethod {
  static inline const ParamSpec spec{"PyAttachedSession.clear_node_state()", {"node_id"}, 1};
};
struct AttachedIntercept : AttachedMethod {
  static inline const ParamSpec spec{
      "PyAttachedSession.intercept()", {"address", "deadline_ms"}, 2};
};
struct InterceptComplete : InterceptMethod {
  static inline const ParamSpec spec{"PyInterceptSession.complete()",
                                     {"correlation_id", "decision_kind", "replacement"},
                                     3};
};

PyObject* session_id_get(PyObject* self, void*) {
  return guarded([&]() -> nb::object {
    auto* o = reinterpret_cast<SessionObject*>(self);
    return nb::str(o->session_id ? o->session_id->c_str() : "");
  });
}

PyObject* session_repr(PyObject* self) {
  return guarded([&]() -> nb::object {
    auto* o = reinterpret_cast<SessionObject*>(self);
    return nb::str(fmt::format("PyStreamingSession(session_id='{}')",
                               o->session_id ? *o->session_id : std::string())
                       .c_str());
  });
}

PyMethodDef kSessionMethods[] = {
    fastcall_def<SendInput>(
        "send_input",
        "send_input($self, data)\n--\n\n"
        "Push one input frame. `data` accepts the same shapes\n`execute_pipeline_with_input` "
        "does: numpy arrays, `{\"type\":\"audio\", ...}`\ndicts, strings, bytes, or anything "
        "`python_to_runtime_data` recognises.\n\nReturns a coroutine resolving to `None`. Raises "
        "`RuntimeError` if the\ninput channel is closed."),
    noargs_def<SessionMethod>(
        "recv_audio",
        "recv_audio($self)\n--\n\n"
        "Await the next audio-kind output. Resolves to a Python dict (same\nshape "
        "`runtime_data_to_python` produces) or `None` when the channel\ncloses."),
    noargs_def<SessionMethod>(
        "recv_data",
        "recv_data($self)\n--\n\n"
        "Await the next data-kind output (text / json / numpy / tensor / etc.)."),
    noargs_def<SessionMethod>("recv_video",
                              "recv_video($self)\n--\n\nAwait the next video-kind output."),
    noargs_def<SessionMethod>(
        "recv_output",
        "recv_output($self)\n--\n\n"
        "Await the next output across all kinds. Resolves to `(kind, data)` or\n`None` once "
        "every kind channel is closed. `kind` is one of\n`\"audio\" | \"video\" | \"data\"`."),
    noargs_def<SessionMethod>(
        "try_recv_audio",
        "try_recv_audio($self)\n--\n\n"
        "Non-blocking peek on audio. Returns the next frame, or `None` if\nthe channel is empty "
        "/ closed / locked."),
    noargs_def<SessionMethod>("try_recv_data", "try_recv_data($self)\n--\n\n"),
    noargs_def<SessionMethod>("try_recv_video", "try_recv_video($self)\n--\n\n"),
    noargs_def<SessionMethod>(
        "signal_input_complete",
        "signal_input_complete($self)\n--\n\n"
        "Signal end-of-input. After this, `send_input` raises. Outputs continue\nto drain until "
        "each kind channel closes naturally."),
    noargs_def<SessionMethod>(
        "close", "close($self)\n--\n\nGracefully tear down the session. Idempotent."),
    noargs_def<SessionMethod>(
        "control",
        "control($self)\n--\n\n"
        "Open an in-proc control attach against this session.\n\nReturns a `PyAttachedSession` "
        "resolved through the process-global\n`SessionControlBus`. Raises "
        "`SessionNotFoundError` if the session is\nnot yet registered (e.g. called before "
        "`create_streaming_session`\ncompletes, or after `close`)."),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kSessionGetSet[] = {
    {"session_id", &session_id_get, nullptr, "Session id assigned by the executor.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kAttachedMethods[] = {
    fastcall_def<AttachedSubscribe>(
        "subscribe",
        "subscribe($self, address)\n--\n\n"
        "Subscribe to outputs from a node port. Returns a coroutine that\nresolves to a "
        "[`PySubscription`]. The caller must await the coroutine.\n\n`address` format: "
        "`\"node_id.out[.port]\"`."),
    fastcall_def<AttachedSubscribeIn>(
        "subscribe_in",
        "subscribe_in($self, address)\n--\n\n"
        "Subscribe to a `.in` address — bypasses the direction check of\n:meth:`subscribe`.\n\n"
        "Used for control-plane communication where an external process must\nread from a "
        "``.in`` address that the publisher writes to.\n\n`address` format: "
        "`\"node_id.in[.port]\"`."),
    fastcall_def<AttachedPublish>(
        "publish",
        "publish($self, address, data)\n--\n\n"
        "Inject `data` at a node's input. `data` is a Python object in the\nsame shapes that "
        "`python_to_runtime_data` accepts (dict, str, bytes).\n\n`address` format: "
        "`\"node_id.in[.port]\"`.\n\nThe object is taken as is and converted on the runtime "
        "side with\n`python_to_runtime_data` rather than as serialized bytes, which keeps the\n"
        "Python adapter thin."),
    fastcall_def<AttachedPublishOut>(
        "publish_out",
        "publish_out($self, address, data)\n--\n\n"
        "Publish data to a ``.out`` address — bypasses the direction check of\n:meth:`publish`."
        "\n\nUsed for control-plane communication where an external process must\nwrite to a "
        "``.out`` address that a subscriber reads from.\n\n`address` format: "
        "`\"node_id.out[.port]\"`."),
    fastcall_def<AttachedSetNodeState>(
        "set_node_state",
        "set_node_state($self, node_id, state)\n--\n\n"
        "Set the execution state of a node. `state` is the integer value of the\nPython "
        "`NodeState` enum (0/1=Enabled, 2=Bypass, 3=Disabled)."),
    fastcall_def<AttachedClearNodeState>(
        "clear_node_state",
        "clear_node_state($self, node_id)\n--\n\n"
        "Clear any runtime state override for a node (returns it to `Enabled`)."),
    fastcall_def<AttachedIntercept>(
        "intercept",
        "intercept($self, address, deadline_ms)\n--\n\n"
        "Open an intercept slot on `addr`. Returns a coroutine that resolves to\na "
        "[`PyInterceptSession`]. The caller drives the session by calling\n`await sess.recv()` "
        "to obtain `(correlation_id, data)` tuples and\n`await sess.complete(cid, kind, "
        "replacement)` to reply.\n\n`address` format: `\"node_id.out[.port]\"`.\n"
        "`deadline_ms`: how long (in ms) the bus waits for a reply before\npassing the frame "
        "through unconditionally."),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kSubscriptionMethods[] = {
    noargs_def<SubscriptionMethod>(
        "recv",
        "recv($self)\n--\n\n"
        "Await the next tap item.\n\n- Resolves to the Python form of the next `RuntimeData` "
        "value.\n- Resolves to `None` after a lag (the broadcast buffer was full; keep calling)."
        "\n- Raises `StopAsyncIteration` when the channel is closed and the session is gone."),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kInterceptMethods[] = {
    noargs_def<InterceptMethod>(
        "recv",
        "recv($self)\n--\n\n"
        "Await the next intercept request.\n\nReturns `(correlation_id: int, data: Any)` on "
        "success.\nReturns `None` when the bus closes the upstream channel (session ended)."),
    fastcall_def<InterceptComplete>(
        "complete",
        "complete($self, correlation_id, decision_kind, replacement)\n--\n\n"
        "Resolve one intercept request.\n\n`decision_kind`:\n  0 = pass_through (replacement "
        "ignored)\n  1 = replace (replacement must be a Python data object)\n  2 = drop "
        "(replacement ignored)"),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kSessionClassDoc =
    "Long-lived streaming session handle, callable from Python.\n\n"
    "The handle is cheap to copy and every shared cell sits behind its own lock, so\n"
    "several Python tasks can share the session: one driving input and one draining\n"
    "each output kind.";
constexpr const char* kAttachedClassDoc =
    "In-proc control-bus handle. Wraps [`InProcControlTransport`] and exposes\n"
    "coroutine-returning methods that the Python `_InProcTransport` adapter\n"
    "calls directly (no gRPC round-trip).\n\nObtain via `PyStreamingSession.control()`.";
constexpr const char* kSubscriptionClassDoc =
    "Async handle to a node-output tap. Created by `PyAttachedSession.subscribe`.\n\n"
    "Call `await sub.recv()` in a loop to receive items:\n"
    "- Returns the Python representation of a `RuntimeData` frame on success.\n"
    "- Returns `None` on broadcast lag (the stream is still live — keep calling).\n"
    "- Raises `StopAsyncIteration` when the tap channel is closed (session ended).";
constexpr const char* kInterceptClassDoc =
    "Live intercept handle. Created by `PyAttachedSession.intercept`.\n\n"
    "    while (req := await sess.recv()) is not None:\n"
    "        correlation_id, data = req\n"
    "        await sess.complete(correlation_id, 0, None)\n\n"
    "Decision kinds: 0 pass through (replacement ignored); 1 replace (replacement must be\n"
    "a Python data object); 2 drop (replacement ignored). Dropping the object removes the\n"
    "intercept from the control plane.";

PyObject* make_type(const char* name, const char* doc, PyMethodDef* methods, PyGetSetDef* getset,
                    reprfunc repr) {
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&session_dealloc)});
  if (methods) slots.push_back({Py_tp_methods, methods});
  if (getset) slots.push_back({Py_tp_getset, getset});
  if (repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(repr)});
  slots.push_back({0, nullptr});
  PyType_Spec spec{name, static_cast<int>(sizeof(SessionObject)), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots.data()};
  PyObject* t = PyType_FromSpec(&spec);
  if (t == nullptr) throw nb::python_error();
  return t;
}

// Each class's type object is built once per process, on first use.
PyObject* streaming_session_type() {
  static PyObject* t = make_type("larkspindle.runtime.PyStreamingSession", kSessionClassDoc,
                                 kSessionMethods, kSessionGetSet, &session_repr);
  return t;
}
PyObject* attached_session_type() {
  static PyObject* t = make_type("larkspindle.runtime.PyAttachedSession", kAttachedClassDoc,
                                 kAttachedMethods, nullptr, nullptr);
  return t;
}
PyObject* subscription_type() {
  static PyObject* t = make_type("larkspindle.runtime.PySubscription", kSubscriptionClassDoc,
                                 kSubscriptionMethods, nullptr, nullptr);
  return t;
}
PyObject* intercept_type() {
  static PyObject* t = make_type("larkspindle.runtime.PyInterceptSession", kInterceptClassDoc,
                                 kInterceptMethods, nullptr, nullptr);
  return t;
}

// The telephony classes exist from the start; building one says what is missing.
PyObject* telephony_new(PyTypeObject* type, PyObject*, PyObject*) {
  return guarded([&]() -> nb::object {
    nb::object name = nb::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
    std::string n = name.is_valid() ? nb::cast<std::string>(name) : "TelephonyServer";
    raise_runtime_error(missing_machinery(n.c_str(), kNeedsTelephony));
  });
}

PyMethodDef kTelephonyServerMethods[] = {
    noargs_def<TelephonyMethod>("start", "start($self)\n--\n\nStart the gateway."),
    noargs_def<TelephonyMethod>("shutdown", "shutdown($self)\n--\n\nShut the gateway down."),
    {nullptr, nullptr, 0, nullptr},
};

PyObject* make_telephony_type(const char* name, const char* doc, PyMethodDef* methods) {
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
  slots.push_back({Py_tp_new, reinterpret_cast<void*>(&telephony_new)});
  if (methods) slots.push_back({Py_tp_methods, methods});
  slots.push_back({0, nullptr});
  PyType_Spec spec{name, static_cast<int>(sizeof(SessionObject)), 0, Py_TPFLAGS_DEFAULT,
                   slots.data()};
  PyObject* t = PyType_FromSpec(&spec);
  if (t == nullptr) throw nb::python_error();
  return t;
}

void add_type(nb::module_& m, const char* name, PyObject* type) {
  Py_INCREF(type);
  if (PyModule_AddObject(m.ptr(), name, type) != 0) {
    Py_DECREF(type);
    throw nb::python_error();
  }
}

}  // namespace
}  // namespace larkspindle::python

NB_MODULE(runtime, m) {
  using namespace larkspindle::python;
  namespace base = larkspindle::base;
  m.doc() = "Larkspindle media-pipeline runtime";

  // 1. The log filter from LARKSPINDLE_LOG ("info" when unset or unparseable).
  base::reset_log_filter_from_env();
  // 2. Functions 1 to 11.
  add_functions(m, kModuleFunctions, std::size(kModuleFunctions));
  // 3. The four classes.
  add_type(m, "PyStreamingSession", streaming_session_type());
  add_type(m, "PyAttachedSession", attached_session_type());
  add_type(m, "PySubscription", subscription_type());
  add_type(m, "PyInterceptSession", intercept_type());
  // 4. The exception types.
  add_type(m, "SessionNotFoundError", session_not_found_error_type());
  add_type(m, "ControlAddressError", control_address_error_type());
  // 5. Plugins.
  add_functions(m, kPluginFunctions, std::size(kPluginFunctions));
  // 6. The telephony submodule.
  nb::module_ tel = m.def_submodule("telephony", "Telephony gateway (SIP/RTP) bindings.");
  add_type(tel, "TelephonyServer",
           make_telephony_type("larkspindle.runtime.telephony.TelephonyServer",
                               "The telephony gateway server.", kTelephonyServerMethods));
  add_type(tel, "TelephonyServerConfig",
           make_telephony_type("larkspindle.runtime.telephony.TelephonyServerConfig",
                               "Settings from which a TelephonyServer is created.", nullptr));
  // 7. The version.
  m.attr("__version__") = std::string(larkspindle::base::kVersion);

  install_finalization_hook(m);
  // Internal hooks for the package's own tests; not part of the public surface.
  add_testing_submodule(m);
}
