/*
 * Hooks that let Python tests and a benchmark reach the native layer directly. Most convert a
 * Python value to its native form and back, or report what the native side holds about it. Others
 * pin where an inline pass runs: the pin is kept in an atomic that `pinned_pass_place` reads back,
 * and `note_pinned_pass_here` counts the passes in a second one. The two larger hooks drive a node
 * from end to end: `run_inline_node` returns an awaitable over a coroutine, while
 * `python_node_exchange_ns` blocks its caller until the timings are in.
 */
#include "larkspindle/python/testing_hooks.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "larkspindle/base/hash.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/multiprocess/multiprocess_executor.h"
#include "larkspindle/node/node_context.h"
#include "larkspindle/node/node_sink.h"
#include "larkspindle/python/boundary.h"
#include "larkspindle/python/inline_node.h"
#include "larkspindle/python/marshal.h"
#include "larkspindle/python/node_registries.h"
#include "larkspindle/registry/streaming_node_registry.h"

namespace larkspindle::python {

namespace {

// -1: not pinned; else a base::PassPlace.
std::atomic<int> g_pinned_pass{-1};
// Nothing here resets the count, so a test has to compare a reading from before its sends with one
// from after.
std::atomic<std::uint64_t> g_pinned_passes_here{0};

using types::Error;
using types::Result;
using types::RuntimeData;

// Builds the error named by `kind` and leaves as the Python exception it maps to. `b` matters only
// for "invalid_input" and "validation", and `count` only for "validation".
[[noreturn]] void raise_error_kind(const std::string& kind, const std::string& a,
                                   const std::string& b, std::size_t count) {
  // Also the result for a kind that matches none of the names below, so a misspelt kind raises the
  // generic error and not a complaint about the kind.
  Error e = Error::other(a);
  if (kind == "manifest")
    e = Error::manifest(a);
  else if (kind == "invalid_manifest")
    e = Error::invalid_manifest(a);
  else if (kind == "invalid_data")
    e = Error::invalid_data(a);
  else if (kind == "invalid_input")
    e = Error::invalid_input(a, b, "");
  else if (kind == "execution")
    e = Error::execution(a);
  else if (kind == "io")
    e = Error::io(types::IoError::from_errno(2));
  else if (kind == "validation") {
    std::vector<types::ValidationError> list;
    // Each entry differs only in its index: a count of 2 gives the paths /p0 and /p1 with the
    // messages "bad 0" and "bad 1". A count of 0, the hook's default, gives an error with an empty
    // list.
    for (std::size_t i = 0; i < count; ++i) {
      types::ValidationError v;
      v.node_id = a;
      v.node_type = b;
      v.path = fmt::format("/p{}", i);
      v.message = fmt::format("bad {}", i);
      list.push_back(std::move(v));
    }
    e = Error::validation(std::move(list));
  }
  // The order matters: nb::python_error takes over the exception already pending in the
  // interpreter, so one has to be set before it is constructed.
  set_python_error(e);
  throw nb::python_error();
}

// Runs one inline node through initialize and process (or process_streaming) for each input,
// on the runtime, with the caller's loop bound to a fresh session.
Body run_inline_body(std::string node_type, std::string node_id, nlohmann::json params,
                     std::vector<RuntimeData> inputs, bool streaming,
                     std::optional<TaskLocals> locals) {
  ensure_node_providers();
  auto reg = registry::StreamingNodeRegistry::from_providers();
  // A new id for each run keeps the loop bindings of runs that overlap apart.
  std::string session_id = "test-" + base::uuid_v4_string();
  // Held in the coroutine frame, so the binding lasts across every co_await below and ends with
  // the body, on the failure paths too. Without locals no binding is made, and the node runs in a
  // session that has no loop of its own.
  std::optional<SessionTaskLocalsBinding> binding;
  if (locals) binding.emplace(session_id, *locals);
  auto made = reg.create_node(node_type, node_id, params, session_id);
  if (!made) {
    // The message is copied out because the callable runs after this frame's `made` may be gone.
    // The exception is raised inside the callable, not in the coroutine.
    std::string m = made.error().message();
    co_return Deliver([m]() -> nb::object { raise_runtime_error(m); });
  }
  node::StreamingNodePtr n = std::move(*made);
  node::BasicNodeContext ctx(session_id, node_id);
  auto init = co_await n->initialize(ctx);
  if (!init) {
    std::string m = init.error().message();
    co_return Deliver([m]() -> nb::object { raise_runtime_error(m); });
  }
  std::vector<RuntimeData> outputs;
  std::vector<std::size_t> counts;
  node::BasicNodeSink sink(session_id, node_id);
  for (auto& input : inputs) {
    if (streaming) {
      // The callback may hold `outputs` by reference because this frame stays suspended until the
      // call is done. The outputs of all inputs go into one flat list, in the order they arrive.
      auto r = co_await n->process_streaming(std::move(input), sink,
                                             [&outputs](RuntimeData v) -> Result<void> {
                                               outputs.push_back(std::move(v));
                                               return types::ok();
                                             });
      if (!r) {
        std::string m = r.error().message();
        co_return Deliver([m]() -> nb::object { raise_runtime_error(m); });
      }
      // The number the node itself reports, not one measured from `outputs`, so a test can hold
      // the two against each other.
      counts.push_back(*r);
    } else {
      auto r = co_await n->process(std::move(input));
      if (!r) {
        std::string m = r.error().message();
        co_return Deliver([m]() -> nb::object { raise_runtime_error(m); });
      }
      outputs.push_back(std::move(*r));
      // `process` returns exactly one value for an input, so three inputs give the counts [1, 1,
      // 1].
      counts.push_back(1);
    }
  }
  // Conversion to Python objects waits until the callable runs. It is mutable because it moves the
  // values out, so it can deliver them only once. An input that fails returns earlier, and the
  // outputs gathered before it are dropped.
  co_return Deliver([outputs = std::move(outputs), counts]() mutable -> nb::object {
    nb::list out;
    for (auto& v : outputs) out.append(runtime_data_to_python(std::move(v)));
    nb::list c;
    for (auto x : counts) c.append(x);
    return nb::make_tuple(out, c);
  });
}

// A Python node's exchange alone, for the benchmark: the node of class `node_class` started on
// its own (no session, router or scheduler), then `warmup + count` exchanges of `payload` as a
// binary value, each timed on the runtime worker that runs it, from just before its input is
// encoded and published to the end of its outputs. The last `count` durations, in nanoseconds.
base::Task<Result<std::vector<std::int64_t>>> exchange_durations(std::string node_class,
                                                                 types::Bytes payload,
                                                                 std::size_t warmup,
                                                                 std::size_t count) {
  // A configuration that fails to load is not an error here: the built-in defaults are used
  // instead.
  auto loaded = multiprocess::MultiprocessConfig::load();
  auto ex = multiprocess::MultiprocessExecutor::create(
      loaded ? std::move(*loaded) : multiprocess::MultiprocessConfig::defaults());
  multiprocess::NodeContext context{
      "exchange_bench", std::move(node_class), std::nullopt, nlohmann::json::object(), {}};
  if (auto started = co_await ex->initialize(std::move(context)); !started) {
    co_return std::unexpected(started.error());
  }
  std::vector<std::int64_t> durations;
  durations.reserve(count);
  std::optional<Error> failed;
  for (std::size_t i = 0; i < warmup + count; ++i) {
    // Each round needs its own copy of the payload, since the exchange consumes its input. The
    // copy is made before the clock starts and so is not part of the measured time.
    RuntimeData input = RuntimeData::binary(payload);
    std::function<Result<void>(RuntimeData)> drop = [](const RuntimeData&) -> Result<void> {
      return {};
    };
    const auto start = std::chrono::steady_clock::now();
    auto exchange = ex->process_runtime_data_streaming(std::move(input), std::nullopt, drop);
    auto r = co_await std::move(exchange);
    const auto end = std::chrono::steady_clock::now();
    if (!r) {
      // Leaves the loop instead of returning, so that the cleanup below still runs. The error is
      // kept and returned after it, in place of the durations measured so far.
      failed = r.error();
      break;
    }
    // With a warmup of 2 and a count of 3 the loop runs for i = 0 to 4 and keeps the durations of
    // 2, 3 and 4.
    if (i >= warmup) {
      durations.push_back(
          std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
    }
  }
  (void)co_await ex->cleanup();
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return durations;
}

}  // namespace

// An empty result means that no place is pinned and the choice stays with the caller. Relaxed
// order is enough, because the number stands alone and no other data is published through it.
std::optional<base::PassPlace> pinned_pass_place() noexcept {
  const int pinned = g_pinned_pass.load(std::memory_order_relaxed);
  if (pinned < 0) return std::nullopt;
  return static_cast<base::PassPlace>(pinned);
}

void note_pinned_pass_here() noexcept {
  g_pinned_passes_here.fetch_add(1, std::memory_order_relaxed);
}

void add_testing_submodule(nb::module_& m) {
  nb::module_ t = m.def_submodule("_testing", "Internal hooks for the package's own tests.");
  t.def(
      "roundtrip",
      [](nb::handle obj) { return runtime_data_to_python(python_to_runtime_data(obj)); },
      nb::arg("obj").none());
  t.def(
      "roundtrip_copy",
      [](nb::handle obj) {
        // Const, so the conversion back cannot take over the value's storage as it may with the
        // temporary in `roundtrip`. The two hooks together cover both ways into
        // `runtime_data_to_python`.
        const RuntimeData v = python_to_runtime_data(obj);
        return runtime_data_to_python(v);
      },
      nb::arg("obj").none());
  t.def(
      "describe", [](nb::handle obj) { return python_to_runtime_data(obj).debug(); },
      nb::arg("obj").none());
  t.def(
      "kind", [](nb::handle obj) { return std::string(python_to_runtime_data(obj).data_type()); },
      nb::arg("obj").none());
  // (window in microseconds, whether it watches the loop's finished awaitables)
  t.def("loop_idle_window", [](double limit_us) {
    // Microseconds become whole nanoseconds, with any smaller fraction cut off: 2.5 gives 2500 ns.
    // The returned length is divided by 1000 to get back to microseconds.
    LoopIdleWindow w = running_loop_idle_window(
        std::chrono::nanoseconds(static_cast<std::int64_t>(limit_us * 1000.0)));
    return nb::make_tuple(static_cast<double>(w.length.count()) / 1000.0, w.queued != nullptr);
  });
  t.def("loop_has_queued", [] { return running_loop_has_queued(); });
  // "sender", "worker", or None (the policy's choice again).
  t.def(
      "pin_inline_pass",
      [](std::optional<std::string> place) {
        // None matches none of the branches below, since an empty optional equals no string, and
        // so stores -1, which removes the pin. An unknown name throws before the store and leaves
        // the earlier pin in place.
        int pinned = -1;
        if (place == "sender") {
          pinned = static_cast<int>(base::PassPlace::kSenderFree);
        } else if (place == "worker") {
          pinned = static_cast<int>(base::PassPlace::kWorker);
        } else if (place) {
          throw nb::value_error("place must be \"sender\", \"worker\" or None");
        }
        g_pinned_pass.store(pinned, std::memory_order_relaxed);
      },
      nb::arg("place").none());
  // How many pinned sends have run their pass on the sending thread to its end so far.
  t.def("pinned_passes_here", [] { return g_pinned_passes_here.load(std::memory_order_relaxed); });
  t.def("set_completion_slice", [](double slice_us) {
    set_completion_slice(std::chrono::nanoseconds(static_cast<std::int64_t>(slice_us * 1000.0)));
  });
  t.def("numpy_fields", [](nb::handle obj) {
    RuntimeData v = python_to_runtime_data(obj);
    // Points into `v`, so `v` has to outlive every read below. Any other kind of value gives null
    // and is refused with a TypeError.
    auto* np = v.get_if<RuntimeData::Numpy>();
    if (np == nullptr) raise_type_error("not a Numpy value");
    nb::dict d;
    d["data"] = nb::bytes(reinterpret_cast<const char*>(np->data.data()), np->data.size());
    nb::list shape, strides;
    for (auto x : np->shape) shape.append(x);
    for (auto x : np->strides) strides.append(x);
    d["shape"] = shape;
    d["strides"] = strides;
    d["dtype"] = np->dtype;
    d["c_contiguous"] = np->c_contiguous;
    d["f_contiguous"] = np->f_contiguous;
    return d;
  });
  t.def("numpy_value", [](const nb::bytes& data, std::string dtype, std::vector<uint64_t> shape) {
    // Only data, dtype and shape come from the caller; the strides and the contiguity flags keep
    // the struct's defaults.
    RuntimeData::Numpy np;
    const auto* p = static_cast<const uint8_t*>(data.data());
    np.data.assign(p, p + data.size());
    np.dtype = std::move(dtype);
    np.shape = std::move(shape);
    return runtime_data_to_python(RuntimeData(std::move(np)));
  });
  t.def("special_value", [](std::string kind) {
    // An unknown kind falls through all the branches and returns this default-constructed value
    // converted.
    RuntimeData v;
    if (kind == "video")
      v = RuntimeData::Video{};
    else if (kind == "tensor")
      v = RuntimeData::Tensor{};
    else if (kind == "control")
      v = RuntimeData::ControlMessage{};
    else if (kind == "image_png") {
      RuntimeData::Image im;
      // Two arbitrary bytes, not an encoded picture: only the format tag says PNG.
      im.data = {1, 2};
      im.format = types::ImageFormat::png();
      im.width = 2;
      im.height = 1;
      v = im;
    } else if (kind == "image_raw") {
      RuntimeData::Image im;
      im.format = types::ImageFormat::raw(types::PixelFormat::kUnspecified);
      v = im;
    } else if (kind == "audio_meta") {
      RuntimeData::Audio a;
      a.samples = std::vector<float>{0.5f};
      a.sample_rate = 8000;
      a.channels = 1;
      a.stream_id = "s";
      a.metadata = nlohmann::json{{"k", 1}};
      v = a;
    }
    return runtime_data_to_python(std::move(v));
  });
  t.def("panic_through_guard", [](const std::string& text) {
    // The C++ exception must not pass `guarded`, which reports it as a null result with a Python
    // error pending. Throwing nb::python_error then hands that same error to the test.
    PyObject* r = guarded([&]() -> nb::object { throw std::logic_error(text); });
    if (r == nullptr) throw nb::python_error();
    return nb::steal(r);
  });
  t.def(
      "json_roundtrip", [](nb::handle obj) { return json_to_python(python_to_json(obj)); },
      nb::arg("obj").none());
  t.def(
      "to_json_text", [](nb::handle obj) { return python_to_json(obj).dump(); },
      nb::arg("obj").none());
  t.def("from_json_text",
        [](const std::string& text) { return json_to_python(nlohmann::json::parse(text)); });
  t.def(
      "raise_error",
      [](const std::string& kind, const std::string& a, const std::string& b, std::size_t count) {
        raise_error_kind(kind, a, b, count);
      },
      nb::arg("kind"), nb::arg("a") = "", nb::arg("b") = "", nb::arg("count") = 0);
  t.def("inline_factory_info", [](const std::string& node_type) -> nb::object {
    ensure_node_providers();
    auto reg = registry::StreamingNodeRegistry::from_providers();
    auto f = reg.get_factory(node_type);
    // None tells an unknown node type apart from a known one without a schema, whose dict simply
    // has no "schema" key.
    if (!f) return nb::none();
    nb::dict d;
    d["is_python_node"] = f->is_python_node();
    d["multi_output"] = f->is_multi_output_streaming();
    if (auto s = f->schema()) {
      nb::dict sd;
      sd["node_type"] = s->node_type();
      sd["description"] = s->description() ? nb::cast(*s->description()) : nb::none();
      sd["category"] = s->category() ? nb::cast(*s->category()) : nb::none();
      nb::list acc, prod;
      for (auto k : s->accepts()) acc.append(std::string(registry::runtime_data_type_name(k)));
      for (auto k : s->produces()) prod.append(std::string(registry::runtime_data_type_name(k)));
      sd["accepts"] = acc;
      sd["produces"] = prod;
      d["schema"] = sd;
    }
    return d;
  });
  t.def("inline_provider_info", []() {
    // Built on the spot rather than looked up, so the answer does not depend on which providers
    // are registered.
    InlinePythonNodeProvider p;
    return nb::make_tuple(std::string(p.name()), p.node_count(), p.priority());
  });
  t.def("python_node_spec", [](const std::string& node_type) -> nb::object {
    auto s = find_python_node(node_type);
    if (!s) return nb::none();
    nb::dict d;
    d["node_type"] = s->node_type;
    d["python_class"] = s->python_class;
    d["multi_output"] = s->multi_output;
    d["description"] = s->description ? nb::cast(*s->description) : nb::none();
    d["category"] = s->category ? nb::cast(*s->category) : nb::none();
    nb::list acc, prod;
    for (auto& x : s->accepts) acc.append(x);
    for (auto& x : s->produces) prod.append(x);
    d["accepts"] = acc;
    d["produces"] = prod;
    return d;
  });
  t.def(
      "python_node_exchange_ns",
      [](const std::string& node_class, const nb::bytes& payload, std::size_t warmup,
         std::size_t count) {
        const auto* data = static_cast<const std::uint8_t*>(payload.data());
        // The payload is copied while the GIL is still held, so the coroutine works on its own
        // bytes and touches no Python object after the release below.
        types::Bytes bytes(data, data + payload.size());
        Result<std::vector<std::int64_t>> r = std::vector<std::int64_t>{};
        {
          // Waiting with the GIL held would stall every other Python thread for the whole run. The
          // inner scope takes it back before the result is turned into a return value or an
          // exception.
          nb::gil_scoped_release unlocked;
          r = base::block_on(exchange_durations(node_class, std::move(bytes), warmup, count));
        }
        if (!r) throw std::runtime_error(r.error().message());
        return std::move(*r);
      },
      nb::arg("node_class"), nb::arg("payload"), nb::arg("warmup"), nb::arg("count"));
  t.def(
      "run_inline_node",
      [](const std::string& node_type, const std::string& node_id, const std::string& params,
         nb::handle inputs, bool streaming, bool bind_loop) {
        std::vector<RuntimeData> values;
        // Inputs are converted here, with the GIL held and before anything is spawned, so a value
        // that cannot be converted raises from the call itself and not from the awaitable.
        for (nb::handle item : inputs) values.push_back(python_to_runtime_data(item));
        std::optional<TaskLocals> locals;
        // Captured in either case, because the awaitable is spawned on the caller's loop.
        // `bind_loop` decides only whether the node's session is bound to that loop as well.
        TaskLocals caller = capture_task_locals();
        if (bind_loop) locals = caller;
        return spawn_awaitable_on(caller,
                                  run_inline_body(node_type, node_id, nlohmann::json::parse(params),
                                                  std::move(values), streaming, std::move(locals)));
      },
      nb::arg("node_type"), nb::arg("node_id"), nb::arg("params"), nb::arg("inputs"),
      nb::arg("streaming") = false, nb::arg("bind_loop") = true);
}

}  // namespace larkspindle::python
