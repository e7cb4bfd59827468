// g++ 12 reports a false mismatched-new-delete on asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// PipelineExecutor::load_session_plugins: makes a manifest's plugins available to this
// executor's sessions. Each entry is resolved to something on the local disk; a node library is
// loaded once per executor (keyed by its canonical path) and its factories registered; a
// source-Python plugin registers one factory per node type of its [python] table, afresh each
// time it is listed.
//
// Lock discipline: resolution and loading run with no executor lock held; the library map and
// the registry are never locked together, and the registry's write lock is held only while
// registering.

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>

#include "larkspindle/base/runtime.h"
#include "larkspindle/plugins/plugin_resolver.h"
#include "larkspindle/session/pipeline_executor.h"
#include "larkspindle/session/source_python_node_factory.h"

namespace larkspindle::session {

using types::Error;
using types::Result;

namespace {

namespace fs = std::filesystem;

fs::path plugin_base_dir(const std::optional<std::string>& configured) {
  if (configured) return fs::path(*configured);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return fs::path(".");
  return cwd;
}

// The library's key: its canonical absolute path, so that another relative path or a symbolic
// link naming the same file finds the same entry. A path that cannot be canonicalised is used
// as it is.
std::string library_key(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return path.string();
  return canonical.string();
}

}  // namespace

base::Task<Result<void>> PipelineExecutor::load_session_plugins(manifest::ManifestPtr manifest) {
  if (manifest->plugins.empty()) co_return types::ok();

  const plugins::PluginResolver resolver(plugin_base_dir(settings_.plugin_base_dir));
  for (const manifest::PluginSpec& spec : manifest->plugins) {
    plugins::ResolveResult<plugins::ResolvedPlugin> resolved;
    {
      manifest::PluginSpec arg = spec;
      auto resolving = resolver.resolve(std::move(arg));
      resolved = co_await std::move(resolving);
    }
    if (!resolved) co_return std::unexpected(plugins::to_session_error(resolved.error()));

    if (auto* loadable = std::get_if<plugins::LoadablePlugin>(&*resolved)) {
      std::string key = library_key(loadable->path);
      {
        auto libraries = co_await loaded_plugin_libraries_.lock();
        if (libraries->contains(key)) continue;
      }
      // Opening a library runs its initialisers and touches the disk: the blocking pool does it.
      auto loading = base::spawn_blocking([key] { return abi::load_plugin_library(key); });
      auto joined = co_await loading.join();
      Result<abi::LoadedLibrary> loaded =
          joined ? std::move(*joined)
                 : Result<abi::LoadedLibrary>(std::unexpected(Error::execution(
                       fmt::format("loadable plugin load {}: {}", key, joined.error().message))));
      if (!loaded) {
        co_return std::unexpected(Error::manifest(
            fmt::format("loadable plugin {} failed to load: {}", key, loaded.error().message())));
      }
      {
        auto reg = co_await registry_->write();
        reg->register_all(loaded->factories);
      }
      {
        auto libraries = co_await loaded_plugin_libraries_.lock();
        libraries->insert_or_assign(
            std::move(key),
            LoadedPluginLibrary{std::move(loaded->factories), std::move(loaded->library)});
      }
      continue;
    }

    const auto& source = std::get<plugins::SourcePlugin>(*resolved);
    if (!source.plugin_toml.python) {
      co_return std::unexpected(Error::manifest(
          fmt::format("source-python plugin '{}' missing [python] table at registration time",
                      source.plugin_toml.plugin.name)));
    }
    const plugins::PluginPythonMeta& python = *source.plugin_toml.python;
    std::vector<registry::StreamingNodeFactoryPtr> factories;
    factories.reserve(python.node_types.size());
    for (const std::string& node_type : python.node_types) {
      auto node_spec = std::make_shared<const SourcePythonNodeSpec>(
          SourcePythonNodeSpec{node_type, python.entry_module, source.dir.string(),
                               python.requires_, source.source_sha256});
      factories.push_back(std::make_shared<SourcePythonNodeFactory>(std::move(node_spec)));
    }
    auto reg = co_await registry_->write();
    reg->register_all(factories);
  }
  co_return types::ok();
}

}  // namespace larkspindle::session
