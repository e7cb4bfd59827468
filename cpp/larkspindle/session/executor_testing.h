#pragma once

// Helpers for tests that build sessions through a PipelineExecutor: a set of test node types
// registered as a node provider (so every executor made afterwards has them), a factory for node
// types of a test's own, manifests from JSON text, and small value, file, waiting and
// environment helpers.
//
// Test node types (provider "session-test-nodes"):
//   TestPassThrough  answers every input unchanged
//   TestMultiOutput  emits three copies of every input
//   TestSilent       consumes every input and emits nothing
//   TestFailOnText   answers every input, but for a Text starting with "fail" emits
//                    "partial:<text>" and "<|end|>", then fails with Execution "refused <text>"
//   TestReportsThenEnds  the same, but hands out its own failure record before "<|end|>"
//   TestInlineFailOnText  the same for a synchronous node: "refused inline", no outputs
//   TestDying        fails every call ("worker gone") and then reports the fatal error
//                    "child process exited"
//   TestFailInit     fails initialisation with Execution "init refused"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "larkspindle/base/testing.h"
#include "larkspindle/manifest/manifest.h"
#include "larkspindle/registry/streaming_node_factory.h"
#include "larkspindle/types/runtime_data.h"

namespace larkspindle::session::testing {

// Registers the built-in node provider and the test node types, once per process. Call it
// before making an executor.
void register_test_node_types();

// A factory for one node type of a test's own: each node comes from `make`, given the node's id;
// the type declares the input ports `inputs`.
class NodeFactory final : public registry::StreamingNodeFactory {
 public:
  using Make = std::function<types::Result<node::StreamingNodePtr>(const std::string& node_id)>;
  NodeFactory(std::string type, Make make, registry::PortMap inputs = {});
  types::Result<node::StreamingNodePtr> create(std::string node_id, const nlohmann::json& params,
                                               std::optional<std::string> session) const override;
  std::string_view node_type() const override { return type_; }
  registry::PortMap input_ports() const override { return inputs_; }

 private:
  std::string type_;
  Make make_;
  registry::PortMap inputs_;
};

// The manifest read from JSON text; a test failure (and an empty manifest) when it does not read.
manifest::ManifestPtr manifest_from(std::string_view json);

// A "v1" manifest of the nodes (id, type) joined in a chain, in the given order.
manifest::ManifestPtr chain(const std::vector<std::pair<std::string, std::string>>& nodes);

// A Text value.
types::RuntimeData text(std::string s);

// The text of a Text value, or a description of what the value is instead.
std::string text_of(const types::RuntimeData& value);

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The number after the last "_" of a session id.
std::uint64_t id_number(std::string_view session_id);

// The shared polling wait of the C++ tests (base/testing.h), also under this namespace.
using base::eventually;

// Sets (or, with none, unsets) an environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// An empty directory of its own below the system's temporary directory (canonical path),
// removed with the object.
class TempDir {
 public:
  explicit TempDir(std::string_view label);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace larkspindle::session::testing
