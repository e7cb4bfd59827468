/*
 * Exercises negotiation end to end on small manifests, plus strict-mode reporting and the
 * converter registry on its own. Most cases build a Pipeline, a two-node graph whose source and
 * sink types declare the given constraints, adjust its public members, and call run() to negotiate
 * a snapshot of it. The strict-mode tests pass such results to report_negotiation while StrictEnv
 * controls the environment variable and LogCapture collects the output. Expected ids and chains
 * are spelled out exactly, so changes to step order, numbering or params show up here.
 */
#include "larkspindle/caps/negotiation.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "larkspindle/base/log.h"
#include "larkspindle/caps/test_capability_source.h"

namespace larkspindle::caps {
namespace {

using manifest::AudioConstraints;
using manifest::AudioSampleFormat;
using manifest::CapabilityPixelFormat;
using manifest::Manifest;
using manifest::VideoConstraints;
using U32 = manifest::ConstraintValue<std::uint32_t>;
using Fmt = manifest::ConstraintValue<AudioSampleFormat>;

// Leaves channels unset, so a plan made from these constraints can differ only in rate and format
// and never carries a "channels" param.
AudioConstraints audio(std::optional<U32> rate, std::optional<Fmt> format = std::nullopt) {
  AudioConstraints a;
  a.sample_rate = std::move(rate);
  a.format = std::move(format);
  return a;
}

// Declares an output on the "default" port only, the one port name negotiation checks.
MediaCapabilities produces(MediaConstraints c) {
  MediaCapabilities m;
  m.outputs.emplace("default", std::move(c));
  return m;
}

// Sets LARKSPINDLE_STRICT_CAPS for one test and restores it after.
class StrictEnv {
 public:
  // Passing nullptr removes the variable for the lifetime of the object, which differs from
  // setting it to some value. The old value is copied into a string first, because the pointer
  // from getenv may not survive the setenv call.
  explicit StrictEnv(const char* value) {
    if (const char* old = std::getenv(kName)) old_ = old;
    if (value) {
      setenv(kName, value, 1);
    } else {
      unsetenv(kName);
    }
  }
  // Runs on every way out of the scope, including the early return of a failed ASSERT, so one
  // test's setting does not leak into the next. A variable that was unset before is unset again.
  ~StrictEnv() {
    if (old_) {
      setenv(kName, old_->c_str(), 1);
    } else {
      unsetenv(kName);
    }
  }

 private:
  static constexpr const char* kName = "LARKSPINDLE_STRICT_CAPS";
  // Empty when the variable did not exist, which tells the destructor to unset it rather than
  // restore a value.
  std::optional<std::string> old_;
};

// mic (Source) -> vad (Sink), the types declaring what the test asks.
struct Pipeline {
  // Both members are open to the tests, which add nodes, ports or declarations between
  // construction and run().
  Manifest m;
  TableCapabilitySource source;

  Pipeline(MediaConstraints produced, MediaConstraints accepted, bool auto_negotiate) {
    m.version = "v1";
    m.metadata.auto_negotiate = auto_negotiate;
    m.nodes = {node("mic", "Source"), node("vad", "Sink")};
    // Neither end names a port; tests that care about ports fill them in afterwards.
    m.connections = {{"mic", "vad", std::nullopt, std::nullopt}};
    source.declare("Source", produces(std::move(produced)));
    source.declare("Sink", MediaCapabilities::with_input(std::move(accepted)));
  }

  static manifest::NodeManifest node(std::string id, std::string type) {
    manifest::NodeManifest n;
    n.id = std::move(id);
    n.node_type = std::move(type);
    n.params = nlohmann::json::object();
    return n;
  }

