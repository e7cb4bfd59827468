#include "larkspindle/nodes/core/core_nodes.h"

#include <memory>

#include "larkspindle/nodes/audio/buffer_accumulator_node.h"
#include "larkspindle/nodes/audio/channel_splitter_node.h"
#include "larkspindle/nodes/audio/evidence_node.h"
#include "larkspindle/nodes/audio/format_converter_node.h"
#include "larkspindle/nodes/audio/monitor_nodes.h"
#include "larkspindle/nodes/audio/resample_nodes.h"
#include "larkspindle/nodes/audio/stream_nodes.h"
#include "larkspindle/nodes/audio/wav_writer_node.h"
#include "larkspindle/nodes/avatar/avatar_nodes.h"
#include "larkspindle/nodes/avatar/motion_nodes.h"
#include "larkspindle/nodes/conversation/audio_commit_node.h"
#include "larkspindle/nodes/conversation/context_tool.h"
#include "larkspindle/nodes/conversation/conversation_coordinator.h"
#include "larkspindle/nodes/conversation/s2s_coordinator.h"
#include "larkspindle/nodes/conversation/text_collector.h"
#include "larkspindle/nodes/conversation/tool_executor.h"
#include "larkspindle/nodes/core/audio_factory_params.h"
#include "larkspindle/nodes/health/event_correlator.h"
#include "larkspindle/nodes/health/health_emitter.h"
#include "larkspindle/nodes/health/monitor_nodes.h"
#include "larkspindle/nodes/health/session_health.h"
#include "larkspindle/nodes/llm/multimodal_llm_node.h"
#include "larkspindle/nodes/llm/openai_chat_node.h"
#include "larkspindle/nodes/llm/remote_pipeline_node.h"
#include "larkspindle/nodes/utility/avatar_intent_tap.h"
#include "larkspindle/nodes/utility/calculator_node.h"
#include "larkspindle/nodes/utility/envelope_nodes.h"
#include "larkspindle/nodes/utility/pass_through.h"
#include "larkspindle/nodes/utility/srt_output.h"
#include "larkspindle/nodes/utility/video_file_writer.h"
#include "larkspindle/nodes/utility/video_flip.h"
#include "larkspindle/nodes/utility/video_frame_diff.h"
#include "larkspindle/nodes/video/video_config.h"
#include "larkspindle/nodes/video/video_nodes.h"
#include "larkspindle/registry/streaming_node_registry.h"

