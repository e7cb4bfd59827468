#include "larkspindle/node/streaming_only_node.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "larkspindle/base/testing.h"

namespace larkspindle::node {
namespace {

using base::run;

constexpr std::string_view kRefusal = "Only requires streaming mode - use process_streaming()";

class SyncOnly final : public SyncStreamingOnlyNode {
 public:
  SyncOnly() : SyncStreamingOnlyNode(std::string(kRefusal)) {}
  std::string_view node_type() const override { return "SyncOnly"; }
};

class AsyncOnly final : public AsyncStreamingOnlyNode {
 public:
  AsyncOnly() : AsyncStreamingOnlyNode(std::string(kRefusal)) {}
  std::string_view node_type() const override { return "AsyncOnly"; }
};

InputMap one_input() {
  InputMap inputs;
  inputs.emplace("in", RuntimeData::text("x"));
  return inputs;
}

// Both bases refuse the single-value entries with the node type's own text; an empty input map
// is refused as every node refuses it, first.
TEST(StreamingOnlyNode, SingleValueEntriesAnswerTheRefusal) {
  const auto refusal = std::unexpected(Error::execution(std::string(kRefusal)));
  const auto no_input = std::unexpected(Error::execution("No input data provided"));

  const SyncOnly sync;
  EXPECT_EQ(sync.process(RuntimeData::text("x")), refusal);
  EXPECT_EQ(sync.process_multi(one_input()), refusal);
  EXPECT_EQ(sync.process_multi({}), no_input);

  const AsyncOnly async;
  EXPECT_EQ(run(async.process(RuntimeData::text("x"))), refusal);
  EXPECT_EQ(run(async.process_multi(one_input())), refusal);
  EXPECT_EQ(run(async.process_multi({})), no_input);

  // A copy keeps the text after its original is gone (sync nodes are held by value).
  std::optional<SyncOnly> original(std::in_place);
  const SyncOnly copy = *original;
  original.reset();
  EXPECT_EQ(copy.process(RuntimeData::text("y")), refusal);
}

}  // namespace
}  // namespace larkspindle::node
