#pragma once
// The `telephony` submodule: TelephonyServerConfig and TelephonyServer.

#include <nanobind/nanobind.h>

namespace larkspindle::python {

// Adds TelephonyServer, then TelephonyServerConfig, to `tel`.
void add_telephony_classes(nanobind::module_& tel);

}  // namespace larkspindle::python
