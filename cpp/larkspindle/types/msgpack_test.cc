/*
 * Pins the MessagePack form of RuntimeData from both sides: the exact bytes the writer emits, and
 * the values or error texts the reader gives back. Writer tests compare output with hand-written
 * byte lists, round-trip tests send sample values through writer and reader, and reader tests feed
 * in bytes built with Mp that the writer would not produce itself. Failures are compared as whole
 * strings, so the wording of an error is part of the contract. The tests share no mutable state
 * and can run in any order.
 */
#include "larkspindle/types/msgpack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace larkspindle::types {
namespace {

using Bytes8 = std::vector<uint8_t>;

// Builds MessagePack bytes by hand, so the tests state the wire form independently of the
// writer under test.
struct Mp {
  // Left open so that tests can splice in raw runs or pull the finished bytes out. In a chain such
  // as Mp().map(1).str("Text").b the member belongs to a temporary, so it has to be used or copied
  // within the same full expression.
  Bytes8 b;
  Mp& raw(std::initializer_list<int> bytes) {
    // Items are ints so that values such as 0xC0 can be listed without narrowing errors. The cast
    // keeps the low eight bits, so callers pass 0 to 255 and write negatives as their byte: -1 is
    // 0xFF.
    for (int x : bytes) b.push_back(static_cast<uint8_t>(x));
    return *this;
  }
  Mp& str(std::string_view s) {
    // Up to 31 bytes the length sits in the marker itself, so "Text" starts with 0xA0 + 4 = 0xA4.
    // From 32 bytes on, 0xD9 is followed by a one-byte length, which limits this helper to strings
    // of 255 bytes.
    if (s.size() < 32) {
      b.push_back(static_cast<uint8_t>(0xA0 + s.size()));
    } else {
      b.push_back(0xD9);
      b.push_back(static_cast<uint8_t>(s.size()));
    }
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // The count shares one byte with the marker, so n must stay at 15 or below; 16 would give 0x90,
  // which is an empty array. The count is a promise: the caller still has to append n keys and n
  // values.
  Mp& map(size_t n) { return raw({static_cast<int>(0x80 + n)}); }
  // The same one-byte form as for maps, again for 15 items at the most. An array of 16 would come
  // out as 0xA0, an empty string, so longer arrays are spelled out with raw.
  Mp& arr(size_t n) { return raw({static_cast<int>(0x90 + n)}); }
  Mp& f32(float f) {
    // Taking the bit pattern and shifting out the high byte first gives big-endian output on any
    // host. For 0.5f the bits are 0x3F000000, so the bytes are CA 3F 00 00 00.
    const auto bits = std::bit_cast<uint32_t>(f);
    return raw({0xCA, static_cast<int>(bits >> 24), static_cast<int>((bits >> 16) & 0xFF),
                static_cast<int>((bits >> 8) & 0xFF), static_cast<int>(bits & 0xFF)});
  }
  // Envelope plus the three always-present Audio fields with samples [0.5].
  Mp& audio_head(size_t entries) {
    // The entry count is the total, with the three fields below included. A caller that passes 4
    // must append one more key and value, as in audio_head(4).str("stream_id").raw({0xC0}).
    map(1).str("Audio").map(entries);
    str("samples").arr(1).f32(0.5f);
    str("sample_rate").raw({0x10});
    str("channels").raw({0x01});
    return *this;
  }
};

std::string decode_error(const Bytes8& bytes) {
  // An input that decodes when it should fail returns its debug text in angle brackets. The
  // caller's string comparison then fails and shows what was read, instead of touching an error
  // that does not exist.
  auto r = runtime_data_msgpack_decode(bytes);
  if (r) return "<decoded " + r->debug() + ">";
  return r.error().text();
}

RuntimeData decode_ok(const Bytes8& bytes) {
  auto r = runtime_data_msgpack_decode(bytes);
  // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
  // function that returns one. After a failed decode the test is already marked as failed and
  // carries on with a default RuntimeData.
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? *r : RuntimeData();
}

// ---- Exact bytes -------------------------------------------------------------------------

TEST(MsgpackWrite, WorkedExamplesAreByteExact) {
  // Byte by byte: 81 is a map of one entry, A4 54 65 78 74 is the key "Text", and A2 68 69 is
  // "hi". Each value travels in such a one-entry map from variant name to content.
  EXPECT_EQ(runtime_data_to_msgpack(RuntimeData::text("hi")),
            (Bytes8{0x81, 0xA4, 0x54, 0x65, 0x78, 0x74, 0xA2, 0x68, 0x69}));

  RuntimeData::Audio a;
  a.samples = std::vector<float>{0.5f, -0.25f};
  a.sample_rate = 16000;
  a.channels = 1;
  a.stream_id = "mic";
  const Bytes8 audio = {
      0x81, 0xA5, 0x41, 0x75, 0x64, 0x69, 0x6F, 0x84,                          // {"Audio": {4
      0xA7, 0x73, 0x61, 0x6D, 0x70, 0x6C, 0x65, 0x73,                          // "samples"
      0x92, 0xCA, 0x3F, 0x00, 0x00, 0x00, 0xCA, 0xBE, 0x80, 0x00, 0x00,        // [0.5, -0.25]
      0xAB, 0x73, 0x61, 0x6D, 0x70, 0x6C, 0x65, 0x5F, 0x72, 0x61, 0x74, 0x65,  // "sample_rate"
      0xCD, 0x3E, 0x80,                                                        // 16000
      0xA8, 0x63, 0x68, 0x61, 0x6E, 0x6E, 0x65, 0x6C, 0x73, 0x01,              // "channels" 1
      0xA9, 0x73, 0x74, 0x72, 0x65, 0x61, 0x6D, 0x5F, 0x69, 0x64,              // "stream_id"
      0xA3, 0x6D, 0x69, 0x63};                                                 // "mic"
  // Checks the hand-typed table before it is used as the reference. The rows add up as 8 + 8 + 11
  // + 12 + 3 + 10 + 10 + 4 = 66, so a byte dropped while editing shows up here and not as a
  // puzzling writer mismatch.
  ASSERT_EQ(audio.size(), 66u);
  EXPECT_EQ(runtime_data_to_msgpack(a), audio);
  // A shared buffer writes the same bytes as an owned one.
  a.samples = AudioSamples::make_shared({0.5f, -0.25f});
  EXPECT_EQ(runtime_data_to_msgpack(a), audio);

  // Binary goes out as an array of integers, not as a bin. 93 announces three items; 0x01 and 0x03
  // fit in one byte each, while 0xC8 is 200, above the one-byte limit of 127, and needs the CC
  // prefix.
  EXPECT_EQ(runtime_data_to_msgpack(RuntimeData::binary({0x01, 0xC8, 0x03})),
            (Bytes8{0x81, 0xA6, 0x42, 0x69, 0x6E, 0x61, 0x72, 0x79, 0x93, 0x01, 0xCC, 0xC8, 0x03}));

  RuntimeData::Image img;
  img.format = ImageFormat::raw(PixelFormat::kRgb24);
  const auto bytes = runtime_data_to_msgpack(img);
  // Spells {"Raw": {"pixel_format": "Rgb24"}}. Searching for this fragment pins how a format with
  // content is nested without tying the test to the remaining Image fields or their positions.
  const Bytes8 raw_rgb24 = {0x81, 0xA3, 0x52, 0x61, 0x77, 0x81, 0xAC, 0x70, 0x69,
                            0x78, 0x65, 0x6C, 0x5F, 0x66, 0x6F, 0x72, 0x6D, 0x61,
                            0x74, 0xA5, 0x52, 0x67, 0x62, 0x32, 0x34};
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), raw_rgb24.begin(), raw_rgb24.end()),
            bytes.end());
}

