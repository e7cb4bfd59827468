// g++ 12 reports a false mismatched-new-delete on asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// End of stream through real sessions: every node type that keeps data between calls is fed a
// stream, the input ends, and what comes out (or what was written) is held against what went in.
// Each case runs the whole router path, so a node flushed too early (before its predecessor's
// tail reached it) or not at all shows as missing samples, frames or text.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "larkspindle/base/runtime.h"
#include "larkspindle/base/time.h"
#include "larkspindle/node/inline_node_adapter.h"
#include "larkspindle/session/executor_testing.h"
#include "larkspindle/session/node_failure.h"
#include "larkspindle/session/node_task.h"
#include "larkspindle/session/pipeline_executor.h"
#include "larkspindle/session/streaming_scheduler.h"
#include "larkspindle/types/wav.h"

namespace larkspindle::session {
namespace {

using namespace std::chrono_literals;
using testing::manifest_from;
using testing::read_file;
using testing::TempDir;
using types::RuntimeData;

// `seconds` of a 440 Hz tone at `rate`, `channels` interleaved (channel k scaled by k + 1, so a
// channel shift shows).
std::vector<float> tone(double seconds, std::uint32_t rate, std::uint32_t channels = 1) {
  // Rounded rather than truncated, so that 1000.0 / 16000 seconds at 16000 gives 1000 frames even
  // if the product falls just short of it.
  const auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
  std::vector<float> v(frames * channels);
  for (std::size_t f = 0; f < frames; ++f) {
    // The value depends on the frame index and the rate alone, so a check can call tone again with
    // the same arguments and compare exactly. At 0.25 the second channel peaks at 0.5, inside the
    // usual range of -1 to 1.
    const float s =
        0.25f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(f) / rate));
    for (std::uint32_t c = 0; c < channels; ++c)
      v[f * channels + c] = s * static_cast<float>(c + 1);
  }
  return v;
}

// `samples` cut into audio values of `frame` values each (the last one shorter).
std::vector<RuntimeData> frames_of(const std::vector<float>& samples, std::size_t frame,
                                   std::uint32_t rate, std::uint32_t channels = 1) {
  // `frame` counts values, not frames per channel: stereo callers pass a multiple of two, such as
  // 2 * 480. It must not be zero, or the loop would never advance.
  std::vector<RuntimeData> out;
  for (std::size_t at = 0; at < samples.size(); at += frame) {
    // 1000 samples cut by 300 give pieces of 300, 300, 300 and 100.
    const std::size_t end = std::min(samples.size(), at + frame);
    out.push_back(RuntimeData::audio(
        types::AudioSamples(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                               samples.begin() + static_cast<std::ptrdiff_t>(end))),
        rate, channels));
  }
  return out;
}

// Joins the audio of all outputs in order and skips values of other kinds, so a check sees the
// total whatever the sizes of the pieces.
std::vector<float> audio_samples(const std::vector<RuntimeData>& outputs) {
  std::vector<float> all;
  for (const RuntimeData& v : outputs) {
    if (const auto* a = v.get_if<RuntimeData::Audio>()) {
      const auto s = a->samples.as_slice();
      all.insert(all.end(), s.begin(), s.end());
    }
  }
  return all;
}

// The pointers refer into `outputs`, which must stay alive and unchanged while they are used.
std::vector<const RuntimeData::Audio*> audio_values(const std::vector<RuntimeData>& outputs) {
  std::vector<const RuntimeData::Audio*> all;
  for (const RuntimeData& v : outputs)
    if (const auto* a = v.get_if<RuntimeData::Audio>()) all.push_back(a);
  return all;
}

// A moving I420 (or RGB24) picture, so codecs really code something.
RuntimeData picture(std::uint32_t w, std::uint32_t h, std::uint64_t index,
                    types::PixelFormat format = types::PixelFormat::kI420) {
  RuntimeData::Video v;
  v.width = w;
  v.height = h;
  v.format = format;
  v.frame_number = index;
  v.timestamp_us = index * 33'333;
  // At 64 by 48, I420 takes 3072 luma bytes plus two chroma planes of 32 by 24, 4608 in all; RGB24
  // at 32 by 24 takes 2304. Any format other than RGB24 is sized as I420, with odd sides halved
  // downwards.
  const std::size_t size = format == types::PixelFormat::kRgb24
                               ? std::size_t{w} * h * 3
                               : std::size_t{w} * h + 2 * std::size_t{w / 2} * (h / 2);
  v.pixel_data.resize(size);
  // Each byte grows by 13 from one picture to the next, modulo 256: byte 0 is 0, 13, 26 for the
  // first three.
  for (std::size_t i = 0; i < size; ++i)
    v.pixel_data[i] = static_cast<std::uint8_t>((i * 7 + index * 13) & 0xff);
  return RuntimeData(std::move(v));
}