  // Copies m into a new shared manifest on each call. Edits made between two runs are therefore
  // picked up, and negotiation cannot alter the fixture's own copy.
  NegotiationResult run() const {
    return negotiate_capabilities(std::make_shared<const Manifest>(m), source);
  }
};

// Neither type is declared and neither node carries capabilities, so there is nothing to compare
// even though auto_negotiate is on.
TEST(Negotiation, NothingDeclaredLeavesTheManifestAlone) {
  Manifest m;
  m.version = "v1";
  m.metadata.auto_negotiate = true;
  m.nodes = {Pipeline::node("a", "X"), Pipeline::node("b", "Y")};
  m.connections = {{"a", "b", std::nullopt, std::nullopt}};
  auto given = std::make_shared<const Manifest>(m);
  auto r = negotiate_capabilities(given, TableCapabilitySource{});
  EXPECT_TRUE(r.inserted.empty());
  EXPECT_TRUE(r.mismatches.empty());
  // Compares pointers, not contents: with nothing to insert, the same manifest object must come
  // back rather than an equal copy.
  EXPECT_EQ(r.manifest, given);
}

TEST(Negotiation, ManifestDeclarationIsUsedWhenTheRegistryHasNone) {
  Pipeline p(audio(U32::exact(48000)), audio(U32::exact(16000)), false);
  // Without a registry entry the source end declares nothing, so the first run finds no mismatch.
  // Once the node itself declares 48000, the second run sees it clash with the sink's 16000.
  p.source.forget("Source");
  EXPECT_TRUE(p.run().mismatches.empty());
  p.m.nodes[0].media_capabilities = produces(audio(U32::exact(48000)));
  EXPECT_EQ(p.run().mismatches.size(), 1u);
}

// With auto_negotiate off, the edge is reported even though a resampler could have repaired it,
// and the single connection stays as it was.
TEST(Negotiation, RateMismatchWithoutAutoNegotiateIsReported) {
  Pipeline p(audio(U32::exact(48000)), audio(U32::exact(16000)), false);
  auto r = p.run();
  EXPECT_TRUE(r.inserted.empty());
  ASSERT_EQ(r.mismatches.size(), 1u);
  EXPECT_EQ(r.mismatches[0].constraint, "sample_rate");
  EXPECT_EQ(r.manifest->connections.size(), 1u);
}

TEST(Negotiation, RateMismatchGetsOneResampler) {
  Pipeline p(audio(U32::exact(48000)), audio(U32::exact(16000)), true);
  // Named ports do not change what is checked, since negotiation compares the default ports. They
  // are set here to see where they end up in the rewritten chain.
  p.m.connections[0].from_port = "out";
  p.m.connections[0].to_port = "in";
  auto r = p.run();
  ASSERT_TRUE(r.mismatches.empty());
  ASSERT_EQ(r.inserted.size(), 1u);
  const auto& c = r.inserted[0];
  EXPECT_EQ(c.node_id, "_auto_convert_1");
  EXPECT_EQ(c.node_type, "FastResampleNode");
  EXPECT_EQ(c.from_node, "mic");
  EXPECT_EQ(c.to_node, "vad");
  // The whole object is compared, so a stray key would fail as well. No "channels" key appears
  // because neither side constrains the channel count.
  EXPECT_EQ(c.params, nlohmann::json::parse(
                          R"({"source_rate": 48000, "target_rate": 16000, "quality": "Medium"})"));

  const Manifest& m = *r.manifest;
  ASSERT_EQ(m.nodes.size(), 3u);
  EXPECT_EQ(m.nodes[2].id, "_auto_convert_1");
  EXPECT_EQ(m.nodes[2].node_type, "FastResampleNode");
  EXPECT_EQ(m.nodes[2].params, c.params);
  // The chain keeps the outer ports: from_port on the first hop, to_port on the last.
  ASSERT_EQ(m.connections.size(), 2u);
  EXPECT_EQ(m.connections[0],
            (manifest::Connection{"mic", "_auto_convert_1", "out", std::nullopt}));
  EXPECT_EQ(m.connections[1], (manifest::Connection{"_auto_convert_1", "vad", std::nullopt, "in"}));
  // The given manifest is untouched.
  EXPECT_EQ(p.m.nodes.size(), 2u);
}

// Both properties differ, so one edge needs two nodes: 48000 to 16000 in the resampler, then f32
// to i16 in the format converter. The ids follow the chain order.
TEST(Negotiation, RateAndFormatGetResamplerThenFormatConverter) {
  Pipeline p(audio(U32::exact(48000), Fmt::exact(AudioSampleFormat::kF32)),
             audio(U32::exact(16000), Fmt::exact(AudioSampleFormat::kI16)), true);
  auto r = p.run();
  ASSERT_EQ(r.inserted.size(), 2u);
  EXPECT_EQ(r.inserted[0].node_type, "FastResampleNode");
  EXPECT_EQ(r.inserted[0].node_id, "_auto_convert_1");
  EXPECT_EQ(r.inserted[1].node_type, "FastFormatConverterNode");
  EXPECT_EQ(r.inserted[1].node_id, "_auto_convert_2");
  // The source_format is taken from the resampler's declared output, which is f32.
  EXPECT_EQ(r.inserted[1].params,
            nlohmann::json::parse(R"({"source_format": "f32", "target_format": "i16"})"));
  // The resampler's output feeds the format converter.
  EXPECT_EQ(r.inserted[1].input, r.inserted[0].output);
  const auto& chain = r.manifest->connections;
  // Two converters turn one connection into three: mic to the first, first to second, second to
  // vad.
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0].to, "_auto_convert_1");
  EXPECT_EQ(chain[1].from, "_auto_convert_1");
  EXPECT_EQ(chain[1].to, "_auto_convert_2");
  EXPECT_EQ(chain[2].to, "vad");
}

