#include "larkspindle/base/futex.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "larkspindle/base/testing.h"

namespace larkspindle::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Long enough never to pass in a passing test; a lost wake-up ends in kTimedOut instead of a
// hang.
constexpr nanoseconds kGenerous = 30s;

const char* name_of(FutexStatus s) {
  switch (s) {
    case FutexStatus::kWoken:
      return "woken";
    case FutexStatus::kValueDiffers:
      return "value differs";
    case FutexStatus::kInterrupted:
      return "interrupted";
    case FutexStatus::kTimedOut:
      return "timed out";
    case FutexStatus::kFailed:
      return "failed";
  }
  return "?";
}

// Whether the task or process whose /proc stat file this is sleeps ('S').
bool sleeping(const std::string& stat_path) {
  std::ifstream f(stat_path);
  std::string line;
  if (!std::getline(f, line)) return false;
  const auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S';
}

// What a waiter that was (or was not) reached by a wake must have answered, the word having
// changed before the wake: reached, it was asleep in the kernel; not reached, the kernel's
// compare came after the change.
FutexStatus expected_after_wake(std::size_t woken) {
  return woken != 0 ? FutexStatus::kWoken : FutexStatus::kValueDiffers;
}

// Runs a wait on a thread of its own; the test acts once that thread sleeps (so the wake path
// is what runs), but checks only what the wait answered.
class Waiter {
 public:
  explicit Waiter(std::function<FutexStatus()> wait)
      : thread_([this, wait = std::move(wait)] {
          tid_.store(static_cast<pid_t>(::syscall(SYS_gettid)), std::memory_order_release);
          status_ = wait();
          done_.store(true, std::memory_order_release);
        }) {}
  ~Waiter() {
    if (thread_.joinable()) thread_.join();
  }
  void await_sleep() {
    (void)eventually([&] {
      const pid_t tid = tid_.load(std::memory_order_acquire);
      return done_.load(std::memory_order_acquire) ||
             (tid != 0 && sleeping(fmt::format("/proc/self/task/{}/stat", tid)));
    });
  }
  FutexStatus join() {
    thread_.join();
    return status_;
  }

 private:
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> done_{false};
  FutexStatus status_ = FutexStatus::kFailed;
  std::thread thread_;  // last: starts once the fields above exist
};

// A page mapped shared, so a forked child and this process see the same words.
class SharedPage {
 public:
  SharedPage()
      : base_(::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)) {}
  ~SharedPage() {
    if (ok()) ::munmap(base_, kSize);
  }
  SharedPage(const SharedPage&) = delete;
  SharedPage& operator=(const SharedPage&) = delete;
  bool ok() const { return base_ != MAP_FAILED; }
  std::atomic<std::uint32_t>& word(std::size_t i) {
    return *std::launder(static_cast<std::atomic<std::uint32_t>*>(base_) + i);
  }

 private:
  static constexpr std::size_t kSize = 4096;
  void* base_;
};

// ---- one word --------------------------------------------------------------------------------

TEST(FutexWait, ReturnsAtOnceOrAtItsTimeOut) {
  struct Case {
    const char* name;
    std::uint32_t value;  // the word holds this; the wait expects 7
    std::optional<nanoseconds> timeout;
    FutexStatus expected;
  };
  const Case cases[] = {
      // With no time-out at all a wrong compare would hang here (until ctest's limit).
      {"value already differs, no time-out", 8, std::nullopt, FutexStatus::kValueDiffers},
      {"value already differs, long time-out", 8, kGenerous, FutexStatus::kValueDiffers},
      {"time-out passes", 7, 1ms, FutexStatus::kTimedOut},
      {"zero time-out", 7, 0ns, FutexStatus::kTimedOut},
      // A negative timespec would be refused by the kernel (a failure, not a time-out).
      {"negative time-out counts as zero", 7, -5s, FutexStatus::kTimedOut},
  };
  for (const FutexScope scope : {FutexScope::kPrivate, FutexScope::kShared}) {
    for (const Case& c : cases) {
      std::atomic<std::uint32_t> word{c.value};
      const FutexStatus got = futex_wait(word, 7, c.timeout, scope);
      EXPECT_EQ(got, c.expected) << c.name << (scope == FutexScope::kShared ? " (shared)" : "")
                                 << ": " << name_of(got);
    }
  }
}