namespace larkspindle::nodes::core {
namespace {

using enum registry::RuntimeDataType;

// The two audio converters always declare capabilities; the table takes an optional answer.
std::optional<manifest::MediaCapabilities> fast_resample_declared(const nlohmann::json& params) {
  return fast_resample_capabilities(params);
}
std::optional<manifest::MediaCapabilities> fast_format_converter_declared(
    const nlohmann::json& params) {
  return fast_format_converter_capabilities(params);
}

}  // namespace

// Rows are added as their node types come into being, each in its place of the registration
// order: CalculatorNode, PassThrough, VideoFlip, VideoEncoder, VideoDecoder, VideoScaler,
// VideoFormatConverter, AudioChunkerNode, AudioBufferAccumulatorNode, SpeculativeAudioCommitNode,
// FastResampleNode, FastFormatConverterNode, AudioChannelSplitterNode, TextCollectorNode,
// ConversationCoordinatorNode, AvatarIntentTapNode, AudioFileWriterNode, VideoFileWriterNode,
// VideoFrameDiffNode, MotionPlayerNode, EnvelopeDebugLogNode, RenderReadyGateNode,
// EnvelopeFirstNotifierNode, OpenAIChatNode, MultimodalLLMNode, S2SCoordinatorNode,
// ToolExecutorNode, RemotePipelineNode, SpeculativeVADGate, HealthEmitterNode, AudioLevelNode,
// ClippingDetectorNode, ChannelBalanceNode, SilenceDetectorNode, SpeechPresenceNode,
// ConversationFlowNode, SessionHealthNode, TimingDriftNode, EventCorrelatorNode,
// AudioEvidenceNode, SrtOutput, IdleAnimationNode, AvatarNode, Audio2FaceNode.
const std::vector<CoreNodeType>& core_node_types() {
  static const std::vector<CoreNodeType> kTable = {
      {
          .node_type = utility::kCalculatorType,
          .category = "utility",
          .description = "JSON calculator node — accepts operation + operands and returns result",
          .accepts = {kJson},
          .produces = {kJson},
          .create = &utility::create_calculator,
      },
      {
          .node_type = utility::kPassThroughType,
          .category = "utility",
          .description = "Passes input through unchanged — useful for testing and pipeline wiring",
          .accepts = {kAudio, kText, kJson, kVideo},
          .produces = {kAudio, kText, kJson, kVideo},
          .create = &utility::create_pass_through,
      },
      {
          .node_type = utility::kVideoFlipType,
          .category = "video",
          .description = "Flips video frames horizontally or vertically",
          .accepts = {kVideo},
          .produces = {kVideo},
          .create = &utility::create_video_flip,
          .config_schema = &registry::generate_config_schema<utility::VideoFlipConfig>,
      },
      {
          .node_type = video::kVideoEncoderType,
          .category = "video",
          .description = "Encodes raw video frames to compressed bitstreams (VP8/AV1/H.264)",
          .accepts = {kVideo},
          .produces = {kVideo},
          .create = &video::create_video_encoder,
          .config_schema = &registry::generate_config_schema<video::VideoEncoderConfig>,
      },
      {
          .node_type = video::kVideoDecoderType,
          .category = "video",
          .description = "Decodes compressed video bitstreams to raw frames",
          .accepts = {kVideo},
          .produces = {kVideo},
          .create = &video::create_video_decoder,
          .config_schema = &registry::generate_config_schema<video::VideoDecoderConfig>,
      },
      {
          .node_type = video::kVideoScalerType,
          .category = "video",
          .description = "Scales/resizes video frames",
          .accepts = {kVideo},
          .produces = {kVideo},
          .create = &video::create_video_scaler,
          .config_schema = &registry::generate_config_schema<video::VideoScalerConfig>,
      },
      {
          .node_type = video::kVideoFormatConverterType,
          .category = "video",
          .description = "Converts between pixel formats (RGB/YUV/NV12)",
          .accepts = {kVideo},
          .produces = {kVideo},
          .create = &video::create_video_format_converter,
          .config_schema = &registry::generate_config_schema<video::VideoFormatConverterConfig>,
      },
      {
          .node_type = audio::kAudioChunkerType,
          .category = "audio",
          .description = "Splits incoming audio into fixed-size chunks",
          .accepts = {kAudio},
          .produces = {kAudio},
          .create = &audio::create_audio_chunker,
          .multi_output_streaming = true,
          .config_schema = &audio::audio_chunker_config_schema,
      },
      {
          .node_type = audio::kAudioBufferAccumulatorType,
          .category = "audio",
          .description = "Accumulates audio frames until utterance duration thresholds are met",
          .accepts = {kAudio},
          .produces = {kAudio},
          .create = &audio::create_audio_buffer_accumulator,
          .multi_output_streaming = true,
      },
      {
          .node_type = conversation::kSpeculativeAudioCommitType,
          .category = "audio",
          .description =
              "Speculative audio commit — buffers audio during VAD and commits when speech ends",
          .accepts = {kAudio},
          .produces = {kAudio},
          .create = &conversation::create_speculative_audio_commit,
          .multi_output_streaming = true,
      },
      {
          .node_type = audio::kFastResampleType,
          .category = "audio",
          .description = "High-quality audio resampling using sinc interpolation. Supports "
                         "auto-detection of sample rates from connected nodes.",
          .accepts = {kAudio},
          .produces = {kAudio},
          .create = &create_fast_resample,
          .capability_behavior = manifest::CapabilityBehavior::kAdaptive,
          .capabilities = &fast_resample_declared,
          .config_schema = &fast_resample_config_schema,
      },
      {
          .node_type = audio::kFastFormatConverterType,
          .category = "audio",
          .description = "Audio sample-format converter (F32/I16/I32). Quantize-then-dequantize "
                         "wrapper over FastFormatConverter; mainly useful for capability "
                         "negotiation of declared sample formats when the runtime carries audio "
                         "as F32.",
          .accepts = {kAudio},
          .produces = {kAudio},
          .create = &create_fast_format_converter,
          .capability_behavior = manifest::CapabilityBehavior::kConfigured,
          .capabilities = &fast_format_converter_declared,
          .config_schema = &fast_format_converter_config_schema,
          .hints = registry::SchemaHints{.converts = 1},
      },
      {
          .node_type = audio::kAudioChannelSplitterType,
          .category = "audio",
          .description = "Routes audio by speaker to separate streams or channels",
          .accepts = {kAudio, kJson},
          .produces = {kAudio},
          .create = &audio::create_audio_channel_splitter,
          .multi_output_streaming = true,
          .config_schema = &audio::audio_channel_splitter_config_schema,
      },
      {
          .node_type = conversation::kTextCollectorType,
          .category = "text",
          .description = "Accumulates streaming text tokens and yields complete sentences",
          .accepts = {kText},
          .produces = {kText},
          .create = &conversation::create_text_collector,
          .multi_output_streaming = true,
          .config_schema = &conversation::text_collector_config_schema,
      },
      {
          .node_type = conversation::kConversationCoordinatorType,
          .category = "conversation",
          .description = "Authoritative turn-phase state machine between LLM and TTS. Absorbs the "
                         "sentencer role, observes VAD to detect barge-in, and publishes "
                         "turn_state envelopes on its output.",
          .accepts = {kText, kJson},
          .produces = {kText, kJson},
          .create = &conversation::create_conversation_coordinator,
          .multi_output_streaming = true,
          .config_schema = &conversation::conversation_coordinator_config_schema,
      },
      {
          .node_type = utility::kAvatarIntentTapType,
          .category = "avatar",
          .description = "Validates LLM/UI-emitted avatar motion intents (walk_to, sit, stand_up, "
                         "reach, look_at, ...) and appends them to an NDJSON file consumed by the "
                         "standalone avatar prototype's IntentWatcher. Echoes accepted intents on "
                         "`.out`.",
          .accepts = {kJson, kText},
          .produces = {kJson},
          .create = &utility::create_avatar_intent_tap,
          .multi_output_streaming = true,
          .config_schema = &registry::generate_config_schema<utility::AvatarIntentTapConfig>,
      },
      {
          .node_type = audio::kAudioFileWriterType,
          .category = "io",
          .description = "Appends RuntimeData::Audio frames to a WAV file on disk (IEEE 32-bit "
                         "float PCM). Pass-through: emits the input unchanged so it can sit on a "
                         "tap edge. Header sizes are patched on Drop.",
          .accepts = {kAudio},
          .produces = {kAudio},
          .create = &audio::create_audio_file_writer,
          .hints = registry::SchemaHints{.effects = 1},
      },
      {
          .node_type = utility::kVideoFileWriterType,
          .category = "io",
          .description = "Writes RuntimeData::Video (RGB24) frames to a Y4M file on disk. "
                         "RGB→YUV420p conversion happens per frame; output is ffmpeg-compatible. "
                         "Pass-through: emits the input unchanged so it can sit on a tap edge.",
          .accepts = {kVideo},
          .produces = {kVideo},
          .create = &utility::create_video_file_writer,
          .hints = registry::SchemaHints{.effects = 1},
      },
      {
          .node_type = utility::kVideoFrameDiffType,
          .category = "debug",
          .description = "Diagnostic pass-through that hashes incoming Video frames and logs "
                         "`same` vs `differ` counts. Pass-through: emits the same Video frames it "
                         "received.",
          .accepts = {kVideo},
          .produces = {kVideo},
          .create = &utility::create_video_frame_diff,
          .hints = registry::SchemaHints{.effects = 1},
      },
      {
          .node_type = avatar::kMotionPlayerType,
          .category = "avatar",
          .description = "Replays pre-baked skeletal poses from a JSONL file into the pipeline",
          .accepts = {},
          .produces = {kJson},
          .create = &avatar::create_motion_player,
      },
      {
          .node_type = utility::kEnvelopeDebugLogType,
          .category = "debug",
          .description =
              "Passthrough node that logs JSON envelopes flowing through it for debugging",
          .accepts = {kJson},
          .produces = {kJson},
          .create = &utility::create_envelope_debug_log,
      },
      {
          .node_type = avatar::kRenderReadyGateType,
          .category = "avatar",
          .description = "Buffers blendshape/skeletal_pose envelopes until a render_ready signal "
                         "opens the gate",
          .accepts = {kJson},
          .produces = {kJson},
          .create = &avatar::create_render_ready_gate,
      },
      {
          .node_type = utility::kEnvelopeFirstNotifierType,
          .category = "debug",
          .description = "One-shot notifier — emits a first_emit envelope when the watched stream "
                         "first produces a target kind",
          .accepts = {kJson},
          .produces = {kJson},
          .create = &utility::create_envelope_first_notifier,
      },
      {
          .node_type = llm::kOpenAIChatType,
          .category = "llm",
          .description = "Streaming chat completion node for OpenAI-compatible APIs (OpenAI, "
                         "Azure, vLLM, Ollama, etc.)",
          .accepts = {kText, kJson},
          .produces = {kText},
          .create = &llm::create_openai_chat,
          .multi_output_streaming = true,
          .config_schema = &llm::openai_chat_config_schema,
          .hints = registry::SchemaHints{.effects = 3},
      },
      {
          .node_type = llm::kMultimodalType,
          .category = "llm",
          .description = "Streaming chat completion node accepting text, image, and audio input. "
                         "Aggregates inputs into one user message with content-parts (text + "
                         "image_url + input_audio). Targets OpenAI-shape APIs (cloud OpenAI, "
                         "vLLM, modern llama.cpp + llava). Supports vector output modes for "
                         "emotion analysis and semantic clustering via the `output_mode` config.",
          .accepts = {kText, kImage, kAudio, kJson},
          .produces = {kText, kJson, kTensor},
          .create = &llm::create_multimodal_llm,
          .multi_output_streaming = true,
          .config_schema = &llm::multimodal_llm_config_schema,
          .hints = registry::SchemaHints{.effects = 3},
      },
      {
          .node_type = conversation::kS2SCoordinatorType,
          .category = "s2s",
          .description = "Joins audio utterances with tool decisions and emits typed-RPC "
                         "set_context/reset_history envelopes followed by the audio frame to a "
                         "downstream audio LLM.",
          .accepts = {kAudio, kJson, kText},
          .produces = {kAudio, kText},
          .create = &conversation::create_s2s_coordinator,
          .multi_output_streaming = true,
          .config_schema = &conversation::s2s_coordinator_config_schema,
      },
      {
          // register_factories gives this row's factory the context-tool registry of the build.
          .node_type = conversation::kToolExecutorType,
          .category = "s2s",
          .description = "Dispatches {tool, args} JSON decisions to a registered ContextTool "
                         "implementation; emits {context: <string|null>}.",
          .accepts = {kJson, kText},
          .produces = {kJson},
          .create = &conversation::create_tool_executor_default,
          .config_schema = &conversation::tool_executor_config_schema,
      },
      {
          .node_type = llm::kRemotePipelineType,
          .category = "network",
          .description = "Proxies requests to a remote pipeline over gRPC, HTTP, or in-process "
                         "Python",
          .accepts = {kAudio, kText, kJson},
          .produces = {kAudio, kText, kJson},
          .create = &llm::create_remote_pipeline,
      },
      {
          .node_type = audio::kSpeculativeVadGateType,
          .category = "audio",
          .description = "Speculative VAD gate for low-latency voice interaction",
          .accepts = {kAudio},
          .produces = {kAudio, kControlMessage},
          .create = &audio::create_speculative_vad_gate,
          .multi_output_streaming = true,
          .config_schema = &audio::speculative_vad_gate_config_schema,
          .hints = registry::SchemaHints{.speculative = 1},
      },
      {
          .node_type = health::kHealthEmitterType,
          .category = "health",
          .description =
              "Emits health events as JSONL — drift alerts, freeze detection, health scores",
          .accepts = {kAudio, kVideo, kJson},
          .produces = {kJson},
          .create = &health::create_health_emitter,
          .multi_output_streaming = true,
      },
      {
          .node_type = audio::kAudioLevelType,
          .category = "health",
          .description = "Monitors audio levels (RMS, peak, LUFS) and emits JSON health events",
          .accepts = {kAudio},
          .produces = {kJson},
          .create = &audio::create_audio_level,
      },
      {
          .node_type = audio::kClippingDetectorType,
          .category = "health",
          .description = "Detects audio clipping and emits JSON events with clipping metrics",
          .accepts = {kAudio},
          .produces = {kJson},
          .create = &audio::create_clipping_detector,
      },
      {
          .node_type = audio::kChannelBalanceType,
          .category = "health",
          .description = "Monitors channel balance in stereo audio and emits JSON health events",
          .accepts = {kAudio},
          .produces = {kJson},
          .create = &audio::create_channel_balance,
      },
      {
          .node_type = audio::kSilenceDetectorType,
          .category = "health",
          .description = "Detects silence in audio streams and emits JSON events with silence "
                         "state and stats",
          .accepts = {kAudio},
          .produces = {kJson},
          .create = &audio::create_silence_detector,
      },
      {
          .node_type = health::kSpeechPresenceType,
          .category = "health",
          .description = "Detects speech presence in audio streams and emits JSON events with "
                         "VAD state and metrics",
          .accepts = {kAudio},
          .produces = {kJson},
          .create = &health::create_speech_presence,
      },
      {
          .node_type = health::kConversationFlowType,
          .category = "health",
          .description = "Tracks conversation flow state — turn-taking, overlap, and interruption "
                         "detection",
          .accepts = {kAudio, kJson},
          .produces = {kJson},
          .create = &health::create_conversation_flow,
      },
      {
          .node_type = health::kSessionHealthType,
          .category = "health",
          .description = "Aggregates session health from multiple upstream health sources into a "
                         "unified score",
          .accepts = {kJson},
          .produces = {kJson},
          .create = &health::create_session_health,
      },
      {
          .node_type = health::kTimingDriftType,
          .category = "health",
          .description =
              "Monitors A/V timing drift and cadence stability, emits JSON health events",
          .accepts = {kAudio, kVideo},
          .produces = {kJson},
          .create = &health::create_timing_drift,
      },
      {
          .node_type = health::kEventCorrelatorType,
          .category = "health",
          .description = "Correlates related events across multiple streams using correlation IDs",
          .accepts = {kAudio, kVideo, kJson},
          .produces = {kJson},
          .create = &health::create_event_correlator,
      },
      {
          .node_type = audio::kAudioEvidenceType,
          .category = "health",
          .description = "Buffers audio evidence around events for forensic playback and analysis",
          .accepts = {kAudio, kJson},
          .produces = {kAudio, kJson},
          .create = &audio::create_audio_evidence,
      },
      {
          .node_type = utility::kSrtOutputType,
          .category = "utility",
          .description = "Converts Whisper JSON output to SRT subtitle format",
          .accepts = {kJson, kText},
          .produces = {kText},
          .create = &utility::create_srt_output,
      },
      {
          .node_type = avatar::kIdleAnimationType,
          .category = "avatar",
          .description = "Source-wall idle animation generator — emits breathing/blinking idle "
                         "pose envelopes",
          .accepts = {},
          .produces = {kJson},
          .create = &avatar::create_idle_animation,
          .output_ports = {{"idle_pose", true}},
      },
      {
          .node_type = avatar::kAvatarType,
          .category = "avatar",
          .description = "Tick-driven avatar render node — reads blendshape weights and idle pose "
                         "snapshots",
          .accepts = {kJson},
          .produces = {kVideo},
          .create = &avatar::create_avatar,
          .input_ports = {{"idle_pose", true}, {"weights", true}},
      },
      {
          .node_type = avatar::kAudio2FaceType,
          .category = "avatar",
          .description = "Reactive lipsync producer — maps audio to blendshape weights",
          .accepts = {kAudio},
          .produces = {kJson},
          .create = &avatar::create_audio2face,
          .output_ports = {{"weights", true}},
      },
  };
  return kTable;
}

types::Result<node::StreamingNodePtr> CoreNodeFactory::create(
    std::string node_id, const nlohmann::json& params,
    std::optional<std::string> session_id) const {
  return row_.create(std::move(node_id), params, std::move(session_id));
}

std::optional<registry::NodeSchema> CoreNodeFactory::schema() const {
  auto schema = registry::NodeSchema::create(std::string(row_.node_type))
                    .description(std::string(row_.description))
                    .category(std::string(row_.category))
                    .accepts(row_.accepts)
                    .produces(row_.produces);
  if (row_.config_schema != nullptr) schema.config_schema_value(row_.config_schema());
  if (row_.hints) schema.hints(*row_.hints);
  return schema;
}

std::optional<manifest::MediaCapabilities> CoreNodeFactory::media_capabilities(
    const nlohmann::json& params) const {
  if (row_.capabilities == nullptr) return std::nullopt;
  return row_.capabilities(params);
}

std::optional<manifest::MediaCapabilities> CoreNodeFactory::potential_capabilities(
    const nlohmann::json& params) const {
  if (row_.capabilities == nullptr) return std::nullopt;
  return row_.capabilities(params);
}

namespace {

// The ToolExecutorNode factory: its row's answers, and the context-tool registry that every node
// it creates shares. Each registry build makes a new one (so two executors never share tools).
class ToolExecutorFactory final : public registry::StreamingNodeFactory {
 public:
  ToolExecutorFactory(const CoreNodeType& row,
                      std::shared_ptr<const conversation::ContextToolRegistry> tools)
      : row_(row), tools_(std::move(tools)) {}

