// The audio nodes chained in a running session router, the way the audio-health example wires
// them: 48 kHz audio resampled to 16 kHz, cut into 20 ms chunks, fanned out to the level,
// silence and clipping monitors and to the WAV recorder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "larkspindle/base/runtime.h"
#include "larkspindle/base/time.h"
#include "larkspindle/manifest/manifest_json.h"
#include "larkspindle/node/inline_node_adapter.h"
#include "larkspindle/nodes/audio/monitor_nodes.h"
#include "larkspindle/nodes/audio/resample_nodes.h"
#include "larkspindle/nodes/audio/stream_nodes.h"
#include "larkspindle/nodes/audio/test_signals.h"
#include "larkspindle/nodes/audio/wav_writer_node.h"
#include "larkspindle/registry/streaming_node_factory.h"
#include "larkspindle/registry/streaming_node_registry.h"
#include "larkspindle/session/session_router.h"

namespace larkspindle::nodes::audio {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using types::Result;
using types::RuntimeData;

using CreateFn = std::function<Result<node::StreamingNodePtr>(std::string, const json&)>;

// The few factories this chain needs (the built-in table lives above this library).
class ChainFactory final : public registry::StreamingNodeFactory {
 public:
  ChainFactory(std::string type, CreateFn create, bool multi)
      : type_(std::move(type)), create_(std::move(create)), multi_(multi) {}
  Result<node::StreamingNodePtr> create(std::string id, const json& params,
                                        std::optional<std::string>) const override {
    return create_(std::move(id), params);
  }
  std::string_view node_type() const override { return type_; }
  bool is_multi_output_streaming() const override { return multi_; }

