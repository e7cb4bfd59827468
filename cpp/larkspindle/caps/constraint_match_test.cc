/*
 * Tests the matching of constraint values, their text form, and the records produced for an edge.
 * Small helpers wrap one constraint into the output or input declaration of a node, so that most
 * edge tests need only two constraints and the expected result. The value tests call
 * is_compatible_with and constraint_text directly, while the edge tests go through
 * check_constraints_compatible and compare property names, order and suggestion texts literally.
 * Changing a message or the order of the checks therefore means changing the expectations here.
 */
#include "larkspindle/caps/constraint_match.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace larkspindle::caps {
namespace {

using manifest::AudioConstraints;
using manifest::AudioSampleFormat;
using manifest::CapabilityPixelFormat;
using manifest::FileConstraints;
using manifest::JsonConstraints;
using manifest::Shape;
using manifest::TensorConstraints;
using manifest::TensorDataType;
using manifest::TextConstraints;
using manifest::VideoConstraints;
using U32 = manifest::ConstraintValue<std::uint32_t>;
using F32 = manifest::ConstraintValue<float>;

// Declares c on the output port named "default", which is the port name most edge tests pass for
// both ends.
MediaCapabilities out(MediaConstraints c) {
  MediaCapabilities m;
  m.outputs.emplace("default", std::move(c));
  return m;
}
MediaCapabilities in(MediaConstraints c) { return MediaCapabilities::with_input(std::move(c)); }

// The fixed node names src and dst appear in the suggestion texts expected by the property table,
// so they must change together.
std::vector<CapabilityMismatch> check(MediaConstraints s, MediaConstraints t) {
  return check_constraints_compatible("src", out(std::move(s)), "dst", in(std::move(t)), "default",
                                      "default");
}

// Leaves channels and format unset, so sample_rate is the only property that can fail.
AudioConstraints rate(U32 r) {
  AudioConstraints a;
  a.sample_rate = std::move(r);
  return a;
}

// Each row holds one pair and one answer, because compatibility must not depend on which side is
// the source. Two sets fit as soon as they share a value, so {8000, 16000} fits {16000}. A range
// fits a set when some member lies inside it, so 22050 to 48000 does not fit {8000, 16000}. For
// the inverted range 10 to 5, no value is both at least 10 and at most 5, yet against 3 to 12 both
// 10 <= 12 and 3 <= 5 hold.
TEST(ConstraintValue, CompatibilityTable) {
  struct Case {
    U32 a, b;
    bool compatible;
  };
  const Case cases[] = {
      {U32::exact(48000), U32::exact(48000), true},
      {U32::exact(48000), U32::exact(16000), false},
      {U32::exact(16000), U32::range(8000, 48000), true},
      {U32::exact(8000), U32::range(8000, 48000), true},  // inclusive bounds
      {U32::exact(7999), U32::range(8000, 48000), false},
      {U32::exact(16000), U32::set({8000, 16000}), true},
      {U32::exact(22050), U32::set({8000, 16000}), false},
      {U32::range(8000, 16000), U32::range(16000, 48000), true},  // bounds touch
      {U32::range(8000, 15999), U32::range(16000, 48000), false},
      {U32::range(22050, 48000), U32::set({8000, 16000}), false},
      {U32::range(8000, 16000), U32::set({44100, 16000}), true},
      {U32::set({8000, 16000}), U32::set({16000}), true},
      {U32::set({8000, 16000}), U32::set({44100}), false},
      {U32::set({}), U32::set({}), false},  // an empty set fits nothing
      {U32::set({}), U32::exact(1), false},
      {U32::range(10, 5), U32::exact(7), false},     // inverted range holds no value...
      {U32::range(10, 5), U32::range(3, 12), true},  // ...but passes the overlap test
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.is_compatible_with(c.b), c.compatible)
        << constraint_text(c.a) << " vs " << constraint_text(c.b);
    // Runs the same pair with the sides swapped, so a rule written for only one order of variants
    // shows up here.
    EXPECT_EQ(c.b.is_compatible_with(c.a), c.compatible)
        << "not symmetric: " << constraint_text(c.b) << " vs " << constraint_text(c.a);
  }
}

