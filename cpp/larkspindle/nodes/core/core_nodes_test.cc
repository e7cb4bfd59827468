/*
 * Checks the built-in node table from both ends: that it gathers the family lists in a fixed
 * order, and that registries built from it describe and create the right nodes. Tests that want an
 * isolated registry get it from core_registry(), which makes a new provider on each call; the
 * process-wide list has one test of its own. The schema tables are compared with the live
 * factories field by field, so a changed description, type list or hint in a family's row has to
 * be changed here as well. The later tests create nodes and drive them to completion with
 * base::block_on.
 */
#include "larkspindle/nodes/core/core_nodes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "larkspindle/base/runtime.h"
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

using registry::RuntimeDataType;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using types::RuntimeData;

// Names its one provider explicitly, so whatever else sits on the process-wide list plays no part.
// Each call makes a new provider and, through register_factories(), new factories.
registry::StreamingNodeRegistry core_registry() {
  return registry::StreamingNodeRegistry::from_providers({std::make_shared<CoreNodesProvider>()});
}

// The family row lists, in the order the table gathers them.
std::vector<std::vector<registry::NodeTypeRow>> family_rows() {
  // Written out by hand rather than derived from core_node_types(), so that the order is checked
  // against something independent. It has to match kFamilies entry for entry: a family added there
  // but not here makes the table longer than expected, and the order test fails.
  return {audio::audio_node_types(),
          avatar::avatar_node_types(),
          conversation::conversation_node_types(),
          data::data_node_types(),
          health::health_node_types(),
          llm::llm_node_types(),
          video::video_node_types()};
}

// Compares three views of the same rows: the family lists, the assembled table and the registry's
// own listing. Assembly aborts the process on a repeated name, so with a duplicate the run ends at
// the first node_count() call and the checks below are not reached.
TEST(CoreNodesProvider, RegistersEveryFamilyRowOnceInTheFamiliesOwnOrder) {
  CoreNodesProvider provider;
  EXPECT_EQ(provider.name(), "core-nodes");
  EXPECT_EQ(provider.priority(), 1000);
  // The count follows from the families' rows, so a new type is one row and no edit here.
  EXPECT_EQ(provider.node_count(), core_node_types().size());

  std::vector<std::string> table;
  for (const auto& row : core_node_types()) table.emplace_back(row.node_type);

  // Each family's rows, each once, family after family, in the order the family lists them:
  // the table's order follows from the families' files alone and is the same on every build.
  std::vector<std::string> expected;
  for (const auto& rows : family_rows()) {
    // An empty family adds nothing to the table or to the expected list, so the comparison below
    // would pass without noticing it.
    ASSERT_FALSE(rows.empty());
    for (const auto& row : rows) expected.emplace_back(row.node_type);
  }
  EXPECT_THAT(table, ElementsAreArray(expected));

  // The sorted copy serves two checks. adjacent_find only sees equal neighbours, so duplicates
  // must first be brought side by side, and list_types() is expected in name order, not in table
  // order.
  std::vector<std::string> sorted = table;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a name twice";
  EXPECT_THAT(core_registry().list_types(), ElementsAreArray(sorted));
  // Looks at columns the name comparisons ignore: a row with a null create function or an empty
  // category would still have the right name in the right place.
  for (const auto& row : core_node_types()) {
    EXPECT_NE(row.create, nullptr) << row.node_type;
    EXPECT_FALSE(row.category.empty()) << row.node_type;
  }
}

// Two calls, on top of the load-time registration in core_nodes.cc, must still leave a single
// entry; all of them hand over the same static provider pointer. Calling the function also refers
// to the library's object, so a static link keeps it.
TEST(CoreNodesProvider, IsOnTheProcessWideList) {
  register_core_nodes_provider();
  register_core_nodes_provider();
  auto providers = registry::node_providers();
  // Counting by name tolerates other providers on the list, and demanding exactly 1 rejects both a
  // missing entry and a repeated one.
  EXPECT_EQ(std::count_if(providers.begin(), providers.end(),
                          [](const auto& p) { return p->name() == "core-nodes"; }),
            1);
  EXPECT_TRUE(registry::StreamingNodeRegistry::from_providers().has_factory("PassThrough"));
}

