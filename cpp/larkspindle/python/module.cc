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

#include "larkspindle/abi/loaded_plugins.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/version.h"
#include "larkspindle/python/benchmark_call.h"
#include "larkspindle/python/boundary.h"
#include "larkspindle/python/callables.h"
#include "larkspindle/python/control_classes.h"
#include "larkspindle/python/inline_node.h"
#include "larkspindle/python/marshal.h"
#include "larkspindle/python/node_registries.h"
#include "larkspindle/python/pipeline_calls.h"
#include "larkspindle/python/streaming_session.h"
#include "larkspindle/python/telephony_module.h"
#ifdef LK_PY_TEST_HOOKS
#include "larkspindle/python/testing_hooks.h"
#endif

namespace nb = nanobind;

namespace larkspindle::python {
namespace {

// ---- module functions ----------------------------------------------------------------------

struct ExecutePipeline {
  // The number closing a ParamSpec matches the count of parameters without a default in the doc
  // signature: 2 here, 1 for register_inline_node_class. The names must stand in the order in
  // which run indexes a.
  static inline const ParamSpec spec{"execute_pipeline()", {"manifest_json", "enable_metrics"}, 2};
  static nb::object run(PyObject*, std::vector<PyObject*>& a) {
    std::string manifest_json = arg_str(a[0], "manifest_json");
    bool metrics = arg_opt_bool(a[1], "enable_metrics").value_or(false);
    // Captured while still inside the caller's own call and passed along with the work. The
    // arguments have been read by then, so one of a wrong type raises before anything is captured.
    TaskLocals locals = capture_task_locals();
    return execute_pipeline_call(locals, std::move(manifest_json), std::nullopt, metrics);
  }
};

// Works like ExecutePipeline with an optional first value added: an empty list leaves first unset,
// and execute_pipeline_call then gets an empty optional, just as ExecutePipeline passes it.
struct ExecutePipelineWithInput {
  static inline const ParamSpec spec{
      "execute_pipeline_with_input()", {"manifest_json", "input_data", "enable_metrics"}, 3};
  static nb::object run(PyObject*, std::vector<PyObject*>& a) {
    std::string manifest_json = arg_str(a[0], "manifest_json");
    // A sequence of values, like every list argument: a str, a dict (whose iteration would
    // send its first key as the input), a set or a generator is refused.
    require_sequence_arg(a[1], "input_data");
    // PySequence_Fast hands back a list or tuple as it is and copies another kind of sequence into
    // a new list, so items computed on access are fetched from the caller's object once.
    nb::object seq = nb::steal(PySequence_Fast(a[1], "argument 'input_data': expected a sequence"));
    if (!seq.is_valid()) throw nb::python_error();
    bool metrics = arg_opt_bool(a[2], "enable_metrics").value_or(false);
    TaskLocals locals = capture_task_locals();
    // Every item is converted now: a bad item fails the call before any work starts. Only the
    // first one is sent.
    std::optional<types::RuntimeData> first;
    // Converting an item may run Python code that changes the list. PySequence_GetItem checks the
    // index and returns an owned reference, so a list that shrank below n raises IndexError
    // instead of being read past its end.
    const Py_ssize_t n = PySequence_Size(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
      nb::object item = nb::steal(PySequence_GetItem(seq.ptr(), i));
      if (!item.is_valid()) throw nb::python_error();
      types::RuntimeData value = python_to_runtime_data(item);
      // For ["a", "b"] the first pass stores "a"; the second converts "b" only to check it and
      // drops the result.
      if (!first) first.emplace(std::move(value));
    }
    return execute_pipeline_call(locals, std::move(manifest_json), std::move(first), metrics);
  }
};

// Takes input_data as one value, not as a list of values: None means no input, and a list is
// converted whole into a single RuntimeData.
struct ExecutePipelineWithInstances {
  static inline const ParamSpec spec{
      "execute_pipeline_with_instances()", {"node_instances", "input_data", "enable_metrics"}, 3};
  static nb::object run(PyObject*, std::vector<PyObject*>& a) {
    require_sequence_arg(a[0], "node_instances");
    std::optional<types::RuntimeData> input;
    bool metrics = arg_opt_bool(a[2], "enable_metrics").value_or(false);
    if (a[1] != Py_None) input.emplace(python_to_runtime_data(a[1]));
    return execute_with_instances_call(a[0], std::move(input), metrics);
  }
};

// Both this function and the module's __version__ read base::kVersion, so the two agree.
struct GetRuntimeVersion {
  static nb::object run(PyObject*) { return nb::str(std::string(base::kVersion).c_str()); }
};

struct IsAvailable {
  static nb::object run(PyObject*) { return nb::bool_(true); }
};

// Reads and checks all the arguments before the registry is touched, so a bad one leaves no entry
// behind. The finished spec goes to inline_registry_insert, where it replaces an earlier entry of
// the same name.
struct RegisterInlineNodeClass {
  static inline const ParamSpec spec{
      "register_inline_node_class()",
      {"cls", "node_type", "multi_output", "description", "category", "accepts", "produces"},
      1};
  static nb::object run(PyObject*, std::vector<PyObject*>& a) {
    nb::handle cls = a[0];
    std::optional<std::string> node_type = arg_opt_str(a[1], "node_type");
    bool multi_output = arg_bool(a[2], "multi_output", false);
    auto description = arg_opt_str(a[3], "description");
    auto category = arg_opt_str(a[4], "category");
    auto accepts = arg_opt_str_list(a[5], "accepts");
    auto produces = arg_opt_str_list(a[6], "produces");
    // Without a node_type the class's own __name__ serves: class Echo registers as "Echo". An
    // object lacking the attribute raises the error Python set, and a __name__ that is not a str
    // raises ValueError.
    if (!node_type) {
      PyObject* name = PyObject_GetAttrString(cls.ptr(), "__name__");
      if (name == nullptr) throw nb::python_error();
      // Owned from here on, so the reference is released even when the type check below raises.
      nb::object n = nb::steal(name);
      if (!PyUnicode_Check(name)) {
        raise_value_error(fmt::format(
            "cls has no __name__: '{}' object is not an instance of 'str'", py_type_name(n)));
      }
      node_type = nb::cast<std::string>(n);
    }
    InlineNodeSpec spec;
    // Copied, not moved, since node_type is still needed for the return value after spec has been
    // moved into the registry.
    spec.node_type = *node_type;
    spec.accepts = accepts.value_or(std::vector<std::string>{});
    spec.produces = produces.value_or(std::vector<std::string>{});
    spec.description = std::move(description);
    spec.category = std::move(category);
    // The caller's hold on the class may end with this call while the registry entry lives on, so
    // the spec carries a hold of its own.
    spec.cls = share(cls);
    spec.multi_output = multi_output;
    inline_registry_insert(std::move(spec));
    return nb::str(node_type->c_str());
  }
};

// Takes only names, no class object, and imports nothing itself. The filled spec is handed to
// register_python_node, and the function returns None where the inline variant returns the type
// name.
struct RegisterPythonNodeType {
  static inline const ParamSpec spec{"register_python_node_type()",
                                     {"node_type", "python_class", "multi_output", "description",
                                      "category", "accepts", "produces"},
                                     1};
  static nb::object run(PyObject*, std::vector<PyObject*>& a) {
    PythonNodeSpec spec;
    spec.node_type = arg_str(a[0], "node_type");
    // The fallback reads spec.node_type, so that field must be filled first: node_type "Echo"
    // alone gives python_class "Echo".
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

// A name can be in both registries at once. Each removal is stored in its own variable because
// writing the two calls directly into the || would skip the second when the first succeeds and
// leave that entry behind. A name found in neither gives False, not an error.
struct UnregisterNodeType {
  static inline const ParamSpec spec{"unregister_node_type()", {"node_type"}, 1};
  static nb::object run(PyObject*, std::vector<PyObject*>& a) {
    std::string node_type = arg_str(a[0], "node_type");
    const bool from_inline = inline_registry_remove(node_type);
    const bool from_python = unregister_python_node(node_type);  // runs either way
    return nb::bool_(from_inline || from_python);
  }
};

struct ListRegisteredNodeTypes {
  static nb::object run(PyObject*) { return list_registered_node_types_call(); }
};

struct CreateStreamingSession {
  static inline const ParamSpec spec{"create_streaming_session()", {"manifest_json"}, 1};
  static nb::object run(PyObject*, std::vector<PyObject*>& a) {
    std::string manifest_json = arg_str(a[0], "manifest_json");
    // As in ExecutePipeline, the locals are taken from the calling context before the session call
    // starts.
    TaskLocals locals = capture_task_locals();
    return create_streaming_session_call(locals, std::move(manifest_json));
  }
};

// The length is passed along, so a name is not cut at an embedded NUL. No names give an empty
// list, not None.
nb::object str_list(const std::vector<std::string>& names) {
  nb::list out;
  for (const auto& n : names) out.append(nb::str(n.c_str(), n.size()));
  return out;
}

// Copies the path into a C++ string, loads with the interpreter lock released, and has the lock
// back at the end of the inner block, before it builds a Python exception or list.
struct LoadPlugin {
  static inline const ParamSpec spec{"load_plugin()", {"path"}, 1};
  static nb::object run(PyObject*, std::vector<PyObject*>& a) {
    std::string path = arg_str(a[0], "path");
    // Loading runs a library's initialisers and may take its time: without the interpreter lock.
    types::Result<std::vector<std::string>> loaded;
    {
      // No Python object may be touched inside this block; path and loaded are plain C++ values.
      // The destructor takes the lock back even if load_plugin throws.
      nb::gil_scoped_release unlocked;
      loaded = abi::load_plugin(path);
    }
    if (!loaded) {
      // The loader's error already reads "load_plugin {path}: {why}".
      const types::Error& e = loaded.error();
      // An execution error is passed on as its text() alone, which carries the wording described
      // above; the other kinds use message().
      raise_runtime_error(e.is(types::ErrorKind::kExecution) ? e.text() : e.message());
    }
    return str_list(*loaded);
  }
};

struct ListLoadedPlugins {
  static nb::object run(PyObject*) {
    nb::list out;
    // Each entry becomes a tuple such as ("/p/x.so", ["A", "B"]), with an empty list for a plugin
    // that has no types.
    for (const auto& [path, types] : abi::list_loaded_plugins()) {
      out.append(nb::make_tuple(nb::str(path.c_str(), path.size()), str_list(types)));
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

// CPython takes the head before the "--" line as __text_signature__, which inspect.signature and
// help() read, and shows the rest as __doc__. The head must begin with the function's own name and
// repeat the names and order of its ParamSpec, since CPython does not compare the two.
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

constexpr const char* kVersionDoc = "get_runtime_version()\n--\n\nGet runtime version information";
constexpr const char* kAvailableDoc =
    "is_available()\n--\n\nReturn True: the native runtime is available.";

// The defaults written here are for display only. The working ones come from run: False from the
// fallback given to arg_bool, None from the empty optionals. A changed default has to be changed
// in both places.
constexpr const char* kRegisterInlineDoc =
    "register_inline_node_class(cls, node_type=None, multi_output=False, description=None, "
    "category=None, accepts=None, produces=None)\n--\n\n"
    "Register a Python class as an inline node — instantiated and called\n"
    "in process. Meant for classes defined inline, in `__main__` or in a REPL,\n"
    "which a child process cannot import by dotted path. The class should\n"
    "subclass `larkspindle.core.node.Node` (not verified). The runtime calls\n"
    "`cls(**params)` and then `instance.process(data)`.\n\n"
    "Returns the registered node type name.";

// A python_class of None stands for the node_type itself, which run fills in.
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

// CPython keeps a pointer to the PyMethodDef in each function object, so these tables need static
// storage and must not move. They have no closing null entry because add_functions is told their
// size. A new function needs its struct, its doc text and a row here.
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
// Kept apart from the first table because it is added after the classes and exceptions, which puts
// its names later in the module's dict.
PyMethodDef kPluginFunctions[] = {
    fastcall_def<LoadPlugin>("load_plugin", kLoadPluginDoc),
    noargs_def<ListLoadedPlugins>("list_loaded_plugins", kListPluginsDoc),
};

// Creates each function through the C API, with the module as its self object and
// "larkspindle.runtime" as its __module__.
void add_functions(nb::module_& m, PyMethodDef* defs, std::size_t n) {
  nb::str module_name("larkspindle.runtime");
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* f = PyCFunction_NewEx(&defs[i], m.ptr(), module_name.ptr());
    if (f == nullptr) throw nb::python_error();
    // PyModule_AddObject takes over the reference only when it succeeds; on failure f still
    // belongs to this function and has to be released here.
    if (PyModule_AddObject(m.ptr(), defs[i].ml_name, f) != 0) {
      Py_DECREF(f);
      throw nb::python_error();
    }
  }
}

// ---- classes -------------------------------------------------------------------------------

void add_type(nb::module_& m, const char* name, PyObject* type) {
  // PyModule_AddObject takes over a reference on success, while the caller's pointer is treated as
  // borrowed. The one added here is what the module gets; without it the module would later
  // release a reference it never had. On failure it is given back.
  Py_INCREF(type);
  if (PyModule_AddObject(m.ptr(), name, type) != 0) {
    Py_DECREF(type);
    throw nb::python_error();
  }
}

}  // namespace
}  // namespace larkspindle::python

// Runs on import, with the interpreter lock held. An exception from any step makes the import
// fail, so the importer does not receive a partly filled module. The log filter comes first so
// that messages logged by later steps already follow it.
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
  // Fills the submodule just created, which nanobind has already attached to m under the name
  // telephony.
  add_telephony_classes(tel);
  // 7. The version.
  m.attr("__version__") = std::string(larkspindle::base::kVersion);

  // Reached only when all the names above have been added, so an import that failed earlier does
  // not install the hook.
  install_finalization_hook(m);
#ifdef LK_PY_TEST_HOOKS
  // Internal hooks for the package's own tests, in development builds only.
  add_testing_submodule(m);
#endif
}