TEST(ConstraintValue, ElementOrderingsFollowTheirTypes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN compares false with everything, itself included, so it equals no exact value and lies in
  // no range.
  EXPECT_FALSE(F32::exact(nan).is_compatible_with(F32::exact(nan)));
  EXPECT_FALSE(F32::exact(nan).is_compatible_with(F32::range(0, 100)));
  // Floats are compared without tolerance, so 30 and 29.97 are a mismatch even though the rates
  // are close.
  EXPECT_FALSE(F32::exact(30.0f).is_compatible_with(F32::exact(29.97f)));

  using Fmt = manifest::ConstraintValue<AudioSampleFormat>;
  // Enums are ordered by declaration: i16..i32 holds I16 and I32 only.
  EXPECT_TRUE(Fmt::range(AudioSampleFormat::kI16, AudioSampleFormat::kI32)
                  .is_compatible_with(Fmt::exact(AudioSampleFormat::kI32)));
  EXPECT_FALSE(Fmt::range(AudioSampleFormat::kI16, AudioSampleFormat::kI32)
                   .is_compatible_with(Fmt::exact(AudioSampleFormat::kF32)));

  using Ext = manifest::ConstraintValue<manifest::StringList>;
  // List equality is order-sensitive.
  EXPECT_FALSE(Ext::exact({"wav", "mp3"}).is_compatible_with(Ext::exact({"mp3", "wav"})));
  // Each element of this set is a whole list, and the source list must equal one of them; here it
  // equals the second.
  EXPECT_TRUE(Ext::exact({"wav"}).is_compatible_with(Ext::set({{"mp3"}, {"wav"}})));

  using Str = manifest::ConstraintValue<std::string>;
  // A proper prefix sorts first.
  EXPECT_TRUE(Str::exact("ab").is_compatible_with(Str::range("a", "abc")));
  // The first character decides: b sorts after a, so the value is above the upper bound whatever
  // the lengths.
  EXPECT_FALSE(Str::exact("b").is_compatible_with(Str::range("a", "abc")));

  using Sh = manifest::ConstraintValue<Shape>;
  // An any-size dimension sorts before every size and equals only another any-size one.
  EXPECT_TRUE(Sh::exact({std::nullopt}).is_compatible_with(Sh::range({std::nullopt}, {1})));
  // An any-size dimension is not a wildcard here: it does not fit a fixed size of 1 when both
  // sides are exact.
  EXPECT_FALSE(Sh::exact({std::nullopt}).is_compatible_with(Sh::exact({1})));
}

TEST(ConstraintText, RendersEveryVariantAndElement) {
  EXPECT_EQ(constraint_text(U32::exact(48000)), "Exact(48000)");
  EXPECT_EQ(constraint_text(U32::range(8000, 48000)), "Range { min: 8000, max: 48000 }");
  EXPECT_EQ(constraint_text(U32::set({})), "Set([])");
  using Fmt = manifest::ConstraintValue<AudioSampleFormat>;
  // Set elements keep the order they were given in; they are neither sorted nor merged.
  EXPECT_EQ(constraint_text(Fmt::set({AudioSampleFormat::kF32, AudioSampleFormat::kI16})),
            "Set([F32, I16])");
  EXPECT_EQ(
      constraint_text(manifest::ConstraintValue<TensorDataType>::exact(TensorDataType::kFloat32)),
      "Exact(Float32)");
  EXPECT_EQ(constraint_text(manifest::ConstraintValue<CapabilityPixelFormat>::exact(
                CapabilityPixelFormat::kYuv420)),
            "Exact(YUV420)");
  EXPECT_EQ(constraint_text(manifest::ConstraintValue<Shape>::exact({1, std::nullopt, 224})),
            "Exact([Some(1), None, Some(224)])");
  EXPECT_EQ(constraint_text(manifest::ConstraintValue<manifest::StringList>::exact({"wav", "mp3"})),
            "Exact([\"wav\", \"mp3\"])");
  // The quote, the backslash and the newline inside the value must each come out as an escape
  // sequence, so that the text stays on one line.
  EXPECT_EQ(constraint_text(manifest::ConstraintValue<std::string>::exact("a\"b\\c\n")),
            "Exact(\"a\\\"b\\\\c\\n\")");
}

