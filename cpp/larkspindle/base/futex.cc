/*
 * Puts threads to sleep on 32-bit atomic words and wakes them through Linux futex system calls. A
 * waiter passes the value it last saw, and the kernel sleeps only if the word still holds it, so a
 * change made just before the sleep is not missed. A wake does not prove that the awaited
 * condition holds, so callers must read their words again. Waiter and waker must use the same
 * scope, or the wake does not find the sleeper.
 */
#include "larkspindle/base/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace larkspindle::base {

namespace {

constexpr long kNanosPerSecond = 1'000'000'000;

// The kernel compares the word through this address; it never writes it on a wait.
std::uint32_t* address_of(const std::atomic<std::uint32_t>& word) {
  return const_cast<std::uint32_t*>(reinterpret_cast<const std::uint32_t*>(&word));
}

// Splits a duration into whole seconds and the rest: 1.5 s becomes 1 s and 500000000 ns. A
// negative duration becomes zero, since the kernel rejects a negative timespec as invalid.
timespec relative_timespec(std::chrono::nanoseconds d) {
  if (d < std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds::zero();
  return timespec{static_cast<time_t>(d.count() / kNanosPerSecond),
                  static_cast<long>(d.count() % kNanosPerSecond)};
}

// A plain wait returns 0 when woken and futex_waitv the index of a woken word, so every result
// from zero up counts as a wake and the index is dropped.
FutexStatus status_of(long r, int err) {
  if (r >= 0) return FutexStatus::kWoken;
  switch (err) {
    case EAGAIN:
      return FutexStatus::kValueDiffers;
    case EINTR:
      return FutexStatus::kInterrupted;
    case ETIMEDOUT:
      return FutexStatus::kTimedOut;
    default:
      return FutexStatus::kFailed;
  }
}

FutexStatus wait_one(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                     const timespec* rel, FutexScope scope) {
  const int op = scope == FutexScope::kShared ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE;
  const long r = ::syscall(SYS_futex, address_of(word), op, expected, rel, nullptr, 0);
  return status_of(r, r < 0 ? errno : 0);
}

}  // namespace

FutexStatus futex_wait(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                       std::optional<std::chrono::nanoseconds> timeout, FutexScope scope) {
  if (!timeout) return wait_one(word, expected, nullptr, scope);
  const timespec rel = relative_timespec(*timeout);
  return wait_one(word, expected, &rel, scope);
}

FutexStatus futex_wait_any(std::span<const FutexWord> words, std::chrono::nanoseconds limit) {
  // With nothing to wait on, this returns at once rather than sleeping out the limit.
  if (words.empty()) return FutexStatus::kWoken;
  if (limit < std::chrono::nanoseconds::zero()) limit = std::chrono::nanoseconds::zero();
  if (words.size() > 1) {
    // futex_waitv (Linux 5.16+): one sleep for several words, against an absolute deadline.
    struct Waitv {
      std::uint64_t val;
      std::uint64_t uaddr;
      std::uint32_t flags;
      std::uint32_t reserved;
    };
    constexpr std::uint32_t kSizeU32 = 0x02;  // FUTEX2_SIZE_U32
    constexpr std::uint32_t kPrivate = 128;   // FUTEX2_PRIVATE
    // Zeroed because the kernel rejects an entry whose reserved field is not zero.
    Waitv v[kFutexWaitAnyMax]{};
    const std::size_t n = std::min(words.size(), kFutexWaitAnyMax);
    for (std::size_t i = 0; i < n; ++i) {
      v[i].val = words[i].expected;
      v[i].uaddr = reinterpret_cast<std::uint64_t>(address_of(*words[i].word));
      v[i].flags = kSizeU32 | (words[i].scope == FutexScope::kShared ? 0 : kPrivate);
    }
    // Seconds and nanoseconds added apart: the sum of the clock's nanoseconds and a limit near
    // the largest duration would overflow.
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    const timespec rel = relative_timespec(limit);
    deadline.tv_sec += rel.tv_sec;
    deadline.tv_nsec += rel.tv_nsec;
    // Both parts are below one second, so a single carry is enough: 10 s 800000000 ns plus
    // 500000000 ns becomes 11 s 300000000 ns.
    if (deadline.tv_nsec >= kNanosPerSecond) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= kNanosPerSecond;
    }
    constexpr long kFutexWaitv = 449;
    const long r = ::syscall(kFutexWaitv, v, n, 0, &deadline, CLOCK_MONOTONIC);
    const int err = r < 0 ? errno : 0;
    // Only a kernel without the call goes on to the fallback; a timeout, a changed value or an
    // interruption is already the answer.
    if (r >= 0 || err != ENOSYS) return status_of(r, err);
    // Older kernel: sleep on the first word with a short limit so the others are seen soon.
    limit = std::min(limit, std::chrono::nanoseconds(std::chrono::milliseconds(2)));
  }
  const timespec rel = relative_timespec(limit);
  // In the fallback a change to another word does not end this sleep, so the result can be
  // kTimedOut after 2 ms, well before the caller's limit.
  return wait_one(*words[0].word, words[0].expected, &rel, words[0].scope);
}

// The word must be changed before this call; otherwise a woken thread finds the old value and may
// go back to sleep. Returns how many waiters were woken, with a failed call counted as none.
std::size_t futex_wake_all(std::atomic<std::uint32_t>& word, FutexScope scope) {
  const int op = scope == FutexScope::kShared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE;
  const long r = ::syscall(SYS_futex, address_of(word), op, INT_MAX, nullptr, nullptr, 0);
  return r > 0 ? static_cast<std::size_t>(r) : 0;
}

}  // namespace larkspindle::base