// No rate from 8000 to 12000 meets 16000, so the edge needs a resampler, but the source names no
// single rate to put in its params. The target is exact and keeps its number.
TEST(Negotiation, RangeSourceRateResamplesFromAuto) {
  Pipeline p(audio(U32::range(8000, 12000)), audio(U32::exact(16000)), true);
  auto r = p.run();
  ASSERT_EQ(r.inserted.size(), 1u);
  EXPECT_EQ(r.inserted[0].params["source_rate"], "auto");
  EXPECT_EQ(r.inserted[0].params["target_rate"], 16000);
}

// Each case makes find_conversion give up for a different reason, and every one must end the same
// way: mismatches reported and no converter placed.
TEST(Negotiation, UnconvertibleTargetsInsertNothingAnywhere) {
  struct Case {
    const char* name;
    MediaConstraints produced, accepted;
  };
  VideoConstraints fps_src, fps_dst;
  fps_src.framerate = manifest::ConstraintValue<float>::exact(30);
  fps_dst.framerate = manifest::ConstraintValue<float>::exact(25);
  VideoConstraints bgr;
  bgr.pixel_format =
      manifest::ConstraintValue<CapabilityPixelFormat>::exact(CapabilityPixelFormat::kBgr24);
  VideoConstraints rgb;
  rgb.pixel_format =
      manifest::ConstraintValue<CapabilityPixelFormat>::exact(CapabilityPixelFormat::kRgb24);
  // Both sides are text, so the kinds match and the refusal comes from having no planner for text,
  // not from mixed media kinds.
  manifest::TextConstraints t1, t2;
  t1.encoding = manifest::ConstraintValue<std::string>::exact("utf-8");
  t2.encoding = manifest::ConstraintValue<std::string>::exact("ascii");
  const Case cases[] = {
      {"set of formats the source does not offer",
       audio(std::nullopt, Fmt::exact(AudioSampleFormat::kF32)),
       audio(std::nullopt, Fmt::set({AudioSampleFormat::kI16, AudioSampleFormat::kI32}))},
      {"u8 output is not implemented", audio(std::nullopt, Fmt::exact(AudioSampleFormat::kF32)),
       audio(std::nullopt, Fmt::exact(AudioSampleFormat::kU8))},
      {"no frame-rate converter exists", fps_src, fps_dst},
      {"no frame layout for BGR24", rgb, bgr},
      {"text is never converted", t1, t2},
  };
  for (const auto& c : cases) {
    // A second, repairable edge (a -> b) shows that repair is all or nothing.
    Pipeline p(c.produced, c.accepted, true);
    p.m.nodes.push_back(Pipeline::node("a", "RateSource"));
    p.m.nodes.push_back(Pipeline::node("b", "RateSink"));
    // Placed in front so that its resampler, 48000 to 16000, is already planned when the failing
    // edge is reached. That plan must then be thrown away.
    p.m.connections.insert(p.m.connections.begin(), {"a", "b", std::nullopt, std::nullopt});
    p.source.declare("RateSource", produces(audio(U32::exact(48000))));
    p.source.declare("RateSink", MediaCapabilities::with_input(audio(U32::exact(16000))));
    auto r = p.run();
    EXPECT_TRUE(r.inserted.empty()) << c.name;
    EXPECT_FALSE(r.mismatches.empty()) << c.name;
    // The four nodes are mic, vad, a and b, and the two connections are the given ones, so nothing
    // of the repairable edge's plan was kept.
    EXPECT_EQ(r.manifest->nodes.size(), 4u) << c.name;
    EXPECT_EQ(r.manifest->connections.size(), 2u) << c.name;
  }
}

