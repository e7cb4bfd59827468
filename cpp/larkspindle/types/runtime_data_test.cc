/*
 * Pins down how RuntimeData and the AudioSamples inside it behave when named, copied, modified and
 * printed. The ownership tests observe buffers from outside, through weak pointers, use counts and
 * data addresses, to tell sharing from copying. The debug test compares complete strings, so a
 * change to field order, spacing or escaping in debug() shows up there.
 */
#include "larkspindle/types/runtime_data.h"

#include <gtest/gtest.h>

#include <set>

namespace larkspindle::types {
namespace {

// The cases are listed in variant order, so the loop position doubles as the expected index. A
// reordered Variant, enum or name table breaks one of the two checks.
TEST(RuntimeData, KindNamesFollowVariantOrder) {
  const std::vector<std::pair<RuntimeData, std::string>> cases = {
      {RuntimeData::Audio{}, "audio"},
      {RuntimeData::Video{}, "video"},
      {RuntimeData::Image{}, "image"},
      {RuntimeData::Tensor{}, "tensor"},
      {RuntimeData::Numpy{}, "numpy"},
      {RuntimeData::json(1), "json"},
      {RuntimeData::text("x"), "text"},
      {RuntimeData::binary({}), "binary"},
      {RuntimeData::ControlMessage{}, "control_message"},
      {RuntimeData::File{}, "file"},
  };
  std::set<std::string> seen;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].first.index(), i);
    EXPECT_EQ(cases[i].first.data_type(), cases[i].second);
    seen.insert(cases[i].second);
  }
  // Ten distinct names must have been collected, so a kind added to kDataKindCount but not to the
  // cases fails here, and so does a name listed twice.
  EXPECT_EQ(seen.size(), kDataKindCount);
}

TEST(AudioSamples, SharedBufferIsSharedByClonesAndFreedOnce) {
  auto buffer = std::make_shared<const std::vector<float>>(std::vector<float>{1, 2, 3});
  // A weak pointer does not count as a holder, so it can report the use count without changing it.
  std::weak_ptr<const std::vector<float>> watch = buffer;
  {
    // Moving the pointer in leaves the test with no strong reference of its own. The count of 2
    // below is therefore exactly a and copy.
    RuntimeData a = RuntimeData::audio(AudioSamples::shared(std::move(buffer)), 16000, 1);
    RuntimeData copy = a.clone();
    const auto& s1 = a.get_if<RuntimeData::Audio>()->samples;
    const auto& s2 = copy.get_if<RuntimeData::Audio>()->samples;
    EXPECT_TRUE(s2.is_shared());
    EXPECT_EQ(s1.data(), s2.data());  // same buffer, nothing copied
    EXPECT_EQ(watch.use_count(), 2);
    // Assigning a Text destroys the Audio that s1 refers into, so only s2 may be read from here
    // on.
    a = RuntimeData::text("gone");  // dropping the source leaves the clone intact
    EXPECT_EQ(watch.use_count(), 1);
    EXPECT_EQ(std::vector<float>(s2.begin(), s2.end()), (std::vector<float>{1, 2, 3}));
  }
  EXPECT_TRUE(watch.expired());
}

// The arguments after the pointer are a count and then a start index: 2 samples from index 1 of
// {1, 2, 3, 4} are {2, 3}. Swapped, they would give {3}.
TEST(AudioSamples, SharedSliceOfArray) {
  std::shared_ptr<const float[]> arr(new float[4]{1, 2, 3, 4});
  const AudioSamples s = AudioSamples::shared(arr, 2, 1);
  EXPECT_EQ(std::vector<float>(s.begin(), s.end()), (std::vector<float>{2, 3}));
  // arr and s each hold the whole array, so the slice keeps it alive even without arr.
  EXPECT_EQ(arr.use_count(), 2);
}

// The source has room for 64 samples but holds 2; the clone must not inherit the spare room.
TEST(AudioSamples, CloningAnOwnedBufferCopiesIntoExactCapacity) {
  std::vector<float> v;
  v.reserve(64);
  v.assign({1, 2});
  const AudioSamples owned(std::move(v));
  const AudioSamples copy = owned.clone();
  EXPECT_FALSE(copy.is_shared());
  EXPECT_NE(copy.data(), owned.data());
  // into_vec() consumes its object and copy is const, so a temporary made from it is consumed
  // instead.
  EXPECT_EQ(std::move(AudioSamples(copy)).into_vec().capacity(), 2u);
}