TEST(FutexWait, WokenByAnotherThreadAfterAChange) {
  struct Case {
    const char* name;
    FutexScope scope;
    std::optional<nanoseconds> timeout;
  };
  const Case cases[] = {
      {"private, no time-out", FutexScope::kPrivate, std::nullopt},
      {"private, long time-out", FutexScope::kPrivate, kGenerous},
      {"shared, no time-out", FutexScope::kShared, std::nullopt},
      {"shared, largest time-out", FutexScope::kShared, nanoseconds::max()},
  };
  for (const Case& c : cases) {
    std::atomic<std::uint32_t> word{0};
    Waiter waiter([&] { return futex_wait(word, 0, c.timeout, c.scope); });
    waiter.await_sleep();
    word.store(1, std::memory_order_seq_cst);
    const std::size_t woken = futex_wake_all(word, c.scope);
    const FutexStatus got = waiter.join();
    EXPECT_EQ(got, expected_after_wake(woken)) << c.name << ": " << name_of(got);
    EXPECT_LE(woken, 1u) << c.name;
  }
}

TEST(FutexWake, WakesEverySleeperAndNobodyWhenNoneSleeps) {
  std::atomic<std::uint32_t> word{0};
  EXPECT_EQ(futex_wake_all(word, FutexScope::kPrivate), 0u);
  EXPECT_EQ(futex_wake_all(word, FutexScope::kShared), 0u);

  constexpr int kWaiters = 3;
  std::vector<std::unique_ptr<Waiter>> waiters;
  waiters.reserve(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::make_unique<Waiter>(
        [&] { return futex_wait(word, 0, kGenerous, FutexScope::kPrivate); }));
  }
  for (auto& w : waiters) w->await_sleep();
  word.store(1, std::memory_order_seq_cst);
  const std::size_t woken = futex_wake_all(word, FutexScope::kPrivate);
  EXPECT_LE(woken, static_cast<std::size_t>(kWaiters));
  int reached = 0;
  for (auto& w : waiters) {
    const FutexStatus got = w->join();
    EXPECT_TRUE(got == FutexStatus::kWoken || got == FutexStatus::kValueDiffers) << name_of(got);
    if (got == FutexStatus::kWoken) ++reached;
  }
  EXPECT_EQ(static_cast<std::size_t>(reached), woken) << "one wake reaches every sleeper";
}

// A shared word is woken from another process: the waiter and the waker meet on the shared
// page, not on their own address spaces (a private wait would never see this wake).
TEST(FutexWait, SharedWordIsWokenFromAnotherProcess) {
  SharedPage page;
  ASSERT_TRUE(page.ok());
  std::atomic<std::uint32_t>& word = page.word(0);
  word.store(0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::_exit(static_cast<int>(futex_wait(word, 0, kGenerous, FutexScope::kShared)));
  }
  (void)eventually([&] { return sleeping(fmt::format("/proc/{}/stat", child)); });
  word.store(1, std::memory_order_seq_cst);
  const std::size_t woken = futex_wake_all(word, FutexScope::kShared);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  const auto got = static_cast<FutexStatus>(WEXITSTATUS(status));
  EXPECT_EQ(got, expected_after_wake(woken)) << name_of(got) << " woken " << woken;
}

// ---- several words ---------------------------------------------------------------------------

// futex_waitv came with Linux 5.16; older kernels take the one-word fallback, whose answers
// differ by design (it looks at the first word only).
bool kernel_waits_on_several_words() {
  return !(::syscall(449, nullptr, 0, 0, nullptr, 0) < 0 && errno == ENOSYS);
}

