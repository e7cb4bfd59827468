#pragma once
// benchmark_pipeline(manifest_json, input_paths, options_json): the benchmark harness from
// Python. The awaitable resolves to the report's JSON text; any failure raises
// RuntimeError("Benchmark failed: {outermost message}").

#include <nanobind/nanobind.h>

#include <vector>

#include "larkspindle/python/boundary.h"

namespace larkspindle::python {

extern const char* const kBenchmarkDoc;

struct BenchmarkPipeline {
  static inline const ParamSpec spec{
      "benchmark_pipeline()", {"manifest_json", "input_paths", "options_json"}, 3};
  static nb::object run(PyObject*, std::vector<PyObject*>& a);
};

}  // namespace larkspindle::python