// The rows cover each layout branch and its limits: 1e15 is still padded with zeros while 1e16
// switches to an exponent, and 0.0001 is written out while 1e-5 is not. 16777216 has eight digits
// and exponent 7, so no zero is padded and only .0 is added.
TEST(ConstraintText, FloatsAreShortestWithAFractionOrExponent) {
  const std::pair<float, const char*> cases[] = {
      {30.0f, "30.0"},
      {29.97f, "29.97"},
      {0.5f, "0.5"},
      {1e16f, "1e16"},
      {1.5e17f, "1.5e17"},
      {1e15f, "1000000000000000.0"},
      {1e-5f, "1e-5"},
      {0.0001f, "0.0001"},
      {0.0f, "0.0"},
      {-2.5f, "-2.5"},
      {0.1f, "0.1"},
      {16777216.0f, "16777216.0"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
  };
  // The comparison is on text, which lets NaN sit in the same table although it never equals
  // itself as a float.
  for (const auto& [v, text] : cases) EXPECT_EQ(f32_debug_text(v), text);
}

// Pins the whole text, including the indentation and the missing final newline. The suggestion
// repeats the constraint texts, so Exact(...) appears before Hz.
TEST(CheckConstraints, AudioRateMismatchGivesTheFullReport) {
  auto ms = check_constraints_compatible("mic", out(rate(U32::exact(48000))), "vad",
                                         in(rate(U32::exact(16000))), "default", "default");
  ASSERT_EQ(ms.size(), 1u);
  const auto& m = ms[0];
  EXPECT_EQ(m.media_type, "audio");
  EXPECT_EQ(m.constraint, "sample_rate");
  EXPECT_EQ(m.source_port, "default");
  EXPECT_EQ(m.target_port, "default");
  EXPECT_EQ(m.to_string(),
            "Capability mismatch: mic \u2192 vad\n"
            "  Media type: audio\n"
            "  Constraint: sample_rate\n"
            "  Source outputs: Exact(48000)\n"
            "  Target requires: Exact(16000)\n"
            "  Suggestion: Insert AudioResample node between 'mic' and 'vad' to convert "
            "Exact(48000) Hz to Exact(16000) Hz");
}

// The audio rate and the video width are both 1 on purpose: equal numbers must not hide that the
// kinds differ. Only the kind is reported, and the value fields hold the kind tags instead of
// constraint texts.
TEST(CheckConstraints, KindMismatchIsOneRecordAndIgnoresProperties) {
  VideoConstraints v;
  v.width = U32::exact(1);
  auto ms = check_constraints_compatible("mic", out(rate(U32::exact(1))), "cam", in(v), "default",
                                         "default");
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].media_type, "type");
  EXPECT_EQ(ms[0].constraint, "media_type");
  EXPECT_EQ(ms[0].source_value, "audio");
  EXPECT_EQ(ms[0].target_value, "video");
  EXPECT_EQ(ms[0].suggestion,
            "Cannot connect mic (audio) to cam (video). These nodes have incompatible media "
            "types.");
  // Without a suggestion the text has five lines, with one six.
  auto m = ms[0];
  // Works on a copy, whose suggestion is removed. Five lines without a final newline contain four
  // newline characters.
  m.suggestion.reset();
  const std::string text = m.to_string();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

