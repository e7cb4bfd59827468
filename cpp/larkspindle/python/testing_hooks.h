#pragma once
// The module's internal `_testing` submodule: small hooks the package's own tests use to drive
// conversions and inline nodes without a pipeline executor. Not part of the public surface: it is
// compiled only into development builds (LK_PY_TEST_HOOKS, on for the in-place build), never
// into the installed module. No hook hands out the key that signs pickled values.

#include <nanobind/nanobind.h>

namespace larkspindle::python {

void add_testing_submodule(nanobind::module_& m);

}  // namespace larkspindle::python