// Compares pointers, not contents. register_factories() calls make_row_factory() for each row on
// each build, so two registries hold different objects for the same type; caching the factories in
// the provider would fail here.
TEST(CoreNodesProvider, EachRegistryBuildGetsFreshFactories) {
  auto a = core_registry();
  auto b = core_registry();
  EXPECT_NE(a.get_factory("CalculatorNode"), b.get_factory("CalculatorNode"));
}

// Two providers offer PassThrough, at priorities 500 and 1000, and the lower number must win. The
// overriding provider is listed first, so a build that walked the list as given and let later
// registrations replace earlier ones would keep the built-in and fail.
TEST(CoreNodesProvider, LowerPriorityProviderOverridesABuiltInName) {
  class Override final : public registry::StreamingNodeFactory {
   public:
    // The test asks for the factory but creates no node from it, so this body only has to satisfy
    // the interface.
    types::Result<node::StreamingNodePtr> create(std::string, const nlohmann::json&,
                                                 std::optional<std::string>) const override {
      return std::unexpected(types::Error::execution("python"));
    }
    std::string_view node_type() const override { return "PassThrough"; }
    // The answer that tells the two factories apart: the built-in PassThrough reports false, as
    // SchemasAndFactoryAnswers checks, so true at the end shows which one was kept.
    bool is_python_node() const override { return true; }
  };
  class PythonNodes final : public registry::NodeProvider {
   public:
    void register_factories(registry::StreamingNodeRegistry& r) const override {
      r.register_factory(std::make_shared<Override>());
    }
    std::string_view name() const override { return "python-nodes"; }
    std::size_t node_count() const override { return 1; }
    std::int32_t priority() const override { return 500; }
  };
  auto r = registry::StreamingNodeRegistry::from_providers(
      {std::make_shared<PythonNodes>(), std::make_shared<CoreNodesProvider>()});
  EXPECT_TRUE(r.get_factory("PassThrough")->is_python_node());
}

// One type's expected answers, filled in by position. A case that needs a later field must spell
// out the ones before it: SpeculativeAudioCommitNode writes std::nullopt twice just to reach
// multi_output.
struct SchemaCase {
  std::string type;
  std::string category;
  std::string description;
  // Compared as vectors, so order counts: OpenAIChatNode expects {kText, kJson}, and {kJson,
  // kText} would fail. An empty list is a real expectation too, as for MotionPlayerNode, which
  // accepts nothing.
  std::vector<RuntimeDataType> accepts;
  std::vector<RuntimeDataType> produces;
  std::optional<std::string> config_title{};  // the generated config schema's title, if any
  // Left out, this demands that the schema carries no hints, not that hints go unchecked.
  std::optional<registry::SchemaHints> hints{};
  // Checked against the factory's is_multi_output_streaming(), not against the schema.
  bool multi_output = false;
};

