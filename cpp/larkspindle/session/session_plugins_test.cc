// g++ 12 reports a false mismatched-new-delete on asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "larkspindle/base/runtime.h"
#include "larkspindle/base/time.h"
#include "larkspindle/plugins/plugin_fetch.h"
#include "larkspindle/plugins/test_plugin_host.h"
#include "larkspindle/session/executor_testing.h"
#include "larkspindle/session/pipeline_executor.h"
#include "larkspindle/session/source_python_node_factory.h"

namespace larkspindle::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using manifest::ManifestPtr;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::manifest_from;
using testing::read_file;
using ::testing::StartsWith;
using testing::text_of;
using types::Result;
using types::RuntimeData;

const std::string kFullPlugin = LK_TEST_PLUGIN_FULL;
const std::string kWrongLayoutPlugin = LK_TEST_PLUGIN_WRONG_LAYOUT;
const std::string kPreFlushPlugin = LK_TEST_PLUGIN_PRE_FLUSH;

// A manifest of one node (none when `node_type` is empty) and the given plugins list.
ManifestPtr with_plugins(nlohmann::json plugins, std::string node_type = "") {
  nlohmann::json value = {{"version", "v1"},
                          {"metadata", {{"name", "plugins"}}},
                          {"nodes", nlohmann::json::array()},
                          {"connections", nlohmann::json::array()},
                          {"plugins", std::move(plugins)}};
  if (!node_type.empty()) {
    value["nodes"].push_back({{"id", "p"}, {"node_type", node_type}, {"params", {{"repeat", 2}}}});
  }
  return manifest_from(value.dump());
}

class SessionPluginsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::register_test_node_types(); }

  std::shared_ptr<PipelineExecutor> make_executor(std::optional<fs::path> base = std::nullopt) {
    PipelineExecutorSettings settings = PipelineExecutorSettings::defaults();
    settings.plugin_base_dir = (base ? *base : dir_.path()).string();
    return PipelineExecutor::create(std::move(settings), bus_);
  }
  static Result<void> load(PipelineExecutor& e, ManifestPtr m) {
    return base::block_on(e.load_session_plugins(std::move(m)));
  }
  static registry::StreamingNodeFactoryPtr factory(PipelineExecutor& e, std::string_view type) {
    auto reg = base::block_on(e.registry().read());
    return reg->get_factory(type);
  }
  static std::size_t registry_size(PipelineExecutor& e) {
    auto reg = base::block_on(e.registry().read());
    return reg->size();
  }
  // Builds a session of the manifest, sends "hi", ends input and collects every output.
  static std::vector<std::string> run_once(PipelineExecutor& e, ManifestPtr m) {
    auto built = base::block_on(e.build_session(std::move(m)));
    if (!built) {
      ADD_FAILURE() << built.error().message();
      return {};
    }
    StreamSessionHandle& h = **built;
    EXPECT_TRUE(base::block_on(h.send_input(TransportData::create(RuntimeData::text("hi")))));
    base::block_on(h.end_input());
    std::vector<std::string> out;
    for (;;) {
      auto r = base::block_on(base::timeout(10s, h.recv_output()));
      if (!r || !*r) break;
      out.push_back(text_of((*r)->data));
    }
    return out;
  }
  void write(const fs::path& relative, std::string_view text) {
    fs::create_directories((dir_.path() / relative).parent_path());
    std::ofstream(dir_.path() / relative) << text;
  }

  testing::TempDir dir_{"exec-plugins"};
  std::shared_ptr<control::SessionControlBus> bus_ = control::SessionControlBus::create();
};

TEST_F(SessionPluginsTest, WithoutPluginsNothingIsTouched) {
  // The base folder does not exist: a resolver would have to make its cache there.
  const fs::path absent = dir_.path() / "absent";
  auto e = make_executor(absent);
  const std::size_t before = registry_size(*e);
  ASSERT_TRUE(load(*e, testing::chain({{"a", "TestPassThrough"}})));
  ASSERT_TRUE(load(*e, with_plugins(nlohmann::json::array(), "TestPassThrough")));
  EXPECT_EQ(registry_size(*e), before);
  EXPECT_FALSE(fs::exists(absent));
}

