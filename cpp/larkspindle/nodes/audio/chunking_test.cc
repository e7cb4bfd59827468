/*
 * Checks the chunker and the speaker-splitting functions on small signals whose results can be
 * worked out by hand. The chunker test feeds a rising ramp, so that a lost or repeated sample
 * shows up as a wrong chunk edge. The segment test uses a constant signal, so that 0.5 or 0 tells
 * whether a sample lies inside a speaker's segments.
 */
#include "larkspindle/nodes/audio/chunking.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace larkspindle::nodes::audio {
namespace {

std::vector<float> ramp(size_t n, float start) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(SampleChunkerTest, RecutsInOrderAndKeepsTheRemainder) {
  auto c = SampleChunker::create(512);
  ASSERT_TRUE(c.has_value());
  struct Step {
    size_t in;
    size_t chunks;
    size_t pending;
  };
  // Floats hold integers exactly up to 2^24, and the 2560 samples fed here stay far below that, so
  // exact comparison is valid.
  float next = 0.0f;
  float expect_next = 0.0f;
  // The remainder carries over between steps: 600 less 512 is 88, 588 less 512 is 76, and 76 +
  // 1460 = 1536 is exactly three chunks. The empty push must change nothing.
  for (const Step& s : {Step{300, 0, 300}, Step{300, 1, 88}, Step{500, 1, 76}, Step{0, 0, 76},
                        Step{1024 + 436, 3, 0}}) {
    const auto chunks = c->push(ramp(s.in, next));
    next += static_cast<float>(s.in);
    EXPECT_EQ(chunks.size(), s.chunks);
    EXPECT_EQ(c->pending(), s.pending);
    for (const auto& ch : chunks) {
      ASSERT_EQ(ch.size(), 512u);
      // Every sample comes out exactly once, in order.
      EXPECT_EQ(ch.front(), expect_next);
      EXPECT_EQ(ch.back(), expect_next + 511.0f);
      expect_next += 512.0f;
    }
  }
}

TEST(SampleChunkerTest, RefusesChunkSizeZero) {
  auto c = SampleChunker::create(0);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind(), types::ErrorKind::kConfigError);
  EXPECT_EQ(c.error().text(), "AudioChunkerNode: chunk_size must be at least 1");
  ASSERT_TRUE(SampleChunker::create(1).has_value());
}

TEST(SpeakerSplitTest, MixToMonoAveragesFrames) {
  // Five values at two channels leave a partial last frame: 0.25 is still divided by 2, giving
  // 0.125.
  const float stereo[] = {1.0f, 0.0f, 0.5f, 0.5f, 0.25f};
  EXPECT_EQ(mix_to_mono(stereo, 2), (std::vector<float>{0.5f, 0.5f, 0.125f}));
  EXPECT_EQ(mix_to_mono(stereo, 1), std::vector<float>(std::begin(stereo), std::end(stereo)));
  EXPECT_EQ(mix_to_mono(stereo, 0).size(), 5u);
}

TEST(SpeakerSplitTest, SegmentsCutEachSpeakersSamples) {
  const std::vector<float> mono(16000, 0.5f);  // 1 s at 16 kHz
  const std::vector<DiarizationSegment> segs = {
      {0.0, 0.5, "0"}, {0.5, 1.0, "1"}, {0.2, 0.3, "speaker_0"}, {0.9, 2.0, "01"}};
  const auto s0 = speaker_signal(mono, 16000, segs, 0.0, 0);
  const auto s1 = speaker_signal(mono, 16000, segs, 0.0, 1);
  for (size_t i : {0u, 7999u}) EXPECT_EQ(s0[i], 0.5f) << i;
  for (size_t i : {8000u, 15999u}) EXPECT_EQ(s0[i], 0.0f) << i;
  for (size_t i : {0u, 7999u}) EXPECT_EQ(s1[i], 0.0f) << i;
  for (size_t i : {8000u, 15999u}) EXPECT_EQ(s1[i], 0.5f) << i;
  EXPECT_FALSE(has_speech_energy(speaker_signal(mono, 16000, segs, 0.0, 2)));
  EXPECT_TRUE(has_speech_energy(s1));

  // The offset moves the segments onto this value's time line.
  const auto shifted = speaker_signal(mono, 16000, segs, 0.25, 0);
  // The segment from 0 to 0.5 s becomes -0.25 to 0.25 s, so samples 0 to 3999 are kept.
  EXPECT_EQ(shifted[0], 0.5f);
  EXPECT_EQ(shifted[3999], 0.5f);
  EXPECT_EQ(shifted[4000], 0.0f);

  const auto both = speakers_interleaved(mono, 16000, segs, 0.0, 2);
  ASSERT_EQ(both.size(), 32000u);
  EXPECT_EQ(both[0], 0.5f);              // frame 0, speaker 0
  EXPECT_EQ(both[1], 0.0f);              // frame 0, speaker 1
  EXPECT_EQ(both[2 * 15000 + 1], 0.5f);  // frame 15000, speaker 1
  EXPECT_TRUE(speakers_interleaved(mono, 16000, segs, 0.0, 0).empty());

  // No time line without a rate; odd segment times are harmless.
  EXPECT_FALSE(has_speech_energy(speaker_signal(mono, 0, segs, 0.0, 0)));
  // The huge segment is clipped to the whole signal and the NaN one copies nothing, so the result
  // equals mono.
  const std::vector<DiarizationSegment> odd = {{-1e300, 1e300, "0"}, {NAN, NAN, "0"}};
  EXPECT_EQ(speaker_signal(mono, 16000, odd, 0.0, 0), mono);
}

}  // namespace
}  // namespace larkspindle::nodes::audio
