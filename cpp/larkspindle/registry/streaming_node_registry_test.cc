/*
 * Exercises the registry with fake factories and providers whose integer tags reveal which
 * registration won a name. The tests cover replacement, exact lookup, argument forwarding, error
 * text, capability queries and copying, then move on to building from providers, where order
 * decides the outcome and the log lines are checked as well. Most tests build their own registry
 * and share nothing. The last one is different: it adds to the process-wide provider list, so it
 * compares sizes relative to what was there before.
 */
#include "larkspindle/registry/streaming_node_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "larkspindle/base/log.h"
#include "larkspindle/node/inline_node_adapter.h"

namespace larkspindle::registry {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using types::ErrorKind;

// The node the fake factories hand out.
class EchoNode final : public node::SyncStreamingNode {
 public:
  std::string_view node_type() const override { return "Echo"; }
  Result<types::RuntimeData> process(types::RuntimeData input) const override { return input; }
};

// A factory that overrides only create and node_type; `tag` tells two factories of one name
// apart, and `fail` makes create answer that error.
class FakeFactory final : public StreamingNodeFactory {
 public:
  explicit FakeFactory(std::string type, int tag = 0, std::optional<Error> fail = std::nullopt)
      : type_(std::move(type)), tag_(tag), fail_(std::move(fail)) {}

  Result<node::StreamingNodePtr> create(std::string node_id, const nlohmann::json& params,
                                        std::optional<std::string> session_id) const override {
    // Records the arguments before the failure check, so a failing create leaves them behind too.
    last_node_id = node_id;
    last_params = params;
    last_session_id = session_id;
    // Copies the stored error instead of moving it, so the factory gives the same answer on each
    // call and the caller can compare it with the original.
    if (fail_) return std::unexpected(*fail_);
    return node::make_inline_node<EchoNode>();
  }
  std::string_view node_type() const override { return type_; }
  int tag() const { return tag_; }

  // Mutable because create is const, yet the test has to read back what reached the factory.
  mutable std::string last_node_id;
  mutable nlohmann::json last_params;
  mutable std::optional<std::string> last_session_id;

 private:
  std::string type_;
  int tag_;
  std::optional<Error> fail_;
};

// Declares capabilities: one audio input whose exact sample rate is params["rate"].
class CapsFactory final : public StreamingNodeFactory {
 public:
  Result<node::StreamingNodePtr> create(std::string, const nlohmann::json&,
                                        std::optional<std::string>) const override {
    return node::make_inline_node<EchoNode>();
  }
  std::string_view node_type() const override { return "Caps"; }
  std::optional<manifest::MediaCapabilities> media_capabilities(
      const nlohmann::json& params) const override {
    manifest::AudioConstraints audio;
    // A missing "rate" gives 0. The JSON library's value() throws on anything but an object, so
    // params must be an object here.
    audio.sample_rate = manifest::ConstraintValue<std::uint32_t>::exact(params.value("rate", 0u));
    return manifest::MediaCapabilities::with_input(audio);
  }
};

// Gives -1 both for an unregistered name and for a factory that is not a FakeFactory. Tests
// therefore use tags of 0 and above, and a failed lookup cannot pass for a match.
int tag_of(const StreamingNodeRegistry& r, std::string_view type) {
  auto f = std::dynamic_pointer_cast<const FakeFactory>(r.get_factory(type));
  return f ? f->tag() : -1;
}

// A provider registering fixed names with a tag, for ordering tests.
class FakeProvider final : public NodeProvider {
 public:
  FakeProvider(std::string name, std::int32_t priority, std::vector<std::string> types, int tag)
      : name_(std::move(name)), priority_(priority), types_(std::move(types)), tag_(tag) {}
  void register_factories(StreamingNodeRegistry& registry) const override {
    // Makes a fresh factory on each call, so registries built from one provider do not share
    // factory objects.
    for (const auto& t : types_) registry.register_factory(std::make_shared<FakeFactory>(t, tag_));
  }
  std::string_view name() const override { return name_; }
  // Announces the length of the type list, duplicates included; names already taken by another
  // provider are counted here as well.
  std::size_t node_count() const override { return types_.size(); }
  std::int32_t priority() const override { return priority_; }

