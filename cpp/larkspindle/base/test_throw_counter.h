#pragma once

// Counts the C++ exceptions thrown in the test process, for tests that a path throws nothing
// (cancellation in base/ unwinds with an exception, so a hot path that cancels something throws).
//
// Linking this file puts an `_Unwind_RaiseException` into the test executable that counts and then
// calls the unwinder's own. Every throw and every rethrow of a stored exception starts there, from
// the project's code, the Asio templates it instantiates and the C++ runtime library alike.
// Thread-safe.

#include <cstdint>

namespace larkspindle::base::testing {

// Exceptions thrown so far, by any thread.
std::uint64_t thrown_exceptions();

}  // namespace larkspindle::base::testing
