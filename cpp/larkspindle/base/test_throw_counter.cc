#include "larkspindle/base/test_throw_counter.h"

#include <dlfcn.h>
#include <unwind.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
std::atomic<std::uint64_t> g_thrown{0};
}  // namespace

namespace larkspindle::base::testing {

std::uint64_t thrown_exceptions() { return g_thrown.load(std::memory_order_acquire); }

}  // namespace larkspindle::base::testing

// Every exception in flight starts its unwinding here: a throw (through __cxa_throw) and a
// rethrow of a stored exception (std::rethrow_exception, which Asio's coroutines use to hand an
// operation's error to the awaiting task) alike. The reserved name is the point: this replaces
// the unwinder's own entry for the C++ runtime library, which calls it.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" __attribute__((visibility("default"))) _Unwind_Reason_Code _Unwind_RaiseException(
    _Unwind_Exception* exception) {
  using Raise = _Unwind_Reason_Code (*)(_Unwind_Exception*);
  static const Raise real = reinterpret_cast<Raise>(dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
  g_thrown.fetch_add(1, std::memory_order_acq_rel);
  if (real == nullptr) {
    std::fputs("_Unwind_RaiseException: the unwinder's own was not found\n", stderr);
    std::abort();
  }
  return real(exception);
}