// Width and pixel format differ, which gives a scaler followed by a format converter.
TEST(Negotiation, VideoConvertersAreTheOnesTheRegistryCreates) {
  VideoConstraints src, dst;
  src.width = U32::exact(1920);
  src.height = U32::exact(1080);
  src.pixel_format =
      manifest::ConstraintValue<CapabilityPixelFormat>::exact(CapabilityPixelFormat::kRgb24);
  dst.width = U32::exact(1280);
  // The range contains 1080, so height alone would not be a mismatch. It still matters once width
  // triggers scaling, because it gives no exact target height.
  dst.height = U32::range(0, 2000);
  dst.pixel_format =
      manifest::ConstraintValue<CapabilityPixelFormat>::exact(CapabilityPixelFormat::kYuv420);
  Pipeline p(src, dst, true);
  auto r = p.run();
  ASSERT_EQ(r.inserted.size(), 2u);
  EXPECT_EQ(r.inserted[0].node_type, "VideoScaler");
  // A height that is not exact is left to the aspect ratio (0), never to the scaler's default.
  EXPECT_EQ(r.inserted[0].params,
            nlohmann::json::parse(R"({"target_width": 1280, "target_height": 0})"));
  EXPECT_EQ(r.inserted[1].node_type, "VideoFormatConverter");
  // The frame-side pixel format name, which the converter's config reads.
  EXPECT_EQ(r.inserted[1].params, nlohmann::json::parse(R"({"target_format": "Yuv420p"})"));
  EXPECT_EQ(r.inserted[1].output, MediaConstraints(dst));
  // Video steps record empty input constraints, unlike audio steps, which carry the state of the
  // chain so far.
  EXPECT_EQ(r.inserted[1].input, MediaConstraints(VideoConstraints{}));
}

TEST(Negotiation, ConvertersOfATypeTheRegistryLacksAreNotInserted) {
  Pipeline p(audio(U32::exact(48000)), audio(U32::exact(16000)), true);
  // The plan itself still exists, but its node type can no longer be created, so the edge counts
  // as unresolved.
  p.source.forget("FastResampleNode");
  auto r = p.run();
  EXPECT_TRUE(r.inserted.empty());
  EXPECT_EQ(r.mismatches.size(), 1u);
}

// Both connections join the same two nodes, so node names cannot tell their converters apart. Only
// the connection index assigns each converter to its own edge.
TEST(Negotiation, ParallelConnectionsGetTheirOwnConverters) {
  Pipeline p(audio(U32::exact(48000)), audio(U32::exact(16000)), true);
  // The extra edge has its own ports, which must reappear on its chain and not on the first one's.
  p.m.connections.push_back({"mic", "vad", "aux", "side"});
  auto r = p.run();
  ASSERT_EQ(r.inserted.size(), 2u);
  const auto& cs = r.manifest->connections;
  ASSERT_EQ(cs.size(), 4u);
  EXPECT_EQ(cs[0], (manifest::Connection{"mic", "_auto_convert_1", std::nullopt, std::nullopt}));
  EXPECT_EQ(cs[1], (manifest::Connection{"_auto_convert_1", "vad", std::nullopt, std::nullopt}));
  EXPECT_EQ(cs[2], (manifest::Connection{"mic", "_auto_convert_2", "aux", std::nullopt}));
  EXPECT_EQ(cs[3], (manifest::Connection{"_auto_convert_2", "vad", std::nullopt, "side"}));
}

TEST(Negotiation, GeneratedIdsSkipTakenOnesAlsoOnASecondRun) {
  Pipeline p(audio(U32::exact(48000)), audio(U32::exact(16000)), true);
  // Takes the first generated name in advance, so numbering has to start at 2.
  p.m.nodes.push_back(Pipeline::node("_auto_convert_1", "Other"));
  auto first = p.run();
  ASSERT_EQ(first.inserted.size(), 1u);
  EXPECT_EQ(first.inserted[0].node_id, "_auto_convert_2");

  // Negotiating the rewritten manifest again: the resampler's own edge to a sink that needs
  // another rate gets a converter whose id does not clash with the first one.
  p.source.declare("FastResampleNode", produces(audio(U32::exact(16000))));
  p.source.declare("Sink", MediaCapabilities::with_input(audio(U32::exact(8000))));
  auto second = negotiate_capabilities(first.manifest, p.source);
  ASSERT_EQ(second.inserted.size(), 1u);
  // The counter starts over in each run. It passes 1, taken by the extra node, and 2, taken by the
  // first run's resampler, and stops at 3.
  EXPECT_EQ(second.inserted[0].node_id, "_auto_convert_3");
  std::set<std::string> ids;
  // The insert reports false on a repeated id, so this fails on any clash and names it.
  for (const auto& n : second.manifest->nodes) EXPECT_TRUE(ids.insert(n.id).second) << n.id;
  EXPECT_TRUE(second.manifest->validate().has_value());
}

