#pragma once

// Turns one manifest plugin spec into a plugin on the local disk: a loadable node library file,
// or a source-Python plugin folder with its parsed plugin.toml. Remote specs are downloaded from
// the code-hosting service, verified and kept in the plugin cache below the base folder.
//
//   PluginResolver resolver(base_dir);
//   auto resolved = co_await resolver.resolve(spec);   // ResolvedPlugin or ResolveError
//
// Downloads are verified: a library against the plugin entry's sha256 or the release index's; a
// source archive and a URL download against the plugin entry's sha256 when one is given (also when
// reused from the cache). A plain-http URL without a sha256 is refused; an https one without it is
// used with a warning. The cache is shared by concurrent resolvers: each cache entry is resolved
// under its own lock and files appear under their final names only when complete.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "larkspindle/base/task.h"
#include "larkspindle/manifest/plugin_entry.h"
#include "larkspindle/plugins/plugin_fetch.h"
#include "larkspindle/plugins/plugin_locator.h"
#include "larkspindle/plugins/plugin_toml.h"
#include "larkspindle/plugins/release_manifest.h"
#include "larkspindle/plugins/resolve_error.h"

namespace larkspindle::plugins {

// A loadable node library file to open.
struct LoadablePlugin {
  std::filesystem::path path;
};

// A source-Python plugin: its description, the folder holding its sources, and a digest that
// identifies them (of the archive bytes when downloaded, of the folder's path text when local).
struct SourcePlugin {
  PluginToml plugin_toml;
  std::filesystem::path dir;
  std::string source_sha256;
};

using ResolvedPlugin = std::variant<LoadablePlugin, SourcePlugin>;

class PluginResolver {
 public:
  explicit PluginResolver(std::filesystem::path base_dir) : base_dir_(std::move(base_dir)) {}

  const std::filesystem::path& base_dir() const { return base_dir_; }
  std::filesystem::path cache_dir() const { return plugin_cache_dir(base_dir_); }

  // Classifies the plugin entry and runs the resolution its kind calls for. Every operation below
  // takes its arguments by value (they live in the coroutine); REQUIRES: the resolver outlives the
  // returned task.
  base::Task<ResolveResult<ResolvedPlugin>> resolve(manifest::PluginSpec spec) const;

  // A local path: absolute as given, relative against base_dir; it must exist.
  ResolveResult<std::filesystem::path> resolve_local_path(std::string_view path) const;
  // A local library file (Loadable) or plugin folder with plugin.toml (Source). No network.
  ResolveResult<ResolvedPlugin> resolve_local_plugin(std::string_view path) const;

  // A repository release: "latest" is looked up first; a release whose plugin.toml says
  // "python" resolves to its source archive, any other to the platform's prebuilt library.
  base::Task<ResolveResult<ResolvedPlugin>> resolve_release(std::optional<std::string> expected,
                                                            std::string owner, std::string repo,
                                                            std::string version) const;
  // A direct download (Loadable).
  base::Task<ResolveResult<ResolvedPlugin>> resolve_url(std::string url,
                                                        std::optional<std::string> expected) const;

  // The release's plugin.toml, or none when the release has none (remembered by the
  // ".plugin-toml-absent" marker, which is honoured before any request).
  base::Task<ResolveResult<std::optional<PluginToml>>> fetch_plugin_toml(ResolverHttpClient client,
                                                                         std::string owner,
                                                                         std::string repo,
                                                                         std::string tag) const;
  // The release's source tree (unpacked into ".../source") and the archive digest.
  base::Task<ResolveResult<std::pair<std::filesystem::path, std::string>>> resolve_source_archive(
      ResolverHttpClient client, std::string owner, std::string repo, std::string tag,
      std::optional<std::string> expected) const;
  // The platform's library from the release index, verified.
  base::Task<ResolveResult<std::filesystem::path>> resolve_prebuilt_library(
      std::optional<std::string> expected, std::string owner, std::string repo,
      std::string tag) const;

 private:
  std::filesystem::path base_dir_;
};

}  // namespace larkspindle::plugins
