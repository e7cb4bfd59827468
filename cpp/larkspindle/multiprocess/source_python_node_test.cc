/*
 * Checks the translation between values and wire frames in both directions, with no runner process
 * or Python environment. One test pins the exact errors for inputs that cannot be encoded; the
 * other encodes values and decodes the same bytes again, as if the runner had echoed them.
 */
#include "larkspindle/multiprocess/source_python_node.h"

#include <gtest/gtest.h>

namespace larkspindle::multiprocess {
namespace {

using types::RuntimeData;

// Success becomes "<ok>", so an input that is wrongly accepted shows up as a plain text mismatch.
std::string error_of(const types::Result<ipc::Bytes>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

TEST(SourcePythonFrames, InputsThatCannotTravelAreRefusedBeforeAnythingIsSent) {
  RuntimeData::Tensor negative;
  negative.shape = {2, -3};
  RuntimeData::Tensor wide_dtype;
  wide_dtype.dtype = 300;
  struct Case {
    RuntimeData input;
    std::string error;
  };
  // The numbers in the last three messages are variant indexes, so a new alternative declared
  // ahead of these types changes the expected text.
  const Case cases[] = {
      {RuntimeData::audio(std::vector<float>{0.f}, 16000, 70000),
       "Execution error: audio channels 70000 doesn't fit u16 (wire format limit)"},
      {negative, "Execution error: negative tensor dim: -3"},
      {wide_dtype, "Execution error: tensor dtype 300 doesn't fit u8"},
      {RuntimeData::binary({1, 2}),
       "Execution error: SourcePythonNode encodes only Text/Audio/Tensor/ControlMessage/Json "
       "input (got variant Discriminant(7))"},
      {RuntimeData::File{"/x"},
       "Execution error: SourcePythonNode encodes only Text/Audio/Tensor/ControlMessage/Json "
       "input (got variant Discriminant(9))"},
      {RuntimeData::Video{},
       "Execution error: SourcePythonNode encodes only Text/Audio/Tensor/ControlMessage/Json "
       "input (got variant Discriminant(1))"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(encode_source_python_input(c.input, "s")), c.error);
}

TEST(SourcePythonFrames, ValuesRoundTripAsTheRunnerSeesThem) {
  // Json goes as text and a text frame always comes back as Text, JSON or not.
  auto json = encode_source_python_input(RuntimeData::json({{"a", 1}}), "s1");
  ASSERT_TRUE(json);
  auto frame = ipc::decode_wire_frame(*json);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->data_type, ipc::IpcDataType::kText);
  EXPECT_EQ(frame->session_id, "s1");
  EXPECT_EQ(decode_source_python_output(*json), RuntimeData::text(R"({"a":1})"));

  auto audio =
      encode_source_python_input(RuntimeData::audio(std::vector<float>{0.5f, -1.f}, 8000, 2), "s");
  ASSERT_TRUE(audio);
  auto back = decode_source_python_output(*audio);
  ASSERT_TRUE(back);
  // 0.5 and -1 are exact as floats, so plain equality holds after the round trip.
  const auto* a = back->get_if<RuntimeData::Audio>();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->samples.as_slice()[1], -1.f);
  EXPECT_EQ(a->sample_rate, 8000u);
  EXPECT_EQ(a->channels, 2u);
  // No time was handed to the encoder, so this value can only come from the frame.
  EXPECT_TRUE(a->timestamp_us.has_value());

  RuntimeData::Tensor deep;
  // With each dimension 1 the element count stays 1, whether 300 or 255 of them are kept.
  deep.shape.assign(300, 1);
  deep.data = {7};
  deep.dtype = 4;
  auto tensor = encode_source_python_input(deep, "s");
  ASSERT_TRUE(tensor);
  auto t = decode_source_python_output(*tensor);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->get_if<RuntimeData::Tensor>()->shape.size(), 255u);  // the wire carries 255 at most

  RuntimeData::ControlMessage cm;
  cm.segment_id = "seg";
  cm.timestamp_ms = 5;
  auto control = encode_source_python_input(cm, "s");
  ASSERT_TRUE(control);
  auto cf = ipc::decode_wire_frame(*control);
  ASSERT_TRUE(cf);
  EXPECT_EQ(cf->data_type, ipc::IpcDataType::kControlMessage);
  const std::string payload(cf->payload.begin(), cf->payload.end());
  // The JSON library writes keys in alphabetical order, so message_type comes first and its value
  // is left out of the match. The closing brace shows that nothing follows timestamp_ms.
  EXPECT_NE(payload.find(R"("metadata":null,"segment_id":"seg","timestamp_ms":5})"),
            std::string::npos)
      << payload;
  auto no_decode = decode_source_python_output(*control);
  ASSERT_FALSE(no_decode);
  EXPECT_EQ(no_decode.error().message(),
            "Execution error: SourcePythonNode decodes only Text/Audio/Tensor output (got "
            "ControlMessage)");
  // Two bytes are too few for a frame. Only the prefix is compared, since the rest is the frame
  // decoder's own wording.
  auto garbage = decode_source_python_output(std::vector<std::uint8_t>{1, 2});
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().message().starts_with("Execution error: wire decode: "));
}

}  // namespace
}  // namespace larkspindle::multiprocess
