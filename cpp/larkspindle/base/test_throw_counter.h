#pragma once

// Counts the C++ exceptions thrown in the test process, for tests that a path throws nothing
// (cancellation in base/ unwinds with an exception, so a hot path that cancels something throws).
//
// Linking this file puts a `__cxa_throw` into the test executable that counts and then calls the
// runtime's own. It sees every throw compiled into the executable (all of the project's code and
// the Asio templates it instantiates), not throws inside the C++ runtime library itself.
// Thread-safe.

#include <cstdint>

namespace larkspindle::base::testing {

// Exceptions thrown so far, by any thread.
std::uint64_t thrown_exceptions();

}  // namespace larkspindle::base::testing