 private:
  std::string name_;
  std::int32_t priority_;
  std::vector<std::string> types_;
  int tag_;
};

// Pins the base class defaults that a minimal factory relies on. Changing one of them alters the
// behaviour of each factory that does not override it.
TEST(StreamingNodeFactoryDefaults, OnlyCreateAndNodeTypeOverridden) {
  FakeFactory f("X");
  EXPECT_FALSE(f.is_python_node());
  EXPECT_FALSE(f.is_multi_output_streaming());
  EXPECT_FALSE(f.schema().has_value());
  EXPECT_FALSE(f.media_capabilities(nlohmann::json::object()).has_value());
  EXPECT_EQ(f.capability_behavior(), manifest::CapabilityBehavior::kPassthrough);
  EXPECT_FALSE(f.potential_capabilities(nlohmann::json::object()).has_value());
  EXPECT_THAT(f.input_ports(), IsEmpty());
  EXPECT_THAT(f.output_ports(), IsEmpty());
}

TEST(StreamingNodeRegistry, RegisterReplacesAndListsEachNameOnceInByteOrder) {
  StreamingNodeRegistry r;
  r.register_factory(std::make_shared<FakeFactory>("b", 1));
  r.register_factory(std::make_shared<FakeFactory>("a", 1));
  r.register_factory(std::make_shared<FakeFactory>("B", 1));
  r.register_factory(std::make_shared<FakeFactory>("b", 2));
  // Byte order puts upper case first: 'B' is 0x42 and 'a' is 0x61. The second "b" replaced the
  // first, so four registrations leave three names.
  EXPECT_THAT(r.list_types(), ElementsAre("B", "a", "b"));
  EXPECT_EQ(tag_of(r, "b"), 2);

  // register_all goes in list order: the later element of one name wins.
  r.register_all({std::make_shared<FakeFactory>("c", 3), std::make_shared<FakeFactory>("c", 4)});
  EXPECT_EQ(tag_of(r, "c"), 4);
}

TEST(StreamingNodeRegistry, ReplacedFactoryIsReleased) {
  StreamingNodeRegistry r;
  auto first = std::make_shared<FakeFactory>("a", 1);
  std::weak_ptr<FakeFactory> watch = first;
  // Moving hands over the test's own reference. With a copy, `first` would keep the factory alive
  // and the weak pointer could not expire.
  r.register_factory(std::move(first));
  r.register_factory(std::make_shared<FakeFactory>("a", 2));
  EXPECT_TRUE(watch.expired());
}

TEST(StreamingNodeRegistry, LookupsAreExactAndCaseSensitive) {
  StreamingNodeRegistry r;
  r.register_factory(std::make_shared<FakeFactory>("PassThrough"));
  EXPECT_TRUE(r.has_factory("PassThrough"));
  EXPECT_TRUE(r.has_node_type("PassThrough"));
  // Near misses: different case, a trailing space, a prefix and the empty name. Any trimming, case
  // folding or prefix matching in the lookup would show up here.
  for (std::string_view other : {"passthrough", "PassThrough ", "Pass", ""}) {
    EXPECT_FALSE(r.has_factory(other)) << other;
    EXPECT_EQ(r.get_factory(other), nullptr) << other;
  }
}

TEST(StreamingNodeRegistry, CreateNodeForwardsArgumentsAndResultUnchanged) {
  StreamingNodeRegistry r;
  // Kept in a local variable as well as in the registry, so the recorded arguments can be read
  // after the call.
  auto ok = std::make_shared<FakeFactory>("Ok");
  const Error boom = Error::config("bad thing");
  r.register_factory(ok);
  r.register_factory(std::make_shared<FakeFactory>("Bad", 0, boom));

  auto node = r.create_node("Ok", "n1", nlohmann::json{{"k", 1}}, "s1");
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ((*node)->node_type(), "Echo");
  EXPECT_EQ(ok->last_node_id, "n1");
  EXPECT_EQ(ok->last_params, (nlohmann::json{{"k", 1}}));
  EXPECT_EQ(ok->last_session_id, std::optional<std::string>("s1"));

  // Here nullptr becomes a JSON null and the session id is absent; the registry passes both on
  // without looking at them.
  auto bad = r.create_node("Bad", "n2", nullptr, std::nullopt);
  ASSERT_FALSE(bad.has_value());
  // Compares the whole error, so wrapping it or adding context on the way through the registry
  // would fail the test.
  EXPECT_EQ(bad.error(), boom);
}

// Pins the full message, including the prefix for the error kind. Changing the separator, the
// quoting or the sort order breaks it.
TEST(StreamingNodeRegistry, UnknownTypeTextListsAvailableTypesInByteOrder) {
  struct Case {
    std::vector<std::string> registered;
    std::string requested;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"PassThrough", "AudioChunkerNode"},
       "passthrough",
       "Execution error: No streaming node factory registered for type 'passthrough'. "
       "Available types: [\"AudioChunkerNode\", \"PassThrough\"]"},
      {{},
       "X",
       "Execution error: No streaming node factory registered for type 'X'. "
       "Available types: []"},
      // The requested type is quoted as given; listed names are written escaped.
      {{"a\"b", "c\\d", "e\nf\x01"},
       "it's",
       "Execution error: No streaming node factory registered for type 'it's'. "
       "Available types: [\"a\\\"b\", \"c\\\\d\", \"e\\nf\\u{1}\"]"},
  };
  // A fresh registry per case keeps the names of one case out of the next case's list.
  for (const auto& c : cases) {
    StreamingNodeRegistry r;
    for (const auto& t : c.registered) r.register_factory(std::make_shared<FakeFactory>(t));
    auto got = r.create_node(c.requested, "id", nlohmann::json::object(), "s");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ErrorKind::kExecution);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(StreamingNodeRegistry, MediaCapabilitiesAnswerTheFactoryOrNone) {
  StreamingNodeRegistry r;
  r.register_factory(std::make_shared<CapsFactory>());
  r.register_factory(std::make_shared<FakeFactory>("Plain"));
  auto caps = r.media_capabilities("Caps", nlohmann::json{{"rate", 16000}});
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ(caps->default_input()->audio()->sample_rate,
            manifest::ConstraintValue<std::uint32_t>::exact(16000));
  // "Plain" is registered but declares nothing, while "Missing" is not registered at all; both
  // answer with an empty optional.
  EXPECT_FALSE(r.media_capabilities("Plain", nlohmann::json::object()).has_value());
  EXPECT_FALSE(r.media_capabilities("Missing", nlohmann::json::object()).has_value());
}