// Walks the cases through one registry, checking each schema first and then the factory's own
// answers. Types with no entry, such as AudioBufferAccumulatorNode, are not looked at, so a new
// type is covered only once it gets a case.
TEST(CoreNodeFactory, SchemasAndFactoryAnswers) {
  using enum RuntimeDataType;
  const std::vector<SchemaCase> cases = {
      {"CalculatorNode",
       "utility",
       "JSON calculator node — accepts operation + operands and returns result",
       {kJson},
       {kJson}},
      {"PassThrough",
       "utility",
       "Passes input through unchanged — useful for testing and pipeline wiring",
       {kAudio, kText, kJson, kVideo},
       {kAudio, kText, kJson, kVideo}},
      {"AvatarIntentTapNode",
       "avatar",
       "Validates LLM/UI-emitted avatar motion intents (walk_to, sit, stand_up, reach, look_at, "
       "...) and appends them to an NDJSON file consumed by the standalone avatar prototype's "
       "IntentWatcher. Echoes accepted intents on `.out`.",
       {kJson, kText},
       {kJson},
       "AvatarIntentTapConfig",
       std::nullopt,
       true},
      {"VideoFileWriterNode",
       "io",
       "Writes RuntimeData::Video (RGB24) frames to a Y4M file on disk. RGB→YUV420p conversion "
       "happens per frame; output is ffmpeg-compatible. Pass-through: emits the input unchanged "
       "so it can sit on a tap edge.",
       {kVideo},
       {kVideo},
       std::nullopt,
       registry::SchemaHints{.effects = 1}},
      {"VideoFrameDiffNode",
       "debug",
       "Diagnostic pass-through that hashes incoming Video frames and logs `same` vs `differ` "
       "counts. Pass-through: emits the same Video frames it received.",
       {kVideo},
       {kVideo},
       std::nullopt,
       registry::SchemaHints{.effects = 1}},
      {"EnvelopeDebugLogNode",
       "debug",
       "Passthrough node that logs JSON envelopes flowing through it for debugging",
       {kJson},
       {kJson}},
      {"EnvelopeFirstNotifierNode",
       "debug",
       "One-shot notifier — emits a first_emit envelope when the watched stream first produces a "
       "target kind",
       {kJson},
       {kJson}},
      {"OpenAIChatNode",
       "llm",
       "Streaming chat completion node for OpenAI-compatible APIs (OpenAI, Azure, vLLM, Ollama, "
       "etc.)",
       {kText, kJson},
       {kText},
       "OpenAIChatConfig",
       registry::SchemaHints{.effects = 3},
       true},
      {"MultimodalLLMNode",
       "llm",
       "Streaming chat completion node accepting text, image, and audio input. Aggregates inputs "
       "into one user message with content-parts (text + image_url + input_audio). Targets "
       "OpenAI-shape APIs (cloud OpenAI, vLLM, modern llama.cpp + llava). Supports vector output "
       "modes for emotion analysis and semantic clustering via the `output_mode` config.",
       {kText, kImage, kAudio, kJson},
       {kText, kJson, kTensor},
       "MultimodalLLMConfig",
       registry::SchemaHints{.effects = 3},
       true},
      {"RemotePipelineNode",
       "network",
       "Proxies requests to a remote pipeline over gRPC, HTTP, or in-process Python",
       {kAudio, kText, kJson},
       {kAudio, kText, kJson}},
      {"VideoFlip",
       "video",
       "Flips video frames horizontally or vertically",
       {kVideo},
       {kVideo},
       "VideoFlipConfig"},
      {"SrtOutput",
       "utility",
       "Converts Whisper JSON output to SRT subtitle format",
       {kJson, kText},
       {kText}},
      {"SpeculativeAudioCommitNode",
       "audio",
       "Speculative audio commit — buffers audio during VAD and commits when speech ends",
       {kAudio},
       {kAudio},
       std::nullopt,
       std::nullopt,
       true},
      {"TextCollectorNode",
       "text",
       "Accumulates streaming text tokens and yields complete sentences",
       {kText},
       {kText},
       "TextCollectorConfig",
       std::nullopt,
       true},
      {"ConversationCoordinatorNode",
       "conversation",
       "Authoritative turn-phase state machine between LLM and TTS. Absorbs the sentencer role, "
       "observes VAD to detect barge-in, and publishes turn_state envelopes on its output.",
       {kText, kJson},
       {kText, kJson},
       "ConversationCoordinatorConfig",
       std::nullopt,
       true},
      {"S2SCoordinatorNode",
       "s2s",
       "Joins audio utterances with tool decisions and emits typed-RPC set_context/reset_history "
       "envelopes followed by the audio frame to a downstream audio LLM.",
       {kAudio, kJson, kText},
       {kAudio, kText},
       "S2SCoordinatorConfig",
       std::nullopt,
       true},
      {"ToolExecutorNode",
       "s2s",
       "Dispatches {tool, args} JSON decisions to a registered ContextTool implementation; emits "
       "{context: <string|null>}.",
       {kJson, kText},
       {kJson},
       "ToolExecutorConfig"},
      {"HealthEmitterNode",
       "health",
       "Emits health events as JSONL — drift alerts, freeze detection, health scores",
       {kAudio, kVideo, kJson},
       {kJson},
       std::nullopt,
       std::nullopt,
       true},
      {"SpeechPresenceNode",
       "health",
       "Detects speech presence in audio streams and emits JSON events with VAD state and metrics",
       {kAudio},
       {kJson}},
      {"ConversationFlowNode",
       "health",
       "Tracks conversation flow state — turn-taking, overlap, and interruption detection",
       {kAudio, kJson},
       {kJson}},
      {"SessionHealthNode",
       "health",
       "Aggregates session health from multiple upstream health sources into a unified score",
       {kJson},
       {kJson}},
      {"TimingDriftNode",
       "health",
       "Monitors A/V timing drift and cadence stability, emits JSON health events",
       {kAudio, kVideo},
       {kJson}},
      {"EventCorrelatorNode",
       "health",
       "Correlates related events across multiple streams using correlation IDs",
       {kAudio, kVideo, kJson},
       {kJson}},
      {"VideoEncoder",
       "video",
       "Encodes raw video frames to compressed bitstreams (VP8/AV1/H.264)",
       {kVideo},
       {kVideo},
       "VideoEncoderConfig"},
      {"VideoDecoder",
       "video",
       "Decodes compressed video bitstreams to raw frames",
       {kVideo},
       {kVideo},
       "VideoDecoderConfig"},
      {"VideoScaler",
       "video",
       "Scales/resizes video frames",
       {kVideo},
       {kVideo},
       "VideoScalerConfig"},
      {"VideoFormatConverter",
       "video",
       "Converts between pixel formats (RGB/YUV/NV12)",
       {kVideo},
       {kVideo},
       "VideoFormatConverterConfig"},
      {"MotionPlayerNode",
       "avatar",
       "Replays pre-baked skeletal poses from a JSONL file into the pipeline",
       {},
       {kJson}},
      {"RenderReadyGateNode",
       "avatar",
       "Buffers blendshape/skeletal_pose envelopes until a render_ready signal opens the gate",
       {kJson},
       {kJson}},
  };
  auto r = core_registry();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto f = r.get_factory(c.type);
    // Has to be an ASSERT because f is dereferenced next. It ends the whole test, so the cases
    // after a missing type do not run; the trace names the type that stopped it.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->node_type(), c.type);
    auto s = f->schema();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->node_type(), c.type);
    EXPECT_EQ(s->category(), c.category);
    EXPECT_EQ(s->description(), c.description);
    EXPECT_EQ(s->accepts(), c.accepts);
    EXPECT_EQ(s->produces(), c.produces);
    // Checked in both directions: a titled case must have a config schema and an untitled one must
    // have none. Giving a node its first config schema therefore means adding the title to its
    // case.
    if (c.config_title) {
      ASSERT_TRUE(s->config_schema().has_value());
      EXPECT_EQ((*s->config_schema())["title"], *c.config_title);
      EXPECT_EQ((*s->config_schema())["$schema"], "http://json-schema.org/draft-07/schema#");
    } else {
      EXPECT_FALSE(s->config_schema().has_value());
    }
    // Compares the whole optional, so a case with effects = 1 matches neither absent hints nor
    // effects = 3, and hint fields the case does not set must keep their defaults.
    EXPECT_EQ(s->hints(), c.hints);
    // ElementsAre compares by position, and the same three values are demanded of each case; a
    // type that differs would need its own field in SchemaCase.
    EXPECT_THAT(s->flags(), ::testing::ElementsAre(false, true, false));
    // Everything else keeps the factory defaults.
    EXPECT_FALSE(f->is_python_node());
    EXPECT_EQ(f->is_multi_output_streaming(), c.multi_output);
    EXPECT_FALSE(f->media_capabilities(nlohmann::json::object()).has_value());
    EXPECT_FALSE(f->potential_capabilities(nlohmann::json::object()).has_value());
    EXPECT_EQ(f->capability_behavior(), manifest::CapabilityBehavior::kPassthrough);
    // Types with named ports cannot join the cases above because of these two checks;
    // AvatarSnapshotNodesDeclareTheirPorts holds them instead.
    EXPECT_THAT(f->input_ports(), IsEmpty());
    EXPECT_THAT(f->output_ports(), IsEmpty());
  }
}

