#include "larkspindle/multiprocess/python_node_registry.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "larkspindle/base/log.h"
#include "larkspindle/multiprocess/python_streaming_node.h"
#include "larkspindle/registry/streaming_node_registry.h"

namespace larkspindle::multiprocess {

namespace {

constexpr const char* kRegistryTarget = "larkspindle_python_nodes::registry";
constexpr const char* kProviderTarget = "larkspindle_python_nodes::provider";

struct Default {
  const char* node_type;
  const char* python_class;  // nullptr: the node type
  const char* category;
  std::vector<std::string> accepts;
  std::vector<std::string> produces;
  bool multi_output;
  const char* description;  // nullptr: none
};

std::vector<Default> default_rows() {
  using V = std::vector<std::string>;
  const V audio{"audio"}, text{"text"}, json{"json"}, none{};
  return {
      {"WhisperXNode", "WhisperXTranscriber", "stt", audio, json, false,
       "Speech-to-text with word-level timestamps using WhisperX"},
      {"HFWhisperNode", "WhisperTranscriptionNode", "stt", audio, json, true,
       "Speech-to-text with word-level timestamps using HuggingFace Whisper"},
      {"WhisperSTTNode", nullptr, "stt", audio, text, false,
       "Minimal multiprocess-capable Whisper STT: audio in, plain-text transcript out. For "
       "observability / hookpoints on audio pipelines."},
      {"KokoroTTSNode", nullptr, "tts", text, audio, true, "Text-to-speech using Kokoro TTS"},
      {"VibeVoiceTTSNode", nullptr, "tts", text, audio, true, "Text-to-speech using VibeVoice TTS"},
      {"CosyVoice3TTSNode", nullptr, "tts", text, audio, true,
       "Text-to-speech using CosyVoice3 with zero-shot voice cloning"},
      {"VoxtralTTSNode", nullptr, "tts", text, audio, true, "Text-to-speech using Voxtral-4B TTS"},
      {"MossTTSNode", nullptr, "tts", text, audio, true,
       "Text-to-speech using MOSS-TTS (8B MossTTSDelay) — zero-shot voice cloning, multilingual "
       "/ code-switched, pinyin / IPA / duration control."},
      {"MossVoiceGeneratorNode", nullptr, "tts", text, audio, true,
       "Voice design + TTS using MOSS-VoiceGenerator (1.7B MossTTSDelay) — synthesises voices "
       "from free-form instruction prompts; no reference audio needed."},
      {"MossSoundEffectNode", nullptr, "tts", text, audio, true,
       "Environmental sound and SFX generation using MOSS-SoundEffect (8B MossTTSDelay)."},
      {"MossTTSRealtimeNode", nullptr, "tts", text, audio, true,
       "Streaming, multi-turn, context-aware TTS using MOSS-TTS-Realtime (1.7B MossTTSRealtime). "
       "Push text deltas from an LLM token stream; audio frames flow back at ~180 ms TTFB. "
       "Aux-ports: reference / reset / flush / new_turn."},
      {"LFM2AudioNode", nullptr, "llm", audio, V{"audio", "text"}, true,
       "Speech-to-speech generation using LFM2 (torch / liquid-audio)"},
      {"LFM2AudioMlxNode", nullptr, "llm", audio, V{"audio", "text"}, true,
       "Speech-to-speech LFM2 via Apple MLX (mlx-audio). Apple Silicon / macOS only; no CUDA, no "
       "torch."},
      {"PersonaPlexAudioMlxNode", nullptr, "llm", audio, V{"audio", "text"}, true,
       "Full-duplex speech-to-speech using PersonaPlex-7B (Kyutai Moshi family) via Apple MLX. "
       "Apple Silicon only. Same control-bus surface as LFM2AudioMlxNode (context / "
       "system_prompt / reset / barge_in), but streams continuously with no end-of-turn "
       "sentinels."},
      {"LFM2TextNode", nullptr, "llm", text, text, false,
       "Multi-turn text chat using LFM2 (e.g. LiquidAI/LFM2-350M). Consumes user turns on the "
       "main input and control-bus aux-port envelopes on 'context' / 'system_prompt' / 'reset'."},
      {"ToolClassifierNode", nullptr, "llm", text, text, false,
       "LFM2.5-1.2B-Instruct + outlines JSON grammar classifier. Reads a transcript, emits {tool, "
       "args, confidence} JSON or {tool: null}. Pairs with the built-in ToolExecutorNode and "
       "S2SCoordinatorNode for tool-augmented voice replies under 800 ms."},
      {"LFM2InstructAgentNode", nullptr, "llm", text, text, false,
       "LFM2.5-1.2B-Instruct text agent that runs the native LFM2 tool-call loop over "
       "caller-supplied `extra_tools` schemas and emits a typed-RPC `set_context` envelope for a "
       "downstream audio LLM to speak."},
      {"LFM2DemoAgentNode", nullptr, "llm", text, text, false,
       "LFM2InstructAgentNode subclass preloaded with 12 offline demo tools (set_alarm, "
       "get_weather, play_music, set_thermostat, …). All tools return plausible mock data; no API "
       "keys or network needed."},
      {"ParakeetEouNode", nullptr, "stt", audio, V{"text", "json"}, true,
       "Streaming ASR with EOU detection via Parakeet (nvidia/parakeet_realtime_eou_120m-v1). "
       "Accepts audio chunks, emits partial text + JSON {text, eou: true} on end-of-utterance. "
       "Replaces VAD + Whisper in English-only s2s pipelines. Requires CUDA GPU."},
      {"QwenTextMlxNode", nullptr, "llm", text, text, true,
       "Multi-turn text chat using Qwen MLX (mlx-vlm, e.g. Qwen3.5-9B-MLX-4bit). Streams text "
       "tokens and fires a `<|text_end|>` sentinel at end-of-reply so a downstream TTS node knows "
       "to flush. Aux-ports: context / system_prompt / reset / barge_in."},
      {"QwenTTSMlxNode", nullptr, "tts", text, V{"audio", "text"}, true,
       "Streaming TTS using mlx-audio's Qwen3-TTS. Passes upstream text tokens through and "
       "synthesises 24 kHz mono audio when a `<|text_end|>` sentinel arrives, then emits "
       "`<|audio_end|>`."},
      {"SimplePyTorchNode", nullptr, "test", none, none, false,
       "Simple PyTorch inference node for testing"},
      {"VornelMotionNode", nullptr, "avatar", V{"json", "text"}, json, true,
       "Text-prompt → SMPL-22 skeletal pose stream via Vornel motion-diffusion. Wraps "
       "scripts/avatars/vornel_gen.py."},
      {"ExpanderNode", nullptr, "test", none, none, true, nullptr},
      {"RangeGeneratorNode", nullptr, "test", none, none, true, nullptr},
      {"TransformAndExpandNode", nullptr, "test", none, none, true, nullptr},
      {"ChainedTransformNode", nullptr, "test", none, none, true, nullptr},
      {"ConditionalExpanderNode", nullptr, "test", none, none, true, nullptr},
      {"FilterNode", nullptr, "test", none, none, true, nullptr},
  };
}

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, PythonNodeSpec, std::less<>> specs;
  // One factory per registered node type, made when a registry is first filled after a change
  // and shared by every registry filled until the next one (each call's executor fills its own).
  std::mutex factories_mu;
  std::optional<std::vector<registry::StreamingNodeFactoryPtr>> factories;  // guarded by both
};

void insert_locked(Registry& r, PythonNodeSpec spec) {
  LK_LOG(debug, kRegistryTarget, "Registering Python node",
         base::field("node_type", spec.node_type), base::field("python_class", spec.python_class),
         base::field("multi_output", spec.multi_output));
  std::string key = spec.node_type;
  r.specs.insert_or_assign(std::move(key), std::move(spec));
  std::lock_guard stale(r.factories_mu);
  r.factories.reset();
}

// Created with its defaults on first use, so they come before any registration from Python.
Registry& registry_instance() {
  static Registry* r = [] {
    auto* reg = new Registry();
    std::unique_lock lock(reg->mu);
    for (auto& row : default_rows()) {
      PythonNodeSpec s = PythonNodeSpec::named(row.node_type);
      if (row.python_class != nullptr) s.python_class = row.python_class;
      if (row.description != nullptr) s.description = row.description;
      s.category = row.category;
      s.accepts = std::move(row.accepts);
      s.produces = std::move(row.produces);
      s.multi_output = row.multi_output;
      insert_locked(*reg, std::move(s));
    }
    LK_LOG(info, kRegistryTarget, "Registered default Python nodes",
           base::field("count", reg->specs.size()));
    return reg;
  }();
  return *r;
}

}  // namespace

