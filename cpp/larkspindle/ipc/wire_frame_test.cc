/*
 * Checks the frame codec by its results: values go through the runtime's writer and straight back
 * through its reader, damaged frames must give exact error texts, and the plugin SDK's codec is
 * run separately. Most bad payloads are wrapped by encode_wire_frame, so the header is sound and
 * only the payload check can fail. The two decoders share the header layout but not their rules:
 * the SDK one refuses tag 9 and leftover sample bytes, both of which the runtime's reader accepts.
 */
#include "larkspindle/ipc/wire_frame.h"

#include <gtest/gtest.h>

namespace larkspindle::ipc {
namespace {

// With the default one-byte session the header takes 16 bytes, so the payload begins at offset 16.
Bytes frame(std::uint8_t tag, Bytes payload, std::string session = "s") {
  return encode_wire_frame(tag, session, payload);
}
// Copies the characters alone, with no terminating zero, so the payload length equals the text
// length.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(WireFrame, ReaderErrorsInCheckOrder) {
  struct Case {
    Bytes bytes;
    std::string error;
  };
  Bytes overrun = frame(3, text("abcd"));
  // The length field still says 4 while 3 bytes remain; resizing the payload before framing would
  // have shortened both.
  overrun.resize(overrun.size() - 1);
  // The flush request goes to a child only: coming from one it is no value.
  Bytes bad_tag = encode_flush_frame("s");
  ASSERT_EQ(bad_tag.size(), 16u);
  EXPECT_EQ(bad_tag[0], static_cast<std::uint8_t>(IpcDataType::kFlush));
  Bytes zero_tag = frame(0, {});
  // Exactly 15 bytes, enough to pass the minimum-length check, so the declared session length of
  // 255 is what fails.
  Bytes session_overrun{3, 0xFF, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The short payloads stop just under a fixed part: an image needs 1 + 1 + 4 + 4 + 4 = 14 bytes
  // and gets 13. The last case has all 14 but declares one metadata byte with none left.
  const Case cases[] = {
      {Bytes(14, 3), "wire blob too short: 14 bytes"},
      {bad_tag, "unknown wire data type 11"},
      {zero_tag, "unknown wire data type 0"},
      {session_overrun, "session length overruns buffer"},
      {overrun, "payload overruns buffer"},
      {frame(1, Bytes(9)), "Audio wire payload too short"},
      {frame(2, Bytes(26)), "Video wire payload too short"},
      {frame(4, Bytes(15)), "Tensor wire payload too short"},
      {frame(5, text("{")),
       "ControlMessage JSON parse: EOF while parsing an object at line 1 column 1"},
      {frame(6, Bytes(3)), "Numpy wire payload too short"},
      {frame(10, Bytes(13)), "Image wire payload too short"},
      {frame(10, Bytes{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "unknown image format 4"},
      {frame(10, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}), "Image metadata overruns"},
  };
  for (const auto& c : cases) {
    auto r = wire_to_runtime_data(c.bytes);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().kind(), types::ErrorKind::kInvalidData);
    EXPECT_EQ(r.error().text(), c.error);
  }
  // An empty frame meets the same length check. message() adds the kind's prefix, whereas text()
  // above is compared without one.
  auto wrapped = decode_ipc_output(Bytes{});
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().message(),
            "Execution error: Invalid IPC wire data: wire blob too short: 0 bytes");
}

TEST(WireFrame, ValuesComeBackAsTheReaderMapsThem) {
  using RD = RuntimeData;
  RD::Audio audio;
  audio.samples = std::vector<float>{0.5f, -1.0f};
  audio.sample_rate = 48000;
  audio.channels = 1;
  audio.metadata = nlohmann::json{{"k", 1}};
  RD::Video video;
  video.pixel_data = {1, 2, 3};
  video.width = 2;
  video.format = types::PixelFormat::kEncoded;
  video.codec = types::VideoCodec::kH264;
  video.frame_number = 7;
  video.timestamp_us = 9;
  video.is_keyframe = true;
  RD::Tensor tensor{{1, 2, 3, 4}, {2, 2}, 5, nlohmann::json{{"m", true}}};
  RD::Numpy numpy{{9, 9}, {2}, "float32", {4}, true, false};
  RD::Image image;
  // These bytes begin like a JPEG although the format says PNG; both must return as given, because
  // the format travels as its own field and is not worked out from the data.
  image.data = {0xFF, 0xD8, 0, 7};
  image.format = types::ImageFormat::png();
  image.width = 640;
  image.height = 480;
  image.metadata = nlohmann::json{{"src", "cam"}};
  RD::Image raw_image;
  // Six bytes are 2 × 1 pixels at 3 bytes each; a raw image also needs its pixel-format code to
  // survive.
  raw_image.data = {1, 2, 3, 4, 5, 6};
  raw_image.format = types::ImageFormat::raw(types::PixelFormat::kRgb24);
  raw_image.width = 2;
  raw_image.height = 1;
  RD::File file;
  file.path = "/x";
  file.size = 3;
  // `in` and `out` are separate because some values change on the way: the text "42" parses as
  // JSON and returns as the number, and a batch hint of 8 returns as 1.
  struct Case {
    RD in;
    RD out;
  };
  const Case cases[] = {
      {audio, audio},
      {video, video},
      {tensor, tensor},
      {numpy, numpy},
      {file, file},
      {RD::text("word"), RD::text("word")},
      {RD::text("42"), RD::json(42)},
      {RD::json(nlohmann::json::array({1, "a"})), RD::json(nlohmann::json::array({1, "a"}))},
      // Bytes and images travel whole, including bytes that are not text.
      {RD::binary({1, 0, 0xFF}), RD::binary({1, 0, 0xFF})},
      {RD::binary({}), RD::binary({})},
      {image, image},
      {raw_image, raw_image},
      {RD::ControlMessage{types::ControlMessageType::BatchHint{8}, "seg", 5, nullptr},
       RD::ControlMessage{types::ControlMessageType::BatchHint{1}, "seg", 5, nullptr}},
  };
  for (const auto& c : cases) {
    auto r = wire_to_runtime_data(runtime_data_to_wire(c.in, "sess"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.out) << c.in.debug();
  }
}

// The stamp is read from the header alone, whatever the payload; a header cut short has none.
TEST(WireFrame, TimestampFromTheHeaderAlone) {
  WireFrame f = encode_text_frame("hi", "session");
  // Set after encoding to replace the clock's value. All eight bytes differ, so a wrong offset or
  // byte order would show.
  f.timestamp = 0x0102030405060708ull;
  const Bytes whole = f.to_bytes();
  EXPECT_EQ(wire_frame_timestamp(whole), 0x0102030405060708ull);
  const Bytes header_only(whole.begin(), whole.begin() + 22);  // 15 + the session's 7 bytes
  EXPECT_EQ(wire_frame_timestamp(header_only), 0x0102030405060708ull);
  // 14 bytes miss the fixed minimum. 21 bytes hold the session and the whole stamp (offsets 10 to
  // 17) but lack the last byte of the payload length, so a stamp is given only when the entire
  // header is there.
  const struct {
    const char* name;
    Bytes bytes;
  } cut[] = {{"empty", {}},
             {"14 bytes", Bytes(whole.begin(), whole.begin() + 14)},
             {"session runs past the end", Bytes(whole.begin(), whole.begin() + 21)}};
  for (const auto& c : cut) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wire_frame_timestamp(c.bytes), std::nullopt);
  }
}