// The cases sit on both sides of each switch between integer forms. One byte covers -32 to 127;
// beyond that the marker names the width, with CC to CF for unsigned and D0 to D3 for signed
// values. Negatives are two's complement, big-endian: -33 is 256 - 33 = 223, so D0 DF, and -129 is
// 65536 - 129 = 65407, so D1 FF 7F.
TEST(MsgpackWrite, IntegersTakeTheirShortestForm) {
  struct Case {
    JsonValue value;
    Bytes8 body;  // after 81 A4 "Json"
  };
  const std::vector<Case> cases = {
      {0u, {0x00}},
      {127u, {0x7F}},
      {128u, {0xCC, 0x80}},
      {255u, {0xCC, 0xFF}},
      {256u, {0xCD, 0x01, 0x00}},
      {65535u, {0xCD, 0xFF, 0xFF}},
      {65536u, {0xCE, 0x00, 0x01, 0x00, 0x00}},
      {4294967295u, {0xCE, 0xFF, 0xFF, 0xFF, 0xFF}},
      {4294967296u, {0xCF, 0, 0, 0, 1, 0, 0, 0, 0}},
      {-1, {0xFF}},
      {-32, {0xE0}},
      {-33, {0xD0, 0xDF}},
      {-128, {0xD0, 0x80}},
      {-129, {0xD1, 0xFF, 0x7F}},
      {-32768, {0xD1, 0x80, 0x00}},
      {-32769, {0xD2, 0xFF, 0xFF, 0x7F, 0xFF}},
      {int64_t{-2147483648LL}, {0xD2, 0x80, 0, 0, 0}},
      {int64_t{-2147483649LL}, {0xD3, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF}},
      // A signed JSON integer that is not negative writes the unsigned form.
      {int64_t{5}, {0x05}},
      // An integral double stays a double.
      {2.0, {0xCB, 0x40, 0x00, 0, 0, 0, 0, 0, 0}},
      {true, {0xC3}},
      {nullptr, {0xC0}},
  };
  for (const auto& c : cases) {
    // The prefix is the same for each case, so the table holds just the bytes of the number. The
    // dump in the failure message tells which row went wrong.
    Bytes8 want = {0x81, 0xA4, 'J', 's', 'o', 'n'};
    want.insert(want.end(), c.body.begin(), c.body.end());
    EXPECT_EQ(runtime_data_to_msgpack(RuntimeData::json(c.value)), want) << c.value.dump();
  }
}

TEST(MsgpackWrite, LengthHeadersSwitchAtTheirBounds) {
  auto text_header = [](size_t n) {
    const auto b = runtime_data_to_msgpack(RuntimeData::text(std::string(n, 'x')));
    // The text header starts at offset 6, after 81, A4 and the four letters of "Text". The slice
    // takes as many bytes as the header should have, so a wrong form differs in its first byte and
    // the text after it does not matter.
    return Bytes8(b.begin() + 6, b.begin() + 6 + (n < 32 ? 1 : n < 256 ? 2 : n < 65536 ? 3 : 5));
  };
  EXPECT_EQ(text_header(31), (Bytes8{0xBF}));
  EXPECT_EQ(text_header(32), (Bytes8{0xD9, 32}));
  EXPECT_EQ(text_header(255), (Bytes8{0xD9, 0xFF}));
  EXPECT_EQ(text_header(256), (Bytes8{0xDA, 0x01, 0x00}));
  // 65536 is the first length that no longer fits in 16 bits, so four length bytes follow the
  // marker: 65536 = 0x00010000.
  EXPECT_EQ(text_header(65536), (Bytes8{0xDB, 0, 1, 0, 0}));

  auto binary_header = [](size_t n) {
    const auto b = runtime_data_to_msgpack(RuntimeData::binary(Bytes(n, 1)));
    // The offset is 8 here, since "Binary" has six letters. Arrays have no form with a one-byte
    // count, so the header grows from one byte straight to three when n reaches 16, unlike
    // strings, which have a two-byte step between.
    return Bytes8(b.begin() + 8, b.begin() + 8 + (n < 16 ? 1 : n < 65536 ? 3 : 5));
  };
  EXPECT_EQ(binary_header(15), (Bytes8{0x9F}));
  EXPECT_EQ(binary_header(16), (Bytes8{0xDC, 0, 16}));
  EXPECT_EQ(binary_header(65536), (Bytes8{0xDD, 0, 1, 0, 0}));

  JsonValue obj = JsonValue::object();
  // Sixteen distinct keys are one more than a one-byte map header can count, so the object must
  // switch to DE with a 16-bit count.
  for (int i = 0; i < 16; ++i) obj[fmt::format("k{:02}", i)] = i;
  const auto b = runtime_data_to_msgpack(RuntimeData::json(obj));
  EXPECT_EQ(Bytes8(b.begin() + 6, b.begin() + 9), (Bytes8{0xDE, 0, 16}));
}

