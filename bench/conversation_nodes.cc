// The conversation and health nodes on the real-time path, each beside a reference node that
// does the plainest version of the same job in the same run.
//
//   BM_CoordinatorSentenceLatency   a 2,000-token streamed reply through
//   ConversationCoordinatorNode;
//                                   per sentence, the time from the call carrying the sentence's
//                                   last token to the sentence reaching the output callback.
//                                   Counters p50_ns / p99_ns (HdrHistogram, 3 digits).
//   BM_TextCollectorSentenceLatency the reference: the same reply through TextCollectorNode (the
//                                   plain sentencer, no turn tracking).
//   BM_<Node>Frame                  CPU per 20 ms frame (48 kHz mono, 960 samples) per health node;
//                                   BM_AudioLevelFrame (the level meter of the audio family) is
//                                   the reference.
//
// Targets: coordinator p50 under 20 us; health nodes under 5 us per frame.

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "larkspindle/base/hdr_histogram.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/nodes/audio/monitor_nodes.h"
#include "larkspindle/nodes/conversation/conversation_coordinator.h"
#include "larkspindle/nodes/conversation/text_collector.h"
#include "larkspindle/nodes/health/event_correlator.h"
#include "larkspindle/nodes/health/health_emitter.h"
#include "larkspindle/nodes/health/monitor_nodes.h"
#include "larkspindle/nodes/health/session_health.h"

namespace {

using larkspindle::types::RuntimeData;
namespace base = larkspindle::base;
namespace conv = larkspindle::nodes::conversation;
namespace health = larkspindle::nodes::health;
namespace audio = larkspindle::nodes::audio;
using Clock = std::chrono::steady_clock;

constexpr int kReplyTokens = 2000;

// A streamed reply: words of 2-9 letters, a sentence mark every 8-19 tokens, the end marker last.
std::vector<std::string> reply_tokens() {
  std::vector<std::string> tokens;
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525U + 1013904223U; };
  int in_sentence = 0;
  int sentence_length = 8;
  for (int i = 0; i < kReplyTokens; ++i) {
    const std::size_t letters = 2 + next() % 8;
    std::string word(1, ' ');
    word.append(letters, static_cast<char>('a' + next() % 26));
    if (++in_sentence == sentence_length) {
      word += (next() % 4 == 0) ? "?" : ".";
      in_sentence = 0;
      sentence_length = 8 + static_cast<int>(next() % 12);
    }
    tokens.push_back(std::move(word));
  }
  tokens.back() += "<|text_end|>";
  return tokens;
}

