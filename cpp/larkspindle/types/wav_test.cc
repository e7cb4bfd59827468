// The shared WAV reader and writer: decoding of every accepted format, the chunk walk (pad bytes,
// sizes past the end), the error texts, and the writer's bytes and refusals.

#include "larkspindle/types/wav.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "larkspindle/base/log.h"

namespace larkspindle::types {
namespace {

using Bytes = std::vector<uint8_t>;

// Tests the WAV reader on files assembled byte by byte in memory, and the writer on real files in
// a temporary directory. Small append helpers build the RIFF preamble, fmt chunk and payload, so a
// test can bend a single field, such as a declared size, and leave the rest well-formed. The
// reader tests compare decoded samples or the full error text; the writer tests compare raw bytes,
// read the result back, and check that refused calls leave nothing on disk. Helpers append in file
// order, so the order of calls is the layout of the file.
void add(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
void add_u16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void add_u32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// `size` is both the declared size and, above 16, the real one: the excess is filled with zeros.
// The byte rate and block align are derived from the other arguments, though read_wav does not
// look at either.
void add_fmt(Bytes& b, uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
             uint32_t size = 16) {
  add(b, "fmt ");
  add_u32(b, size);
  add_u16(b, format);
  add_u16(b, channels);
  add_u32(b, rate);
  add_u32(b, rate * channels * bits / 8);
  add_u16(b, static_cast<uint16_t>(channels * bits / 8));
  add_u16(b, bits);
  for (uint32_t i = 16; i < size; ++i) b.push_back(0);
}
Bytes riff() {
  Bytes b;
  add(b, "RIFF");
  // The RIFF size stays 0 because the reader ignores it. The preamble is 12 bytes, so a chunk
  // added next has its id at index 12 and its size at index 16.
  add_u32(b, 0);
  add(b, "WAVE");
  return b;
}
// A whole file: fmt, then data with `payload` (declared size `declared`, default its length).
Bytes wav(uint16_t format, uint16_t bits, const Bytes& payload, uint16_t channels = 1,
          std::optional<uint32_t> declared = std::nullopt) {
  Bytes b = riff();
  // With the plain 16-byte fmt chunk the payload starts at 12 + 24 + 8 = 44, a number the expected
  // error positions build on.
  add_fmt(b, format, channels, 16000, bits);
  add(b, "data");
  add_u32(b, declared.value_or(static_cast<uint32_t>(payload.size())));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

TEST(ReadWav, DecodesEveryAcceptedFormat) {
  struct Case {
    uint16_t format, bits;
    Bytes payload;
    std::vector<float> expected;
  };
  Bytes f32;
  for (float f : {0.25f, -1.5f}) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    add_u32(f32, u);
  }
  Bytes f64;
  {
    // 0.1 has no exact binary form, so this case also covers the rounding from double to float.
    const double d = 0.1;
    uint64_t u;
    std::memcpy(&u, &d, 8);
    for (int i = 0; i < 8; ++i) f64.push_back(static_cast<uint8_t>(u >> (8 * i)));
  }
  // The integer rows sit at the ends of each range: the lowest value gives exactly -1.0, while the
  // highest stays just below 1.0, as in 32767/32768 = 0.999969482421875. The fifth byte of the
  // 16-bit row is half a sample and is dropped.
  const Case cases[] = {
      {1, 8, {0, 128, 255}, {-1.0f, 0.0f, 0.9921875f}},
      {1, 16, {0x00, 0x80, 0xff, 0x7f, 0x01}, {-1.0f, 0.999969482421875f}},  // odd byte ignored
      {1, 24, {0x00, 0x00, 0x80, 0xff, 0xff, 0x7f}, {-1.0f, 8388607.0f / 8388608.0f}},
      {1, 32, {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40}, {-1.0f, 0.5f}},
      {3, 32, f32, {0.25f, -1.5f}},
      {3, 64, f64, {0.1f}},
  };
  for (const Case& c : cases) {
    // Declares two channels for every payload, even the 64-bit one with a single sample: the
    // sample list is interleaved and its length is not tied to whole frames.
    auto r = read_wav(wav(c.format, c.bits, c.payload, 2));
    ASSERT_TRUE(r.has_value()) << c.bits << ": " << r.error().to_string();
    EXPECT_EQ(r->samples, c.expected) << c.format << "/" << c.bits;
    EXPECT_EQ(r->sample_rate, 16000u);
    EXPECT_EQ(r->channels, 2);
  }
}

TEST(ReadWav, WalksChunksWithPadBytesAndFmtExtensions) {
  // An odd-sized LIST chunk followed by its pad byte, then a fmt chunk of 18 bytes.
  Bytes b = riff();
  add(b, "LIST");
  // The declared size leaves out the pad byte. The reader must go from 12 to 12 + 8 + 5 + 1 = 26
  // to find the fmt chunk.
  add_u32(b, 5);
  add(b, "abcde");
  b.push_back(0);  // pad
  // The two bytes beyond the fixed 16 must be skipped by the declared size, or the data chunk is
  // missed.
  add_fmt(b, 1, 1, 8000, 16, 18);
  add(b, "data");
  add_u32(b, 4);
  // 0x4000 is 16384, and 16384/32768 = 0.5; 0xc000 read as signed is -16384 and gives -0.5.
  add_u16(b, 0x4000);
  add_u16(b, 0xc000);
  auto r = read_wav(b);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->samples, (std::vector<float>{0.5f, -0.5f}));
  EXPECT_EQ(r->sample_rate, 8000u);

  // A fmt chunk declaring 14 bytes still covers the 16 it holds.
  Bytes short_fmt = riff();
  add_fmt(short_fmt, 1, 1, 8000, 16);
  // Index 16 is the low byte of the fmt size. A reader that moved on by 14 would look for the next
  // chunk id two bytes too early, inside the fmt fields.
  short_fmt[16] = 14;
  add(short_fmt, "data");
  add_u32(short_fmt, 2);
  add_u16(short_fmt, 0x4000);
  EXPECT_EQ(read_wav(short_fmt)->samples, std::vector<float>{0.5f});
}

TEST(ReadWav, StreamingSizesTakeEverythingToTheEnd) {
  const Bytes payload = {0x00, 0x40, 0x00, 0xc0};
  // Both values mean "to the end of the file", so the four payload bytes must come out as two
  // samples although neither value is their count.
  for (uint32_t declared : {0u, 0xFFFFFFFFu}) {
    auto r = read_wav(wav(1, 16, payload, 1, declared));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->samples, (std::vector<float>{0.5f, -0.5f})) << declared;
  }
}

// The extensible header as sox and ffmpeg write it: cbSize 22, valid bits, channel mask, and the
// sub-format GUID whose first two bytes are the real format code.
Bytes wav_extensible(uint16_t sub_format, uint16_t bits, const Bytes& payload,
                     uint16_t channels = 1) {
  Bytes b = riff();
  add_fmt(b, 65534, channels, 16000, bits, 16);
  // add_fmt wrote the 16 fixed bytes; the code below appends 2 + 2 + 4 + 2 + 14 = 24 more, which
  // makes 40. One byte is enough for the patch, as the size fits in it.
  b[16] = 40;  // the fmt chunk's size
  add_u16(b, 22);
  add_u16(b, bits);
  // The reader skips the mask, so its value does not affect the results.
  add_u32(b, channels == 1 ? 0x4 : 0x3);
  add_u16(b, sub_format);
  for (uint8_t v :
       {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71})
    b.push_back(v);
  add(b, "data");
  add_u32(b, static_cast<uint32_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

TEST(ReadWav, ExtensibleHeadersOfPcmAndFloat) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::vector<float> samples;
    uint16_t channels;
  };
  // Chosen to decode to halves: 24-bit 0x400000 is 4194304, and divided by 8388608 gives 0.5;
  // 0xc00000 is its negative. The float row holds the bit pattern 0x3f000000, which is 0.5.
  const Case cases[] = {
      {"pcm 24", wav_extensible(1, 24, {0x00, 0x00, 0x40, 0x00, 0x00, 0xc0}), {0.5f, -0.5f}, 1},
      {"pcm 16 stereo", wav_extensible(1, 16, {0x00, 0x40, 0x00, 0xc0}, 2), {0.5f, -0.5f}, 2},
      {"pcm 32", wav_extensible(1, 32, {0x00, 0x00, 0x00, 0x40}), {0.5f}, 1},
      {"float 32", wav_extensible(3, 32, {0x00, 0x00, 0x00, 0x3f}), {0.5f}, 1},
  };
  for (const Case& c : cases) {
    auto r = read_wav(c.bytes);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->samples, c.samples) << c.name;
    EXPECT_EQ(r->channels, c.channels) << c.name;
  }
  // Other sub-formats (here A-law) stay unsupported and say which code the header carried.
  auto alaw = read_wav(wav_extensible(6, 8, {1, 2}));
  ASSERT_FALSE(alaw.has_value());
  EXPECT_EQ(alaw.error().cause, "Unsupported WAV format: audio_format=65534, bits_per_sample=8");
}