TEST(MsgpackWrite, OptionalFieldsAndNils) {
  // Audio without optionals: a field map of 3; absent fields leave no key.
  RuntimeData audio = RuntimeData::audio(std::vector<float>{}, 8000, 1);
  auto b = runtime_data_to_msgpack(audio);
  // Index 7 is the header of the field map: 81, A5 and five letters come first. "Video" also has
  // five letters, so the same index serves for it below. Setting one optional field must raise the
  // count from 0x83 to 0x84.
  EXPECT_EQ(b[7], 0x83);
  audio.get_if<RuntimeData::Audio>()->timestamp_us = 7;
  b = runtime_data_to_msgpack(audio);
  EXPECT_EQ(b[7], 0x84);

  // Video without codec writes "codec": nil; ControlMessage without segment id writes nil and
  // its null metadata as nil.
  RuntimeData::Video v;
  b = runtime_data_to_msgpack(v);
  const Bytes8 codec_nil = {0xA5, 'c', 'o', 'd', 'e', 'c', 0xC0};
  EXPECT_NE(std::search(b.begin(), b.end(), codec_nil.begin(), codec_nil.end()), b.end());
  // Eight entries, with the nil codec counted among them. Leaving the key out, as Audio does with
  // its absent fields, would give 0x87.
  EXPECT_EQ(b[7], 0x88);

  RuntimeData::ControlMessage cm;
  cm.message_type = ControlMessageType::BatchHint{4};
  b = runtime_data_to_msgpack(cm);
  Mp want;
  // All four fields are present even when nothing optional is set. The message type is itself a
  // map in which "type" stands beside the variant's own field, not around it, which is why that
  // map counts 2.
  want.map(1).str("ControlMessage").map(4);
  want.str("message_type").map(2).str("type").str("BatchHint").str("suggested_batch_size").raw({4});
  want.str("segment_id").raw({0xC0});
  want.str("timestamp_ms").raw({0});
  want.str("metadata").raw({0xC0});
  EXPECT_EQ(b, want.b);

  // Object members go out in ascending key order whatever the build order.
  JsonValue j;
  j["b"] = 1;
  j["a"] = 2;
  EXPECT_EQ(runtime_data_to_msgpack(RuntimeData::json(j)),
            (Bytes8{0x81, 0xA4, 'J', 's', 'o', 'n', 0x82, 0xA1, 'a', 2, 0xA1, 'b', 1}));
}

// ---- Round trips ----------------------------------------------------------------------------

std::vector<RuntimeData> sample_values() {
  // Values are picked for what a round trip could lose: empty against absent, zero against absent,
  // the ends of integer ranges, and doubles without a fraction. A new field or variant should get
  // a sample here, since the round-trip test sees just what this list holds.
  std::vector<RuntimeData> out;
  {
    RuntimeData::Audio a;
    a.samples = std::vector<float>{0.0f, -1.0f, 1.5e-7f, std::numeric_limits<float>::infinity()};
    a.sample_rate = 48000;
    a.channels = 2;
    // A present but empty stream id must not come back as absent. The zero arrival time below
    // makes the same demand for a number.
    a.stream_id = "";
    a.timestamp_us = std::numeric_limits<uint64_t>::max();
    a.arrival_ts_us = 0;
    // Mixes the kinds that JSON has to keep apart: 2.0 must not return as the integer 2, and the
    // null inside the list must stay an element, although a null as the whole metadata would be
    // read as absent.
    a.metadata = JsonValue{{"call", "x"}, {"n", -3}, {"f", 2.0}, {"list", {1, nullptr, true}}};
    out.emplace_back(std::move(a));
  }
  // Shared samples take the same path through the writer but come back owned, so this entry is the
  // one for which owned_debug has something to replace.
  out.push_back(RuntimeData::audio(AudioSamples::make_shared({0.25f}), 16000, 1));
  {
    RuntimeData::Video v;
    // 127 and 128 lie on the two sides of the one-byte integer limit, so the pixel array mixes
    // items of one and two encoded bytes.
    v.pixel_data = {0, 127, 128, 255};
    v.width = 2;
    v.height = 1;
    v.format = PixelFormat::kEncoded;
    v.codec = VideoCodec::kAv1;
    v.frame_number = 1u << 20;
    v.timestamp_us = 33333;
    v.is_keyframe = true;
    v.stream_id = "cam";
    v.arrival_ts_us = 5;
    out.emplace_back(std::move(v));
  }
  {
    RuntimeData::Video v;  // no codec, Unspecified
    out.emplace_back(std::move(v));
  }
  for (auto fmt : {ImageFormat::jpeg(), ImageFormat::png(), ImageFormat::webp(),
                   ImageFormat::raw(PixelFormat::kRgba32)}) {
    RuntimeData::Image m;
    m.data = {1, 2, 3};
    m.format = fmt;
    m.width = 1;
    m.height = 1;
    m.timestamp_us = 9;
    m.stream_id = "s";
    // An empty object is not null, so it must survive as present metadata.
    m.metadata = JsonValue::object();
    out.emplace_back(std::move(m));
  }
  {
    RuntimeData::Tensor t;
    t.data = {9, 8};
    // Holds both ends of the 32-bit signed range, plus -1 and 0, so a reader that treated the
    // sizes as unsigned would be caught.
    t.shape = {-1, 0, 2147483647, std::numeric_limits<int32_t>::min()};
    t.dtype = -7;
    out.emplace_back(std::move(t));
  }
  {
    RuntimeData::Numpy n;
    n.data = {1, 2, 3, 4};
    // The shape is unsigned and the strides are signed, both 64 bits wide. The maximum of one and
    // the minimum of the other cannot pass through a single common integer type.
    n.shape = {2, std::numeric_limits<uint64_t>::max()};
    n.dtype = "float32";
    n.strides = {-4, std::numeric_limits<int64_t>::min()};
    n.c_contiguous = true;
    out.emplace_back(std::move(n));
  }
  out.push_back(RuntimeData::json(JsonValue::parse(R"({"a":[1,-2,3.5,"x",{}],"b":null})")));
  out.push_back(RuntimeData::json(nullptr));
  // The explicit length 5 keeps the zero byte inside the string; without it the literal would end
  // after "h". The accented letter adds a multi-byte UTF-8 sequence.
  out.push_back(RuntimeData::text(std::string("h\0\x02ui", 5) + "é"));
  out.push_back(RuntimeData::binary({}));
  for (ControlMessageType t : {ControlMessageType(ControlMessageType::CancelSpeculation{1, 99}),
                               ControlMessageType(ControlMessageType::BatchHint{8}),
                               ControlMessageType(ControlMessageType::DeadlineWarning{1500})}) {
    RuntimeData::ControlMessage c;
    c.message_type = t;
    c.segment_id = "seg_1";
    // Too large for 32 bits, so the value needs the nine-byte integer form.
    c.timestamp_ms = 1700000000000;
    c.metadata = JsonValue{{"vad_confidence", 0.5}};
    out.emplace_back(std::move(c));
  }
  {
    RuntimeData::ControlMessage c;  // null metadata, no segment
    out.emplace_back(std::move(c));
  }
  {
    RuntimeData::File f;
    f.path = "/tmp/a.wav";
    f.filename = "a.wav";
    f.mime_type = "audio/wav";
    f.size = 100;
    f.offset = 0;
    f.length = 50;
    f.stream_id = "s";
    out.emplace_back(std::move(f));
  }
  out.emplace_back(RuntimeData::File{.path = "/only/path"});
  return out;
}

// The debug text the value has once its samples are owned (as decoding makes them).
std::string owned_debug(const RuntimeData& value) {
  std::string d = value.debug();
  const std::string arc = "variant: \"Arc\"";
  // Text without the shared marker is returned unchanged, which lets the caller apply this to
  // values of any variant.
  if (auto at = d.find(arc); at != std::string::npos) d.replace(at, arc.size(), "variant: \"Vec\"");
  return d;
}