// Runs one edge per row and checks which properties fail, in which order, and with what advice.
// The two expected lists run in parallel, so a new failing property needs an entry in both.
TEST(CheckConstraints, PerKindPropertyTable) {
  struct Case {
    const char* name;
    MediaConstraints s, t;
    std::vector<std::string> constraints;  // expected failing properties, in order
    std::vector<std::optional<std::string>> suggestions;
  };
  // Format is set before channels here, while the expected order has channels first: the order of
  // the records comes from the checker, not from these assignments.
  AudioConstraints a_src, a_dst;
  a_src.sample_rate = U32::exact(48000);
  a_src.format = manifest::ConstraintValue<AudioSampleFormat>::exact(AudioSampleFormat::kF32);
  a_src.channels = U32::exact(2);
  a_dst.sample_rate = U32::exact(16000);
  a_dst.format = manifest::ConstraintValue<AudioSampleFormat>::exact(AudioSampleFormat::kI16);
  // An empty set still counts as a declared property, unlike an unset one, so channels is checked
  // and fails.
  a_dst.channels = U32::set({});  // fits nothing

  VideoConstraints v_src, v_dst;
  v_src.width = U32::exact(1920);
  v_src.height = U32::exact(1080);
  v_src.framerate = F32::exact(30);
  v_src.pixel_format =
      manifest::ConstraintValue<CapabilityPixelFormat>::exact(CapabilityPixelFormat::kRgb24);
  v_dst.width = U32::exact(1280);
  v_dst.height = U32::exact(720);
  // Just off the source's 30, so this row also yields the float texts Exact(30.0) and Exact(29.97)
  // checked at the end.
  v_dst.framerate = F32::exact(29.97f);
  v_dst.pixel_format =
      manifest::ConstraintValue<CapabilityPixelFormat>::exact(CapabilityPixelFormat::kNv12);

  // Shape is set before dtype, yet dtype must be reported first. The shapes differ only in their
  // second dimension, 3 against 4.
  TensorConstraints t_src, t_dst;
  t_src.shape = manifest::ConstraintValue<Shape>::exact({1, 3});
  t_src.dtype = manifest::ConstraintValue<TensorDataType>::exact(TensorDataType::kFloat32);
  t_dst.shape = manifest::ConstraintValue<Shape>::exact({1, 4});
  t_dst.dtype = manifest::ConstraintValue<TensorDataType>::exact(TensorDataType::kInt64);

  TextConstraints x_src, x_dst;
  x_src.encoding = manifest::ConstraintValue<std::string>::exact("utf-8");
  x_dst.encoding = manifest::ConstraintValue<std::string>::exact("latin-1");
  x_dst.format = manifest::ConstraintValue<std::string>::exact("srt");  // absent on the source

  // The extension lists do not match but the MIME types do, so this edge gives one record and not
  // two.
  FileConstraints f_src, f_dst;
  f_src.extensions = manifest::ConstraintValue<manifest::StringList>::exact({"wav"});
  f_dst.extensions = manifest::ConstraintValue<manifest::StringList>::set({{"mp3"}, {"ogg"}});
  f_src.mime_types = manifest::ConstraintValue<manifest::StringList>::exact({"audio/wav"});
  f_dst.mime_types = manifest::ConstraintValue<manifest::StringList>::exact({"audio/wav"});

  // The schemas clearly disagree, which shows that an empty result comes from skipping the
  // comparison and not from a match.
  JsonConstraints j_src, j_dst;
  j_src.schema = nlohmann::json{{"type", "object"}};
  j_dst.schema = nlohmann::json{{"type", "array"}};

  const std::string audio_rate =
      "Insert AudioResample node between 'src' and 'dst' to convert Exact(48000) Hz to "
      "Exact(16000) Hz";
  // Used twice in the video row, because width and height fail separately with the same advice.
  const std::string resize = "Insert VideoResize node between 'src' and 'dst' to resize video";
  std::vector<Case> cases = {
      {"audio",
       a_src,
       a_dst,
       {"sample_rate", "channels", "format"},
       {audio_rate,
        "Insert ChannelMixer node between 'src' and 'dst' to convert Exact(2) channel(s) to "
        "Set([]) channel(s)",
        "Insert AudioFormatConvert node between 'src' and 'dst' to convert Exact(F32) to "
        "Exact(I16)"}},
      {"audio, only the rate given on the target",
       a_src,
       rate(U32::exact(16000)),
       {"sample_rate"},
       {audio_rate}},
      {"video",
       v_src,
       v_dst,
       {"width", "height", "framerate", "pixel_format"},
       {resize, resize, "Insert FrameRateConvert node between 'src' and 'dst' to change framerate",
        "Insert PixelFormatConvert node between 'src' and 'dst' to convert pixel format"}},
      {"tensor: dtype before shape, no advice",
       t_src,
       t_dst,
       {"dtype", "shape"},
       {std::nullopt, std::nullopt}},
      {"text: absent format on one side matches", x_src, x_dst, {"encoding"}, {std::nullopt}},
      {"file", f_src, f_dst, {"extensions"}, {std::nullopt}},
      {"json schemas are never compared", j_src, j_dst, {}, {}},
      {"binary", manifest::BinaryConstraints{}, manifest::BinaryConstraints{}, {}, {}},
  };
  for (const auto& c : cases) {
    auto ms = check(c.s, c.t);
    // ASSERT ends the test when the sizes differ, which keeps the loop below from indexing past
    // the expected lists.
    ASSERT_EQ(ms.size(), c.constraints.size()) << c.name;
    for (std::size_t i = 0; i < ms.size(); ++i) {
      // For a property failure the media type is the tag of the source's kind; the value "type" is
      // kept for edges whose kinds differ.
      EXPECT_EQ(ms[i].media_type, c.s.tag()) << c.name;
      EXPECT_EQ(ms[i].constraint, c.constraints[i]) << c.name;
      EXPECT_EQ(ms[i].suggestion, c.suggestions[i]) << c.name << " " << c.constraints[i];
    }
  }
  auto text = check(x_src, x_dst);
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0].source_value, "Exact(\"utf-8\")");
  auto video = check(v_src, v_dst);
  // Index 2 is framerate, since width and height are reported before it.
  EXPECT_EQ(video[2].source_value, "Exact(30.0)");
  EXPECT_EQ(video[2].target_value, "Exact(29.97)");
}

