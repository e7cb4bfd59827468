#pragma once
// The module's internal `_testing` submodule: small hooks the package's own tests use to drive
// conversions and inline nodes without a pipeline executor. Not part of the public surface: it is
// compiled only into development builds (LK_PY_TEST_HOOKS, on for the in-place build), never
// into the installed module. No hook hands out the key that signs pickled values.

#include <nanobind/nanobind.h>

#include <chrono>
#include <optional>

#include "larkspindle/base/inline_pass_policy.h"

namespace larkspindle::python {

void add_testing_submodule(nanobind::module_& m);

// Where a streaming session's send runs its pass while a test has pinned it
// (`_testing.pin_inline_pass`), instead of base::InlinePassPolicy's timed choice: kSenderFree,
// on the sending thread whenever the session's worker is parked (one found busy is asked to park
// as soon as it is done), to the pass's end (its steps bound it, kPinnedPassLimit only guards
// against a hang), or kWorker, on the worker. None: the policy decides, as in every other build.
std::optional<base::PassPlace> pinned_pass_place() noexcept;
inline constexpr std::chrono::seconds kPinnedPassLimit{10};
// A pinned send's pass ran on the sending thread to its end (counted for
// `_testing.pinned_passes_here`).
void note_pinned_pass_here() noexcept;

}  // namespace larkspindle::python