TEST(MsgpackRoundTrip, EveryVariantReadsBackEqual) {
  for (const auto& value : sample_values()) {
    const auto bytes = runtime_data_to_msgpack(value);
    auto back = runtime_data_msgpack_decode(bytes);
    // Stops the test on a failed decode, because the lines after it dereference the result.
    ASSERT_TRUE(back.has_value()) << value.debug() << ": " << back.error();
    EXPECT_EQ(*back, value) << value.debug() << "\nvs\n" << back->debug();
    // Equality holds between shared and owned samples, so the debug text is compared as well; it
    // also shows differences in how a value is stored.
    EXPECT_EQ(back->debug(), owned_debug(value));
    // Decoded samples are always owned.
    if (const auto* a = back->get_if<RuntimeData::Audio>()) {
      EXPECT_FALSE(a->samples.is_shared());
    }
  }
}

TEST(MsgpackRoundTrip, JsonNumbersKeepTheirForm) {
  // Three ways to hold a two: as a double, unsigned and signed. The writer keeps the double as a
  // double, and the reader takes the sign from the integer form, so 02 returns unsigned and FE,
  // which is -2, returns signed.
  const auto back = decode_ok(runtime_data_to_msgpack(RuntimeData::json({2.0, 2u, -2})));
  const auto& j = back.get_if<RuntimeData::Json>()->value;
  EXPECT_TRUE(j[0].is_number_float());
  EXPECT_TRUE(j[1].is_number_unsigned());
  EXPECT_TRUE(j[2].is_number_integer() && !j[2].is_number_unsigned());
}

TEST(MsgpackRoundTrip, NullMetadataReadsAbsentExceptOnControlMessages) {
  RuntimeData::Audio a;
  a.metadata = JsonValue(nullptr);
  auto back = decode_ok(runtime_data_to_msgpack(a));
  // The null is written as nil, and nil in a field that may be missing reads as no value, so
  // present null and absent cannot be told apart after one trip.
  EXPECT_FALSE(back.get_if<RuntimeData::Audio>()->metadata.has_value());

  RuntimeData::Tensor t;
  t.metadata = JsonValue(nullptr);
  back = decode_ok(runtime_data_to_msgpack(t));
  EXPECT_FALSE(back.get_if<RuntimeData::Tensor>()->metadata.has_value());

  RuntimeData::ControlMessage c;
  back = decode_ok(runtime_data_to_msgpack(c));
  // Here metadata is a plain JSON value and not an optional one, so nil has to stay a null.
  // Leaving the key out altogether is an error for this variant, as the error table below shows.
  EXPECT_TRUE(back.get_if<RuntimeData::ControlMessage>()->metadata.is_null());
}

// A metadata field holding something that reads as JSON null (nil, or a float JSON cannot hold)
// is absent, on every variant where metadata may be missing: the writer would put a present null
// there as nil, so a present null would not survive its next trip.
TEST(MsgpackRoundTrip, MetadataThatReadsAsNullIsAbsentAndStable) {
  struct Case {
    std::string name;
    Bytes8 bytes;
  };
  // The tail passed in is the raw encoding of the metadata value. The other fields hold the
  // smallest valid content, so nothing but the metadata can decide the outcome.
  auto tensor = [](std::initializer_list<int> metadata) {
    Mp m;
    m.map(1).str("Tensor").map(4).str("data").arr(0).str("shape").arr(0).str("dtype").raw({0});
    m.str("metadata").raw(metadata);
    return m.b;
  };
  auto audio = [](std::initializer_list<int> metadata) {
    Mp m;
    m.audio_head(4).str("metadata").raw(metadata);
    return m.b;
  };
  auto image = [](std::initializer_list<int> metadata) {
    Mp m;
    m.map(1).str("Image").map(5).str("data").arr(0).str("format").str("Png");
    m.str("width").raw({1}).str("height").raw({1}).str("metadata").raw(metadata);
    return m.b;
  };
  // A named initializer list keeps its backing array alive as long as itself, so these can be
  // handed to the builders below by value.
  const std::initializer_list<int> kNil = {0xC0};
  const std::initializer_list<int> kNanF32 = {0xCA, 0x7F, 0xC0, 0x00, 0x00};
  const std::initializer_list<int> kInfF64 = {0xCB, 0x7F, 0xF0, 0, 0, 0, 0, 0, 0};
  const std::vector<Case> cases = {
      {"tensor nil", tensor(kNil)},    {"tensor nan", tensor(kNanF32)},
      {"tensor inf", tensor(kInfF64)}, {"audio nan", audio(kNanF32)},
      {"image inf", image(kInfF64)},
  };
  for (const auto& c : cases) {
    const RuntimeData first = decode_ok(c.bytes);
    // A decoded value holds one variant, so at most one of the three branches copies its metadata.
    std::optional<JsonValue> metadata;
    if (const auto* t = first.get_if<RuntimeData::Tensor>()) metadata = t->metadata;
    if (const auto* a = first.get_if<RuntimeData::Audio>()) metadata = a->metadata;
    if (const auto* i = first.get_if<RuntimeData::Image>()) metadata = i->metadata;
    EXPECT_FALSE(metadata.has_value()) << c.name;
    // Writing the decoded value and reading it again must change nothing. If a NaN had been kept
    // as a present null, it would go out as nil and come back absent, and the two values would
    // differ.
    EXPECT_EQ(decode_ok(runtime_data_to_msgpack(first)), first) << c.name;
  }
}

TEST(MsgpackRoundTrip, NanSamplesKeepTheirBits) {
  // All exponent bits are set and the top fraction bit is clear, which makes this a signalling
  // NaN. A detour through double would typically set that bit and turn 0x7FA00001 into 0x7FE00001.
  const float snan = std::bit_cast<float>(0x7FA00001u);
  RuntimeData a = RuntimeData::audio(std::vector<float>{snan, -0.0f}, 1, 1);
  const auto back = decode_ok(runtime_data_to_msgpack(a));
  const auto s = back.get_if<RuntimeData::Audio>()->samples.as_slice();
  // The bits are compared because a NaN is not equal to itself and -0.0f equals 0.0f, so a
  // comparison of the floats would reject the first sample and miss a lost sign on the second.
  EXPECT_EQ(std::bit_cast<uint32_t>(s[0]), 0x7FA00001u);
  EXPECT_EQ(std::bit_cast<uint32_t>(s[1]), 0x80000000u);
}

// ---- Alternative forms the reader accepts ----------------------------------------------------

TEST(MsgpackRead, TrailingBytesAreIgnored) {
  // The first extra byte, C1, is a reserved marker that the reader refuses wherever it expects a
  // value. Getting "hi" back therefore shows that reading stops at the end of the first value.
  Bytes8 b = {0x81, 0xA4, 0x54, 0x65, 0x78, 0x74, 0xA2, 0x68, 0x69, 0xC1, 0xFF, 0x00};
  EXPECT_EQ(decode_ok(b), RuntimeData::text("hi"));
}

