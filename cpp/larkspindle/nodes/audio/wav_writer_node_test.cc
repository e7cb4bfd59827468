// AudioFileWriterNode's refusals: paths the OS would cut at a NUL, and frames whose format the
// WAV header cannot state. The file already written stays a valid WAV either way.

#include "larkspindle/nodes/audio/wav_writer_node.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "larkspindle/base/runtime.h"
#include "larkspindle/node/streaming_node.h"
#include "larkspindle/types/wav.h"

namespace larkspindle::nodes::audio {
namespace {

using types::read_wav;
using types::RuntimeData;

// Rate and channel count are passed on without being matched to the samples, so a test can claim a
// format such as 65538 channels with a single sample.
RuntimeData audio(std::vector<float> s, uint32_t rate, uint32_t channels) {
  return RuntimeData::audio(types::AudioSamples(std::move(s)), rate, channels);
}

// Waits for the node's asynchronous call to finish, so the checks that follow see its effect on
// the disk.
types::Result<RuntimeData> process(const node::StreamingNodePtr& n, RuntimeData in) {
  return base::block_on(n->process(std::move(in)));
}

class WavWriterNodeTest : public ::testing::Test {
 protected:
  // The process id and test name keep parallel runs apart. The folder is cleared first because an
  // aborted run with the same id may have left files behind.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("lk_wavnode_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(WavWriterNodeTest, RefusesAnOutputPathHoldingNul) {
  // The explicit length of 5 keeps the NUL and the ".txt" after it; built from the bare literal,
  // the string would end at the NUL and add nothing.
  const std::string path = (dir_ / "nul.wav").string() + std::string("\0.txt", 5);
  auto node = create_audio_file_writer("w", {{"output_path", path}}, std::nullopt);
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error().message(),
            "Execution error: AudioFileWriterNode: output_path refused: the path holds a NUL "
            "character");
  // An empty folder shows that "nul.wav", the name the OS would have used, was not created either.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(WavWriterNodeTest, RefusesFramesTheHeaderCannotHoldAndKeepsTheFileValid) {
  const auto path = dir_ / "out.wav";
  struct Case {
    uint32_t rate, channels;
    std::string text;
  };
  // Apart from the two zeros, each case breaks a field limit. 65538 channels do not fit in 16 bits
  // and would wrap to 2. 0x40000000 Hz x 4 bytes is 2^32, which wraps to a byte rate of 0. 300000
  // x 4000 x 4 is 4.8 billion, above the 32-bit maximum of 4294967295, though rate and channels
  // each fit alone.
  const Case bad[] = {
      {0, 1, "AudioFileWriterNode: a sample rate of 0 Hz cannot be written to a WAV file"},
      {48000, 0, "AudioFileWriterNode: 0 channels cannot be written to a WAV file"},
      {48000, 65538,
       "AudioFileWriterNode: 48000Hz x 65538 channels of 32-bit samples overflow the WAV header "
       "fields"},
      {0x40000000, 1,
       "AudioFileWriterNode: 1073741824Hz x 1 channels of 32-bit samples overflow the WAV header "
       "fields"},
      {300000, 4000,
       "AudioFileWriterNode: 300000Hz x 4000 channels of 32-bit samples overflow the WAV header "
       "fields"},
  };
  {
    // The node lives in this inner block so that it is destroyed before the file is read: its
    // writer then patches the header sizes and closes the file.
    auto node = create_audio_file_writer("w", {{"output_path", path.string()}}, std::nullopt);
    ASSERT_TRUE(node.has_value());
    // As the first frame: no file is made.
    for (const Case& c : bad) {
      auto r = process(*node, audio({1.f}, c.rate, c.channels));
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().text(), c.text);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    // This is the first frame accepted, so it creates the file and fixes the format at 16000 Hz
    // and 2 channels.
    ASSERT_TRUE(process(*node, audio({0.5f, -0.5f}, 16000, 2)).has_value());
    // After a good frame: refused again, nothing appended.
    for (const Case& c : bad) EXPECT_FALSE(process(*node, audio({9.f}, c.rate, c.channels)));
  }
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
  auto back = read_wav(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // Only the accepted frame's samples are there; a 9 would mean that a refused frame had been
  // appended.
  EXPECT_EQ(back->samples, (std::vector<float>{0.5f, -0.5f}));
  EXPECT_EQ(back->sample_rate, 16000u);
  EXPECT_EQ(back->channels, 2);
}

}  // namespace
}  // namespace larkspindle::nodes::audio