// One row of the table. `inputs` is a function, so the media is built when the row runs rather
// than with the table; `check` returns void, which the ASSERT macros inside it require.
struct Case {
  std::string name;
  std::string manifest;  // JSON; "{dir}" is replaced by the case's temporary directory
  std::function<std::vector<RuntimeData>()> inputs;
  // Checks what came out (and what the case wrote below `dir`).
  std::function<void(const std::vector<RuntimeData>& outputs, const std::filesystem::path& dir)>
      check;
};

// The doubled braces are fmt escapes for single ones. `params` goes in verbatim, so it must be
// valid JSON, and a "{dir}" inside it survives because fmt does not parse its arguments. The node
// id is "n", which the failed flush test relies on.
std::string one_node(std::string_view type, std::string_view params) {
  return fmt::format(
      R"({{"version": "v1", "metadata": {{"name": "t"}}, "nodes": [{{"id": "n", "node_type": "{}", "params": {}}}],
          "connections": []}})",
      type, params);
}

// Collects until recv_output reports the end. The handle and the vector are held by pointer, so
// both must outlive the coroutine.
base::Task<void> drain_outputs(StreamSessionHandle* h, std::vector<RuntimeData>* outputs) {
  for (;;) {
    auto r = co_await h->recv_output();
    if (!r) co_return;
    outputs->push_back(std::move(r->data));
  }
}

// The cases drive the executor from the test thread: run blocks on each step, while the draining
// coroutine collects outputs alongside.
class EndOfStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::register_test_node_types(); }

  // Builds the session, sends every input, ends the input and drains the outputs to their end.
  std::vector<RuntimeData> run(const std::string& manifest_json,
                               const std::vector<RuntimeData>& inputs) {
    auto built = base::block_on(executor_->build_session(manifest_from(manifest_json)));
    if (!built) {
      // A function that returns a value cannot use ASSERT, so the failure is recorded and an empty
      // list returned; the caller's checks then run on no outputs.
      ADD_FAILURE() << built.error().message();
      return {};
    }
    StreamSessionHandle& h = **built;
    // Drained beside the sends, so a long stream never waits on a full output channel.
    std::vector<RuntimeData> outputs;
    auto drain = base::spawn(drain_outputs(&h, &outputs));
    for (const RuntimeData& v : inputs) {
      // Each send is waited for before the next, which keeps the inputs in order.
      EXPECT_TRUE(base::block_on(h.send_input(TransportData::create(v))));
    }
    // Comes after the last send has completed, so the end of the stream lies behind all of the
    // data.
    base::block_on(h.end_input());
    // The time limit turns a session that never finishes into a failed expectation instead of a
    // hanging test.
    auto done = base::block_on(base::timeout(20s, drain.join()));
    EXPECT_TRUE(done.has_value()) << "the outputs did not end";
    base::JoinHandle<types::Result<void>> router = h.router_task();
    // Waiting for the router as well means that its work, files included, is done before the
    // checks look. What is tested here is that it ends, not the result it ends with.
    auto ended = base::block_on(base::timeout(10s, router.join()));
    EXPECT_TRUE(ended.has_value()) << "the router did not end";
    return outputs;
  }

  // Declared before the executor, whose initialiser takes it; members are initialised in
  // declaration order.
  std::shared_ptr<control::SessionControlBus> bus_ = control::SessionControlBus::create();
  std::shared_ptr<PipelineExecutor> executor_ =
      PipelineExecutor::create(PipelineExecutorSettings::defaults(), bus_);
};