TEST(AudioSamples, IntoVec) {
  // Vec form: the vector itself comes back, spare capacity included.
  std::vector<float> v;
  v.reserve(32);
  v.assign({1, 2, 3});
  // The address is taken before the first move. Finding it again in back proves that neither the
  // move in nor into_vec() reallocated.
  const float* storage = v.data();
  AudioSamples owned(std::move(v));
  std::vector<float> back = std::move(owned).into_vec();
  EXPECT_EQ(back.data(), storage);
  EXPECT_EQ(back.capacity(), 32u);

  // Arc form with another holder: a copy; the other holder is unchanged.
  AudioSamples shared = AudioSamples::make_shared({4, 5});
  // This second holder is what forces into_vec() to copy instead of giving up the buffer.
  const AudioSamples other = shared;
  std::vector<float> out = std::move(shared).into_vec();
  EXPECT_EQ(out, (std::vector<float>{4, 5}));
  EXPECT_NE(out.data(), other.data());
  EXPECT_EQ(std::vector<float>(other.begin(), other.end()), (std::vector<float>{4, 5}));

  // Arc form, last holder: the buffer is released.
  auto buf = std::make_shared<const std::vector<float>>(std::vector<float>{7});
  std::weak_ptr<const std::vector<float>> watch = buf;
  AudioSamples last = AudioSamples::shared(std::move(buf));
  EXPECT_EQ(std::move(last).into_vec(), (std::vector<float>{7}));
  // last is still in scope here, so it is into_vec() itself that let go of the buffer, not the
  // destructor.
  EXPECT_TRUE(watch.expired());
}

TEST(AudioSamples, EmptyAndMutableAccess) {
  EXPECT_EQ(AudioSamples().debug(), "AudioSamples { variant: \"Vec\", len: 0 }");
  EXPECT_EQ(AudioSamples::make_shared({}).debug(), "AudioSamples { variant: \"Arc\", len: 0 }");
  EXPECT_TRUE(std::move(AudioSamples::make_shared({})).into_vec().empty());

  AudioSamples shared = AudioSamples::make_shared({1, 2});
  const AudioSamples keeper = shared;
  // keeper still holds the buffer, so make_mut() must first give shared its own copy. That is why
  // is_shared() is false afterwards.
  shared.make_mut()[0] = 9;  // copy on write: the other holder keeps its samples
  EXPECT_EQ(shared[0], 9);
  EXPECT_EQ(keeper[0], 1);
  EXPECT_FALSE(shared.is_shared());
}

// Changes a byte vector, an optional string and a nested JSON array through the clone, then checks
// that the original kept its values.
TEST(RuntimeData, CloneIsDeep) {
  RuntimeData::Video v;
  v.pixel_data = {1, 2, 3};
  v.stream_id = "cam";
  RuntimeData original(v);
  RuntimeData copy = original.clone();
  copy.get_if<RuntimeData::Video>()->pixel_data[0] = 9;
  copy.get_if<RuntimeData::Video>()->stream_id->append("2");
  EXPECT_EQ(original.get_if<RuntimeData::Video>()->pixel_data[0], 1);
  EXPECT_EQ(*original.get_if<RuntimeData::Video>()->stream_id, "cam");

  // nlohmann reads a list of pairs that start with a string as an object, so this is {"a": [1,
  // 2]}.
  RuntimeData j = RuntimeData::json({{"a", {1, 2}}});
  RuntimeData j2 = j.clone();
  j2.get_if<RuntimeData::Json>()->value["a"].push_back(3);
  EXPECT_EQ(j.get_if<RuntimeData::Json>()->value["a"].size(), 2u);
}

