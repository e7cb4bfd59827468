#pragma once

// Runtime-side handling of the node ABI's stable-layout values: vectors and strings the runtime
// allocates (with its own owner tables), owning wrappers that release a value through whichever
// side's table made it, wakers backed by a Notify, and a guard that releases a foreign future
// exactly once.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "larkspindle/abi/node_abi.h"
#include "larkspindle/base/sync.h"

namespace larkspindle::abi {

// Vectors and strings owned by the runtime (released through the runtime's owner table).
LkByteVec make_byte_vec(std::span<const uint8_t> bytes);
LkString make_string(std::string_view text);

// Release through the value's own owner table; a value without one (already released, or
// never filled) is left alone. Each leaves the value empty.
void release_vec(LkByteVec& vec) noexcept;
void release_string(LkString& text) noexcept;
void release_list(LkByteVecList& list) noexcept;
void release_list(LkFactoryList& list) noexcept;
void release_object(void* obj, const LkBoxTable* box) noexcept;

// Copies the text out and releases the string.
std::string take_string(LkString& text);

inline std::string_view view(const LkByteVec& vec) {
  return {reinterpret_cast<const char*>(vec.data), static_cast<std::size_t>(vec.len)};
}
inline std::span<const uint8_t> bytes_of(const LkByteVec& vec) {
  return {vec.data, static_cast<std::size_t>(vec.len)};
}

// One byte vector received from the other side; released when the wrapper goes.
class OwnedBytes {
 public:
  OwnedBytes() = default;
  explicit OwnedBytes(LkByteVec vec) : vec_(vec) {}
  OwnedBytes(OwnedBytes&& o) noexcept : vec_(std::exchange(o.vec_, LkByteVec{})) {}
  OwnedBytes& operator=(OwnedBytes&& o) noexcept {
    if (this != &o) {
      release_vec(vec_);
      vec_ = std::exchange(o.vec_, LkByteVec{});
    }
    return *this;
  }
  OwnedBytes(const OwnedBytes&) = delete;
  OwnedBytes& operator=(const OwnedBytes&) = delete;
  ~OwnedBytes() { release_vec(vec_); }

  std::span<const uint8_t> bytes() const { return bytes_of(vec_); }

 private:
  LkByteVec vec_{};
};

// The signal a waker raises: a Notify shared by the polling task and every waker clone the
// library keeps (a clone may outlive the call; waking it then is harmless).
using WakeSignal = std::shared_ptr<base::Notify>;

// A new waker holding one reference; the library's clones add references. The last drop frees
// it. All its entries are safe from any thread.
LkWaker* new_waker(WakeSignal signal);
void drop_waker(LkWaker* waker) noexcept;

// A waker for one task's polls, dropped (its own reference) when the task lets go of it.
class TaskWaker {
 public:
  explicit TaskWaker(WakeSignal signal) : signal_(signal), waker_(new_waker(std::move(signal))) {}
  ~TaskWaker() { drop_waker(waker_); }
  TaskWaker(const TaskWaker&) = delete;
  TaskWaker& operator=(const TaskWaker&) = delete;

  const LkWakerContext* context() {
    cx_.waker = waker_;
    return &cx_;
  }
  base::Notify& signal() { return *signal_; }

 private:
  WakeSignal signal_;
  LkWaker* waker_;
  LkWakerContext cx_{};
};

// Owns one foreign future: releases it once, when the guard goes or when `finish` is called
// after the future answered.
template <class Future>
class FutureGuard {
 public:
  explicit FutureGuard(Future f) : f_(f), live_(true) {}
  ~FutureGuard() { finish(); }
  FutureGuard(const FutureGuard&) = delete;
  FutureGuard& operator=(const FutureGuard&) = delete;

  bool live() const { return live_; }
  // A future without a poll entry (a library bug) answers "panicked" rather than crashing.
  auto poll(const LkWakerContext* cx) {
    if (f_.poll == nullptr) {
      decltype(f_.poll(nullptr, nullptr)) p{};
      p.tag = LK_POLL_PANICKED;
      return p;
    }
    return f_.poll(f_.state, cx);
  }
  void finish() noexcept {
    if (!live_) return;
    live_ = false;
    if (f_.release != nullptr) f_.release(f_.state);
  }

 private:
  Future f_;
  bool live_;
};

}  // namespace larkspindle::abi
