/*
 * Returns the table of rows through which the conversation family offers its five node types to
 * the registry. A row pairs a type name with the data kinds it accepts and produces and with a
 * pointer to the function that creates the node. The tool executor row also carries make_factory,
 * which builds a factory object that holds a tool registry and hands it to its nodes, something a
 * bare function pointer has no place to keep.
 */
#include "larkspindle/nodes/conversation/conversation_node_types.h"

#include <memory>
#include <utility>

#include "larkspindle/nodes/conversation/audio_commit_node.h"
#include "larkspindle/nodes/conversation/context_tool.h"
#include "larkspindle/nodes/conversation/conversation_coordinator.h"
#include "larkspindle/nodes/conversation/s2s_coordinator.h"
#include "larkspindle/nodes/conversation/text_collector.h"
#include "larkspindle/nodes/conversation/tool_executor.h"

namespace larkspindle::nodes::conversation {
namespace {

using enum registry::RuntimeDataType;

// The ToolExecutorNode factory: its row's answers, and the context-tool registry that every node
// it creates shares. Each registry build makes a new one (so two executors never share tools).
class ToolExecutorFactory final : public registry::NodeTypeRowFactory {
 public:
  ToolExecutorFactory(const registry::NodeTypeRow& row,
                      std::shared_ptr<const ContextToolRegistry> tools)
      : NodeTypeRowFactory(row), tools_(std::move(tools)) {}

  // Const, because one factory may create many nodes: a call leaves the factory unchanged and only
  // reads the shared tools_. The unnamed last argument plays no part in the result.
  types::Result<node::StreamingNodePtr> create(std::string node_id, const nlohmann::json& params,
                                               std::optional<std::string>) const override {
    return create_tool_executor(std::move(node_id), params, tools_);
  }

 private:
  // Shared ownership of a const registry: the factory keeps the tools alive for as long as it
  // exists itself, and nothing can alter them through this pointer.
  std::shared_ptr<const ContextToolRegistry> tools_;
};

// Matches the signature that the row's make_factory field expects, so the table can store its
// address. The row passed in goes on to the base class, which answers for it.
registry::StreamingNodeFactoryPtr make_tool_executor_factory(const registry::NodeTypeRow& row) {
  // The registry is obtained here, once for each factory, and not in create; moving the call there
  // would give nodes of one factory separate registries.
  return std::make_shared<ToolExecutorFactory>(row, default_context_tool_registry());
}

}  // namespace

std::vector<registry::NodeTypeRow> conversation_node_types() {
  // Designated initializers must follow the declaration order of NodeTypeRow, and a field left out
  // keeps its default. The audio commit row names no config_schema, and the tool executor row does
  // not set multi_output_streaming, unlike the other four.
  return {
      {
          .node_type = kSpeculativeAudioCommitType,
          .category = "audio",
          .description =
              "Speculative audio commit — buffers audio during VAD and commits when speech ends",
          .accepts = {kAudio},
          .produces = {kAudio},
          .create = &create_speculative_audio_commit,
          .multi_output_streaming = true,
      },
      {
          .node_type = kTextCollectorType,
          .category = "text",
          .description = "Accumulates streaming text tokens and yields complete sentences",
          .accepts = {kText},
          .produces = {kText},
          .create = &create_text_collector,
          .multi_output_streaming = true,
          .config_schema = &text_collector_config_schema,
      },
      {
          .node_type = kConversationCoordinatorType,
          .category = "conversation",
          .description = "Authoritative turn-phase state machine between LLM and TTS. Absorbs the "
                         "sentencer role, observes VAD to detect barge-in, and publishes "
                         "turn_state envelopes on its output.",
          .accepts = {kText, kJson},
          .produces = {kText, kJson},
          .create = &create_conversation_coordinator,
          .multi_output_streaming = true,
          .config_schema = &conversation_coordinator_config_schema,
      },
      {
          .node_type = kS2SCoordinatorType,
          .category = "s2s",
          .description = "Joins audio utterances with tool decisions and emits typed-RPC "
                         "set_context/reset_history envelopes followed by the audio frame to a "
                         "downstream audio LLM.",
          .accepts = {kAudio, kJson, kText},
          .produces = {kAudio, kText},
          .create = &create_s2s_coordinator,
          .multi_output_streaming = true,
          .config_schema = &s2s_coordinator_config_schema,
      },
      {
          .node_type = kToolExecutorType,
          .category = "s2s",
          .description = "Dispatches {tool, args} JSON decisions to a registered ContextTool "
                         "implementation; emits {context: <string|null>}.",
          .accepts = {kJson, kText},
          .produces = {kJson},
          .create = &create_tool_executor_default,
          .config_schema = &tool_executor_config_schema,
          .make_factory = &make_tool_executor_factory,
      },
  };
}

}  // namespace larkspindle::nodes::conversation
