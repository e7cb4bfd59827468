/*
 * Turns each audio frame into one JSON health event carrying measured levels and verdict flags.
 * The four process methods share one path: fetch the audio or hand the value back, measure the
 * samples, log at debug level when a verdict holds, build the event, then let finish_event add the
 * stream fields and schema. Level, clipping and balance depend on the frame and config alone,
 * while silence goes through a detector that carries history, so frame order matters there. The
 * create functions read params through the config records described first, then wrap the node in
 * the inline adapter.
 */
#include "larkspindle/nodes/audio/monitor_nodes.h"

#include <chrono>
#include <cmath>

#include "larkspindle/base/log.h"
#include "larkspindle/node/inline_node_adapter.h"

namespace larkspindle::nodes::audio {

using types::Error;
using types::Result;
using types::RuntimeData;

// The unnamed pointer only selects the overload. read_monitor_config passes a null one, so it must
// not be dereferenced here.
const registry::ConfigRecord<AudioLevelConfig>& config_describe(AudioLevelConfig*) {
  using base::JsonPresence;
  // A function-local static is built once, on the first call, and its initialisation is
  // thread-safe. That is what makes returning a reference to it valid for later callers. The first
  // string of each field is the key expected in params, so renaming one changes which
  // configurations are accepted.
  static const auto record =
      registry::ConfigRecord<AudioLevelConfig>("AudioLevelConfig")
          .field("low_volume_threshold_db", &AudioLevelConfig::low_volume_threshold_db,
                 "RMS level (dBFS) at or below which a frame counts as low volume",
                 JsonPresence::kRequired)
          .field("silence_threshold_db", &AudioLevelConfig::silence_threshold_db,
                 "RMS level (dBFS) at or below which a frame counts as silence",
                 JsonPresence::kRequired);
  return record;
}

// The three settings use different units: an absolute sample value, a percentage and decibels. The
// crest factor works in the opposite direction to the other two, since a low value indicates
// clipping.
const registry::ConfigRecord<ClippingConfig>& config_describe(ClippingConfig*) {
  using base::JsonPresence;
  static const auto record =
      registry::ConfigRecord<ClippingConfig>("ClippingConfig")
          .field("saturation_threshold", &ClippingConfig::saturation_threshold,
                 "Absolute sample value at or above which a sample is saturated",
                 JsonPresence::kRequired)
          .field("saturation_ratio_threshold", &ClippingConfig::saturation_ratio_threshold,
                 "Percent of saturated samples at or above which a frame is clipped",
                 JsonPresence::kRequired)
          .field("crest_factor_threshold_db", &ClippingConfig::crest_factor_threshold_db,
                 "Crest factor (dB) at or below which a frame is clipped", JsonPresence::kRequired);
  return record;
}

// Two settings are durations in milliseconds, whereas the timestamps handed to the detector in
// SilenceDetectorNode::process are in microseconds.
const registry::ConfigRecord<SilenceConfig>& config_describe(SilenceConfig*) {
  using base::JsonPresence;
  static const auto record =
      registry::ConfigRecord<SilenceConfig>("SilenceConfig")
          .field("silence_threshold_db", &SilenceConfig::silence_threshold_db,
                 "RMS level (dBFS) at or below which a frame is silent", JsonPresence::kRequired)
          .field("sustained_silence_ms", &SilenceConfig::sustained_silence_ms,
                 "Silence run (ms) at or above which silence is sustained", JsonPresence::kRequired)
          .field("dropout_count_threshold", &SilenceConfig::dropout_count_threshold,
                 "Drops into silence within the window that count as intermittent",
                 JsonPresence::kRequired)
          .field("dropout_window_ms", &SilenceConfig::dropout_window_ms,
                 "Width of the dropout window (ms)", JsonPresence::kRequired);
  return record;
}

// The two thresholds measure different things: the first is a difference between the channels, the
// second the level of one channel by itself.
const registry::ConfigRecord<ChannelBalanceConfig>& config_describe(ChannelBalanceConfig*) {
  using base::JsonPresence;
  static const auto record =
      registry::ConfigRecord<ChannelBalanceConfig>("ChannelBalanceConfig")
          .field("imbalance_threshold_db", &ChannelBalanceConfig::imbalance_threshold_db,
                 "Level difference (dB) at or above which the channels are imbalanced",
                 JsonPresence::kRequired)
          .field("dead_channel_threshold_db", &ChannelBalanceConfig::dead_channel_threshold_db,
                 "Channel level (dBFS) at or below which a channel is dead",
                 JsonPresence::kRequired);
  return record;
}

namespace {

// A single-precision measure widened for the event; non-finite values become null.
nlohmann::json number(float v) {
  // JSON has no infinity or NaN, so a level that came out as the logarithm of zero, for example,
  // reaches the consumer as null. Consumers of these fields must therefore accept null as well as
  // a number.
  if (!std::isfinite(v)) return nullptr;
  // Widening keeps the exact float value, so 0.1f is stored as about 0.10000000149 rather than
  // 0.1. Consumers should not compare these fields with decimal literals for equality.
  return static_cast<double>(v);
}

// The fields every event ends with, then its schema id.
RuntimeData finish_event(nlohmann::json event, const RuntimeData::Audio& audio,
                         std::string_view schema) {
  // Both keys are present in every event, with null standing for a missing value, so a reader need
  // not test whether the key exists. The explicit json on both sides gives the conditional a
  // single type.
  event["stream_id"] = audio.stream_id ? nlohmann::json(*audio.stream_id) : nlohmann::json();
  event["timestamp_us"] =
      audio.timestamp_us ? nlohmann::json(*audio.timestamp_us) : nlohmann::json();
  event["_schema"] = schema;
  return RuntimeData::json(std::move(event));
}

// Microseconds on the steady clock, the same unit as a frame's timestamp_us. The clock's starting
// point is unspecified, so only differences between two readings mean anything, but it never runs
// backwards when the system time is adjusted.
uint64_t monotonic_us() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

Result<RuntimeData> MonitorNode::process_multi(node::InputMap inputs) const {
  if (inputs.empty()) return std::unexpected(Error::execution("No input data"));
  // The call is virtual, so the derived monitor's own process does the work. Only the entry that
  // begin() yields is used, and any further inputs are dropped without being measured.
  return process(std::move(inputs.begin()->second));
}

Result<RuntimeData> AudioLevelNode::process(RuntimeData input) const {
  const auto* audio = input.get_if<RuntimeData::Audio>();
  // A value that is not audio is a normal case, not an error: it goes back as it came and produces
  // no event.
  if (audio == nullptr) return input;
  const LevelMeasure m = measure_level(audio->samples.as_slice(), config_);
  // Silence is tested first because a very quiet frame can meet both limits. With thresholds of
  // -50 and -20 dB, a frame at -60 dB logs only silence and one at -30 dB logs only low volume.
  // The branches affect the log alone, as the event takes its flags from the measure.
  if (m.rms_db <= config_.silence_threshold_db) {
    LK_LOG(debug, kAudioLevelTarget, "AudioLevelNode {}: Silence detected (RMS: {:.1f}dB)",
           node_id_, m.rms_db);
  } else if (m.rms_db <= config_.low_volume_threshold_db) {
    LK_LOG(debug, kAudioLevelTarget, "AudioLevelNode {}: Low volume detected (RMS: {:.1f}dB)",
           node_id_, m.rms_db);
  }
  nlohmann::json e = nlohmann::json::object();
  e["rms_db"] = number(m.rms_db);
  e["peak_db"] = number(m.peak_db);
  e["is_low_volume"] = m.is_low_volume;
  e["is_silence"] = m.is_silence;
  e["health"] = number(m.health);
  // The audio pointer refers into input, so input has to stay alive and unmoved until finish_event
  // has read the stream id and timestamp.
  return finish_event(std::move(e), *audio, "audio_level_event");
}

Result<RuntimeData> ClippingDetectorNode::process(RuntimeData input) const {
  const auto* audio = input.get_if<RuntimeData::Audio>();
  if (audio == nullptr) return input;
  // The whole interleaved buffer is measured together, without the channel count, so the result
  // describes the frame and not a particular channel.
  const ClippingMeasure m = measure_clipping(audio->samples.as_slice(), config_);
  if (m.is_clipping) {
    LK_LOG(debug, kClippingDetectorTarget,
           "ClippingDetectorNode {}: Clipping detected (saturation: {:.1f}%, crest: {:.1f}dB)",
           node_id_, m.saturation_ratio, m.crest_factor_db);
  }
  nlohmann::json e = nlohmann::json::object();
  // This is a percentage, as the log text shows, so a value of 5 means five samples in a hundred
  // and not a fraction of 0.05.
  e["saturation_ratio"] = number(m.saturation_ratio);
  e["crest_factor_db"] = number(m.crest_factor_db);
  e["is_clipping"] = m.is_clipping;
  e["health"] = number(m.health);
  return finish_event(std::move(e), *audio, "clipping_event");
}

Result<RuntimeData> SilenceDetectorNode::process(RuntimeData input) const {
  const auto* audio = input.get_if<RuntimeData::Audio>();
  if (audio == nullptr) return input;
  // The test is whether a timestamp is present, not its value, so a timestamp of 0 is used as
  // given.
  const uint64_t t = audio->timestamp_us ? *audio->timestamp_us : monotonic_us();
  // The method is const, yet this call advances the detector's history through the shared pointer.
  // Copies of the node share that detector, so calling process twice with the same frame is not
  // the same as calling it once.
  const SilenceMeasure m =
      detector_->observe(audio->samples.as_slice(), audio->channels, audio->sample_rate, t);
  // Sustained silence takes precedence in the log, so a frame that meets both conditions logs one
  // line. The event below still reports both flags.
  if (m.is_sustained_silence) {
    LK_LOG(debug, kSilenceDetectorTarget,
           "SilenceDetectorNode {}: Sustained silence detected ({:.0f}ms)", node_id_,
           m.silence_duration_ms);
  } else if (m.has_intermittent_dropouts) {
    LK_LOG(debug, kSilenceDetectorTarget,
           "SilenceDetectorNode {}: Intermittent dropouts detected ({} in window)", node_id_,
           m.dropout_count);
  }
  nlohmann::json e = nlohmann::json::object();
  e["is_silent"] = m.is_silent;
  e["rms_db"] = number(m.rms_db);
  e["silence_duration_ms"] = number(m.silence_duration_ms);
  e["is_sustained_silence"] = m.is_sustained_silence;
  // A count is written directly, since it cannot be infinite or NaN and should not be turned into
  // a floating-point number.
  e["dropout_count"] = m.dropout_count;
  e["has_intermittent_dropouts"] = m.has_intermittent_dropouts;
  e["health"] = number(m.health);
  return finish_event(std::move(e), *audio, "silence_event");
}

Result<RuntimeData> ChannelBalanceNode::process(RuntimeData input) const {
  const auto* audio = input.get_if<RuntimeData::Audio>();
  if (audio == nullptr) return input;
  // The channel count is needed here to tell the left samples from the right ones in the
  // interleaved buffer.
  const BalanceMeasure m = measure_balance(audio->samples.as_slice(), audio->channels, config_);
  // A dead channel also tends to show up as a large level difference, so it is tested first and
  // the log names the cause rather than the symptom. The event keeps the two flags separate.
  if (m.has_dead_channel) {
    LK_LOG(debug, kChannelBalanceTarget, "ChannelBalanceNode {}: Dead {} channel detected",
           node_id_, dead_channel_name(m.dead_channel));
  } else if (m.is_imbalanced) {
    LK_LOG(debug, kChannelBalanceTarget,
           "ChannelBalanceNode {}: Channel imbalance detected ({:.1f}dB)", node_id_,
           m.imbalance_db);
  }
  nlohmann::json e = nlohmann::json::object();
  e["left_rms_db"] = number(m.left_rms_db);
  e["right_rms_db"] = number(m.right_rms_db);
  // Null covers two cases here: the measure gave no ratio, or it gave one that is not finite.
  e["balance_ratio"] = m.balance_ratio ? number(*m.balance_ratio) : nlohmann::json();
  e["imbalance_db"] = number(m.imbalance_db);
  e["is_imbalanced"] = m.is_imbalanced;
  e["has_dead_channel"] = m.has_dead_channel;
  // The name is written whether or not a channel is dead, so has_dead_channel is the field to test
  // first.
  e["dead_channel"] = dead_channel_name(m.dead_channel);
  e["health"] = number(m.health);
  return finish_event(std::move(e), *audio, "channel_balance_event");
}

// Incomplete params do not fail the creation. A params object holding only silence_threshold_db is
// read as a whole set of defaults, so the one value given is discarded too.
Result<node::StreamingNodePtr> create_audio_level(std::string node_id, const nlohmann::json& params,
                                                  std::optional<std::string>) {
  return node::make_inline_node<AudioLevelNode>(std::move(node_id),
                                                read_monitor_config<AudioLevelConfig>(params));
}

Result<node::StreamingNodePtr> create_clipping_detector(std::string node_id,
                                                        const nlohmann::json& params,
                                                        std::optional<std::string>) {
  // The config type named here selects the matching config_describe overload, so it must be the
  // type the node's constructor takes.
  return node::make_inline_node<ClippingDetectorNode>(std::move(node_id),
                                                      read_monitor_config<ClippingConfig>(params));
}

// Each call builds a node with a detector of its own, so silence runs and dropout counts are not
// shared between separately created nodes.
Result<node::StreamingNodePtr> create_silence_detector(std::string node_id,
                                                       const nlohmann::json& params,
                                                       std::optional<std::string>) {
  return node::make_inline_node<SilenceDetectorNode>(std::move(node_id),
                                                     read_monitor_config<SilenceConfig>(params));
}

Result<node::StreamingNodePtr> create_channel_balance(std::string node_id,
                                                      const nlohmann::json& params,
                                                      std::optional<std::string>) {
  return node::make_inline_node<ChannelBalanceNode>(
      std::move(node_id), read_monitor_config<ChannelBalanceConfig>(params));
}

}  // namespace larkspindle::nodes::audio
