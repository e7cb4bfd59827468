/*
 * Describes the audio family's node types as a table of data: each row ties a type name to its
 * category, accepted and produced data types and factory function. Optional entries add a config
 * schema, a capability declaration, schema hints or the multi-output flag. The code creates no
 * node itself; it hands out function pointers that whoever holds the rows can call later with a
 * node's params. Only the resampler and the format converter declare capabilities, through two
 * small adapters that wrap their results in an optional. Adding a node type therefore means adding
 * a row here and including the header that declares its factory.
 */
#include "larkspindle/nodes/audio/audio_node_types.h"

#include "larkspindle/nodes/audio/audio_factory_params.h"
#include "larkspindle/nodes/audio/buffer_accumulator_node.h"
#include "larkspindle/nodes/audio/channel_splitter_node.h"
#include "larkspindle/nodes/audio/evidence_node.h"
#include "larkspindle/nodes/audio/format_converter_node.h"
#include "larkspindle/nodes/audio/monitor_nodes.h"
#include "larkspindle/nodes/audio/resample_nodes.h"
#include "larkspindle/nodes/audio/stream_nodes.h"
#include "larkspindle/nodes/audio/wav_writer_node.h"

namespace larkspindle::nodes::audio {
namespace {

using enum registry::RuntimeDataType;

// The two audio converters always declare capabilities; the row takes an optional answer.
std::optional<manifest::MediaCapabilities> fast_resample_declared(const nlohmann::json& params) {
  // The plain value converts to an engaged optional, so the answer is never nullopt. With an
  // automatic rate, as in {"target_rate":48000}, the optional still holds a value, and that value
  // simply has no output port.
  return fast_resample_capabilities(params);
}
std::optional<manifest::MediaCapabilities> fast_format_converter_declared(
    const nlohmann::json& params) {
  // Also always engaged, and both ports are declared whatever the params say. A "u8" target is
  // declared here as an exact U8 output, although the same row's create function refuses it, so a
  // successful declaration does not promise that the node can be built.
  return fast_format_converter_capabilities(params);
}

}  // namespace

// Builds the table anew on each call and returns it by value, so the caller owns its copy and may
// change it freely. The fields are set with designated initializers, which C++ requires in the
// order the struct declares them; a field placed out of order does not compile. A field left out
// takes its default, which is how the monitoring rows leave out schemas and capabilities.
std::vector<registry::NodeTypeRow> audio_node_types() {
  // The vector is filled from an initializer list, whose elements are const, so each row is copied
  // and the row type must stay copyable. The unqualified kAudio, kJson and kControlMessage come
  // from the `using enum` above. In the capability rows, kAdaptive marks the resampler, whose
  // rates may be left to adapt, and kConfigured the converter, whose formats follow from its
  // params alone.
  return {
      {
          .node_type = kAudioChunkerType,
          .category = "audio",
          .description = "Splits incoming audio into fixed-size chunks",
          .accepts = {kAudio},
          .produces = {kAudio},
          .create = &create_audio_chunker,
          .multi_output_streaming = true,
          .config_schema = &audio_chunker_config_schema,
      },
      {
          .node_type = kAudioBufferAccumulatorType,
          .category = "audio",
          .description = "Accumulates audio frames until utterance duration thresholds are met",
          .accepts = {kAudio},
          .produces = {kAudio},
          .create = &create_audio_buffer_accumulator,
          .multi_output_streaming = true,
      },
      {
          .node_type = kFastResampleType,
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
          .node_type = kFastFormatConverterType,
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
          .node_type = kAudioChannelSplitterType,
          .category = "audio",
          .description = "Routes audio by speaker to separate streams or channels",
          .accepts = {kAudio, kJson},
          .produces = {kAudio},
          .create = &create_audio_channel_splitter,
          .multi_output_streaming = true,
          .config_schema = &audio_channel_splitter_config_schema,
      },
      {
          .node_type = kAudioFileWriterType,
          .category = "io",
          .description = "Appends RuntimeData::Audio frames to a WAV file on disk (IEEE 32-bit "
                         "float PCM). Pass-through: emits the input unchanged so it can sit on a "
                         "tap edge. Header sizes are patched on Drop.",
          .accepts = {kAudio},
          .produces = {kAudio},
          .create = &create_audio_file_writer,
          .hints = registry::SchemaHints{.effects = 1},
      },
      {
          .node_type = kSpeculativeVadGateType,
          .category = "audio",
          .description = "Speculative VAD gate for low-latency voice interaction",
          .accepts = {kAudio},
          .produces = {kAudio, kControlMessage},
          .create = &create_speculative_vad_gate,
          .multi_output_streaming = true,
          .config_schema = &speculative_vad_gate_config_schema,
          .hints = registry::SchemaHints{.speculative = 1},
      },
      {
          .node_type = kAudioLevelType,
          .category = "health",
          .description = "Monitors audio levels (RMS, peak, LUFS) and emits JSON health events",
          .accepts = {kAudio},
          .produces = {kJson},
          .create = &create_audio_level,
      },
      {
          .node_type = kClippingDetectorType,
          .category = "health",
          .description = "Detects audio clipping and emits JSON events with clipping metrics",
          .accepts = {kAudio},
          .produces = {kJson},
          .create = &create_clipping_detector,
      },
      {
          .node_type = kChannelBalanceType,
          .category = "health",
          .description = "Monitors channel balance in stereo audio and emits JSON health events",
          .accepts = {kAudio},
          .produces = {kJson},
          .create = &create_channel_balance,
      },
      {
          .node_type = kSilenceDetectorType,
          .category = "health",
          .description = "Detects silence in audio streams and emits JSON events with silence "
                         "state and stats",
          .accepts = {kAudio},
          .produces = {kJson},
          .create = &create_silence_detector,
      },
      {
          .node_type = kAudioEvidenceType,
          .category = "health",
          .description = "Buffers audio evidence around events for forensic playback and analysis",
          .accepts = {kAudio, kJson},
          .produces = {kAudio, kJson},
          .create = &create_audio_evidence,
      },
  };
}

}  // namespace larkspindle::nodes::audio