TEST(WireFrame, EdgesOfThePayloads) {
  // 15 bytes, empty session, text, empty payload: an empty text.
  EXPECT_EQ(*wire_to_runtime_data(encode_wire_frame(3, "", {})), RuntimeData::text(""));
  // Extra bytes after the payload are ignored.
  Bytes longer = frame(3, text("hi"));
  longer.push_back(0xAB);
  EXPECT_EQ(*wire_to_runtime_data(longer), RuntimeData::text("hi"));
  // Invalid UTF-8 becomes U+FFFD.
  EXPECT_EQ(*wire_to_runtime_data(frame(3, Bytes{'a', 0xFF})), RuntimeData::text("a\xEF\xBF\xBD"));
  // A 9-byte sample area gives two samples; format byte 6 and codec byte 7 read as unknown.
  Bytes audio{0x80, 0xBB, 0, 0, 1, 0, 0, 0, 0, 0};
  // Ten fixed bytes plus 9 of samples: 9 / 4 gives 2 floats, and the odd byte is dropped without
  // an error.
  audio.resize(19);
  auto a = wire_to_runtime_data(frame(1, audio));
  EXPECT_EQ(a->get_if<RuntimeData::Audio>()->samples.size(), 2u);
  // 27 bytes is the smallest video payload accepted, 26 being refused above, which leaves no pixel
  // data.
  Bytes video(27);
  video[8] = 6;
  video[9] = 7;
  auto vr = wire_to_runtime_data(frame(2, video));
  auto* v = vr->get_if<RuntimeData::Video>();
  EXPECT_EQ(v->format, types::PixelFormat::kUnspecified);
  EXPECT_FALSE(v->codec);
  EXPECT_TRUE(v->pixel_data.empty());
  // An audio metadata length past the payload never reads beyond it.
  Bytes bad_meta{0, 0, 0, 0, 1, 0, 0xFF, 0xFF, 0, 0, 1, 2, 3, 4};
  // The metadata length reads 65535 with 4 bytes left. Unlike an image, audio still decodes, but
  // without metadata or samples.
  auto mr = wire_to_runtime_data(frame(1, bad_meta));
  auto* m = mr->get_if<RuntimeData::Audio>();
  EXPECT_FALSE(m->metadata);
  EXPECT_EQ(m->samples.size(), 0u);
  // A control message without "type" is batch_hint 1.
  auto cr = wire_to_runtime_data(frame(5, text("{}")));
  auto* c = cr->get_if<RuntimeData::ControlMessage>();
  EXPECT_EQ(c->message_type, types::ControlMessageType(types::ControlMessageType::BatchHint{1}));
}