// Letter case is ignored, but the value must otherwise match exactly: " 1" fails because of its
// leading space, and "enabled" is not one of the accepted words.
TEST(StrictMode, EnvironmentValues) {
  Manifest m;
  const std::pair<const char*, bool> cases[] = {
      {"1", true},    {"on", true},   {"YES", true},   {"Yes", true},
      {"true", true}, {"TrUe", true}, {" 1", false},   {"enabled", false},
      {"", false},    {"0", false},   {"\xff", false},
  };
  for (const auto& [value, strict] : cases) {
    // Lives for one iteration, so each value is undone before the next is set.
    StrictEnv env(value);
    EXPECT_EQ(strict_capabilities_enabled(m), strict) << "'" << value << "'";
  }
  // Stays in force to the end of the test, so the last check shows that the metadata flag is
  // enough without the variable.
  StrictEnv unset(nullptr);
  EXPECT_FALSE(strict_capabilities_enabled(m));
  m.metadata.strict_capabilities = true;
  EXPECT_TRUE(strict_capabilities_enabled(m));
}

// Reports the same result under different settings, which works because strictness is looked up
// when reporting, not when negotiating.
TEST(StrictMode, UnresolvedMismatchFailsOnlyWhenStrict) {
  Pipeline p(audio(U32::exact(48000)), audio(U32::exact(16000)), false);
  auto r = p.run();
  ASSERT_EQ(r.mismatches.size(), 1u);
  const std::string expected =
      "Capability validation failed (strict mode): " + r.mismatches[0].to_string();
  {
    StrictEnv env(nullptr);
    base::LogCapture logs;
    EXPECT_TRUE(report_negotiation(r).has_value());
    // Checks the text only up to the start of the joined mismatch list.
    EXPECT_TRUE(logs.contains(base::LogLevel::kWarn,
                              "Capability validation reported 1 unresolved mismatch(es) (pipeline "
                              "will still attempt to run; set metadata.strict_capabilities or "
                              "LARKSPINDLE_STRICT_CAPS to fail fast): Capability mismatch: mic"));
  }
  {
    StrictEnv env("Yes");
    auto err = report_negotiation(r);
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().kind(), types::ErrorKind::kExecution);
    // text() is the bare message, while message() in the last block adds the "Execution error: "
    // prefix.
    EXPECT_EQ(err.error().text(), expected);
  }
  {
    StrictEnv env(nullptr);
    p.m.metadata.strict_capabilities = true;
    // Needs a new run: r still holds the manifest copied before the flag was set, and
    // report_negotiation reads the flag from the result's manifest.
    auto err = report_negotiation(p.run());
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().message(), "Execution error: " + expected);
  }
}

TEST(StrictMode, InsertedConvertersAreLogged) {
  Pipeline p(audio(U32::exact(48000)), audio(U32::exact(16000)), true);
  // Must exist before report_negotiation is called, or the line would be logged without being
  // captured.
  base::LogCapture logs;
  EXPECT_TRUE(report_negotiation(p.run()).has_value());
  EXPECT_TRUE(logs.contains(base::LogLevel::kInfo,
                            "Capability negotiation inserted 1 conversion node(s): "
                            "FastResampleNode(_auto_convert_1 between mic\u2192vad)"));
}

TEST(ConverterRegistry, DefaultsAreFiledPerProperty) {
  auto r = ConverterRegistry::with_defaults();
  auto rate = r.converters_for("audio", "sample_rate");
  ASSERT_EQ(rate.size(), 1u);
  EXPECT_EQ(rate[0]->node_type, "FastResampleNode");
  // Equal pointers show that a converter handling two properties is stored once and filed under
  // both.
  EXPECT_EQ(rate[0], r.lookup("audio", "channels")[0]);
  EXPECT_EQ(r.converters_for("video", "width")[0]->node_type, "VideoScaler");
  EXPECT_EQ(r.converters_for("video", "pixel_format")[0]->node_type, "VideoFormatConverter");
  EXPECT_TRUE(r.converters_for("video", "framerate").empty());
  // Width is filed under video only; the media kind is part of the key.
  EXPECT_TRUE(r.converters_for("audio", "width").empty());
  // Pointers obtained earlier, such as those in rate, may dangle after this call because the spec
  // storage can move. The lookups below are made afresh.
  r.register_converter({"Mixer", "audio", {"channels"}});
  auto ch = r.converters_for("audio", "channels");
  ASSERT_EQ(ch.size(), 2u);
  // The later registration comes second, after the default resampler.
  EXPECT_EQ(ch[1]->node_type, "Mixer");
  // Nothing differs: an empty plan, not "impossible".
  auto same = r.find_conversion(audio(U32::exact(1)), audio(U32::exact(1)));
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->empty());
}

}  // namespace
}  // namespace larkspindle::caps
