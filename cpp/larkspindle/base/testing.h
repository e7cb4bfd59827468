#pragma once

// Helpers for the C++ tests (never included by the library itself):
//
//   run(task)              drives a task to its end on a fresh current-thread runtime and returns
//                          its value; everything the task spawned on that runtime ends with it.
//   eventually(condition)  waits for a condition another thread brings about, polling it, and
//                          answers its last reading; the limit only bounds a failing test, it is
//                          never what a test asserts on.
//   HeldWorker(index)      keeps a runtime worker busy inside one of its handlers until
//                          release() (or the end of its scope): a worker known to be running.
//   borrow_when_parked(borrow, index)
//                          takes worker `index` on loan into `borrow` once it has parked (it
//                          parks shortly after it runs out of work); answers whether it did.

#include <asio/post.hpp>
#include <chrono>
#include <cstddef>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "larkspindle/base/runtime.h"
#include "larkspindle/base/runtime_borrow.h"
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

inline bool borrow_when_parked(std::optional<WorkerBorrow>& borrow, std::size_t index) {
  return eventually([&] {
    borrow.emplace(index);
    if (*borrow) return true;
    borrow.reset();
    return false;
  });
}

class HeldWorker {
 public:
  // Returns once worker `index` runs the holding handler.
  explicit HeldWorker(std::size_t index) {
    std::promise<void> started;
    std::future<void> running = started.get_future();
    asio::post(Runtime::get().worker(index),
               [started = std::move(started), released = released_]() mutable {
                 started.set_value();
                 released.wait();
               });
    running.wait();
  }
  ~HeldWorker() { release(); }
  HeldWorker(const HeldWorker&) = delete;
  HeldWorker& operator=(const HeldWorker&) = delete;

  // Lets the handler return (once).
  void release() {
    if (!done_) {
      done_ = true;
      release_.set_value();
    }
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  bool done_ = false;
};

}  // namespace larkspindle::base
