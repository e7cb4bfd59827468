#pragma once

// Helpers for the C++ tests (never included by the library itself):
//
//   run(task)              drives a task to its end on a fresh current-thread runtime and returns
//                          its value; everything the task spawned on that runtime ends with it.
//   eventually(condition)  waits for a condition another thread brings about, polling it, and
//                          answers its last reading; the limit only bounds a failing test, it is
//                          never what a test asserts on.

#include <chrono>
#include <thread>
#include <utility>

#include "larkspindle/base/runtime.h"
#include "larkspindle/base/task.h"

namespace larkspindle::base {

inline constexpr std::chrono::milliseconds kEventuallyLimit = std::chrono::seconds(10);

template <class T>
T run(Task<T> task) {
  CurrentThreadRuntime rt;
  return rt.block_on(std::move(task));
}

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = kEventuallyLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

}  // namespace larkspindle::base