TEST(RuntimeData, DebugText) {
  RuntimeData::Audio a;
  a.samples = std::vector<float>(960, 0.0f);
  a.sample_rate = 48000;
  a.channels = 2;
  a.timestamp_us = 20000;
  RuntimeData::Audio odd;  // channels 0 and a count that is no multiple: representable
  odd.samples = std::vector<float>{1, 2, 3};
  // An empty string is present, so it must print as Some("") and not as None.
  odd.stream_id = "";
  // "k" is given before "e" but printed after it, because the object sorts its keys. 2.0 must keep
  // its fraction so that it stays distinct from an integer.
  odd.metadata =
      JsonValue{{"k", {nullptr, true, 1, -2, 1.5, 2.0, "s\"q"}}, {"e", JsonValue::object()}};

  RuntimeData::Video v;
  v.pixel_data = {0, 255};
  v.width = 1;
  v.height = 1;
  v.format = PixelFormat::kYuv420p;
  RuntimeData::Video v2 = v;
  v2.codec = VideoCodec::kVp8;
  v2.format = PixelFormat::kEncoded;

  RuntimeData::Image img;
  img.format = ImageFormat::raw(PixelFormat::kRgba32);

  RuntimeData::Tensor t;
  t.data = {7};
  // A negative dimension is representable and must print with its sign.
  t.shape = {-1, 3};
  t.dtype = 6;

  RuntimeData::Numpy n;
  n.data = {};
  n.shape = {2, 3};
  n.dtype = "float32";
  n.strides = {-12, 4};
  n.c_contiguous = true;

  // metadata stays at its default, JSON null, which the expected text shows as Null.
  RuntimeData::ControlMessage c;
  c.message_type = ControlMessageType::BatchHint{4};

  RuntimeData::File f;
  // The path holds a single backslash, which the debug text doubles.
  f.path = "/a\\b";
  f.size = 10;

  const std::vector<std::pair<RuntimeData, std::string>> cases = {
      {a,
       "Audio { samples: AudioSamples { variant: \"Vec\", len: 960 }, sample_rate: 48000, "
       "channels: 2, stream_id: None, timestamp_us: Some(20000), arrival_ts_us: None, metadata: "
       "None }"},
      {odd,
       "Audio { samples: AudioSamples { variant: \"Vec\", len: 3 }, sample_rate: 0, channels: 0, "
       "stream_id: Some(\"\"), timestamp_us: None, arrival_ts_us: None, metadata: Some(Object "
       "{\"e\": Object {}, \"k\": Array [Null, Bool(true), Number(1), Number(-2), Number(1.5), "
       "Number(2.0), String(\"s\\\"q\")]}) }"},
      {v,
       "Video { pixel_data: [0, 255], width: 1, height: 1, format: Yuv420p, codec: None, "
       "frame_number: 0, timestamp_us: 0, is_keyframe: false, stream_id: None, arrival_ts_us: "
       "None }"},
      {v2,
       "Video { pixel_data: [0, 255], width: 1, height: 1, format: Encoded, codec: Some(Vp8), "
       "frame_number: 0, timestamp_us: 0, is_keyframe: false, stream_id: None, arrival_ts_us: "
       "None }"},
      {img,
       "Image { data: [], format: Raw { pixel_format: Rgba32 }, width: 0, height: 0, "
       "timestamp_us: None, stream_id: None, metadata: None }"},
      {t, "Tensor { data: [7], shape: [-1, 3], dtype: 6, metadata: None }"},
      {n,
       "Numpy { data: [], shape: [2, 3], dtype: \"float32\", strides: [-12, 4], c_contiguous: "
       "true, f_contiguous: false }"},
      {RuntimeData::json(JsonValue::array()), "Json(Array [])"},
      {RuntimeData::text("he said \"hi\"\n\t\\ \x01 é"),
       "Text(\"he said \\\"hi\\\"\\n\\t\\\\ \\u{1} é\")"},
      {RuntimeData::binary({1, 2, 3}), "Binary([1, 2, 3])"},
      {c,
       "ControlMessage { message_type: BatchHint { suggested_batch_size: 4 }, segment_id: None, "
       "timestamp_ms: 0, metadata: Null }"},
      {f,
       "File { path: \"/a\\\\b\", filename: None, mime_type: None, size: Some(10), offset: None, "
       "length: None, stream_id: None }"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(value.debug(), want);

  // Only the Arc label matters here, so a substring is searched for instead of the full text.
  RuntimeData shared = RuntimeData::audio(AudioSamples::make_shared({1}), 8000, 1);
  EXPECT_NE(shared.debug().find("AudioSamples { variant: \"Arc\", len: 1 }"), std::string::npos);
}

}  // namespace
}  // namespace larkspindle::types
