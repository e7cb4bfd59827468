#include "larkspindle/nodes/conversation/audio_commit_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/log.h"
#include "larkspindle/nodes/conversation/conversation_test_support.h"
#include "larkspindle/types/control_message.h"

namespace larkspindle::nodes::conversation {
namespace {

using testing::stream;
using types::RuntimeData;

const RuntimeData kStart = RuntimeData::json({{"is_speech_start", true}});
const RuntimeData kEnd = RuntimeData::json({{"is_speech_end", true}});

// `frames` frames of `channels` channels; sample value = running frame index + channel / 10.
struct Source {
  std::uint32_t rate = 16000;
  std::uint32_t channels = 1;
  float next = 0;
  RuntimeData frame(std::size_t frames) {
    std::vector<float> s;
    for (std::size_t f = 0; f < frames; ++f, ++next)
      for (std::uint32_t c = 0; c < channels; ++c)
        s.push_back(next + static_cast<float>(c) / 10.0F);
    return RuntimeData::audio(std::move(s), rate, channels);
  }
};

TEST(SpeculativeAudioCommit, CommitsAfterTheAudioTimeDelayWithPreRoll) {
  SpeculativeAudioCommitNode node(SpeculativeAudioCommitSettings{});
  Source src;
  for (int i = 0; i < 10; ++i) stream(node, src.frame(1600));  // 1 s idle: pre-roll keeps 3200
  stream(node, kStart);
  for (int i = 0; i < 10; ++i) stream(node, src.frame(1600));  // 1 s of speech
  stream(node, kEnd);
  // The commit fires on the frame that brings the clock 24000 frames past the speech end.
  std::size_t outputs = 0;
  for (int i = 0; i < 14; ++i) outputs += stream(node, src.frame(1600)).outputs.size();
  EXPECT_EQ(outputs, 0u);
  auto fired = stream(node, src.frame(1600));
  ASSERT_EQ(fired.outputs.size(), 1u);
  const auto& a = *fired.outputs[0].get_if<RuntimeData::Audio>();
  // Pre-roll (3200) + speech (16000) + the window's audio before the firing frame (14 × 1600).
  EXPECT_EQ(a.samples.as_slice().size(), 3200u + 16000u + 22400u);
  EXPECT_EQ(a.samples.as_slice()[0], 12800.0F);  // the pre-roll's first frame
  EXPECT_EQ(a.sample_rate, 16000u);
  EXPECT_FALSE(a.timestamp_us.has_value());
  // The firing frame was appended after the kept pre-roll.
  const auto state = *node.session_state("default");
  EXPECT_EQ(state.buffer.size(), 3200u);
  EXPECT_EQ(state.buffer.back(), src.next - 1);
}

TEST(SpeculativeAudioCommit, StereoCountsWholeFramesAndKeepsChannelOrder) {
  SpeculativeAudioCommitSettings settings;
  settings.commit_delay_ms = 100;
  settings.pre_roll_ms = 10;  // 160 frames = 320 samples
  SpeculativeAudioCommitNode node(settings);
  Source src{16000, 2};
  stream(node, src.frame(333));  // idle: keeps the last 160 frames
  EXPECT_EQ(node.session_state("default")->buffer.size(), 320u);
  stream(node, kStart);
  stream(node, src.frame(8000));  // 500 ms of stereo
  stream(node, kEnd);
  stream(node, src.frame(1000));
  auto fired = stream(node, src.frame(1000));  // 2000 frames ≥ 1600 delay frames
  ASSERT_EQ(fired.outputs.size(), 1u);
  const auto samples = fired.outputs[0].get_if<RuntimeData::Audio>()->samples.as_slice();
  EXPECT_EQ(samples.size(), (160u + 8000u + 1000u) * 2);
  // Every frame is (left, right) in order: the left sample is whole, the right is left + 0.1.
  for (std::size_t i = 0; i < samples.size(); i += 2) {
    ASSERT_EQ(samples[i], std::floor(samples[i])) << i;
    ASSERT_FLOAT_EQ(samples[i + 1], samples[i] + 0.1F) << i;
  }
  EXPECT_EQ(samples[0], 173.0F);
}

TEST(SpeculativeAudioCommit, ShortDroppedMergedMaxFlushAndCancel) {
  SpeculativeAudioCommitSettings settings;
  settings.pre_roll_ms = 0;
  settings.commit_delay_ms = 100;
  settings.max_utterance_duration_ms = 1000;
  SpeculativeAudioCommitNode node(settings);
  Source src;
  // 187 ms of speech is below the 250 ms minimum: dropped.
  stream(node, kStart);
  stream(node, src.frame(3000));
  stream(node, kEnd);
  EXPECT_TRUE(stream(node, src.frame(1600)).outputs.empty());
  EXPECT_TRUE(node.session_state("default")->buffer.empty());
  // Speech resuming in the window merges: one value covering both parts and the gap.
  stream(node, kStart);
  stream(node, src.frame(3200));
  stream(node, kEnd);
  stream(node, src.frame(800));
  stream(node, kStart);
  stream(node, src.frame(3200));
  stream(node, kEnd);
  auto merged = stream(node, src.frame(1600));
  ASSERT_EQ(merged.outputs.size(), 1u);
  EXPECT_EQ(merged.outputs[0].get_if<RuntimeData::Audio>()->samples.as_slice().size(), 7200u);
  // Reaching the maximum flushes at once, while speaking.
  stream(node, kStart);
  std::size_t flushed = 0;
  for (int i = 0; i < 10; ++i) flushed += stream(node, src.frame(1600)).outputs.size();
  EXPECT_EQ(flushed, 1u);
  // A cancel discards the utterance.
  stream(node, kStart);
  stream(node, src.frame(8000));
  types::RuntimeData cancel = types::RuntimeData::ControlMessage{
      types::ControlMessageType(types::ControlMessageType::CancelSpeculation{0, 1}), std::nullopt,
      0, nullptr};
  stream(node, cancel);
  stream(node, kEnd);  // not speaking any more: only logged
  EXPECT_TRUE(stream(node, src.frame(3200)).outputs.empty());
}

TEST(SpeculativeAudioCommit, SessionsSettingsAndOtherInputs) {
  SpeculativeAudioCommitNode node(SpeculativeAudioCommitSettings{});
  Source a, b;
  stream(node, a.frame(100), "a");
  stream(node, b.frame(50), "b");
  EXPECT_EQ(node.session_state("a")->buffer.size(), 100u);
  EXPECT_EQ(node.session_state("b")->buffer.size(), 50u);
  EXPECT_EQ(*stream(node, RuntimeData::json({{"is_speech_start", "true"}})).result, 0u);
  EXPECT_FALSE(node.session_state("default").has_value());  // nothing created
  EXPECT_EQ(*stream(node, RuntimeData::text("x")).result, 0u);

  const auto s = speculative_audio_commit_settings(*base::parse_json(
      R"({"commitDelayMs":-1,"commit_delay_ms":10,"pre_roll_ms":20,"minUtteranceDurationMs":4294967297,"max_utterance_duration_ms":"5"})"));
  EXPECT_EQ(s.commit_delay_ms, 1500u);  // the camelCase key hides the snake_case one
  EXPECT_EQ(s.pre_roll_ms, 20u);
  EXPECT_EQ(s.min_utterance_duration_ms, 1u);  // low 32 bits
  EXPECT_EQ(s.max_utterance_duration_ms, 30000u);
  auto created = create_speculative_audio_commit("s", nullptr, std::nullopt);
  EXPECT_EQ(base::block_on((*created)->process(RuntimeData::text("x"))).error().message(),
            "Execution error: SpeculativeAudioCommitNode requires streaming mode");
}

}  // namespace
}  // namespace larkspindle::nodes::conversation