TEST(MsgpackRead, AcceptedAlternatives) {
  // Variant index 6 instead of "Text"; a bin holding the name; a bin text payload.
  EXPECT_EQ(decode_ok(Mp().map(1).raw({0x06}).str("hi").b), RuntimeData::text("hi"));
  EXPECT_EQ(decode_ok(Mp().map(1).raw({0xC4, 4, 'T', 'e', 'x', 't', 0xC4, 2, 'h', 'i'}).b),
            RuntimeData::text("hi"));

  // Byte sequences as bin, read identically to integer arrays (255 included).
  EXPECT_EQ(decode_ok(Mp().map(1).str("Binary").raw({0xC4, 2, 0x00, 0xFF}).b),
            RuntimeData::binary({0x00, 0xFF}));
  // The second item needs CC because 255 is above 127. In the bin form each byte stands as it is,
  // without a marker.
  EXPECT_EQ(decode_ok(Mp().map(1).str("Binary").arr(2).raw({0x00, 0xCC, 0xFF}).b),
            RuntimeData::binary({0x00, 0xFF}));
  // Byte values in other integer forms that fit.
  EXPECT_EQ(decode_ok(Mp().map(1).str("Binary").arr(2).raw({0xD0, 0x05, 0xCD, 0x00, 0x07}).b),
            RuntimeData::binary({5, 7}));

  // Audio as an array body of 3, samples as ints, float64 and a bin; field keys as positions.
  auto a = decode_ok(Mp().map(1)
                         .str("Audio")
                         .arr(3)
                         .arr(3)
                         .raw({0x01, 0xCB, 0x3F, 0xE0, 0, 0, 0, 0, 0, 0, 0xFF})
                         .raw({0xCD, 0x3E, 0x80, 0x02})
                         .b);
  // An array body may stop after the required fields, so three items are enough although Audio has
  // seven. The check guards the two lookups below.
  ASSERT_TRUE(a.is<RuntimeData::Audio>());
  // The three encodings in turn: 01 is the integer 1, CB 3F E0 and six zeros is the double 0.5,
  // and FF is -1. Each is converted to a float sample.
  EXPECT_EQ(a.get_if<RuntimeData::Audio>()->samples, AudioSamples(std::vector<float>{1, 0.5, -1}));
  EXPECT_EQ(a.get_if<RuntimeData::Audio>()->channels, 2u);

  a = decode_ok(Mp().map(1)
                    .str("Audio")
                    .map(3)
                    .raw({0x00})
                    .raw({0xC4, 1, 0x03})
                    .raw({0x01, 0x10, 0x02, 0x01})
                    .b);
  // A bin in place of the samples is a sequence of byte values, so one byte 03 gives the single
  // sample 3.0. It is not taken as packed float data.
  EXPECT_EQ(a.get_if<RuntimeData::Audio>()->samples, AudioSamples(std::vector<float>{3}));

  // Unknown keys (misspelt name, position 7) are skipped with whatever value they hold.
  a = decode_ok(Mp().audio_head(5)
                    .str("sampel_rate")
                    .map(1)
                    .str("x")
                    .arr(2)
                    .raw({1, 2})
                    .raw({0x07})
                    .arr(1)
                    .map(0)
                    .b);
  // The rate is 0x10 = 16 from audio_head. Position 7 is the first one past Audio's seven fields,
  // so it counts as unknown just like the misspelt name, and both nested values must be stepped
  // over in full to reach the end of the map.
  EXPECT_EQ(a.get_if<RuntimeData::Audio>()->sample_rate, 16u);

  // Nil in a may-be-missing field means absent.
  a = decode_ok(Mp().audio_head(4).str("stream_id").raw({0xC0}).b);
  EXPECT_FALSE(a.get_if<RuntimeData::Audio>()->stream_id.has_value());

  // Video: a map without "codec" reads as no codec; an array body must still hold the fifth
  // item, nil allowed.
  Mp video_map;
  video_map.map(1).str("Video").map(7);
  video_map.str("pixel_data").arr(0).str("width").raw({1}).str("height").raw({1});
  video_map.str("format").str("Rgb24").str("frame_number").raw({0});
  video_map.str("timestamp_us").raw({0}).str("is_keyframe").raw({0xC2});
  auto v = decode_ok(video_map.b);
  EXPECT_FALSE(v.get_if<RuntimeData::Video>()->codec.has_value());
  EXPECT_EQ(v.get_if<RuntimeData::Video>()->format, PixelFormat::kRgb24);
  // Items go by position: no pixels, 1 by 1, format 4, no codec, two zeros and true. Formats count
  // from 0 in the order Unspecified, Yuv420p, I420, NV12, Rgb24, so 4 is Rgb24.
  v = decode_ok(Mp().map(1).str("Video").arr(8).arr(0).raw({1, 1}).raw({0x04, 0xC0, 0, 0, 0xC3}).b);
  EXPECT_EQ(v.get_if<RuntimeData::Video>()->format, PixelFormat::kRgb24);
  EXPECT_TRUE(v.get_if<RuntimeData::Video>()->is_keyframe);

  // Enum content as a one-entry map with nil, and positions in place of names.
  v = decode_ok(Mp().map(1)
                    .str("Video")
                    .arr(8)
                    .arr(0)
                    .raw({1, 1})
                    .map(1)
                    .str("NV12")
                    .raw({0xC0})
                    .map(1)
                    .raw({0x01})
                    .raw({0xC0})
                    .raw({0, 0, 0xC3})
                    .b);
  EXPECT_EQ(v.get_if<RuntimeData::Video>()->format, PixelFormat::kNV12);
  // Codecs go by their place in the order Vp8, H264, Av1, so 1 selects the second. The wire
  // position must not be mixed up with the number behind the enum value.
  EXPECT_EQ(v.get_if<RuntimeData::Video>()->codec, VideoCodec::kH264);  // index 1, number 2

  // ImageFormat Raw through an array body and a bin holding the position.
  Mp image;
  // The format is a map from "Raw" to a one-item array whose item is a pixel format position; 5 is
  // Rgba32.
  image.map(1).str("Image").arr(4).arr(0).map(1).str("Raw").arr(1).raw({0x05}).raw({1, 1});
  auto m = decode_ok(image.b);
  EXPECT_EQ(m.get_if<RuntimeData::Image>()->format, ImageFormat::raw(PixelFormat::kRgba32));
  Mp image_bin;
  // Raw is variant 3 of the image formats, and its body is a bin of one byte. The bin is walked
  // like an array, so 04 becomes the position of Rgb24.
  image_bin.map(1).str("Image").arr(4).arr(0).map(1).raw({0x03}).raw({0xC4, 1, 0x04}).raw({1, 1});
  m = decode_ok(image_bin.b);
  EXPECT_EQ(m.get_if<RuntimeData::Image>()->format, ImageFormat::raw(PixelFormat::kRgb24));
}

