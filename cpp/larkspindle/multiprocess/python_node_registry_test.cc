/*
 * Checks the registry's defaults, how a registration replaces or removes an entry, and what the
 * provider and a factory report. The tests work on the one process-wide registry and do not
 * restore it. The replacement test ends with KokoroTTSNode removed, so the defaults test, which
 * expects that type, has to run before it in the same process.
 */
#include "larkspindle/multiprocess/python_node_registry.h"

#include <gtest/gtest.h>

#include "larkspindle/registry/streaming_node_registry.h"

namespace larkspindle::multiprocess {
namespace {

using registry::RuntimeDataType;

TEST(PythonNodeRegistry, DefaultsAreThereFromTheFirstUse) {
  auto whisper = find_python_node("WhisperXNode");
  ASSERT_TRUE(whisper);
  EXPECT_EQ(whisper->python_class, "WhisperXTranscriber");
  EXPECT_EQ(whisper->category, "stt");
  EXPECT_FALSE(whisper->multi_output);
  auto filter = find_python_node("FilterNode");
  ASSERT_TRUE(filter);
  // The class equals the type name, which is also what named() fills in for a row without a class.
  // The missing description shows that a null in the row stays an empty optional.
  EXPECT_EQ(filter->python_class, "FilterNode");
  EXPECT_FALSE(filter->description);
  EXPECT_TRUE(filter->multi_output);
  // Counts the listed names that are found instead of reading python_node_count(), so types
  // registered elsewhere in the process do not disturb the result.
  std::size_t defaults = 0;
  for (const char* n : {"WhisperXNode",
                        "HFWhisperNode",
                        "WhisperSTTNode",
                        "KokoroTTSNode",
                        "VibeVoiceTTSNode",
                        "CosyVoice3TTSNode",
                        "VoxtralTTSNode",
                        "MossTTSNode",
                        "MossVoiceGeneratorNode",
                        "MossSoundEffectNode",
                        "MossTTSRealtimeNode",
                        "LFM2AudioNode",
                        "LFM2AudioMlxNode",
                        "PersonaPlexAudioMlxNode",
                        "LFM2TextNode",
                        "ToolClassifierNode",
                        "LFM2InstructAgentNode",
                        "LFM2DemoAgentNode",
                        "ParakeetEouNode",
                        "QwenTextMlxNode",
                        "QwenTTSMlxNode",
                        "SimplePyTorchNode",
                        "VornelMotionNode",
                        "ExpanderNode",
                        "RangeGeneratorNode",
                        "TransformAndExpandNode",
                        "ChainedTransformNode",
                        "ConditionalExpanderNode",
                        "FilterNode"}) {
    defaults += find_python_node(n).has_value();
  }
  EXPECT_EQ(defaults, 29u);
}

TEST(PythonNodeRegistry, RegistrationReplacesAndUnregistrationRemoves) {
  auto a = PythonNodeSpec::named("RegTestNode");
  EXPECT_EQ(a.python_class, "RegTestNode");
  a.python_class = "pkg.A";
  register_python_node(a);
  a.python_class = "pkg.B";
  register_python_node(a);
  EXPECT_EQ(find_python_node("RegTestNode")->python_class, "pkg.B");
  EXPECT_TRUE(unregister_python_node("RegTestNode"));
  // The first call erased the entry, so the second finds nothing and reports false.
  EXPECT_FALSE(unregister_python_node("RegTestNode"));
  // A user's registration of a default name wins and stays, also for registries filled from the
  // provider before it.
  auto kokoro_class = [](const registry::StreamingNodeRegistry& r) {
    // Goes from the factory to its maker to the class name. A missing factory or another kind of
    // maker gives "(none)" instead of a null dereference.
    auto f = std::dynamic_pointer_cast<const PythonNodeFactory>(r.get_factory("KokoroTTSNode"));
    const auto* child = f ? dynamic_cast<const ChildPythonNodes*>(&f->maker()) : nullptr;
    return child ? child->python_class() : std::string("(none)");
  };
  registry::StreamingNodeRegistry before;
  // This fill also builds the cached factory list. The registration below has to drop it, or the
  // second registry would still receive the default class.
  PythonNodesProvider().register_factories(before);
  const std::string default_class = kokoro_class(before);
  EXPECT_NE(default_class, "mine.Kokoro");
  auto k = PythonNodeSpec::named("KokoroTTSNode");
  k.python_class = "mine.Kokoro";
  register_python_node(k);
  EXPECT_EQ(find_python_node("KokoroTTSNode")->python_class, "mine.Kokoro");
  registry::StreamingNodeRegistry reg;
  PythonNodesProvider().register_factories(reg);
  EXPECT_EQ(kokoro_class(reg), "mine.Kokoro");
  // The replacement overwrote the default's only entry, so removing it does not bring the default
  // back.
  EXPECT_TRUE(unregister_python_node("KokoroTTSNode"));
  registry::StreamingNodeRegistry later;
  PythonNodesProvider().register_factories(later);
  EXPECT_FALSE(later.get_factory("KokoroTTSNode"));
  EXPECT_EQ(kokoro_class(before), default_class);  // a registry already filled keeps its own
}

TEST(PythonNodeRegistry, ProviderAndFactoryFaces) {
  PythonNodesProvider p;
  EXPECT_EQ(p.name(), "python-nodes");
  EXPECT_EQ(p.priority(), 500);
  EXPECT_EQ(p.node_count(), python_node_count());
  auto spec = PythonNodeSpec::named("SchemaTestNode");
  // "image" is not a known kind and is dropped, while "bytes" maps to kBinary, so three names give
  // two kinds.
  spec.accepts = {"audio", "image", "bytes"};
  spec.produces = {"json"};
  spec.description = "d";
  spec.category = "c";
  spec.multi_output = true;
  // Built straight from the spec, without registering SchemaTestNode. The pointer must outlive the
  // reference f taken from it.
  const auto made = child_python_node_factory(spec);
  const PythonNodeFactory& f = *made;
  EXPECT_TRUE(f.is_python_node());
  EXPECT_TRUE(f.is_multi_output_streaming());
  auto s = f.schema();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->accepts(), (std::vector{RuntimeDataType::kAudio, RuntimeDataType::kBinary}));
  EXPECT_EQ(s->produces(), (std::vector{RuntimeDataType::kJson}));
  EXPECT_EQ(s->description(), "d");
  EXPECT_EQ(s->category(), "c");
  // With no session argument the maker takes the create path, which reads "s9" from the params.
  // Creating the node starts no child, so the class need not exist.
  auto node = f.create("n1", nlohmann::json{{"__session_id__", "s9"}}, std::nullopt);
  ASSERT_TRUE(node);
  EXPECT_EQ((*node)->node_type(), "SchemaTestNode");
}

}  // namespace
}  // namespace larkspindle::multiprocess