// A data chunk that declares more than the file holds (cut short, or still being written) is read
// up to the last whole sample there, with a warning.
TEST(ReadWav, DataCutShortIsReadUpToWhatIsThere) {
  struct Case {
    Bytes bytes;
    std::vector<float> samples;
  };
  // The first row declares 10 bytes and holds 4. The second holds 5, so one byte is left over
  // after two samples. The third holds none and must still succeed, with an empty list.
  const Case cases[] = {
      {wav(1, 16, {0x00, 0x40, 0x00, 0xc0}, 1, 10), {0.5f, -0.5f}},
      {wav(1, 16, {0x00, 0x40, 0x00, 0xc0, 0x00}, 1, 1000), {0.5f, -0.5f}},
      {wav(1, 16, {}, 1, 4), {}},
  };
  for (const Case& c : cases) {
    // Created before the read and anew for each case, so that every file has to produce its own
    // warning.
    base::LogCapture logs("warn");
    auto r = read_wav(c.bytes);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->samples, c.samples);
    bool warned = false;
    for (const auto& rec : logs.records())
      warned |= rec.message.find("reading what is there") != std::string::npos;
    EXPECT_TRUE(warned);
  }
}

TEST(ReadWav, RefusesBadFilesWithTheirTexts) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string text;
  };
  // All chunks are intact here, only their order is wrong: the walk ends at the data chunk and the
  // fmt chunk behind it is not reached.
  Bytes fmt_after_data = riff();
  add(fmt_after_data, "data");
  add_u32(fmt_after_data, 0);
  add_fmt(fmt_after_data, 1, 1, 8000, 16);
  Bytes runs_past = riff();
  add(runs_past, "LIST");
  // Declares 100 bytes where 3 follow; 12 + 8 + 3 = 23 is the file size in the expected text.
  add_u32(runs_past, 100);
  add(runs_past, "abc");
  Bytes cut_fmt = riff();
  add(cut_fmt, "fmt ");
  add_u32(cut_fmt, 16);
  // Five of the 16 fixed bytes, so the fmt fields cannot be read.
  add(cut_fmt, "12345");
  Bytes short_riff = riff();
  // Keeps the RIFF id and size but cuts the file before the WAVE tag.
  short_riff.resize(8);
  Bytes riff_wave_junk = riff();
  // Two bytes are too few for a chunk id, so the walk ends without an error of its own and the
  // missing fmt chunk is what gets reported.
  add(riff_wave_junk, "ab");
  Bytes half_chunk = riff();
  // Five bytes: the id is complete, its size field is not.
  add(half_chunk, "LIST1");
  // The last three rows have readable headers and fail on the format. Their positions are the end
  // of the data: 44 + 4 = 48 and 44 + 2 = 46. The "extensible" row has a 16-byte fmt chunk, too
  // short for a sub-format, so code 65534 stands.
  const Case cases[] = {
      {"empty", {}, "Failed to read WAV header (data size: 0 bytes): failed to fill whole buffer"},
      {"not riff",
       {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'},
       "Failed to read WAV header (data size: 12 bytes): Not a valid WAV file: missing RIFF "
       "header"},
      {"riff and size only", short_riff,
       "Failed to read WAV header (data size: 8 bytes): failed to fill whole buffer"},
      {"not wave",
       {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '},
       "Failed to read WAV header (data size: 12 bytes): Not a valid WAV file: missing WAVE "
       "format"},
      {"no chunks", riff_wave_junk,
       "Failed to read WAV header (data size: 14 bytes): WAV file missing fmt chunk"},
      {"half a chunk header", half_chunk,
       "Failed to read WAV header (data size: 17 bytes): Failed to read chunk size: failed to "
       "fill whole buffer"},
      {"fmt after data", fmt_after_data,
       "Failed to read WAV header (data size: 44 bytes): WAV file missing fmt chunk"},
      {"chunk past end", runs_past,
       "Failed to read WAV header (data size: 23 bytes): chunk 'LIST' of 100 bytes runs past the "
       "end of the file (3 bytes remain)"},
      {"fmt cut short", cut_fmt,
       "Failed to read WAV header (data size: 25 bytes): Failed to read fmt chunk: failed to "
       "fill whole buffer"},
      {"extensible", wav(65534, 16, {1, 2, 3, 4}),
       "Failed to read WAV samples (declared 4 bytes, 4 remaining at position 48): Unsupported "
       "WAV format: audio_format=65534, bits_per_sample=16"},
      {"4 bits", wav(1, 4, {1, 2}),
       "Failed to read WAV samples (declared 2 bytes, 2 remaining at position 46): Unsupported "
       "WAV format: audio_format=1, bits_per_sample=4"},
      {"float 16", wav(3, 16, {1, 2}),
       "Failed to read WAV samples (declared 2 bytes, 2 remaining at position 46): Unsupported "
       "WAV format: audio_format=3, bits_per_sample=16"},
  };
  for (const Case& c : cases) {
    auto r = read_wav(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.text) << c.name;
  }
}

class WriteWavTest : public ::testing::Test {
 protected:
  // The process id and the test name keep parallel runs apart, and leftovers are removed first.
  // The directory itself is not created: the first test needs it absent, the second makes its own.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("lk_wavio_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  Bytes slurp(const std::filesystem::path& p) {
    // A file that cannot be opened yields an empty vector.
    std::ifstream f(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), {});
  }
  std::filesystem::path dir_;
};

