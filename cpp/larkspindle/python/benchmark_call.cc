/*
 * Runs the benchmark harness as an asyncio awaitable. The entry point copies the Python arguments
 * into C++ values and spawns a coroutine on a runtime worker. That coroutine awaits the harness
 * and returns a Deliver, which builds the Python result or raises later, under the interpreter
 * lock.
 */
#include "larkspindle/python/benchmark_call.h"

#include <nanobind/stl/string.h>

#include "larkspindle/harness/run_loop.h"
#include "larkspindle/python/node_registries.h"
#include "larkspindle/python/pipeline_calls.h"

namespace larkspindle::python {

const char* const kBenchmarkDoc =
    "benchmark_pipeline(manifest_json, input_paths, options_json)\n--\n\n"
    "Run the reusable Larkspindle benchmark harness from Python.\n\n"
    "Returns a coroutine that resolves to the benchmark report JSON string.\n\n"
    "`options_json` is an optional JSON object string. Supported keys:\n"
    "`manifest_path`, `utterances`, `warmup`, `realtime_pace`, `single_shot`,\n"
    "`output_kind` (\"audio\" | \"data\"), `response_timeout_secs`, `capture_dir`,\n"
    "`capture_tag`, `output_path`, and `prewarm`.";

namespace {

// Parameters are taken by value because the coroutine outlives the call that spawned it.
Body benchmark_body(TaskLocals locals, std::string manifest_json,
                    std::vector<std::string> input_paths, std::optional<std::string> options_json) {
  ensure_node_providers();
  // Inline async Python nodes run their coroutines on the caller's loop, as in the other calls.
  harness::PrepareExecutor bind = [locals = std::move(locals)](session::PipelineExecutor& e) {
    return bind_inline_nodes(e, locals);
  };
  auto running = harness::benchmark_pipeline_text(std::move(manifest_json), std::move(input_paths),
                                                  std::move(options_json), std::move(bind));
  auto report = co_await std::move(running);
  if (!report) {
    // The error becomes plain text here, and raising waits for the Deliver; an exception escaping
    // this body would surface as PanicException instead.
    co_return Deliver(
        [message = fmt::format("Benchmark failed: {}", report.error().message)]() -> nb::object {
          raise_runtime_error(message);
        });
  }
  // The explicit size keeps the whole report even if it contains a NUL byte.
  co_return Deliver(
      [text = std::move(*report)]() -> nb::object { return nb::str(text.data(), text.size()); });
}

}  // namespace

nb::object BenchmarkPipeline::run(PyObject*, std::vector<PyObject*>& a) {
  std::string manifest_json = arg_str(a[0], "manifest_json");
  // A bare str raises TypeError, so "a.wav" is not split into five one-character paths.
  std::vector<std::string> input_paths = arg_str_list(a[1], "input_paths");
  std::optional<std::string> options_json = arg_opt_str(a[2], "options_json");
  // Needs a running event loop on this thread; without one, this raises immediately instead of
  // returning an awaitable.
  TaskLocals locals = capture_task_locals();
  // Copied into the body, not moved, since the spawn call still reads the loop from locals.
  return spawn_awaitable_on(locals,
                            benchmark_body(locals, std::move(manifest_json), std::move(input_paths),
                                           std::move(options_json)));
}

}  // namespace larkspindle::python
