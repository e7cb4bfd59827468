#pragma once

// Futex waits and wakes on 32-bit atomic words: the kernel's "sleep while the word still holds
// this value", for words in this process's memory (private) or in memory that several processes
// map (shared).
//
// Contract:
// - A wait compares the word with `expected` inside the kernel and returns at once when they
//   differ; otherwise it sleeps until a wake reaches it, a signal comes, its time-out passes, or
//   spuriously. It never retries by itself: the caller reads the word again and loops as it
//   needs (with a fresh time-out when it keeps a deadline).
// - Waiter and waker agree on the scope: a private wake does not reach a shared waiter, nor the
//   reverse. Shared words must lie in memory mapped shared by every process that uses them.
// - The usual pairing: the waker changes the word, then wakes; the waiter reads the word, decides
//   to sleep, and passes the value it read as `expected`. A change between the read and the
//   sleep makes the kernel's compare fail, so no wake is lost.
// Thread safety: any thread. No allocation, no exceptions, no retries.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace larkspindle::base {

// The kernel reads and compares the word as a plain 32-bit integer.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              alignof(std::atomic<std::uint32_t>) == alignof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

enum class FutexScope : std::uint8_t {
  kPrivate,  // the word is used by this process only
  kShared,   // the word lies in memory mapped shared by several processes
};

// How a wait ended.
enum class FutexStatus : std::uint8_t {
  kWoken,         // a wake reached it, or the kernel returned without a reason (allowed)
  kValueDiffers,  // a word did not hold its expected value: no sleep at all
  kInterrupted,   // a signal
  kTimedOut,      // the time-out passed
  kFailed,        // anything else the kernel refused (a bad address, ...)
};

// Sleeps while `word` holds `expected`, at most `timeout` (relative; none: until woken; negative
// counts as zero).
FutexStatus futex_wait(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                       std::optional<std::chrono::nanoseconds> timeout, FutexScope scope);

// One word of futex_wait_any.
struct FutexWord {
  const std::atomic<std::uint32_t>* word;
  std::uint32_t expected;
  FutexScope scope;
};

// The words futex_wait_any watches at most; further words are not looked at.
inline constexpr std::size_t kFutexWaitAnyMax = 8;

// Sleeps while every word holds its expected value, at most `limit` (relative; negative counts
// as zero). Private and shared words may be mixed. Several words sleep in one futex_waitv call
// (Linux 5.16 and later); an older kernel sleeps on the first word only, for at most 2 ms, so a
// change of another word is still seen soon by a caller that loops. No words: returns kWoken at
// once.
FutexStatus futex_wait_any(std::span<const FutexWord> words, std::chrono::nanoseconds limit);

// Wakes every thread sleeping on `word` in `scope`. Answers how many the kernel woke (0 on an
// error). Change the word before waking.
std::size_t futex_wake_all(std::atomic<std::uint32_t>& word, FutexScope scope);

}  // namespace larkspindle::base
