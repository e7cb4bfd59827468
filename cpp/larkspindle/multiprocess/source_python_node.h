#pragma once

// Nodes of source-Python plugins: each node runs the plugin's Python code in a runner process of
// its own (PythonIpcRunner), started with the interpreter of a managed environment provisioned
// for the plugin (its `requires` and the Python client). install_source_python_nodes() puts the
// maker behind session::SourcePythonNodeFactory in place.
//
// Node creation is synchronous and may take as long as building an environment: provisioning
// runs on a thread of its own with a private single-threaded runtime (the caller may be a worker
// of the main runtime), and the caller's worker keeps serving its other tasks while it waits.
//
// Values travel as wire frames: Audio, Tensor, Text, Json (as text) and ControlMessage go in;
// Audio, Text and Tensor come back. Dropping a node kills its runner; the environment stays in
// use (never evicted) while any node of it lives.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "larkspindle/ipc/wire_frame.h"
#include "larkspindle/pyenv/python_env_manager.h"
#include "larkspindle/session/source_python_node_factory.h"
#include "larkspindle/types/error.h"

namespace larkspindle::multiprocess {

inline constexpr const char* kSourcePythonTarget = "larkspindle_core::loadable::source_python";

struct ProvisionRequest {
  pyenv::PythonEnvConfig settings;
  std::optional<std::string> scope_context;  // "{context};plugin:{source_sha256}" or none
  std::shared_ptr<const session::SourcePythonNodeSpec> spec;
};

struct ProvisionedSourcePythonEnv {
  std::string source_sha256;
  std::string dir;  // the runner's module root
  std::vector<std::string> requires_;
  pyenv::VenvInfo env;  // its interpreter starts the runner; its lease keeps it in use
};

// Blocks the calling thread for the whole provisioning. Errors (Execution): "build provisioning
// rt: {}", "PythonEnvManager::new: {}", "PythonEnvManager::ensure_env([\"a\", ...]): {}".
types::Result<ProvisionedSourcePythonEnv> provision_source_python_env(ProvisionRequest request);

// The node creation of a source-Python plugin (the maker of SourcePythonNodeFactory).
registry::Result<node::StreamingNodePtr> create_source_python_node(
    const std::shared_ptr<const session::SourcePythonNodeSpec>& spec, std::string node_id,
    const nlohmann::json& params, std::optional<std::string> session_id);

// Installs create_source_python_node as the process's source-Python node maker. Idempotent.
void install_source_python_nodes();

// The translations between values and the runner's frames (Execution errors as worded there).
types::Result<ipc::Bytes> encode_source_python_input(const types::RuntimeData& input,
                                                     std::string_view session_id);
types::Result<types::RuntimeData> decode_source_python_output(std::span<const std::uint8_t> frame);

}  // namespace larkspindle::multiprocess