  types::Result<node::StreamingNodePtr> create(std::string node_id, const nlohmann::json& params,
                                               std::optional<std::string>) const override {
    return conversation::create_tool_executor(std::move(node_id), params, tools_);
  }
  std::string_view node_type() const override { return row_.node_type(); }
  bool is_multi_output_streaming() const override { return row_.is_multi_output_streaming(); }
  std::optional<registry::NodeSchema> schema() const override { return row_.schema(); }
  std::optional<manifest::MediaCapabilities> media_capabilities(
      const nlohmann::json& params) const override {
    return row_.media_capabilities(params);
  }
  manifest::CapabilityBehavior capability_behavior() const override {
    return row_.capability_behavior();
  }
  std::optional<manifest::MediaCapabilities> potential_capabilities(
      const nlohmann::json& params) const override {
    return row_.potential_capabilities(params);
  }
  registry::PortMap input_ports() const override { return row_.input_ports(); }
  registry::PortMap output_ports() const override { return row_.output_ports(); }

 private:
  CoreNodeFactory row_;
  std::shared_ptr<const conversation::ContextToolRegistry> tools_;
};

}  // namespace

void CoreNodesProvider::register_factories(registry::StreamingNodeRegistry& registry) const {
  for (const CoreNodeType& row : core_node_types()) {
    if (row.node_type == conversation::kToolExecutorType) {
      registry.register_factory(std::make_shared<ToolExecutorFactory>(
          row, conversation::default_context_tool_registry()));
      continue;
    }
    registry.register_factory(std::make_shared<CoreNodeFactory>(row));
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