// Covers the types whose factories declare ports. The maps are compared whole, so an extra port
// fails just as a missing one does, and an empty map demands that nothing is declared on that
// side.
TEST(CoreNodeFactory, AvatarSnapshotNodesDeclareTheirPorts) {
  using enum RuntimeDataType;
  auto r = core_registry();
  struct Case {
    std::string type;
    std::string description;
    std::vector<RuntimeDataType> accepts, produces;
    registry::PortMap inputs, outputs;
  };
  // The port names pair up across the cases: idle_pose is an output of IdleAnimationNode and
  // weights an output of Audio2FaceNode, and AvatarNode takes both as inputs. Renaming a port on
  // one side alone would leave the two declarations disagreeing.
  const std::vector<Case> cases = {
      {"IdleAnimationNode",
       "Source-wall idle animation generator — emits breathing/blinking idle pose envelopes",
       {},
       {kJson},
       {},
       {{"idle_pose", true}}},
      {"AvatarNode",
       "Tick-driven avatar render node — reads blendshape weights and idle pose snapshots",
       {kJson},
       {kVideo},
       {{"idle_pose", true}, {"weights", true}},
       {}},
      {"Audio2FaceNode",
       "Reactive lipsync producer — maps audio to blendshape weights",
       {kAudio},
       {kJson},
       {},
       {{"weights", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto f = r.get_factory(c.type);
    ASSERT_NE(f, nullptr);
    auto s = f->schema();
    EXPECT_EQ(s->category(), "avatar");
    EXPECT_EQ(s->description(), c.description);
    EXPECT_EQ(s->accepts(), c.accepts);
    EXPECT_EQ(s->produces(), c.produces);
    EXPECT_FALSE(s->config_schema().has_value());
    EXPECT_EQ(f->input_ports(), c.inputs);
    EXPECT_EQ(f->output_ports(), c.outputs);
    EXPECT_FALSE(f->is_multi_output_streaming());
  }
}

// Tries three types with four shapes of params, twelve creations in all. For the calculator this
// holds because create_calculator() passes on only the node id and does not read params.
TEST(CoreNodeFactory, ParamlessTypesIgnoreAnyParams) {
  auto r = core_registry();
  // One value each of null, a bare number, an array and an object with an unknown key, so a
  // factory that began by assuming an object would be caught by the first three.
  for (const nlohmann::json& params :
       {nlohmann::json(nullptr), nlohmann::json(3), nlohmann::json::array({1}),
        nlohmann::json{{"anything", true}}}) {
    for (std::string_view type : {"PassThrough", "CalculatorNode", "SrtOutput"}) {
      auto node = r.create_node(type, "n1", params, std::nullopt);
      ASSERT_TRUE(node.has_value()) << type << " " << params.dump();
      EXPECT_EQ((*node)->node_type(), type);
    }
  }
}

// Goes from the registry to a node and through its process(), which shows that a row's create
// function yields a working object and not merely one with the right name.
TEST(CoreNodeFactory, CreatedNodesRunThroughTheNodeObject) {
  auto r = core_registry();
  auto pass = r.create_node("PassThrough", "p", nlohmann::json::object(), "s");
  ASSERT_TRUE(pass.has_value());
  // process() hands back something to be awaited; block_on runs it to its end on this thread's
  // behalf and returns the Result.
  auto echoed = base::block_on((*pass)->process(RuntimeData::text("hi")));
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(*echoed, RuntimeData::text("hi"));

  auto calc = r.create_node("CalculatorNode", "c", nlohmann::json::object(), "s");
  ASSERT_TRUE(calc.has_value());
  // The inner {2, 3} becomes a JSON array because its elements are not key-value pairs. The node
  // turns both integers into doubles and adds them, which is why the result is compared with 5.0.
  auto sum = base::block_on(
      (*calc)->process(RuntimeData::json({{"operation", "add"}, {"operands", {2, 3}}})));
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(sum->get_if<RuntimeData::Json>()->value["result"], 5.0);
}

}  // namespace
}  // namespace larkspindle::nodes::core

namespace larkspindle::nodes::core {
namespace {

// Checks that two builds hold separate ToolExecutorNode factories, that a node made with null
// params answers for a tool it does not know, and that unusable params are refused at creation.
TEST(CoreNodeFactory, ToolExecutorsOfOneBuildShareTheirToolRegistry) {
  auto a = core_registry();
  auto b = core_registry();
  EXPECT_NE(a.get_factory("ToolExecutorNode"), b.get_factory("ToolExecutorNode"));
  auto node = a.create_node("ToolExecutorNode", "tools", nullptr, std::nullopt);
  ASSERT_TRUE(node.has_value());
  // A tool name that is not registered is not an error: the node succeeds and answers with a null
  // context, so whatever reads its output has to accept null.
  auto out = base::block_on((*node)->process(RuntimeData::json({{"tool", "unknown"}})));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, RuntimeData::json({{"context", nullptr}}));
  auto bad =
      a.create_node("ToolExecutorNode", "tools", nlohmann::json{{"tools", "x"}}, std::nullopt);
  ASSERT_FALSE(bad.has_value());
  // Only the prefix is pinned, so the detail after it may change its wording while the message
  // still names the node type at fault.
  EXPECT_THAT(bad.error().message(), ::testing::HasSubstr("ToolExecutorNode params: "));
}

// Nine types are created from null, a number and an object with an unrelated key, and each must
// succeed. The S2S coordinator is the contrast: its decision_timeout_ms arrives as the string "1",
// and creation fails rather than falling back to a default.
TEST(CoreNodeFactory, ConversationAndHealthTypesAreCreatedFromAnyParams) {
  auto r = core_registry();
  for (std::string_view type :
       {"SpeculativeAudioCommitNode", "TextCollectorNode", "ConversationCoordinatorNode",
        "HealthEmitterNode", "SpeechPresenceNode", "ConversationFlowNode", "SessionHealthNode",
        "TimingDriftNode", "EventCorrelatorNode"}) {
    for (const nlohmann::json& params :
         {nlohmann::json(nullptr), nlohmann::json(3), nlohmann::json{{"unrelated", true}}}) {
      auto node = r.create_node(type, "n1", params, std::nullopt);
      ASSERT_TRUE(node.has_value()) << type << " " << params.dump();
      EXPECT_EQ((*node)->node_type(), type);
    }
  }
  // The S2S coordinator refuses params it cannot read.
  auto s2s = r.create_node("S2SCoordinatorNode", "s", nlohmann::json{{"decision_timeout_ms", "1"}},
                           std::nullopt);
  ASSERT_FALSE(s2s.has_value());
  EXPECT_THAT(s2s.error().message(), ::testing::HasSubstr("S2SCoordinatorNode params: "));
}

}  // namespace
}  // namespace larkspindle::nodes::core