PythonNodeSpec PythonNodeSpec::named(std::string node_type) {
  PythonNodeSpec s;
  s.python_class = node_type;
  s.node_type = std::move(node_type);
  return s;
}

void register_python_node(PythonNodeSpec spec) {
  auto& r = registry_instance();
  std::unique_lock lock(r.mu);
  insert_locked(r, std::move(spec));
}

bool unregister_python_node(std::string_view node_type) {
  auto& r = registry_instance();
  std::unique_lock lock(r.mu);
  auto it = r.specs.find(node_type);
  if (it == r.specs.end()) return false;
  r.specs.erase(it);
  std::lock_guard stale(r.factories_mu);
  r.factories.reset();
  return true;
}

std::optional<PythonNodeSpec> find_python_node(std::string_view node_type) {
  auto& r = registry_instance();
  std::shared_lock lock(r.mu);
  auto it = r.specs.find(node_type);
  if (it == r.specs.end()) return std::nullopt;
  return it->second;
}

std::vector<PythonNodeSpec> python_node_entries() {
  auto& r = registry_instance();
  std::shared_lock lock(r.mu);
  std::vector<PythonNodeSpec> out;
  out.reserve(r.specs.size());
  for (const auto& [_, s] : r.specs) out.push_back(s);
  return out;
}

