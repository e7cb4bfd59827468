/*
 * Keeps one mutex-guarded list of loaded libraries for the whole process. load_plugin looks a path
 * up and appends on a miss, while the listing functions build their answers as copies under the
 * lock, so callers hold nothing that a later append could move.
 */
#include "larkspindle/abi/loaded_plugins.h"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>

namespace larkspindle::abi {
namespace {

struct Bundle {
  std::filesystem::path path;  // lexically normal form of the text given
  std::string display;         // the text given
  LoadedLibrary loaded;
};

struct Bundles {
  std::mutex mu;
  std::vector<Bundle> list;
};

Bundles& bundles() {
  static Bundles* b = new Bundles();  // lives to the end of the process, like the libraries
  return *b;
}

std::vector<std::string> names_of(const LoadedLibrary& l) {
  std::vector<std::string> out;
  out.reserve(l.factories.size());
  for (const auto& f : l.factories) out.emplace_back(f->node_type());
  return out;
}

// The caller must hold b.mu and finish with the pointer before unlocking, since an append may
// reallocate the list.
const Bundle* find_locked(const Bundles& b, const std::filesystem::path& key) {
  for (const Bundle& x : b.list) {
    if (x.path == key) return &x;
  }
  return nullptr;
}

}  // namespace

Result<std::vector<std::string>> load_plugin(std::string_view path) {
  // Purely textual: "a/./b.so" and "a/b.so" share a key, but a symlink or a relative spelling of
  // an absolute path gets its own entry.
  const std::filesystem::path key = std::filesystem::path(path).lexically_normal();
  Bundles& b = bundles();
  {
    std::lock_guard lock(b.mu);
    if (const Bundle* x = find_locked(b, key)) return names_of(x->loaded);
  }
  // Loaded outside the lock: a library's initialiser may take its time.
  auto loaded = load_plugin_library(path);
  if (!loaded) {
    return std::unexpected(
        Error::execution(fmt::format("load_plugin {}: {}", path, loaded.error().message())));
  }
  std::lock_guard lock(b.mu);
  // Another thread may have added this key while the lock was free. Its entry then wins, and this
  // call's copy is destroyed on return, after the lock is released.
  if (const Bundle* x = find_locked(b, key)) return names_of(x->loaded);
  b.list.push_back(Bundle{key, std::string(path), std::move(*loaded)});
  // Read from the stored entry because `loaded` has been moved from.
  return names_of(b.list.back().loaded);
}

std::vector<std::pair<std::string, std::vector<std::string>>> list_loaded_plugins() {
  Bundles& b = bundles();
  std::lock_guard lock(b.mu);
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  out.reserve(b.list.size());
  for (const Bundle& x : b.list) out.emplace_back(x.display, names_of(x.loaded));
  return out;
}

std::vector<registry::StreamingNodeFactoryPtr> loaded_plugin_factories() {
  Bundles& b = bundles();
  std::lock_guard lock(b.mu);
  std::vector<registry::StreamingNodeFactoryPtr> out;
  for (const Bundle& x : b.list) {
    out.insert(out.end(), x.loaded.factories.begin(), x.loaded.factories.end());
  }
  return out;
}

void register_factories(registry::StreamingNodeRegistry& registry,
                        const std::vector<registry::StreamingNodeFactoryPtr>& factories) {
  registry.register_all(factories);
}

void register_loaded_plugins(registry::StreamingNodeRegistry& registry) {
  // The snapshot is complete and the lock released before the registry is touched.
  register_factories(registry, loaded_plugin_factories());
}

}  // namespace larkspindle::abi