TEST(FutexWaitAny, ReturnsAtOnceOrAtItsLimit) {
  if (!kernel_waits_on_several_words()) GTEST_SKIP() << "futex_waitv needs Linux 5.16";
  struct Case {
    const char* name;
    std::uint32_t first, second;  // the words hold these; the wait expects 0 for both
    nanoseconds limit;
    FutexStatus expected;
  };
  const Case cases[] = {
      {"second already differs", 0, 1, kGenerous, FutexStatus::kValueDiffers},
      {"first already differs", 1, 0, kGenerous, FutexStatus::kValueDiffers},
      {"second differs, largest limit", 0, 1, nanoseconds::max(), FutexStatus::kValueDiffers},
      // The deadline's nanoseconds carry into its seconds (the kernel checks the deadline
      // before the words: one out of range would be refused).
      {"second differs, limit with a carry", 0, 1, 30s + 999'999'999ns, FutexStatus::kValueDiffers},
      {"limit passes", 0, 0, 1ms, FutexStatus::kTimedOut},
      {"negative limit counts as zero", 0, 0, -1s, FutexStatus::kTimedOut},
  };
  for (const Case& c : cases) {
    std::atomic<std::uint32_t> a{c.first};
    std::atomic<std::uint32_t> b{c.second};
    const FutexWord words[] = {{&a, 0, FutexScope::kPrivate}, {&b, 0, FutexScope::kShared}};
    const FutexStatus got = futex_wait_any(words, c.limit);
    EXPECT_EQ(got, c.expected) << c.name << ": " << name_of(got);
  }
}

TEST(FutexWaitAny, OneWordAndNoWords) {
  std::atomic<std::uint32_t> a{0};
  const FutexWord one[] = {{&a, 0, FutexScope::kPrivate}};
  EXPECT_EQ(futex_wait_any(one, 1ms), FutexStatus::kTimedOut);
  a.store(1);
  EXPECT_EQ(futex_wait_any(one, kGenerous), FutexStatus::kValueDiffers);
  EXPECT_EQ(futex_wait_any({}, kGenerous), FutexStatus::kWoken) << "nothing to wait on";
}

TEST(FutexWaitAny, WokenWhenTheSecondWordChanges) {
  if (!kernel_waits_on_several_words()) GTEST_SKIP() << "futex_waitv needs Linux 5.16";
  struct Case {
    const char* name;
    FutexScope first, second;
    nanoseconds limit;
  };
  const Case cases[] = {
      {"private and private", FutexScope::kPrivate, FutexScope::kPrivate, kGenerous},
      {"private and shared", FutexScope::kPrivate, FutexScope::kShared, kGenerous},
      {"shared and private", FutexScope::kShared, FutexScope::kPrivate, kGenerous},
      // The deadline is the clock plus the limit: the largest limit must not overflow it.
      {"largest limit", FutexScope::kPrivate, FutexScope::kShared, nanoseconds::max()},
  };
  for (const Case& c : cases) {
    std::atomic<std::uint32_t> a{5};
    std::atomic<std::uint32_t> b{9};
    const FutexWord words[] = {{&a, 5, c.first}, {&b, 9, c.second}};
    Waiter waiter([&] { return futex_wait_any(words, c.limit); });
    waiter.await_sleep();
    b.store(10, std::memory_order_seq_cst);
    const std::size_t woken = futex_wake_all(b, c.second);
    const FutexStatus got = waiter.join();
    EXPECT_EQ(got, expected_after_wake(woken)) << c.name << ": " << name_of(got);
    EXPECT_EQ(a.load(), 5u) << c.name;
  }
}

// A child sleeps on a word of its own and a shared word; this process changes the shared one.
TEST(FutexWaitAny, SharedWordOfSeveralIsWokenFromAnotherProcess) {
  if (!kernel_waits_on_several_words()) GTEST_SKIP() << "futex_waitv needs Linux 5.16";
  SharedPage page;
  ASSERT_TRUE(page.ok());
  std::atomic<std::uint32_t>& shared = page.word(1);
  shared.store(3);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<std::uint32_t> own{0};
    const FutexWord words[] = {{&own, 0, FutexScope::kPrivate}, {&shared, 3, FutexScope::kShared}};
    ::_exit(static_cast<int>(futex_wait_any(words, kGenerous)));
  }
  (void)eventually([&] { return sleeping(fmt::format("/proc/{}/stat", child)); });
  shared.store(4, std::memory_order_seq_cst);
  const std::size_t woken = futex_wake_all(shared, FutexScope::kShared);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  const auto got = static_cast<FutexStatus>(WEXITSTATUS(status));
  EXPECT_EQ(got, expected_after_wake(woken)) << name_of(got) << " woken " << woken;
}

}  // namespace
}  // namespace larkspindle::base