TEST_F(SessionPluginsTest, LibraryIsLoadedOncePerExecutorAndItsNodesRun) {
  fs::create_symlink(kFullPlugin, dir_.path() / "link.so");
  auto e = make_executor();
  EXPECT_EQ(factory(*e, "full_echo"), nullptr);

  // The same file three ways: absolute, through a symbolic link, and as an explicit path.
  const nlohmann::json listed =
      nlohmann::json::array({kFullPlugin, "./link.so", {{"path", kFullPlugin}}});
  ASSERT_TRUE(load(*e, with_plugins(listed)));
  const registry::StreamingNodeFactoryPtr first = factory(*e, "full_echo");
  ASSERT_NE(first, nullptr);
  EXPECT_NE(factory(*e, "params_probe"), nullptr);

  // A later session of the same executor registers nothing again.
  EXPECT_THAT(run_once(*e, with_plugins(nlohmann::json::array({"./link.so"}), "full_echo")),
              ElementsAre("hi", "hi"));
  EXPECT_EQ(factory(*e, "full_echo"), first);

  // Another executor loads and registers for itself; the first one's registry is its own.
  auto other = make_executor();
  EXPECT_EQ(factory(*other, "full_echo"), nullptr);
  ASSERT_TRUE(load(*other, with_plugins(nlohmann::json::array({kFullPlugin}))));
  ASSERT_NE(factory(*other, "full_echo"), nullptr);
  EXPECT_NE(factory(*other, "full_echo"), first);
  EXPECT_EQ(factory(*e, "full_echo"), first);
}