// Registers a new name and replaces an existing one in the copy, because the two could leak back
// in different ways: one as an extra entry, the other as a changed tag.
TEST(StreamingNodeRegistry, CopyTakesRegistrationsWithoutChangingTheOriginal) {
  StreamingNodeRegistry executor;
  executor.register_factory(std::make_shared<FakeFactory>("a", 1));
  StreamingNodeRegistry session = executor;
  session.register_factory(std::make_shared<FakeFactory>("plugin"));
  session.register_factory(std::make_shared<FakeFactory>("a", 2));
  EXPECT_THAT(executor.list_types(), ElementsAre("a"));
  EXPECT_EQ(tag_of(executor, "a"), 1);
  EXPECT_THAT(session.list_types(), ElementsAre("a", "plugin"));
  EXPECT_EQ(tag_of(session, "a"), 2);
}

TEST(StreamingNodeRegistryFromProviders, HigherPriorityRegistersFirstSoLowerPriorityWins) {
  // Created before the registry is built, since the lines under test are logged during the build.
  base::LogCapture capture;
  auto core = std::make_shared<FakeProvider>("core-nodes", 1000,
                                             std::vector<std::string>{"A", "Shared"}, 1);
  auto python = std::make_shared<FakeProvider>("python-nodes", 500,
                                               std::vector<std::string>{"Shared", "P"}, 3);
  auto inline_py = std::make_shared<FakeProvider>("inline-python-nodes", 600,
                                                  std::vector<std::string>{"Shared", "I"}, 2);
  // Enumeration order deliberately differs from priority order.
  auto r = StreamingNodeRegistry::from_providers({python, core, inline_py});
  // Registration runs by priority 1000, 600, 500, so "Shared" gets tag 1, then 2, then 3. The six
  // registrations leave four distinct names.
  EXPECT_THAT(r.list_types(), ElementsAre("A", "I", "P", "Shared"));
  EXPECT_EQ(tag_of(r, "Shared"), 3);  // "python-nodes" over "inline-python-nodes" over core

  // One debug line per provider in registration order; a replaced name adds nothing.
  std::vector<std::pair<std::string, std::string>> loaded;
  for (const auto& rec : capture.records()) {
    // The capture also holds the closing summary line, which has no place in the per-provider
    // list.
    if (rec.message != "Loaded node provider") continue;
    EXPECT_EQ(rec.level, base::LogLevel::kDebug);
    EXPECT_EQ(rec.target, "larkspindle_core::nodes::streaming_registry");
    loaded.emplace_back(*rec.field("provider"), *rec.field("nodes_added"));
  }
  // The first provider adds "A" and "Shared", the second only "I" and the third only "P", because
  // "Shared" already exists by then.
  EXPECT_THAT(loaded, ElementsAre(std::pair<std::string, std::string>{"core-nodes", "2"},
                                  std::pair<std::string, std::string>{"inline-python-nodes", "1"},
                                  std::pair<std::string, std::string>{"python-nodes", "1"}));
  auto summary = capture.find("Loaded node providers via inventory");
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->level, base::LogLevel::kInfo);
  EXPECT_EQ(summary->field("providers"), "3");
  // The total is the sum of the additions, 2 + 1 + 1, and so equals the number of names in the
  // registry, not the six registrations.
  EXPECT_EQ(summary->field("nodes"), "4");
}