TEST(MsgpackRead, ControlMessageTypeForms) {
  // Wraps the type value in an otherwise valid message. The array body puts message_type first
  // without a key, and the three bytes after it fill segment id, timestamp and metadata. Success
  // and failure both come back as text, so one table can hold both.
  auto read_type = [](const Mp& type_value) -> std::string {
    Mp b;
    b.map(1).str("ControlMessage").arr(4);
    b.b.insert(b.b.end(), type_value.b.begin(), type_value.b.end());
    b.raw({0xC0, 0x00, 0xC0});
    auto r = runtime_data_msgpack_decode(b.b);
    if (!r) return r.error().text();
    return r->get_if<RuntimeData::ControlMessage>()->message_type.debug();
  };
  struct Case {
    Mp input;
    std::string want;
  };
  // In map form "type" may stand anywhere, so the other members must be held back until the
  // variant is known. In array form the variant comes first and the rest are its fields; lengths
  // in errors count just those, which is why an array of one reports length 0. Names are matched
  // exactly, including case, while a position is accepted in place of a name: 2 is
  // DeadlineWarning, and 05 DC is 1500.
  const std::vector<Case> cases = {
      // "type" last, after the fields and an extra member that is skipped whatever its shape.
      {Mp().map(4)
           .str("to_timestamp")
           .raw({9})
           .str("x")
           .arr(1)
           .map(0)
           .str("from_timestamp")
           .raw({3})
           .str("type")
           .str("CancelSpeculation"),
       "CancelSpeculation { from_timestamp: 3, to_timestamp: 9 }"},
      {Mp().map(2).str("type").raw({0x02}).str("deadline_us").raw({0xCD, 0x05, 0xDC}),
       "DeadlineWarning { deadline_us: 1500 }"},
      {Mp().arr(2).str("BatchHint").raw({8}), "BatchHint { suggested_batch_size: 8 }"},
      {Mp().arr(1).str("DeadlineWarning"),
       "invalid length 0, expected struct variant ControlMessageType::DeadlineWarning with 1 "
       "element"},
      {Mp().arr(2).str("CancelSpeculation").raw({1}),
       "invalid length 1, expected struct variant ControlMessageType::CancelSpeculation with 2 "
       "elements"},
      {Mp().map(2).str("type").str("batch_hint").str("suggested_batch_size").raw({1}),
       "unknown variant `batch_hint`, expected one of `CancelSpeculation`, `BatchHint`, "
       "`DeadlineWarning`"},
      {Mp().map(1).str("type").str("batchhint"),
       "unknown variant `batchhint`, expected one of `CancelSpeculation`, `BatchHint`, "
       "`DeadlineWarning`"},
      {Mp().map(2).str("type").str("CancelSpeculation").str("from_timestamp").raw({1}),
       "missing field `to_timestamp`"},
      {Mp().map(1).str("suggested_batch_size").raw({1}), "missing field `type`"},
      {Mp().map(3)
           .str("type")
           .str("BatchHint")
           .str("suggested_batch_size")
           .raw({1})
           .str("suggested_batch_size")
           .raw({2}),
       "duplicate field `suggested_batch_size`"},
      {Mp().map(2).str("type").str("BatchHint").str("suggested_batch_size").raw({0xFF}),
       "invalid value: integer `-1`, expected u64"},
      {Mp().str("BatchHint"),
       "invalid type: string \"BatchHint\", expected internally tagged enum ControlMessageType"},
      {Mp().raw({0xC0}),
       "invalid type: unit value, expected internally tagged enum "
       "ControlMessageType"},
      {Mp().map(1).str("type").raw({0x03}),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_type(c.input), c.want);
}

// ---- Reader errors --------------------------------------------------------------------------

TEST(MsgpackRead, ErrorTexts) {
  // The label goes into the failure message, because many expected texts are alike and would not
  // show which input was at fault.
  struct Case {
    const char* what;
    Bytes8 input;
    std::string want;
  };
  // The names stand in index order, from Audio at 0 to File at 9, which makes 10 the first index
  // refused. Adding or moving a variant changes this text and the positions used across the tests.
  const std::string kNames =
      "one of `Audio`, `Video`, `Image`, `Tensor`, `Numpy`, `Json`, `Text`, `Binary`, "
      "`ControlMessage`, `File`";
  // Fields are checked as they are read and missing ones are reported at the end, in field order.
  // That is why a map with a single bad field reports the bad value and not the absent rest. In
  // the length errors for the envelope the number is the count that was sent, so an empty map says
  // 0; for a body with too many items it is the count allowed. Running out of input has three
  // texts, depending on whether a marker, a fixed-size number or string content was cut off.
  const std::vector<Case> cases = {
      {"empty input", {}, "IO error while reading marker: failed to fill whole buffer"},
      {"empty map", {0x80}, "array had incorrect length, expected 0"},
      {"two-entry envelope", Mp().map(2).str("Text").str("a").str("Text").str("b").b,
       "array had incorrect length, expected 2"},
      {"map16 count cut short",
       {0xDE, 0x00},
       "IO error while reading data: failed to fill whole buffer"},
      {"key missing", {0x81}, "IO error while reading marker: failed to fill whole buffer"},
      {"string past the end",
       {0x81, 0xA4, 'T', 'e'},
       "IO error while reading data: unexpected end of file"},
      {"bin past the end", Mp().map(1).str("Binary").raw({0xC4, 3, 1}).b,
       "IO error while reading data: unexpected end of file"},
      {"u16 cut short",
       Mp().audio_head(3).b.size()
           ? Mp().map(1).str("Audio").map(1).str("sample_rate").raw({0xCD, 0x01}).b
           : Bytes8{},
       "IO error while reading data: failed to fill whole buffer"},
      {"reserved marker", {0xC1}, "wrong msgpack marker Reserved"},
      {"unknown variant", Mp().map(1).str("text").str("x").b,
       "unknown variant `text`, expected " + kNames},
      {"unknown variant from bin", Mp().map(1).raw({0xC4, 2, 'a', 0xFF}).str("x").b,
       "unknown variant `a\xEF\xBF\xBD`, expected " + kNames},
      {"variant index 10", Mp().map(1).raw({0x0A}).str("x").b,
       "invalid value: integer `10`, expected variant index 0 <= i < 10"},
      {"variant as nil", Mp().map(1).raw({0xC0}).str("x").b,
       "invalid type: unit value, expected variant identifier"},
      {"variant as negative int", Mp().map(1).raw({0xFF}).str("x").b,
       "invalid type: integer `-1`, expected variant identifier"},
      {"bare Json name", Mp().str("Json").b,
       "invalid type: unit variant, expected newtype variant"},
      {"bare Audio index", {0x00}, "invalid type: unit variant, expected struct variant"},
      {"bare nil", {0xC0}, "invalid type: unit value, expected variant identifier"},
      {"bare array", {0x90}, "invalid type: sequence, expected variant identifier"},
      {"marker prefix",
       {'L', 'K', '_', 'A', 'U', 'D'},
       "invalid value: integer `76`, expected variant index 0 <= i < 10"},
      {"audio array of 2", Mp().map(1).str("Audio").arr(2).arr(0).raw({1}).b,
       "invalid length 2, expected struct variant RuntimeData::Audio with 7 elements"},
      {"audio array of 8",
       Mp().map(1).str("Audio").arr(8).arr(0).raw({1, 1, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0}).b,
       "array had incorrect length, expected 7"},
      {"audio empty bin body", Mp().map(1).str("Audio").raw({0xC4, 0}).b,
       "invalid length 0, expected struct variant RuntimeData::Audio with 7 elements"},
      {"audio bin body", Mp().map(1).str("Audio").raw({0xC4, 1, 5}).b,
       "invalid type: integer `5`, expected a sequence"},
      {"audio body as string", Mp().map(1).str("Audio").str("x").b,
       "invalid type: string \"x\", expected struct variant RuntimeData::Audio"},
      {"audio body as nil", Mp().map(1).str("Audio").raw({0xC0}).b,
       "invalid type: unit value, expected struct variant RuntimeData::Audio"},
      {"missing samples", Mp().map(1).str("Audio").map(1).str("channels").raw({1}).b,
       "missing field `samples`"},
      {"missing sample_rate", Mp().map(1).str("Audio").map(1).str("samples").arr(0).b,
       "missing field `sample_rate`"},
      {"duplicate field", Mp().audio_head(4).str("channels").raw({2}).b,
       "duplicate field `channels`"},
      {"duplicate by position", Mp().audio_head(4).raw({0x02}).raw({2}).b,
       "duplicate field `channels`"},
      {"field key as nil", Mp().map(1).str("Audio").map(1).raw({0xC0}).raw({1}).b,
       "invalid type: unit value, expected field identifier"},
      {"sample_rate too big",
       Mp().map(1).str("Audio").map(1).str("sample_rate").raw({0xCF, 0, 0, 0, 1, 0, 0, 0, 0}).b,
       "invalid value: integer `4294967296`, expected u32"},
      {"sample_rate negative", Mp().map(1).str("Audio").map(1).str("sample_rate").raw({0xFF}).b,
       "invalid value: integer `-1`, expected u32"},
      {"sample_rate float",
       Mp().map(1)
           .str("Audio")
           .map(1)
           .str("sample_rate")
           .raw({0xCB, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0})
           .b,
       "invalid type: floating point `1.5`, expected u32"},
      {"sample_rate integral float",
       Mp().map(1).str("Audio").map(1).str("sample_rate").raw({0xCA, 0x40, 0, 0, 0}).b,
       "invalid type: floating point `2.0`, expected u32"},
      {"sample_rate bool", Mp().map(1).str("Audio").map(1).str("sample_rate").raw({0xC3}).b,
       "invalid type: boolean `true`, expected u32"},
      {"sample as string", Mp().map(1).str("Audio").map(1).str("samples").arr(1).str("a\"b").b,
       "invalid type: string \"a\\\"b\", expected f32"},
      {"samples as map", Mp().map(1).str("Audio").map(1).str("samples").map(0).b,
       "invalid type: map, expected a sequence"},
      {"byte 256", Mp().map(1).str("Binary").arr(1).raw({0xCD, 0x01, 0x00}).b,
       "invalid value: integer `256`, expected u8"},
      {"text as int", Mp().map(1).str("Text").raw({0x05}).b,
       "invalid type: integer `5`, expected a string"},
      {"text invalid utf8", Mp().map(1).str("Text").raw({0xA2, 0xC3, 0x28}).b,
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"text truncated utf8", Mp().map(1).str("Text").raw({0xA2, 'a', 0xE2}).b,
       "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
      {"text bin invalid utf8", Mp().map(1).str("Text").raw({0xC4, 1, 0xFF}).b,
       "invalid value: byte array, expected a string"},
      {"keyframe as int", Mp().map(1).str("Video").map(1).str("is_keyframe").raw({1}).b,
       "invalid type: integer `1`, expected a boolean"},
      {"json bin", Mp().map(1).str("Json").raw({0xC4, 0}).b,
       "invalid type: byte array, expected any valid JSON value"},
      {"json ext", Mp().map(1).str("Json").raw({0xD4, 1, 0}).b,
       "invalid type: newtype struct, expected any valid JSON value"},
      {"json int key", Mp().map(1).str("Json").map(1).raw({1, 1}).b,
       "invalid type: integer `1`, expected a string"},
      {"pixel format unknown", Mp().map(1).str("Video").map(1).str("format").str("yuv420p").b,
       "unknown variant `yuv420p`, expected one of `Unspecified`, `Yuv420p`, `I420`, `NV12`, "
       "`Rgb24`, `Rgba32`, `Encoded`"},
      {"pixel format index 7", Mp().map(1).str("Video").map(1).str("format").raw({7}).b,
       "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {"codec index 3", Mp().map(1).str("Video").map(1).str("codec").raw({3}).b,
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"codec lower case", Mp().map(1).str("Video").map(1).str("codec").str("vp8").b,
       "unknown variant `vp8`, expected one of `Vp8`, `H264`, `Av1`"},
      {"unit variant with content",
       Mp().map(1).str("Video").map(1).str("format").map(1).str("Rgb24").raw({0x05}).b,
       "wrong msgpack marker FixPos(5)"},
      {"pixel format as bool", Mp().map(1).str("Video").map(1).str("format").raw({0xC2}).b,
       "invalid type: boolean `false`, expected enum PixelFormat"},
      {"image format index 4", Mp().map(1).str("Image").map(1).str("format").raw({4}).b,
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"bare Raw", Mp().map(1).str("Image").map(1).str("format").str("Raw").b,
       "invalid type: unit variant, expected struct variant"},
      {"Raw body of 2",
       Mp().map(1)
           .str("Image")
           .map(1)
           .str("format")
           .map(1)
           .str("Raw")
           .arr(2)
           .str("Rgb24")
           .str("Rgb24")
           .b,
       "array had incorrect length, expected 1"},
      {"Raw empty body", Mp().map(1).str("Image").map(1).str("format").map(1).str("Raw").arr(0).b,
       "invalid length 0, expected struct variant ImageFormat::Raw with 1 element"},
      {"Raw body as int",
       Mp().map(1).str("Image").map(1).str("format").map(1).str("Raw").raw({1}).b,
       "invalid type: integer `1`, expected struct variant ImageFormat::Raw"},
      {"Raw missing field",
       Mp().map(1).str("Image").map(1).str("format").map(1).str("Raw").map(0).b,
       "missing field `pixel_format`"},
      {"tensor shape out of i32",
       Mp().map(1).str("Tensor").map(1).str("shape").arr(1).raw({0xCE, 0x80, 0, 0, 0}).b,
       "invalid value: integer `2147483648`, expected i32"},
      {"numpy dtype nil", Mp().map(1).str("Numpy").map(1).str("dtype").raw({0xC0}).b,
       "invalid type: unit value, expected a string"},
      {"control message missing metadata",
       Mp().map(1)
           .str("ControlMessage")
           .map(2)
           .str("message_type")
           .map(2)
           .str("type")
           .str("BatchHint")
           .str("suggested_batch_size")
           .raw({1})
           .str("timestamp_ms")
           .raw({0})
           .b,
       "missing field `metadata`"},
      {"control message array without segment",
       Mp().map(1)
           .str("ControlMessage")
           .arr(1)
           .map(2)
           .str("type")
           .str("BatchHint")
           .str("suggested_batch_size")
           .raw({1})
           .b,
       "invalid length 1, expected struct variant RuntimeData::ControlMessage with 4 elements"},
      {"file missing path", Mp().map(1).str("File").map(0).b, "missing field `path`"},
      {"array count past the end", Mp().map(1).str("Binary").raw({0xDD, 0xFF, 0xFF, 0xFF, 0xFF}).b,
       "IO error while reading marker: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error(c.input), c.want) << c.what;
  }
}

// ---- Nesting limit --------------------------------------------------------------------------

Bytes8 nested_json(size_t levels) {
  // Fixed start of a Json message. Each 91 then opens an array of one item, so the levels nest
  // inside each other, and the closing nil is the innermost item.
  Bytes8 b = {0x81, 0xA4, 'J', 's', 'o', 'n'};
  b.insert(b.end(), levels, 0x91);
  b.push_back(0xC0);
  return b;
}

TEST(MsgpackRead, DepthLimit) {
  // A Json payload may nest 1023 levels; 1024 is refused.
  EXPECT_TRUE(runtime_data_msgpack_decode(nested_json(1023)).has_value());
  // The envelope map takes one level of its own: 1 + 1023 fits a limit of 1024, and 1 + 1024 does
  // not. The calls with an explicit limit of 8 at the end of this test follow the same sum.
  EXPECT_EQ(decode_error(nested_json(1024)), "depth limit exceeded");

  // Inside a struct body a field value may nest 1022 levels.
  auto metadata = [](size_t levels) {
    Mp b;
    b.map(1).str("Tensor").map(1).str("metadata");
    b.b.insert(b.b.end(), levels, 0x91);
    b.raw({0xC0});
    return b.b;
  };
  // A complaint about a missing field is the good outcome here: the metadata was read to its end,
  // and the absent data was noticed afterwards. Envelope and body use two levels, and 2 + 1022 =
  // 1024.
  EXPECT_EQ(decode_error(metadata(1022)), "missing field `data`");
  EXPECT_EQ(decode_error(metadata(1023)), "depth limit exceeded");

  // Skipped values count too.
  auto skipped = [](size_t levels) {
    Mp b;
    b.map(1).str("File").map(2).str("path").str("p").str("unknown");
    // Each 81 opens a map whose key is the next map, and the input ends right after the last one.
    // With two levels already in use, the 1023rd map goes over the limit, so the depth error must
    // come before the end of input is noticed.
    b.b.insert(b.b.end(), levels, 0x81);
    return b.b;
  };
  Bytes8 deep = skipped(1023);
  EXPECT_EQ(decode_error(deep), "depth limit exceeded");

  // A value nested past the limit is written without complaint and refused when read back.
  JsonValue j = nullptr;
  // Each round wraps the previous value in an array of one. 1100 levels are well past the 1023
  // that a Json payload may have.
  for (int i = 0; i < 1100; ++i) j = JsonValue::array({std::move(j)});
  const auto bytes = runtime_data_to_msgpack(RuntimeData::json(j));
  EXPECT_EQ(runtime_data_msgpack_decode(bytes).error().text(), "depth limit exceeded");
  // The caller's limit applies.
  EXPECT_EQ(runtime_data_msgpack_decode(nested_json(8), 8).error().text(), "depth limit exceeded");
  // Seven arrays and the envelope make exactly 8 levels, the deepest input that this limit lets
  // through.
  EXPECT_TRUE(runtime_data_msgpack_decode(nested_json(7), 8).has_value());
}

TEST(MsgpackRead, HugeDeclaredCountsFailWithoutHugeAllocations) {
  // 2^32-1 samples declared, none sent: fails at the end of input.
  Mp b;
  // The CA at the end starts the first sample but brings none of its four bytes, so the error
  // concerns missing data and not a missing marker. A reader that reserved space by the declared
  // count would ask for about 16 GiB before noticing.
  b.map(1).str("Audio").map(1).str("samples").raw({0xDD, 0xFF, 0xFF, 0xFF, 0xFF, 0xCA});
  EXPECT_EQ(decode_error(b.b), "IO error while reading data: failed to fill whole buffer");
  Mp s;
  // A string declares its length in bytes and not in items, so the reader has to compare that
  // length with what is left of the input. The error is therefore the one for content cut short.
  s.map(1).str("Text").raw({0xDB, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(decode_error(s.b), "IO error while reading data: unexpected end of file");
}

// ---- IPC payloads ------------------------------------------------------------------------

TEST(MsgpackIpc, MarkerIsSkippedAndErrorsArePrefixed) {
  // Builds an IPC payload as the marker bytes directly followed by an ordinary message, with no
  // length or separator between them.
  Bytes8 payload(kIpcPayloadMarker.begin(), kIpcPayloadMarker.end());
  const auto text = runtime_data_to_msgpack(RuntimeData::text("hi"));
  payload.insert(payload.end(), text.begin(), text.end());
  auto r = runtime_data_from_msgpack(payload);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, RuntimeData::text("hi"));
  // The marker is optional on this path: the same message without it gives the same value.
  EXPECT_EQ(*runtime_data_from_msgpack(text), RuntimeData::text("hi"));

  // The marker alone leaves nothing to read.
  const Bytes8 marker_only(kIpcPayloadMarker.begin(), kIpcPayloadMarker.end());
  // After the marker is skipped the input is empty, so the text matches that of an empty message,
  // with the prefix this entry point puts in front. The library call below reports its error
  // without the prefix; it takes the marker's first byte, 76 or 'L', as a bare variant index.
  EXPECT_EQ(runtime_data_from_msgpack(marker_only).error().text(),
            "msgpack deserialize: IO error while reading marker: failed to fill whole buffer");
  // On the library boundary the marker is not special.
  EXPECT_EQ(runtime_data_msgpack_decode(payload).error().text(),
            "invalid value: integer `76`, expected variant index 0 <= i < 10");
}

}  // namespace
}  // namespace larkspindle::types
