/*
 * Pins down how media capability declarations are read from JSON and written back, form by form
 * and message by message. Single constraints are wrapped as the default input port and go through
 * the value reader, so their tests cross the declaration level too. The text reader has its own
 * cases because it can see what a parsed value has lost: repeated keys, and the line and column of
 * an error. The writing test joins both readers: text is read, written to a JSON value and read
 * again, and the two results must be equal.
 */
#include "larkspindle/manifest/media_capabilities.h"

#include <gtest/gtest.h>

#include "larkspindle/manifest/manifest_json.h"

namespace larkspindle::manifest {
namespace {

using U32 = ConstraintValue<std::uint32_t>;

// Reads {"inputs": {"default": <constraint>}} from a value.
base::JsonResult<MediaConstraints> constraint(const std::string& json) {
  // The two braces appended after the constraint close the inputs map and the declaration. The
  // argument must be well-formed JSON, since parse throws on a syntax error instead of returning a
  // result.
  auto caps = read_media_capabilities_value(
      nlohmann::json::parse(R"({"inputs": {"default": )" + json + "}}"));
  if (!caps) return std::unexpected(caps.error());
  // Copies the constraint out, because caps and the port it owns are gone after the return. The
  // dereference relies on the wrapper having named the port "default".
  return *caps->default_input();
}

// Success becomes the text <ok>, so a table row whose input is wrongly accepted fails as an
// ordinary mismatch instead of asking a good result for its error.
std::string error_of(const std::string& json) {
  auto c = constraint(json);
  return c ? std::string("<ok>") : c.error().to_string();
}

TEST(MediaConstraintsReading, AcceptedForms) {
  auto audio = constraint(R"({"type": "audio"})");
  ASSERT_TRUE(audio.has_value());
  EXPECT_EQ(*audio, MediaConstraints(AudioConstraints{}));
  EXPECT_EQ(*constraint(R"({"type": "binary", "x": 1})"), MediaConstraints(BinaryConstraints{}));

  // The tag need not come first, a plain array of numbers is a set of alternatives, and a null
  // field counts as absent.
  auto set = constraint(R"({"sample_rate": [16000, 48000], "type": "audio", "channels": null})");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->audio()->sample_rate, U32::set({16000, 48000}));
  EXPECT_FALSE(set->audio()->channels.has_value());
  EXPECT_EQ(constraint(R"({"type": "audio", "sample_rate": {"min": 8000, "max": 48000, "x": 1}})")
                ->audio()
                ->sample_rate,
            U32::range(8000, 48000));
  // Reading does not check the order of the bounds.
  EXPECT_EQ(constraint(R"({"type": "audio", "sample_rate": {"min": 48000, "max": 8000}})")
                ->audio()
                ->sample_rate,
            U32::range(48000, 8000));
  // A format may also be written as a one-key map whose value is null. The error table holds the
  // same map with 1 as its value, which is refused.
  EXPECT_EQ(constraint(R"({"type": "audio", "format": {"f32": null}})")->audio()->format,
            ConstraintValue<AudioSampleFormat>::exact(AudioSampleFormat::kF32));
  // A JSON integer is accepted for a float field. The reverse does not hold: the error table
  // refuses 44100.0 as a sample rate.
  EXPECT_EQ(constraint(R"({"type": "video", "framerate": 30})")->video()->framerate,
            ConstraintValue<float>::exact(30.0f));

  // For a list-valued field a flat array is one exact list, and an array of arrays is a set. So
  // ["wav", "mp3"] is a single value with two entries, while [["a"], ["b"]] is two alternatives of
  // one entry each.
  auto file = std::get<FileConstraints>(
      constraint(R"({"type": "file", "extensions": ["wav", "mp3"], "mime_types": [["a"], ["b"]]})")
          ->value);
  EXPECT_EQ(file.extensions, ConstraintValue<StringList>::exact({"wav", "mp3"}));
  EXPECT_EQ(file.mime_types, ConstraintValue<StringList>::set({{"a"}, {"b"}}));

  // A null inside the shape stays in place as a dimension without a value, so the list keeps its
  // three entries.
  auto tensor = std::get<TensorConstraints>(
      constraint(R"({"type": "tensor", "shape": [1, null, 224], "dtype": "float32"})")->value);
  EXPECT_EQ(tensor.shape, ConstraintValue<Shape>::exact({1, std::nullopt, 224}));
  EXPECT_EQ(
      std::get<TensorConstraints>(constraint(R"({"type": "tensor", "shape": []})")->value).shape,
      ConstraintValue<Shape>::exact({}));