// Feeds the reply through `node` (one session, on a current-thread runtime so nothing else
// runs between calls) and records, per sentence output, the time since its call started.
template <class Node>
void sentence_latency(benchmark::State& state, const Node& node) {
  const std::vector<std::string> tokens = reply_tokens();
  auto hist = *base::HdrHistogram::create(1, 10'000'000'000ULL, 3);
  base::CurrentThreadRuntime rt;
  std::uint64_t sentences = 0;
  for (auto _ : state) {
    rt.block_on([&]() -> base::Task<void> {
      for (const auto& token : tokens) {
        const auto start = Clock::now();
        auto got = co_await node.process_streaming(
            RuntimeData::text(token), std::nullopt,
            [&](const RuntimeData&) -> larkspindle::types::Result<void> {
              const auto ns =
                  std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
              (void)hist.record(static_cast<std::uint64_t>(ns.count()));
              ++sentences;
              return {};
            });
        benchmark::DoNotOptimize(got);
      }
    }());
  }
  state.counters["p50_ns"] = static_cast<double>(hist.value_at_percentile(50));
  state.counters["p99_ns"] = static_cast<double>(hist.value_at_percentile(99));
  state.counters["sentences_per_reply"] =
      static_cast<double>(sentences) / static_cast<double>(state.iterations());
}

void BM_CoordinatorSentenceLatency(benchmark::State& state) {
  // A fresh node per run: its session stays in one reply (Idle → AgentSpeaking → Idle per reply).
  conv::ConversationCoordinatorNode node("coord", conv::ConversationCoordinatorConfig{});
  sentence_latency(state, node);
}
BENCHMARK(BM_CoordinatorSentenceLatency)->Unit(benchmark::kMillisecond);

void BM_TextCollectorSentenceLatency(benchmark::State& state) {
  conv::TextCollectorNode node(conv::TextCollectorConfig{});
  sentence_latency(state, node);
}
BENCHMARK(BM_TextCollectorSentenceLatency)->Unit(benchmark::kMillisecond);

// 20 ms of 48 kHz mono speech-like audio with media and arrival timestamps 20 ms apart.
RuntimeData frame(std::uint64_t index) {
  RuntimeData::Audio a;
  std::vector<float> s(960);
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = 0.3F * static_cast<float>((i * 37 + index) % 200) / 200.0F;
  a.samples = larkspindle::types::AudioSamples::make_shared(std::move(s));  // copies share it
  a.sample_rate = 48000;
  a.channels = 1;
  a.timestamp_us = index * 20'000;
  a.arrival_ts_us = 1'000'000 + index * 20'000 + (index % 3) * 500;
  return a;
}

std::vector<RuntimeData> frames() {
  std::vector<RuntimeData> out;
  out.reserve(512);
  for (std::uint64_t i = 0; i < 512; ++i) out.push_back(frame(i));
  return out;
}

template <class F>
void per_frame(benchmark::State& state, F&& step) {
  const auto inputs = frames();
  std::uint64_t i = 0;
  for (auto _ : state) {
    // The samples repeat (shared, not copied); the timestamps keep advancing as a stream's do.
    RuntimeData f = inputs[i % inputs.size()];
    auto* a = f.get_if<RuntimeData::Audio>();
    a->timestamp_us = i * 20'000;
    a->arrival_ts_us = 1'000'000 + i * 20'000 + (i % 3) * 500;
    ++i;
    auto out = step(f);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AudioLevelFrame(benchmark::State& state) {
  audio::AudioLevelNode node("level", audio::AudioLevelConfig{});
  per_frame(state, [&](const RuntimeData& f) { return node.process(f); });
}
BENCHMARK(BM_AudioLevelFrame);

void BM_HealthEmitterFrame(benchmark::State& state) {
  health::HealthEmitterNode node("he", health::HealthEmitterConfig{});
  per_frame(state, [&](const RuntimeData& f) { return node.step(f); });
}
BENCHMARK(BM_HealthEmitterFrame);

void BM_TimingDriftFrame(benchmark::State& state) {
  health::TimingDriftNode node("td", health::TimingDriftConfig{});
  per_frame(state, [&](const RuntimeData& f) { return node.process(f); });
}
BENCHMARK(BM_TimingDriftFrame);

void BM_SpeechPresenceFrame(benchmark::State& state) {
  health::SpeechPresenceNode node(health::SpeechPresenceConfig{});
  per_frame(state, [&](const RuntimeData& f) { return node.process(f); });
}
BENCHMARK(BM_SpeechPresenceFrame);

// The flow, session health and correlator nodes see events, not audio: one presence (or level)
// event per frame, as the presence monitor upstream produces them.
void BM_ConversationFlowFrame(benchmark::State& state) {
  health::ConversationFlowNode node("cf", health::ConversationFlowConfig{});
  std::vector<RuntimeData> events;
  events.reserve(64);
  for (int i = 0; i < 64; ++i)
    events.push_back(RuntimeData::json({{"event_type", "speech.presence"},
                                        {"state", i % 2 ? "speaking" : "silent"},
                                        {"timestamp_us", i * 20'000}}));
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(node.process(events[i++ % events.size()]));
}
BENCHMARK(BM_ConversationFlowFrame);

void BM_SessionHealthFrame(benchmark::State& state) {
  health::SessionHealthNode node(health::SessionHealthConfig{});
  const RuntimeData event = RuntimeData::json(
      {{"_schema", "audio_level_event"}, {"is_silence", false}, {"is_low_volume", true}});
  for (auto _ : state) benchmark::DoNotOptimize(node.process(event));
}
BENCHMARK(BM_SessionHealthFrame);

void BM_EventCorrelatorFrame(benchmark::State& state) {
  health::EventCorrelatorNode node("ec", health::EventCorrelatorConfig{});
  const RuntimeData event = RuntimeData::json({{"type", "health"}, {"score", 0.9}});
  for (auto _ : state) benchmark::DoNotOptimize(node.process(event));
}
BENCHMARK(BM_EventCorrelatorFrame);

}  // namespace

int main(int argc, char** argv) {
  base::set_log_filter("warn");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