TEST(SdkFrameCodec, DecodersAndTheirErrors) {
  EXPECT_EQ(decode_wire_frame(Bytes(14)).error().text(), "wire blob too short: 14 bytes");
  EXPECT_EQ(decode_wire_frame(frame(9, {})).error().text(), "unknown data type 9");
  // With an empty session the frame is 15 + 6 = 21 bytes; cutting two leaves 4 of the declared 6.
  Bytes cut = frame(3, text("abcdef"), "");
  cut.resize(cut.size() - 2);
  EXPECT_EQ(decode_wire_frame(cut).error().text(),
            "payload length 6 overruns buffer (4 remaining)");

  const float samples[] = {0.5f, 0.25f};
  auto af = decode_wire_frame(encode_audio_frame(samples, 16000, 2, "s").to_bytes());
  ASSERT_TRUE(af);
  auto audio = decode_audio(*af);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->samples, std::vector<float>({0.5f, 0.25f}));
  EXPECT_EQ(audio->sample_rate, 16000u);
  EXPECT_EQ(audio->channels, 2);
  // Building the frame by hand skips decode_wire_frame, so decode_audio must check the payload
  // itself: 11 bytes are 10 fixed ones and a stray sample byte. With 10 it returns no samples,
  // which is valid.
  WireFrame f{IpcDataType::kAudio, "s", 0, Bytes(11)};
  EXPECT_EQ(decode_audio(f).error().text(), "audio samples length 1 not f32-aligned");
  f.payload.resize(10);
  EXPECT_EQ(decode_audio(f)->samples.size(), 0u);
  EXPECT_EQ(decode_audio(*decode_wire_frame(encode_text_frame("x", "s").to_bytes())).error().text(),
            "decode_audio on non-audio frame: Text");

  // The shape names six elements but the data is two bytes: the codec carries both without
  // comparing them.
  const std::uint32_t shape[] = {2, 3};
  auto tf = decode_wire_frame(
      encode_tensor_frame(Bytes{1, 2}, shape, 5, nlohmann::json{{"a", 1}}, "s").to_bytes());
  auto t = decode_tensor(*tf);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->shape, std::vector<std::uint32_t>({2, 3}));
  EXPECT_EQ(t->dtype, 5);
  EXPECT_EQ(*t->metadata, (nlohmann::json{{"a", 1}}));
  EXPECT_EQ(t->data, Bytes({1, 2}));
  // The leading 0 is the number of dimensions, so no shape follows and the dtype 5 comes next,
  // then a zero metadata length. Cutting after the first byte therefore reports the dtype as
  // missing.
  WireFrame g{IpcDataType::kTensor, "s", 0, Bytes{0, 5, 0, 0, 0, 0}};
  EXPECT_TRUE(decode_tensor(g)->shape.empty());
  g.payload = {0};
  EXPECT_EQ(decode_tensor(g).error().text(), "tensor dtype byte missing");
  g.payload = {};
  EXPECT_EQ(decode_tensor(g).error().text(), "tensor payload empty");
}

}  // namespace
}  // namespace larkspindle::ipc