  auto json = std::get<JsonConstraints>(
      constraint(R"({"type": "json", "schema": {"type": "object"}})")->value);
  EXPECT_EQ(json.schema, nlohmann::json::parse(R"({"type": "object"})"));
  // A null schema reads as no schema at all, not as a schema whose value is null.
  EXPECT_FALSE(
      std::get<JsonConstraints>(constraint(R"({"type": "json", "schema": null})")->value).schema);

  // The array form: the tag, then exactly the record's fields.
  EXPECT_EQ(constraint(R"(["audio", 16000, null, "i16"])")->audio()->sample_rate,
            U32::exact(16000));
}

TEST(MediaConstraintsReading, ErrorTable) {
  // A value that fits none of the accepted forms gets this one message, whatever the cause. For
  // example, 4294967296 is one above the largest 32-bit unsigned value, {"min": 8000} lacks its
  // max, and one bad element spoils the whole set [16000, "x"].
  const std::string kNoMatch = "data did not match any variant of untagged enum ConstraintValue";
  // In the last two rows the reported length leaves out the tag: ["audio", 16000] has one field
  // where three are expected. Unset fields must therefore be written as null in the array form.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"sample_rate": 16000})", "missing field `type`"},
      {R"({"type": "Audio"})",
       "unknown variant `Audio`, expected one of `audio`, `video`, `tensor`, `text`, `file`, "
       "`json`, `binary`"},
      {R"({"type": 1})", "invalid type: integer `1`, expected variant identifier"},
      {"null", "invalid type: null, expected internally tagged enum MediaConstraints"},
      {R"("audio")",
       "invalid type: string \"audio\", expected internally tagged enum MediaConstraints"},
      {R"({"type": "audio", "sample_rate": {"min": 8000}})", kNoMatch},
      {R"({"type": "audio", "sample_rate": 44100.0})", kNoMatch},
      {R"({"type": "audio", "sample_rate": -1})", kNoMatch},
      {R"({"type": "audio", "sample_rate": 4294967296})", kNoMatch},
      {R"({"type": "audio", "sample_rate": [16000, "x"]})", kNoMatch},
      {R"({"type": "video", "pixel_format": "rgb24"})", kNoMatch},
      {R"({"type": "audio", "format": {"f32": 1}})", kNoMatch},
      {R"({"type": "file", "extensions": "wav"})", kNoMatch},
      {R"({"type": "tensor", "shape": [1, -1]})", kNoMatch},
      {R"(["audio", 16000])", "invalid length 1, expected struct AudioConstraints with 3 elements"},
      {R"(["binary", 1])", "invalid length 1, expected fewer elements in array"},
  };
  for (const auto& [json, error] : cases) EXPECT_EQ(error_of(json), error) << json;
}

TEST(MediaCapabilitiesReading, DeclarationLevel) {
  auto empty = read_media_capabilities_value(nlohmann::json::parse(R"({"inputs": {}})"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->inputs.empty() && empty->outputs.empty());
  // Empty maps are left out when writing, so the result is {} and not {"inputs": {}}.
  EXPECT_EQ(empty->to_json(), nlohmann::json::object());
  auto null_inputs = read_media_capabilities_value(nlohmann::json::parse(R"({"inputs": null})"));
  ASSERT_FALSE(null_inputs.has_value());
  EXPECT_EQ(null_inputs.error().to_string(), "invalid type: null, expected a map");
  EXPECT_EQ(read_media_capabilities_value(nlohmann::json::parse("3")).error().to_string(),
            "invalid type: integer `3`, expected struct MediaCapabilities");
  // The array form gives inputs and outputs by position. Its one output port is named "o", so the
  // lookup of the default output finds nothing.
  auto arr =
      read_media_capabilities_value(nlohmann::json::parse(R"([{}, {"o": {"type": "text"}}])"));
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->outputs.at("o"), MediaConstraints(TextConstraints{}));
  EXPECT_EQ(arr->default_output(), nullptr);
}