TEST_F(WriteWavTest, WritesTheFloatLayoutAndReadsBack) {
  // Neither the temporary directory nor "a" exists yet, so a successful write shows that missing
  // ancestors are created.
  const auto path = (dir_ / "a" / "b.wav").string();
  auto empty = write_wav_f32(path, {}, 48000, 1);
  ASSERT_TRUE(empty.has_value()) << empty.error().to_string();
  EXPECT_EQ(*empty, 44u);
  Bytes b = slurp(path);
  ASSERT_EQ(b.size(), 44u);
  Bytes expected = riff();
  // The RIFF size of an empty file: 44 header bytes minus the 8 of id and size. The remaining
  // three bytes are already 0.
  expected[4] = 36;
  add(expected, "fmt ");
  add_u32(expected, 16);
  add_u16(expected, 3);
  add_u16(expected, 1);
  add_u32(expected, 48000);
  // Byte rate: 48000 x 1 channel x 4 bytes.
  add_u32(expected, 192000);
  add_u16(expected, 4);
  add_u16(expected, 32);
  add(expected, "data");
  add_u32(expected, 0);
  EXPECT_EQ(b, expected);

  // 3.0 lies outside the range of integer samples and must come back unclamped. Six samples in 3
  // channels are 24 bytes of data.
  const std::vector<float> samples = {0.5f, -0.25f, 1e-7f, 3.0f, -0.0f, 0.125f};
  auto n = write_wav_f32(path, samples, 22050, 3);  // replaces the file
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 44u + 24u);
  auto back = read_wav(slurp(path));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->samples, samples);
  EXPECT_EQ(back->sample_rate, 22050u);
  EXPECT_EQ(back->channels, 3);
}