// A library call that never stops pushing (from inside its own call) streams its outputs to the
// consumer under back-pressure, and closing the session stops it.
TEST_F(SessionPluginsTest, ACallThatKeepsEmittingStreamsAndStopsAtClose) {
  auto e = make_executor();
  nlohmann::json value = {{"version", "v1"},
                          {"metadata", {{"name", "endless"}}},
                          {"nodes",
                           {{{"id", "p"},
                             {"node_type", "full_echo"},
                             {"params", {{"repeat", std::int64_t{1000000000000000}}}}}}},
                          {"connections", nlohmann::json::array()},
                          {"plugins", {kFullPlugin}}};
  for (const bool drains : {true, false}) {
    SCOPED_TRACE(drains ? "the client drains after close" : "the client lets go of its outputs");
    auto built = base::block_on(e->build_session(manifest_from(value.dump())));
    ASSERT_TRUE(built) << built.error().message();
    StreamSessionHandle& h = **built;
    ASSERT_TRUE(base::block_on(h.send_input(TransportData::create(RuntimeData::text("hi")))));
    // Far more than every channel between the library and here holds together.
    for (int i = 0; i < 3000; ++i) {
      auto r = base::block_on(base::timeout(10s, h.recv_output()));
      ASSERT_TRUE(r && *r) << "output " << i << " did not arrive";
      ASSERT_EQ(text_of((*r)->data), "hi");
    }
    const auto closed_at = std::chrono::steady_clock::now();
    if (!drains) {
      auto released = h.take_output_receivers();
    }
    ASSERT_TRUE(base::block_on(h.close()));
    if (drains) {
      // The close's grace runs out, the call is refused and the outputs end.
      for (;;) {
        auto r = base::block_on(base::timeout(10s, h.recv_output()));
        ASSERT_TRUE(r) << "the outputs did not end";
        if (!*r) break;
      }
    }
    EXPECT_TRUE(testing::eventually([&] { return h.router_task().is_finished(); }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - closed_at, OutputGate::kCloseGrace + 4s);
  }
}

// At the end of the input a library node hands over what it still holds (its flush entry), and
// that reaches the node after it before the outputs end. A library built before the entry
// existed runs as before and ends cleanly.
TEST_F(SessionPluginsTest, ALibraryNodeHandsOverWhatItHoldsWhenTheInputEnds) {
  struct Case {
    const char* name;
    std::string plugin;
    std::string node_type;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"batches of three, then the rest", kFullPlugin, "batcher", {"a", "b", "c", "d", "e"}},
      {"no flush entry, built before it",
       kPreFlushPlugin,
       "minimal_echo",
       {"a", "b", "c", "d", "e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = make_executor();
    nlohmann::json value = {{"version", "v1"},
                            {"metadata", {{"name", "flush"}}},
                            {"nodes",
                             {{{"id", "p"}, {"node_type", c.node_type}, {"params", {{"batch", 3}}}},
                              {{"id", "q"}, {"node_type", "TestPassThrough"}}}},
                            {"connections", {{{"from", "p"}, {"to", "q"}}}},
                            {"plugins", {c.plugin}}};
    auto built = base::block_on(e->build_session(manifest_from(value.dump())));
    ASSERT_TRUE(built) << built.error().message();
    StreamSessionHandle& h = **built;
    for (const char* t : {"a", "b", "c", "d", "e"}) {
      ASSERT_TRUE(base::block_on(h.send_input(TransportData::create(RuntimeData::text(t)))));
    }
    base::block_on(h.end_input());
    std::vector<std::string> out;
    for (;;) {
      auto r = base::block_on(base::timeout(10s, h.recv_output()));
      ASSERT_TRUE(r) << "the outputs did not end";
      if (!*r) break;
      out.push_back(text_of((*r)->data));
    }
    EXPECT_EQ(out, c.expected);
    ASSERT_TRUE(base::block_on(h.close()));
  }
}

TEST_F(SessionPluginsTest, FailuresAreManifestErrorsAndStopTheList) {
  write("fast/plugin.toml", "[plugin]\nname = \"fast\"\nversion = \"1.0\"\nlanguage = \"rust\"\n");
  write("bad/plugin.toml", "[plugin]\nname = \"bad\"\nversion = \"1\"\nlanguage = \"python\"\n");
  const std::string base = dir_.path().string();
  const std::string broken = fs::canonical(kWrongLayoutPlugin).string();
  struct Case {
    const char* name;
    nlohmann::json plugins;
    std::string prefix;  // the whole text when `exact`
    bool exact;
  };
  const Case cases[] = {
      {"missing file", nlohmann::json::array({"./missing.so", kFullPlugin}),
       fmt::format("Manifest error: plugin resolution failed: local plugin file not found: "
                   "{}/./missing.so (resolved against base {})",
                   base, base),
       true},
      {"rust description without a [python] table", nlohmann::json::array({"./fast", kFullPlugin}),
       "Manifest error: source-python plugin 'fast' missing [python] table at registration time",
       true},
      {"python description without a [python] table", nlohmann::json::array({"./bad", kFullPlugin}),
       fmt::format("Manifest error: plugin resolution failed: plugin.toml at {}/./bad/plugin.toml "
                   "couldn't be parsed: ",
                   base),
       false},
      {"library that fails to load", nlohmann::json::array({kWrongLayoutPlugin, kFullPlugin}),
       fmt::format("Manifest error: loadable plugin {} failed to load: Execution error: loadable "
                   "plugin load {}: ",
                   broken, broken),
       false},
  };
  for (const Case& c : cases) {
    auto e = make_executor();
    // Twice: a failed load is not remembered as a success.
    for (int attempt = 0; attempt < 2; ++attempt) {
      Result<void> r = load(*e, with_plugins(c.plugins));
      ASSERT_FALSE(r) << c.name;
      if (c.exact) {
        EXPECT_EQ(r.error().message(), c.prefix) << c.name;
      } else {
        EXPECT_THAT(r.error().message(), StartsWith(c.prefix)) << c.name;
      }
    }
    // The entry after the failing one was never looked at.
    EXPECT_EQ(factory(*e, "full_echo"), nullptr) << c.name;
  }

  // Session building returns the plugin error before drawing an id.
  auto e = make_executor();
  auto built = base::block_on(
      e->build_session(with_plugins(nlohmann::json::array({"./missing.so"}), "TestPassThrough")));
  ASSERT_FALSE(built);
  EXPECT_THAT(built.error().message(), HasSubstr("plugin resolution failed"));
  EXPECT_EQ(bus_->size(), 0u);
}

TEST_F(SessionPluginsTest, SourcePythonPluginRegistersAFactoryPerNodeType) {
  write(
      "py/plugin.toml",
      "[plugin]\nname = \"py\"\nversion = \"1.0\"\nlanguage = \"python\"\n"
      "[python]\nentry_module = \"py_nodes\"\nnode_types = [\"Zeta\", \"Alpha\", \"PassThrough\"]\n"
      "requires = [\"numpy>=1\", \"msgpack\"]\n");
  // A rust description that does carry a [python] table registers the same way.
  write("rs/plugin.toml",
        "[plugin]\nname = \"rs\"\nversion = \"1.0\"\nlanguage = \"rust\"\n"
        "[python]\nentry_module = \"rs_nodes\"\nnode_types = [\"Beta\"]\n");
  auto e = make_executor();
  const std::size_t before = registry_size(*e);
  ASSERT_TRUE(load(*e, with_plugins(nlohmann::json::array({"./py", "./rs"}))));
  EXPECT_EQ(registry_size(*e), before + 3);  // PassThrough replaced the built-in one

  const fs::path py_dir = dir_.path() / "py";
  for (const char* type : {"Zeta", "Alpha", "PassThrough"}) {
    auto f = std::dynamic_pointer_cast<const SourcePythonNodeFactory>(factory(*e, type));
    ASSERT_NE(f, nullptr) << type;
    EXPECT_EQ(f->spec().node_type, type);
    EXPECT_EQ(f->spec().entry_module, "py_nodes");
    EXPECT_EQ(f->spec().dir, py_dir.string());
    EXPECT_THAT(f->spec().requires_, ElementsAre("numpy>=1", "msgpack"));
    EXPECT_EQ(f->spec().source_sha256, plugins::sha256_hex(py_dir.string()));
  }
  EXPECT_NE(std::dynamic_pointer_cast<const SourcePythonNodeFactory>(factory(*e, "Beta")), nullptr);
  // The built-in PassThrough of other executors is untouched.
  EXPECT_EQ(std::dynamic_pointer_cast<const SourcePythonNodeFactory>(
                factory(*make_executor(), "PassThrough")),
            nullptr);

  // Listed again: fresh factories replace the earlier ones, one per node type.
  const registry::StreamingNodeFactoryPtr zeta = factory(*e, "Zeta");
  ASSERT_TRUE(load(*e, with_plugins(nlohmann::json::array({"./py", "./py"}))));
  EXPECT_EQ(registry_size(*e), before + 3);
  EXPECT_NE(factory(*e, "Zeta"), zeta);

  // Its nodes need Python node processes: the session fails at start, naming type and folder.
  auto built =
      base::block_on(e->build_session(with_plugins(nlohmann::json::array({"./py"}), "Alpha")));
  ASSERT_FALSE(built);
  EXPECT_THAT(built.error().message(),
              HasSubstr("source-python plugin 'Alpha' provisioning failed"));
  EXPECT_THAT(built.error().message(), HasSubstr(py_dir.string()));
  EXPECT_EQ(bus_->size(), 0u);
}

TEST_F(SessionPluginsTest, ReleasePluginResolvesThroughTheCodeHostAndRuns) {
  plugins::testing::FakeCodeHost host;
  const std::string bytes = read_file(kFullPlugin);
  ASSERT_FALSE(bytes.empty());
  host.set_asset("o", "full", "v1", "libfull.so", bytes);
  host.set_index_for("o", "full", "v1", {{plugins::plugin_platform_tag(), "libfull.so"}},
                     {{"libfull.so", plugins::sha256_hex(bytes)}});
  const std::string asset = "/web/o/full/releases/download/v1/libfull.so";

  auto e = make_executor();
  ManifestPtr m = with_plugins(nlohmann::json::array({"o/full@v1"}), "full_echo");
  EXPECT_THAT(run_once(*e, m), ElementsAre("hi", "hi"));
  EXPECT_EQ(host.count(asset), 1u);
  const registry::StreamingNodeFactoryPtr first = factory(*e, "full_echo");
  ASSERT_NE(first, nullptr);

  // The next session finds the library in the cache and already loaded.
  EXPECT_THAT(run_once(*e, m), ElementsAre("hi", "hi"));
  EXPECT_EQ(host.count(asset), 1u);
  EXPECT_EQ(factory(*e, "full_echo"), first);
}

}  // namespace
}  // namespace larkspindle::session
