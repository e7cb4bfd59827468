#include "larkspindle/nodes/core/core_nodes.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "larkspindle/nodes/audio/audio_node_types.h"
#include "larkspindle/nodes/avatar/avatar_node_types.h"
#include "larkspindle/nodes/conversation/conversation_node_types.h"
#include "larkspindle/nodes/data/data_node_types.h"
#include "larkspindle/nodes/health/health_node_types.h"
#include "larkspindle/nodes/llm/llm_node_types.h"
#include "larkspindle/nodes/video/video_node_types.h"
#include "larkspindle/registry/streaming_node_registry.h"

namespace larkspindle::nodes::core {
namespace {

// The families whose rows the table holds.
constexpr std::array kFamilies = {
    &audio::audio_node_types, &avatar::avatar_node_types, &conversation::conversation_node_types,
    &data::data_node_types,   &health::health_node_types, &llm::llm_node_types,
    &video::video_node_types,
};

// The registration order of the built-in types: every registry build registers their factories
// in this order. A new type goes at the end.
constexpr std::array<std::string_view, 44> kRegistrationOrder = {
    "CalculatorNode",
    "PassThrough",
    "VideoFlip",
    "VideoEncoder",
    "VideoDecoder",
    "VideoScaler",
    "VideoFormatConverter",
    "AudioChunkerNode",
    "AudioBufferAccumulatorNode",
    "SpeculativeAudioCommitNode",
    "FastResampleNode",
    "FastFormatConverterNode",
    "AudioChannelSplitterNode",
    "TextCollectorNode",
    "ConversationCoordinatorNode",
    "AvatarIntentTapNode",
    "AudioFileWriterNode",
    "VideoFileWriterNode",
    "VideoFrameDiffNode",
    "MotionPlayerNode",
    "EnvelopeDebugLogNode",
    "RenderReadyGateNode",
    "EnvelopeFirstNotifierNode",
    "OpenAIChatNode",
    "MultimodalLLMNode",
    "S2SCoordinatorNode",
    "ToolExecutorNode",
    "RemotePipelineNode",
    "SpeculativeVADGate",
    "HealthEmitterNode",
    "AudioLevelNode",
    "ClippingDetectorNode",
    "ChannelBalanceNode",
    "SilenceDetectorNode",
    "SpeechPresenceNode",
    "ConversationFlowNode",
    "SessionHealthNode",
    "TimingDriftNode",
    "EventCorrelatorNode",
    "AudioEvidenceNode",
    "SrtOutput",
    "IdleAnimationNode",
    "AvatarNode",
    "Audio2FaceNode",
};

// A table that disagrees with its families is a build mistake, not a runtime condition.
[[noreturn]] void table_fatal(std::string_view what, std::string_view node_type) {
  std::fprintf(stderr, "larkspindle: built-in node table: %.*s '%.*s'\n",
               static_cast<int>(what.size()), what.data(), static_cast<int>(node_type.size()),
               node_type.data());
  std::abort();
}

std::vector<registry::NodeTypeRow> assemble() {
  std::map<std::string_view, registry::NodeTypeRow> by_name;
  for (auto family_rows : kFamilies) {
    for (auto& row : family_rows()) {
      const std::string_view name = row.node_type;
      if (!by_name.emplace(name, std::move(row)).second) table_fatal("two rows for", name);
    }
  }
  std::vector<registry::NodeTypeRow> table;
  table.reserve(kRegistrationOrder.size());
  for (std::string_view name : kRegistrationOrder) {
    auto it = by_name.find(name);
    if (it == by_name.end()) table_fatal("no family lists", name);
    table.push_back(std::move(it->second));
    by_name.erase(it);
  }
  if (!by_name.empty()) {
    table_fatal("no place in the registration order for", by_name.begin()->first);
  }
  return table;
}

}  // namespace

const std::vector<registry::NodeTypeRow>& core_node_types() {
  static const std::vector<registry::NodeTypeRow> kTable = assemble();
  return kTable;
}

void CoreNodesProvider::register_factories(registry::StreamingNodeRegistry& registry) const {
  for (const registry::NodeTypeRow& row : core_node_types()) {
    registry.register_factory(registry::make_row_factory(row));
  }
}

namespace {

const registry::NodeProviderPtr& core_nodes_provider() {
  static const registry::NodeProviderPtr kProvider = std::make_shared<CoreNodesProvider>();
  return kProvider;
}

// Load-time registration, for programs in which this object is linked.
const registry::NodeProviderRegistration kRegistration(core_nodes_provider());

}  // namespace

void register_core_nodes_provider() { registry::add_node_provider(core_nodes_provider()); }

}  // namespace larkspindle::nodes::core