TEST_F(WriteWavTest, RefusesWhatTheHeaderCannotHoldAndNulPaths) {
  // The emptiness check further down needs an existing directory, and refused calls do not create
  // it.
  std::filesystem::create_directories(dir_);
  const auto path = (dir_ / "x.wav").string();
  struct Case {
    std::string path;
    uint32_t rate;
    uint16_t channels;
    std::string text;
  };
  // Two rows sit one step past a limit: 16384 x 4 = 65536 exceeds the 16-bit block align, and
  // 0x40000000 x 4 = 2^32 exceeds the 32-bit byte rate. The NUL row passes its length of 9
  // explicitly, as a string built from the bare literal would end at the NUL.
  const Case cases[] = {
      {path, 0, 1, "write wav " + path + ": a sample rate of 0 Hz cannot be written to a WAV file"},
      {path, 48000, 0, "write wav " + path + ": 0 channels cannot be written to a WAV file"},
      {path, 48000, 16384,
       "write wav " + path +
           ": 48000Hz x 16384 channels of 32-bit samples overflow the WAV header "
           "fields"},
      {path, 0x40000000, 1,
       "write wav " + path +
           ": 1073741824Hz x 1 channels of 32-bit samples overflow the WAV "
           "header fields"},
      {path + std::string(".wav\0.txt", 9), 48000, 1,
       "create wav " + path + ".wav\\0.txt: the path holds a NUL character"},
  };
  for (const Case& c : cases) {
    auto r = write_wav_f32(c.path, std::vector<float>{0.f}, c.rate, c.channels);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), std::string(c.text)) << c.text;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_));  // nothing was written for any of them

  // A regular file now stands where the next call needs a directory, so creating the parent fails.
  std::ofstream(path).put('x');
  auto blocked = write_wav_f32(path + "/sub.wav", {}, 48000, 1);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message, "create wav parent dir " + path);
  // The parent exists here, so the call gets as far as opening the file, and the system refuses to
  // open a directory for writing.
  auto is_dir = write_wav_f32(dir_.string(), {}, 48000, 1);
  ASSERT_FALSE(is_dir.has_value());
  EXPECT_EQ(is_dir.error().to_string(),
            "create wav " + dir_.string() + ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace larkspindle::types