std::size_t python_node_count() {
  auto& r = registry_instance();
  std::shared_lock lock(r.mu);
  return r.specs.size();
}

std::vector<registry::RuntimeDataType> python_data_kinds(const std::vector<std::string>& names) {
  using T = registry::RuntimeDataType;
  std::vector<T> out;
  for (const auto& n : names) {
    if (n == "audio")
      out.push_back(T::kAudio);
    else if (n == "video")
      out.push_back(T::kVideo);
    else if (n == "json")
      out.push_back(T::kJson);
    else if (n == "text")
      out.push_back(T::kText);
    else if (n == "binary" || n == "bytes")
      out.push_back(T::kBinary);
    else if (n == "tensor")
      out.push_back(T::kTensor);
    else if (n == "numpy")
      out.push_back(T::kNumpy);
  }
  return out;
}

types::Result<node::StreamingNodePtr> DynamicPythonNodeFactory::create(
    std::string node_id, const nlohmann::json& params,
    std::optional<std::string> session_id) const {
  if (session_id) {
    return PythonStreamingNode::with_session(std::move(node_id), spec_.python_class, params,
                                             std::move(*session_id));
  }
  return PythonStreamingNode::create(std::move(node_id), spec_.python_class, params);
}

std::optional<registry::NodeSchema> DynamicPythonNodeFactory::schema() const {
  auto s = registry::NodeSchema::create(spec_.node_type);
  if (spec_.description) s.description(*spec_.description);
  if (spec_.category) s.category(*spec_.category);
  if (auto a = python_data_kinds(spec_.accepts); !a.empty()) s.accepts(std::move(a));
  if (auto p = python_data_kinds(spec_.produces); !p.empty()) s.produces(std::move(p));
  return s;
}

void PythonNodesProvider::register_factories(registry::StreamingNodeRegistry& reg) const {
  auto& r = registry_instance();
  std::vector<registry::StreamingNodeFactoryPtr> factories;
  {
    std::shared_lock lock(r.mu);
    std::lock_guard cached(r.factories_mu);
    if (!r.factories) {
      auto& made = r.factories.emplace();
      made.reserve(r.specs.size());
      for (const auto& [_, spec] : r.specs) {
        made.push_back(std::make_shared<DynamicPythonNodeFactory>(spec));
      }
    }
    factories = *r.factories;
  }
  for (auto& factory : factories) {
    LK_LOG(debug, kProviderTarget, "Registered dynamic Python node factory",
           base::field("node_type", factory->node_type()));
    reg.register_factory(std::move(factory));
  }
}

void register_python_nodes_provider() {
  static const registry::NodeProviderPtr provider = std::make_shared<PythonNodesProvider>();
  registry::add_node_provider(provider);
}

}  // namespace larkspindle::multiprocess
