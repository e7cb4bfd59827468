// The extension module larkspindle.runtime.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

#include "larkspindle/base/version.h"

namespace nb = nanobind;

NB_MODULE(runtime, m) {
  m.doc() = "Larkspindle media-pipeline runtime";

  m.def("get_runtime_version", []() { return std::string(larkspindle::base::kVersion); },
        nb::sig("def get_runtime_version() -> str"), "Get runtime version information");
  m.def("is_available", []() { return true; }, nb::sig("def is_available() -> bool"),
        "Return True: the native runtime is available.");

  m.attr("__version__") = std::string(larkspindle::base::kVersion);
}