TEST(MediaCapabilitiesReading, TextKeepsTheLaterPortAndRefusesRepeatedFields) {
  auto later = read_media_capabilities_text(
      R"({"inputs": {"default": {"type": "audio"}, "default": {"type": "video"}}})");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->default_input()->tag(), "video");

  // Columns count from 1. The repeated type is reported at 47, the closing quote of the second
  // key, but the repeated width only at 65, the brace that closes the inputs map, although the
  // constraint itself ends at 64.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"inputs": {"default": {"type": "video", "width": 1, "width": 2}}})",
       "duplicate field `width` at line 1 column 65"},
      {R"({"inputs": {"default": {"type": "video", "type": "video"}}})",
       "duplicate field `type` at line 1 column 47"},
      {R"({"inputs": {}, "inputs": {}})", "duplicate field `inputs` at line 1 column 23"},
      {R"({"inputs": {"default": {"width": 1}}})", "missing field `type` at line 1 column 35"},
      {R"({"inputs": {"default": {"type": "Video", "width": 1}}})",
       "unknown variant `Video`, expected one of `audio`, `video`, `tensor`, `text`, `file`, "
       "`json`, `binary` at line 1 column 39"},
  };
  for (const auto& [text, error] : cases) {
    auto r = read_media_capabilities_text(text);
    EXPECT_EQ(r ? std::string("<ok>") : r.error().to_string(), error) << text;
  }
}

TEST(MediaCapabilitiesWriting, WrittenFormReadsBack) {
  const std::string text = R"({
    "inputs": {"default": {"type": "audio", "sample_rate": {"min": 8000, "max": 48000},
                           "channels": [1, 2], "format": "i16"},
               "pic": {"type": "video", "width": 640, "framerate": 29.97,
                       "pixel_format": ["NV12", "YUV420"]}},
    "outputs": {"t": {"type": "tensor", "shape": [[1, null], [2, 3]], "dtype": {"min": "int32", "max": "uint8"}},
                "x": {"type": "text", "encoding": "utf-8"},
                "f": {"type": "file", "mime_types": ["audio/wav"]},
                "j": {"type": "json", "schema": {"b": 1, "a": [true]}},
                "b": {"type": "binary"}}})";
  auto caps = read_media_capabilities_text(text);
  ASSERT_TRUE(caps.has_value()) << caps.error().to_string();
  const nlohmann::json v = caps->to_json();
  // The JSON object keeps its keys sorted, so the dumped text is alphabetical and does not follow
  // the order of the input: max comes before min.
  EXPECT_EQ(
      v["inputs"]["default"].dump(),
      R"({"channels":[1,2],"format":"i16","sample_rate":{"max":48000,"min":8000},"type":"audio"})");
  // The 32-bit frame rate is widened exactly when it becomes a JSON number.
  EXPECT_EQ(v["inputs"]["pic"]["framerate"].get<double>(), static_cast<double>(29.97f));
  EXPECT_EQ(v["outputs"]["t"].dump(),
            R"({"dtype":{"max":"uint8","min":"int32"},"shape":[[1,null],[2,3]],"type":"tensor"})");
  EXPECT_EQ(v["outputs"]["b"].dump(), R"({"type":"binary"})");
  auto back = read_media_capabilities_value(v);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // Equality covers the frame rate as well: a float widened to double narrows back to the same
  // float.
  EXPECT_EQ(*back, *caps);
  // The one exception: an empty set of a list-valued element reads back as the exact empty list.
  FileConstraints f;
  f.extensions = ConstraintValue<StringList>::set({});
  auto round = read_media_capabilities_value(MediaCapabilities::with_input(f).to_json());
  EXPECT_EQ(std::get<FileConstraints>(round->default_input()->value).extensions,
            ConstraintValue<StringList>::exact({}));
}

TEST(MediaCapabilities, DefaultPortHelpers) {
  auto io = MediaCapabilities::with_input_output(AudioConstraints{}, VideoConstraints{});
  ASSERT_NE(io.default_input(), nullptr);
  EXPECT_EQ(io.default_input()->tag(), "audio");
  EXPECT_EQ(io.default_output()->tag(), "video");
  auto in_only = MediaCapabilities::with_input(TextConstraints{});
  EXPECT_EQ(in_only.default_output(), nullptr);
  EXPECT_TRUE(in_only.outputs.empty());
}

}  // namespace
}  // namespace larkspindle::manifest