// The rates 48000 and 16000 would clash if they were compared, so each empty result shows that the
// check was skipped. A port can be missing because the node declares nothing, or because it
// declares only ports with other names.
TEST(CheckConstraints, UndeclaredPortsAreNotChecked) {
  MediaCapabilities src = out(rate(U32::exact(48000)));
  MediaCapabilities dst = in(rate(U32::exact(16000)));
  EXPECT_TRUE(check_constraints_compatible("a", MediaCapabilities{}, "b", dst, "default", "default")
                  .empty());
  EXPECT_TRUE(check_constraints_compatible("a", src, "b", MediaCapabilities{}, "default", "default")
                  .empty());
  // The input is declared as "in", so asking for "default" finds nothing, and there is no fallback
  // to the only declared port. Asking for "in" finds it and reports the clash.
  MediaCapabilities named;
  named.inputs.emplace("in", rate(U32::exact(16000)));
  EXPECT_TRUE(check_constraints_compatible("a", src, "b", named, "default", "default").empty());
  EXPECT_EQ(named.default_input(), nullptr);
  EXPECT_EQ(check_constraints_compatible("a", src, "b", named, "default", "in").size(), 1u);
  // A property absent on either side places no constraint.
  EXPECT_TRUE(check(rate(U32::exact(48000)), AudioConstraints{}).empty());
}

// Rate and format both fail while channels is unset, giving two records. The separator stands
// between them only, with none after the last.
TEST(CheckConstraints, JoinedTextsAreSeparatedBySemicolons) {
  AudioConstraints s = rate(U32::exact(48000));
  s.format = manifest::ConstraintValue<AudioSampleFormat>::exact(AudioSampleFormat::kF32);
  AudioConstraints t = rate(U32::exact(16000));
  t.format = manifest::ConstraintValue<AudioSampleFormat>::exact(AudioSampleFormat::kI16);
  auto ms = check(s, t);
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(join_mismatches(ms), ms[0].to_string() + "; " + ms[1].to_string());
}

}  // namespace
}  // namespace larkspindle::caps