// Expected amounts follow from the length of the input, so a tail left inside a node shows up as a
// shortfall. Each row gets its own session and temporary directory, while all rows share the
// fixture's executor.
TEST_F(EndOfStreamTest, EveryNodeHandsOverWhatItHoldsWhenTheInputEnds) {
  const std::vector<Case> cases = {
      {"resampler filter tail (the demo's 3 s at 48 kHz)",
       one_node("FastResampleNode",
                R"({"source_rate": 48000, "target_rate": 16000, "channels": 1})"),
       [] { return frames_of(tone(3.0, 48000), 960, 48000); },
       [](const std::vector<RuntimeData>& out, const auto&) {
         // Three seconds at 16000 are 48000 samples; one sample of slack covers rounding.
         EXPECT_NEAR(static_cast<double>(audio_samples(out).size()), 48000.0, 1.0);
         for (const auto* a : audio_values(out)) EXPECT_EQ(a->sample_rate, 16000u);
       }},
      {"auto-rate resampler, 44.1 kHz in ragged frames",
       one_node("FastResampleNode", R"({"target_rate": 16000})"),
       [] {
         std::vector<float> s = tone(2.0, 44100);
         // 88200 samples plus 123 make 88323, which is no multiple of 1234: the last piece holds
         // 709.
         s.resize(s.size() + 123, 0.1f);
         return frames_of(s, 1234, 44100);
       },
       [](const std::vector<RuntimeData>& out, const auto&) {
         // 88323 * 16000 / 44100 is about 32044.6, so 32045 samples are expected, give or take
         // one.
         const double expected = std::round((2.0 * 44100 + 123) * 16000.0 / 44100.0);
         EXPECT_NEAR(static_cast<double>(audio_samples(out).size()), expected, 1.0);
       }},
      {"auto-rate resampler whose source changes: the first stream's tail is not lost",
       one_node("FastResampleNode", R"({"target_rate": 16000})"),
       [] {
         std::vector<RuntimeData> in = frames_of(tone(1.0, 48000), 960, 48000);
         // The sample rate changes within one input stream, without an end of stream between the
         // two parts.
         for (RuntimeData& f : frames_of(tone(0.5, 44100), 882, 44100)) in.push_back(std::move(f));
         return in;
       },
       [](const std::vector<RuntimeData>& out, const auto&) {
         // One second and half a second at the target rate; the slack is 2 because each of the two
         // parts may round by one.
         EXPECT_NEAR(static_cast<double>(audio_samples(out).size()), 16000.0 + 8000.0, 2.0);
         for (const auto* a : audio_values(out)) EXPECT_EQ(a->sample_rate, 16000u);
       }},
      {"stereo resampler keeps both channels to the end",
       one_node("FastResampleNode",
                R"({"source_rate": 48000, "target_rate": 24000, "channels": 2})"),
       [] { return frames_of(tone(1.0, 48000, 2), std::size_t{2} * 480, 48000, 2); },
       [](const std::vector<RuntimeData>& out, const auto&) {
         const std::vector<float> s = audio_samples(out);
         // An odd count would mean half a stereo frame, and would make the division below
         // meaningless.
         ASSERT_EQ(s.size() % 2, 0u);
         EXPECT_NEAR(static_cast<double>(s.size()) / 2, 24000.0, 1.0);
         for (const auto* a : audio_values(out)) EXPECT_EQ(a->channels, 2u);
       }},
      {"chunker's final partial chunk", one_node("AudioChunkerNode", R"({"chunk_size": 320})"),
       [] { return frames_of(tone(1000.0 / 16000, 16000), 300, 16000); },
       [](const std::vector<RuntimeData>& out, const auto&) {
         EXPECT_EQ(audio_samples(out), tone(1000.0 / 16000, 16000));
         std::vector<std::size_t> sizes;
         for (const auto* a : audio_values(out)) sizes.push_back(a->samples.as_slice().size());
         // 1000 is three times 320 plus 40, so the last 40 samples are a chunk that never fills.
         // The input pieces of 300 do not line up with the chunks either.
         EXPECT_EQ(sizes, (std::vector<std::size_t>{320, 320, 320, 40}));
       }},
      {"chunker never splits a stereo frame (chunk size 5)",
       one_node("AudioChunkerNode", R"({"chunk_size": 5})"),
       [] { return frames_of(tone(0.01, 16000, 2), std::size_t{2} * 7, 16000, 2); },
       [](const std::vector<RuntimeData>& out, const auto&) {
         // The input is 160 stereo frames, 320 values, sent 14 at a time. An odd chunk size taken
         // as a plain value count would cut between left and right.
         EXPECT_EQ(audio_samples(out), tone(0.01, 16000, 2));
         for (const auto* a : audio_values(out)) EXPECT_EQ(a->samples.as_slice().size() % 2, 0u);
       }},
      {"resampler then chunker: the tail reaches the chunker before it is flushed",
       R"({"version": "v1", "metadata": {"name": "t"}, "nodes": [
            {"id": "resample", "node_type": "FastResampleNode",
             "params": {"source_rate": 48000, "target_rate": 16000, "channels": 1}},
            {"id": "chunk", "node_type": "AudioChunkerNode", "params": {"chunk_size": 320}}],
          "connections": [{"from": "resample", "to": "chunk"}]})",
       [] { return frames_of(tone(3.0, 48000), 960, 48000); },
       [](const std::vector<RuntimeData>& out, const auto&) {
         EXPECT_NEAR(static_cast<double>(audio_samples(out).size()), 48000.0, 1.0);
         // 48000 / 320 is 150. The bound also holds at the edges of the slack above: 47999 samples
         // make 149 full chunks and a partial one, 48001 make 151.
         EXPECT_GE(audio_values(out).size(), 150u);
       }},
      {"text collector's pending sentence", one_node("TextCollectorNode", "{}"),
       [] {
         // The second sentence is split inside a word across two inputs and has no closing mark,
         // so it is still pending when the input ends.
         return std::vector<RuntimeData>{RuntimeData::text("Hello there. How a"),
                                         RuntimeData::text("re you")};
       },
       [](const std::vector<RuntimeData>& out, const auto&) {
         std::string all;
         // The bar marks where each output stops, so finding "How are you|" also shows that the
         // text was joined and ended an output.
         for (const RuntimeData& v : out) all += testing::text_of(v) + "|";
         EXPECT_NE(all.find("Hello there."), std::string::npos) << all;
         EXPECT_NE(all.find("How are you|"), std::string::npos) << all;
       }},
      {"speculative commit of an utterance still open",
       one_node("SpeculativeAudioCommitNode", R"({"pre_roll_ms": 0})"),
       [] {
         // The start event opens the utterance and no end event follows, so the end of the stream
         // has to close it.
         std::vector<RuntimeData> in{RuntimeData::json({{"is_speech_start", true}})};
         for (RuntimeData& f : frames_of(tone(0.5, 16000), 320, 16000)) in.push_back(std::move(f));
         return in;
       },
       [](const std::vector<RuntimeData>& out, const auto&) {
         const auto values = audio_values(out);
         ASSERT_FALSE(values.empty());
         // The last audio value must hold the whole half second, 8000 samples, in one piece.
         // Earlier audio values may exist, so the total is not compared.
         EXPECT_EQ(values.back()->samples.as_slice().size(), 8000u);
       }},
      {"buffer accumulator's utterance in progress", one_node("AudioBufferAccumulatorNode", "{}"),
       [] {
         std::vector<RuntimeData> in{RuntimeData::json({{"is_speech_start", true}})};
         for (RuntimeData& f : frames_of(tone(0.5, 16000), 320, 16000)) in.push_back(std::move(f));
         return in;
       },
       [](const std::vector<RuntimeData>& out, const auto&) {
         // Unlike the row above, this compares the joined audio, so it does not matter how many
         // values carry it.
         EXPECT_EQ(audio_samples(out), tone(0.5, 16000));
       }},
      {"speech-to-speech coordinator: audio still waiting for its decision",
       one_node("S2SCoordinatorNode", "{}"),
       [] { return frames_of(tone(0.5, 16000), 8000, 16000); },
       [](const std::vector<RuntimeData>& out, const auto&) {
         // The half second goes in as a single value of 8000 samples and no decision is ever sent,
         // yet it must come out unchanged.
         EXPECT_EQ(audio_samples(out), tone(0.5, 16000));
       }},
      {"event correlator's open incident",
       one_node("EventCorrelatorNode", R"({"emit_raw_events": false})"),
       [] {
         return std::vector<RuntimeData>{RuntimeData::json({{"event_type", "drift"}}),
                                         RuntimeData::json({{"event_type", "freeze"}})};
       },
       [](const std::vector<RuntimeData>& out, const auto&) {
         std::size_t incidents = 0;
         for (const RuntimeData& v : out) {
           const auto* j = v.get_if<RuntimeData::Json>();
           // The object test must come first, as nlohmann's value() throws on JSON that is not an
           // object.
           if (j != nullptr && j->value.is_object() &&
               j->value.value("_schema", "") == "incident_v1")
             ++incidents;
         }
         EXPECT_EQ(incidents, 1u);
       }},
      {"video encoder and decoder: every frame in gives a frame out",
       R"({"version": "v1", "metadata": {"name": "t"}, "nodes": [
            {"id": "enc", "node_type": "VideoEncoder", "params": {}},
            {"id": "dec", "node_type": "VideoDecoder", "params": {}}],
          "connections": [{"from": "enc", "to": "dec"}]})",
       [] {
         std::vector<RuntimeData> in;
         in.reserve(12);
         for (std::uint64_t i = 0; i < 12; ++i) in.push_back(picture(64, 48, i));
         return in;
       },
       [](const std::vector<RuntimeData>& out, const auto&) {
         std::vector<std::uint64_t> numbers;
         for (const RuntimeData& v : out) {
           const auto* video = v.get_if<RuntimeData::Video>();
           // Values without pixels are not counted, so 12 means that as many pictures came out as
           // went in.
           if (video != nullptr && !video->pixel_data.empty())
             numbers.push_back(video->frame_number);
         }
         EXPECT_EQ(numbers.size(), 12u);
       }},
      {"WAV writer completes its file",
       one_node("AudioFileWriterNode", R"({"output_path": "{dir}/out.wav"})"),
       [] { return frames_of(tone(0.25, 16000), 320, 16000); },
       [](const std::vector<RuntimeData>& out, const std::filesystem::path& dir) {
         const std::string bytes = read_file(dir / "out.wav");
         auto wav = types::read_wav(
             std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
         ASSERT_TRUE(wav.has_value()) << wav.error().to_string();
         // The 4000 samples end in a piece of 160 after twelve of 320. Exact equality demands that
         // the file keeps both the tail and the precise sample values.
         EXPECT_EQ(wav->samples, tone(0.25, 16000));
         // Nothing is left beside it.
         EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
       }},
      {"Y4M writer completes its file",
       one_node("VideoFileWriterNode", R"({"output_path": "{dir}/out.y4m", "fps": 25})"),
       [] {
         std::vector<RuntimeData> in;
         in.reserve(5);
         for (std::uint64_t i = 0; i < 5; ++i)
           in.push_back(picture(32, 24, i, types::PixelFormat::kRgb24));
         return in;
       },
       [](const std::vector<RuntimeData>& out, const std::filesystem::path& dir) {
         const std::string bytes = read_file(dir / "out.y4m");
         // With position 0, rfind can match at the very start and nowhere else, which makes this a
         // prefix test.
         EXPECT_EQ(bytes.rfind("YUV4MPEG2 W32 H24 F25:1", 0), 0u);
         std::size_t frames = 0;
         // Y4M puts a FRAME line before each picture, so counting the markers counts the pictures
         // written.
         for (std::size_t at = bytes.find("FRAME\n"); at != std::string::npos;
              at = bytes.find("FRAME\n", at + 1))
           ++frames;
         EXPECT_EQ(frames, 5u);
         // A single directory entry is the output itself, so no temporary file has stayed behind.
         EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row keeps the counts of files below at one.
    TempDir dir("lk_eos");
    std::string manifest = c.manifest;
    // Replaces each occurrence, 5 being the length of "{dir}". The search restarts at the front,
    // so it ends because the inserted path does not contain the placeholder itself.
    for (auto at = manifest.find("{dir}"); at != std::string::npos; at = manifest.find("{dir}"))
      manifest.replace(at, 5, dir.path().string());
    const std::vector<RuntimeData> outputs = run(manifest, c.inputs());
    c.check(outputs, dir.path());
  }
}

// Holds every input and hands them all over, as one text, at the end of the stream; with
// `fails`, the flush then fails ("flush refused").
class Holding final : public node::SyncStreamingNode {
 public:
  explicit Holding(bool fails = false) : fails_(fails) {}
  std::string_view node_type() const override { return "TestHolding"; }
  types::Result<RuntimeData> process(RuntimeData) const override { return RuntimeData::text(""); }
  types::Result<node::OutputCount> process_streaming(RuntimeData input,
                                                     std::optional<std::string_view>,
                                                     node::OutputCallback&) const override {
    std::lock_guard lock(state_->mu);
    state_->held += testing::text_of(input);
    // Nothing was sent through the callback, hence a count of zero.
    return node::OutputCount{0};
  }
  types::Result<node::OutputCount> flush(std::optional<std::string_view>,
                                         node::OutputCallback& callback) const override {
    std::string held;
    {
      std::lock_guard lock(state_->mu);
      // The text is taken out under the lock and sent after it is released, so the callback never
      // runs with the mutex held. The state is left empty, so a second flush would not repeat the
      // text.
      held = std::exchange(state_->held, "");
    }
    if (auto sent = callback(RuntimeData::text(held)); !sent) {
      return std::unexpected(std::move(sent).error());
    }
    // Fails after the text has been sent, which is what lets the test check the order of the two.
    if (fails_) return std::unexpected(types::Error::execution("flush refused"));
    return node::OutputCount{1};
  }

 private:
  bool fails_;
  struct State {
    std::mutex mu;
    std::string held;
  };
  // Shared state behind a pointer lets the const methods change it, and keeps the class movable
  // although it uses a mutex.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A flush that fails reaches the client as a failed call does: its failure record comes behind
// what the flush handed over, and nothing the node held is lost without a word.
TEST_F(EndOfStreamTest, AFailedFlushReachesTheClientBehindWhatItHandedOver) {
  // Registered before the session is built, since the manifest names this type.
  base::block_on(executor_->register_factory(std::make_shared<testing::NodeFactory>(
      "TestFailingFlush", [](const std::string&) -> types::Result<node::StreamingNodePtr> {
        return std::make_unique<node::InlineNodeAdapter<Holding>>(std::in_place, true);
      })));
  const std::vector<RuntimeData> outputs =
      run(one_node("TestFailingFlush", "{}"),
          {RuntimeData::text("a"), RuntimeData::text("b"), RuntimeData::text("c")});
  // One text for the three inputs, then the failure record. ASSERT stops here on any other count,
  // before the indexing below.
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(testing::text_of(outputs[0]), "abc");
  const auto failure = node_failure_of(outputs[1]);
  ASSERT_TRUE(failure) << testing::text_of(outputs[1]);
  EXPECT_EQ(failure->node_id, "n");
  EXPECT_EQ(failure->error, "Execution error: flush refused");
}

// The node task flushes when its input ends on its own; a cancelled task discards what its node
// holds, as a close without draining always did.
TEST(NodeTaskEndOfStream, AnEndedInputIsFlushedAndACancelIsNot) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "input ended");
    // Eight slots for three values, so neither the sends nor the task's output has to wait for
    // room.
    auto queue = base::channel<RuntimeData>(8);
    auto fan = base::channel<RuntimeData>(8);
    NodeTaskArgs args;
    args.session_id = "s1";
    args.node_id = "hold";
    args.node = std::shared_ptr<node::StreamingNode>(node::make_inline_node<Holding>());
    args.gate = std::make_shared<node::CancelGate>();
    // Moved, so the test keeps no sender of its own; otherwise the output channel would not end
    // with the task and the loop below would time out.
    args.fan_tx = std::move(fan.first);
    args.node_queue = std::move(queue.second);
    args.scheduler = std::make_shared<StreamingScheduler>(ExecutorConfig::defaults());
    args.clock = &base::system_clock();
    auto task = base::spawn(node_task(std::move(args)));
    for (const char* t : {"a", "b", "c"}) {
      ASSERT_TRUE(base::block_on(queue.first.send(RuntimeData::text(t))).has_value());
    }
    // Everything sent has been taken by the node before the input ends or the task is stopped.
    ASSERT_TRUE(base::eventually([&] { return queue.first.capacity() == 8; }));
    if (cancel) {
      // By now the queue has all 8 slots free again. Stopping earlier could pass merely because
      // the node held nothing yet.
      task.abort();
    } else {
      // Dropping the only sender is what ends the task's input.
      queue.first.reset();
    }
    std::vector<std::string> out;
    for (;;) {
      auto got = base::block_on(base::timeout(10s, fan.second.recv()));
      ASSERT_TRUE(got.has_value()) << "the outputs did not end";
      // Two levels: the outer result tells whether the time limit was met, the inner one is empty
      // once the channel has ended.
      if (!*got) break;
      out.push_back(testing::text_of(**got));
    }
    // Holding::flush sends its text even when it is empty, so an empty list after a cancel means
    // that no flush output arrived at all.
    EXPECT_EQ(out, cancel ? std::vector<std::string>{} : std::vector<std::string>{"abc"});
    (void)base::block_on(base::timeout(10s, task.join()));
  }
}

}  // namespace
}  // namespace larkspindle::session
