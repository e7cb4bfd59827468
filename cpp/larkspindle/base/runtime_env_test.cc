// The worker count setting is read once, when the process-wide runtime starts, so it gets a test
// binary of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "larkspindle/base/runtime.h"

namespace larkspindle::base {
namespace {

std::size_t block_on_executor_index(const Executor& ex) {
  return spawn_on(ex, []() -> Task<std::size_t> { co_return current_worker_index().value(); }())
      .blocking_join()
      .value();
}

TEST(RuntimeSettings, WorkerThreadsComeFromTheEnvironment) {
  ASSERT_EQ(setenv("LARKSPINDLE_WORKER_THREADS", "3", 1), 0);
  auto& rt = Runtime::get();
  EXPECT_EQ(rt.worker_count(), 3u);
  // Round-robin visits every worker.
  std::set<std::size_t> seen;
  for (int i = 0; i < 6; ++i) {
    seen.insert(block_on_executor_index(rt.next_worker()));
  }
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace larkspindle::base