 private:
  std::string type_;
  CreateFn create_;
  bool multi_;
};

// Each call builds a fresh registry. The keys are the library's type constants while
// health_manifest spells the type names out, so the two must stay equal for the router to find a
// factory.
std::shared_ptr<registry::StreamingNodeRegistry> chain_registry() {
  auto reg = std::make_shared<registry::StreamingNodeRegistry>();
  // `multi` is true for the chunker alone, because one incoming buffer may complete several chunks
  // or none.
  auto add = [&](std::string_view type, CreateFn fn, bool multi = false) {
    reg->register_factory(std::make_shared<ChainFactory>(std::string(type), std::move(fn), multi));
  };
  // Both rates are read with at(), which throws when a key is missing, so the manifest has to
  // state them. Quality and channel count are fixed here and ignored if given as params.
  add(kFastResampleType, [](std::string, const json& p) -> Result<node::StreamingNodePtr> {
    auto n = ResampleStreamingNode::create(p.at("source_rate"), p.at("target_rate"),
                                           ResampleQuality::kMedium, 1, std::nullopt);
    if (!n) return std::unexpected(n.error());
    return node::make_inline_node<ResampleStreamingNode>(std::move(*n));
  });
  add(
      kAudioChunkerType,
      [](std::string id, const json& p) { return create_audio_chunker(id, p, std::nullopt); },
      true);
  add(kAudioLevelType,
      [](std::string id, const json& p) { return create_audio_level(id, p, std::nullopt); });
  add(kSilenceDetectorType,
      [](std::string id, const json& p) { return create_silence_detector(id, p, std::nullopt); });
  add(kClippingDetectorType,
      [](std::string id, const json& p) { return create_clipping_detector(id, p, std::nullopt); });
  add(kAudioFileWriterType,
      [](std::string id, const json& p) { return create_audio_file_writer(id, p, std::nullopt); });
  return reg;
}

// The chunk_size must equal kChunk, which expected_chunks divides by, and the 300 ms of sustained
// silence is what the 0.32 s offset in the test is built on. Nothing connects into "resample", so
// the client's audio enters there.
std::string health_manifest(const std::string& wav) {
  json m = {
      {"version", "v1"},
      {"metadata", {{"name", "chain"}}},
      {"nodes",
       {{{"id", "resample"},
         {"node_type", "FastResampleNode"},
         {"params", {{"source_rate", 48000}, {"target_rate", 16000}}}},
        {{"id", "chunk"}, {"node_type", "AudioChunkerNode"}, {"params", {{"chunk_size", 320}}}},
        {{"id", "level"}, {"node_type", "AudioLevelNode"}, {"params", json::object()}},
        {{"id", "silence"},
         {"node_type", "SilenceDetectorNode"},
         {"params",
          {{"silence_threshold_db", -50.0},
           {"sustained_silence_ms", 300.0},
           {"dropout_count_threshold", 3},
           {"dropout_window_ms", 5000.0}}}},
        {{"id", "clipping"}, {"node_type", "ClippingDetectorNode"}, {"params", json::object()}},
        {{"id", "recorder"},
         {"node_type", "AudioFileWriterNode"},
         {"params", {{"output_path", wav}}}}}},
      {"connections",
       {{{"from", "resample"}, {"to", "chunk"}},
        {{"from", "chunk"}, {"to", "level"}},
        {{"from", "chunk"}, {"to", "silence"}},
        {{"from", "chunk"}, {"to", "clipping"}},
        {{"from", "chunk"}, {"to", "recorder"}}}}};
  return m.dump();
}

// Both members keep arrival order. The monitors answer with one JSON event per chunk and the audio
// is what the recorder passes on, so index i in each list refers to chunk i.
struct Outputs {
  std::vector<RuntimeData> audio;
  std::map<std::string, std::vector<json>> events;  // by "_schema"
};

constexpr size_t kFrame = 960;  // 20 ms at 48 kHz
constexpr size_t kChunk = 320;  // 20 ms at 16 kHz

// The last frame may be shorter than kFrame, and an empty signal gives no frames. The test's 86400
// samples give 90 full frames.
std::vector<std::vector<float>> frames_of(const std::vector<float>& signal) {
  std::vector<std::vector<float>> frames;
  for (size_t i = 0; i < signal.size(); i += kFrame)
    frames.emplace_back(signal.data() + i, signal.data() + std::min(signal.size(), i + kFrame));
  return frames;
}

// How many chunks the session must produce: the resampler run alone over the same frames (it
// releases whole engine chunks only), cut into kChunk pieces.
size_t expected_chunks(const std::vector<float>& signal) {
  // These arguments must match the resampler in chain_registry and the rates in health_manifest,
  // or the predicted count drifts away from what the session produces.
  auto engine =
      ResampleStreamingNode::create(48000, 16000, ResampleQuality::kMedium, 1, std::nullopt);
  EXPECT_TRUE(engine.has_value());
  size_t total = 0;
  for (auto& f : frames_of(signal)) {
    auto out = engine->process(RuntimeData::audio(types::AudioSamples(std::move(f)), 48000, 1));
    EXPECT_TRUE(out.has_value());
    total += out->get_if<RuntimeData::Audio>()->samples.as_slice().size();
  }
  // The end of the stream brings the filter's tail, and the chunker's last partial chunk.
  node::OutputCallback count_tail = [&total](RuntimeData v) -> types::Result<void> {
    total += v.get_if<RuntimeData::Audio>()->samples.as_slice().size();
    return {};
  };
  EXPECT_TRUE(engine->flush(std::nullopt, count_tail).has_value());
  // Rounds up, since a partial last chunk is still emitted: 28800 samples give 90 chunks, 28801
  // give 91.
  return (total + kChunk - 1) / kChunk;
}

// Runs the manifest over `signal` (sent in 20 ms frames), ends the input and collects every
// output until the session's outputs end.
Outputs run_chain(const std::string& manifest_text, const std::vector<float>& signal) {
  auto manifest = manifest::read_manifest_text(manifest_text);
  EXPECT_TRUE(manifest.has_value());
  // A signal of about 90 chunks yields one audio buffer and three events per chunk, some 360
  // outputs, which stays far below this capacity while nothing is being read yet.
  auto channels = session::create_output_channels(4096);
  auto made = session::SessionRouter::create(
      "chain", std::make_shared<manifest::Manifest>(std::move(*manifest)), chain_registry(),
      std::move(channels.first));
  EXPECT_TRUE(made.has_value()) << made.error();
  // Only the router leaves `made`; its shutdown_tx stays behind and is used below to end the
  // input.
  std::unique_ptr<session::SessionRouter> router = std::move(made->router);
  // The sender has to be taken now, because the router is moved into its run task a few lines
  // down.
  auto input = router->input_sender();
  // Start is awaited before the run task is spawned, so a failure to start shows up here with its
  // error text.
  auto started = base::block_on(router->start());
  EXPECT_TRUE(started.has_value()) << started.error();
  // The run task gets a runtime worker because this thread blocks on every send and receive below.
  auto run = base::spawn_on(base::Runtime::get().next_worker(),
                            session::SessionRouter::run(std::move(router)));

  Outputs out;
  session::OutputReceivers receivers = std::move(channels.second);
  auto take = [&](base::Duration wait) {
    auto r = base::block_on(base::timeout(wait, session::recv_client_output(receivers)));
    // False means either that the wait ran out or that the outputs have ended, and the draining
    // loop stops on both.
    if (!r || !r->has_value()) return false;
    RuntimeData v = std::move(**r);
    if (v.get_if<RuntimeData::Audio>() != nullptr) {
      out.audio.push_back(std::move(v));
    } else if (const auto* j = v.get_if<RuntimeData::Json>()) {
      out.events[j->value.value("_schema", "")].push_back(j->value);
    }
    // An output that is neither audio nor JSON is dropped but still counts as received, so it does
    // not stop the loop early.
    return true;
  };
  // The session's output channels are large enough for everything, so all input is sent first.
  uint64_t seq = 0;
  // Each send is awaited before the next, so the frames enter the session in signal order with
  // sequence numbers 0, 1, 2 and so on.
  for (auto& part : frames_of(signal)) {
    control::RouterInput in{RuntimeData::audio(types::AudioSamples(std::move(part)), 48000, 1),
                            "client",
                            "chain",
                            std::nullopt,
                            seq++,
                            0};
    EXPECT_TRUE(base::block_on(input.send(std::move(in))).has_value());
  }
  // The input ends here: the nodes hand over what they still hold (the resampler's tail, the
  // chunker's rest) and the outputs end once everything has come out.
  EXPECT_TRUE(base::block_on(made->shutdown_tx.send(session::ShutdownMessage{})).has_value());
  // The 30 s limit applies to each single output, not to the whole run.
  while (take(30s)) {
  }
  (void)run.blocking_join();
  return out;
}

// Two sines of different frequency add in power, so the sum has an RMS of sqrt(amp²/2 + amp²/2) =
// amp, which is why the test compares with to_db(0.2). The peak is at most 2 * amp = 0.4, clear of
// clipping, and both tones lie below the 8 kHz that 16 kHz audio can carry. A 20 ms chunk holds 10
// and 26 whole periods, so the level is steady from chunk to chunk.
std::vector<float> two_tone(double seconds, double amp = 0.2) {
  const auto n = static_cast<size_t>(seconds * 48000);
  auto a = testing::sine(500, 48000, n, amp);
  auto b = testing::sine(1300, 48000, n, amp);
  for (size_t i = 0; i < n; ++i) a[i] += b[i];
  return a;
}

TEST(AudioChain, ResampledChunksAreMeteredAndRecorded) {
  // 0.0-0.5 s two tones, 0.5-1.2 s digital silence, 1.2-1.5 s a clipped 220 Hz burst.
  std::vector<float> signal = two_tone(0.5);
  // Multiplying before dividing keeps the integer result exact: 336000 / 10 = 33600 zeros, or 0.7
  // s.
  signal.resize(signal.size() + 48000 * 7 / 10, 0.0f);
  for (float x : testing::sine(220, 48000, 48000 * 3 / 10, 3.0))
    signal.push_back(std::clamp(x, -1.0f, 1.0f));
  // None of the time windows below reaches these last 0.3 s; they count in the chunk total and in
  // the recorded file.
  auto tail = two_tone(0.3);
  signal.insert(signal.end(), tail.begin(), tail.end());

  // The process id keeps test processes running side by side from writing the same file.
  const auto wav = std::filesystem::temp_directory_path() /
                   ("lk_audio_chain_" + std::to_string(::getpid()) + ".wav");
  const size_t chunks = expected_chunks(signal);
  // The burst window starts at chunk 61 (1.22 s), so this floor makes sure that the loop below
  // gets that far.
  ASSERT_GE(chunks, 70u);
  Outputs out = run_chain(health_manifest(wav.string()), signal);

  // Indexing the map creates an empty list for a schema that never arrived, so a silent monitor
  // fails the size checks below.
  const auto& levels = out.events["audio_level_event"];
  const auto& silence = out.events["silence_event"];
  const auto& clipping = out.events["clipping_event"];
  // These are ASSERTs because the loop indexes the three event lists with one shared i.
  ASSERT_EQ(out.audio.size(), chunks);
  ASSERT_EQ(levels.size(), out.audio.size());
  ASSERT_EQ(silence.size(), out.audio.size());
  ASSERT_EQ(clipping.size(), out.audio.size());

  for (size_t i = 0; i < levels.size(); ++i) {
    const double t = static_cast<double>(i) * 0.02;  // start of chunk i, seconds
    // The windows stay clear of the section boundaries, where the resampling filter can mix both
    // sides into one chunk. They select chunks 1 to 23 for the tone, 26 to 58 for the gap and 61
    // to 73 for the burst.
    const bool tone = t >= 0.02 && t + 0.02 <= 0.49;
    const bool gap = t >= 0.52 && t + 0.02 <= 1.19;
    const bool burst = t >= 1.21 && t + 0.02 <= 1.49;
    SCOPED_TRACE(::testing::Message() << "chunk " << i << " at " << t << " s");
    if (tone) {
      EXPECT_NEAR(levels[i]["rms_db"].get<double>(), testing::to_db(0.2), 0.3);
      EXPECT_FALSE(clipping[i]["is_clipping"].get<bool>());
      EXPECT_FALSE(silence[i]["is_silent"].get<bool>());
    }
    if (gap) {
      EXPECT_TRUE(levels[i]["is_silence"].get<bool>());
      EXPECT_TRUE(silence[i]["is_silent"].get<bool>());
      // Silence is counted from chunk 26, the first one wholly inside the gap. 300 ms is 15
      // chunks, so the flag must first appear on chunk 40, which ends at 0.82 s, and not on chunk
      // 39.
      EXPECT_EQ(silence[i]["is_sustained_silence"].get<bool>(), t + 0.02 >= 0.5 + 0.32);
    }
    if (burst) {
      EXPECT_TRUE(clipping[i]["is_clipping"].get<bool>());
      // A pure sine has a crest factor of about 3.01 dB, so a smaller value shows that the peaks
      // were flattened.
      EXPECT_LT(clipping[i]["crest_factor_db"].get<double>(), 3.0);
    }
  }

  // The recorder wrote exactly the chunks it passed on.
  std::vector<float> returned;
  for (const auto& a : out.audio) {
    auto s = a.get_if<RuntimeData::Audio>()->samples.as_slice();
    returned.insert(returned.end(), s.begin(), s.end());
  }
  std::ifstream f(wav, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The file is a 44-byte header followed by 4 bytes for each float sample.
  ASSERT_EQ(bytes.size(), 44 + returned.size() * 4);
  // Once the session is gone the header carries the final sizes.
  auto u32_at = [&](size_t pos) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + pos, 4);
    return v;
  };
  EXPECT_EQ(u32_at(40), returned.size() * 4);
  // A RIFF size leaves out the first 8 bytes of the file, hence 44 - 8 = 36 plus the data size,
  // while offset 40 holds the data size alone.
  EXPECT_EQ(u32_at(4), 36 + returned.size() * 4);
  std::vector<float> written(returned.size());
  std::memcpy(written.data(), bytes.data() + 44, written.size() * 4);
  // Exact float equality is intended: the recorder has to store samples bit for bit, with no
  // conversion or scaling.
  EXPECT_EQ(written, returned);
  std::filesystem::remove(wav);
}

}  // namespace
}  // namespace larkspindle::nodes::audio