// Checks both list orders, since a sort that is not stable could still get one of them right by
// chance.
TEST(StreamingNodeRegistryFromProviders, EqualPrioritiesKeepEnumerationOrder) {
  auto first = std::make_shared<FakeProvider>("first", 7, std::vector<std::string>{"T"}, 1);
  auto second = std::make_shared<FakeProvider>("second", 7, std::vector<std::string>{"T"}, 2);
  // With both priorities at 7, the list order stands and the last provider registers last, so its
  // tag is the one that remains.
  EXPECT_EQ(tag_of(StreamingNodeRegistry::from_providers({first, second}), "T"), 2);
  EXPECT_EQ(tag_of(StreamingNodeRegistry::from_providers({second, first}), "T"), 1);
}

TEST(StreamingNodeRegistryFromProviders, NoProvidersGiveAnEmptyRegistryAndNoLog) {
  base::LogCapture capture;
  auto r = StreamingNodeRegistry::from_providers(std::vector<NodeProviderPtr>{});
  // With nothing to load the build still succeeds; the summary line is skipped because it needs at
  // least one provider.
  EXPECT_EQ(r.size(), 0u);
  EXPECT_FALSE(capture.contains("Loaded node provider"));
}

TEST(NodeProviderList, AddingTheSameProviderTwiceKeepsOneEntry) {
  // The provider stays on the process-wide list after this test, so its type name must not clash
  // with one that other tests in the same process count on.
  auto p = std::make_shared<FakeProvider>("test-list-provider", -5,
                                          std::vector<std::string>{"OnlyFromTheList"}, 9);
  // Other providers may already be on the list, so the test checks growth by one and not an
  // absolute size.
  const std::size_t before = node_providers().size();
  add_node_provider(p);
  add_node_provider(p);
  EXPECT_EQ(node_providers().size(), before + 1);
  // Compares pointers: the entry is the very object that was added, at the end of the list.
  EXPECT_EQ(node_providers().back(), p);
  // A registry built afterwards sees it.
  EXPECT_EQ(tag_of(StreamingNodeRegistry::from_providers(), "OnlyFromTheList"), 9);
}

}  // namespace
}  // namespace larkspindle::registry
