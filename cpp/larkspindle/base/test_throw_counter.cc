#include "larkspindle/base/test_throw_counter.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
std::atomic<std::uint64_t> g_thrown{0};
}  // namespace

namespace larkspindle::base::testing {

std::uint64_t thrown_exceptions() { return g_thrown.load(std::memory_order_acquire); }

}  // namespace larkspindle::base::testing

// The type argument is a std::type_info*; g++ declares the function with void* itself. The
// reserved name is the point: this replaces the C++ runtime's own throw entry.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" __attribute__((visibility("default"), noreturn)) void __cxa_throw(
    void* object, void* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, void*, void (*)(void*));
  static const Throw real = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  g_thrown.fetch_add(1, std::memory_order_acq_rel);
  if (real == nullptr) {
    std::fputs("__cxa_throw: the runtime's own was not found\n", stderr);
    std::abort();
  }
  real(object, type, destroy);
  __builtin_unreachable();
}
