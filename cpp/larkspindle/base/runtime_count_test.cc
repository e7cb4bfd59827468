// The worker count setting is read once, when the process-wide runtime starts, so each value
// tested gets a test binary of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "larkspindle/base/runtime.h"

namespace larkspindle::base {
namespace {

// "-1" once read as 2^64 - 1 workers; a count with a sign is no count: the default stands.
TEST(RuntimeSettings, ANegativeWorkerCountFallsBackToTheCores) {
  ASSERT_EQ(setenv("LARKSPINDLE_WORKER_THREADS", "-1", 1), 0);
  ASSERT_EQ(setenv("LARKSPINDLE_MAX_BLOCKING_THREADS", "99999999999999999999", 1), 0);
  std::size_t cores = std::thread::hardware_concurrency();
  if (cores == 0) cores = 1;
  EXPECT_EQ(Runtime::get().worker_count(), cores);
  // The runtime runs: a task on a worker completes.
  EXPECT_EQ(spawn_on(Runtime::get().worker(0), []() -> Task<int> { co_return 7; }())
                .blocking_join()
                .value(),
            7);
}

}  // namespace
}  // namespace larkspindle::base
