/*
 * Supplies a fixed table describing Python-backed nodes: speech recognition, speech synthesis,
 * language models, avatar motion and test helpers. It is pure data, with no Python loaded, no
 * model touched and no check that a node can run on this machine. Requirements such as a CUDA GPU
 * or Apple Silicon appear only in the description text, so code that reads the table cannot test
 * for them as separate values. Control flows one way: a caller asks for the rows and gets a
 * complete list to use as it likes.
 */
#include "larkspindle/nodes/python/python_node_catalogue.h"

namespace larkspindle::nodes::python {

// Builds a new vector on every call and returns it by value, so a caller may change or move its
// rows without affecting others. Nothing is cached; a caller that needs the rows often should keep
// the result.
std::vector<PythonNodeRow> builtin_python_node_rows() {
  using V = std::vector<std::string>;
  // Shorthands for the common lists of data kinds, copied into the rows that use them. Rows with
  // two kinds spell the list out, as ParakeetEouNode does with text and json. The empty list
  // declares no kinds at all and is used by the test rows.
  const V audio{"audio"}, text{"text"}, json{"json"}, none{};
  // Values are matched to members by position: node name, second name or null, category, input
  // kinds, output kinds, a flag, and description or null. Swapping the two kind lists still
  // compiles but reverses the node's direction, so KokoroTTSNode must keep text before audio. Only
  // the first two rows have a second name, and the last six have no description, so readers must
  // handle null in both places. Speech-to-speech nodes are filed under "llm", not "tts". Adjacent
  // string pieces are joined without a separator, so a piece that ends between words needs its
  // trailing space.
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

}  // namespace larkspindle::nodes::python
