#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/node/session_state_table.h"
#include "larkspindle/nodes/audio/buffer_accumulator_node.h"
#include "larkspindle/nodes/audio/channel_splitter_node.h"
#include "larkspindle/nodes/audio/stream_nodes.h"

namespace larkspindle::nodes::audio {
namespace {

using types::Error;
using types::RuntimeData;

RuntimeData mono(size_t samples) {
  return RuntimeData::audio(types::AudioSamples(std::vector<float>(samples, 0.5f)), 16000, 1);
}

// The multi-output audio nodes refuse both single-value entry points with one text that names
// the node type; an empty input map is refused first, as for every node.
TEST(AudioNodeSupport, MultiOutputNodesRequireStreamingMode) {
  auto chunker = AudioChunkerNode::create(AudioChunkerConfig{});
  ASSERT_TRUE(chunker.has_value());
  const AudioChannelSplitterNode splitter{AudioChannelSplitterConfig{}};
  const AudioBufferAccumulatorNode accumulator{AudioBufferAccumulatorParams{}};
  const std::vector<const node::SyncStreamingNode*> nodes = {&*chunker, &splitter, &accumulator};
  for (const node::SyncStreamingNode* n : nodes) {
    const std::string expected = std::string(n->node_type()) +
                                 " requires streaming mode - callers must use process_streaming() "
                                 "(the router does this automatically when the factory declares "
                                 "is_multi_output_streaming=true)";
    EXPECT_EQ(n->process(mono(4)), std::unexpected(Error::execution(expected))) << n->node_type();
    node::InputMap one;
    one.emplace("in", mono(4));
    EXPECT_EQ(n->process_multi(std::move(one)), std::unexpected(Error::execution(expected)))
        << n->node_type();
  }
}

// State is kept per session id, calls without one share the "default" session, and copies of a
// node share the table.
TEST(AudioNodeSupport, StateIsKeptPerSession) {
  auto made = AudioChunkerNode::create(AudioChunkerConfig{.chunk_size = 10});
  ASSERT_TRUE(made.has_value());
  const AudioChunkerNode chunker = std::move(*made);
  // The copy is the subject: it must share the per-session table with the original.
  const AudioChunkerNode copy = chunker;  // NOLINT(performance-unnecessary-copy-initialization)
  std::vector<RuntimeData> out;
  node::OutputCallback sink = [&](RuntimeData d) -> types::Result<void> {
    out.push_back(std::move(d));
    return {};
  };
  ASSERT_TRUE(chunker.process_streaming(mono(4), std::string_view("a"), sink).has_value());
  ASSERT_TRUE(chunker.process_streaming(mono(7), std::nullopt, sink).has_value());
  ASSERT_TRUE(copy.process_streaming(mono(3), std::string_view("b"), sink).has_value());
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(chunker.pending("a"), 4u);
  EXPECT_EQ(chunker.pending(node::kDefaultSessionKey), 7u);
  EXPECT_EQ(chunker.pending("b"), 3u);
  EXPECT_EQ(chunker.pending("unknown"), 0u);

  // Completing one session's chunk leaves the others untouched.
  ASSERT_TRUE(copy.process_streaming(mono(6), std::string_view("a"), sink).has_value());
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(chunker.pending("a"), 0u);
  EXPECT_EQ(chunker.pending(node::kDefaultSessionKey), 7u);
  EXPECT_EQ(chunker.pending("b"), 3u);
}

}  // namespace
}  // namespace larkspindle::nodes::audio
