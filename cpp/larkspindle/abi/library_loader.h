#pragma once

// Opening node libraries: the header, version and layout checks, and the process-wide table of
// loaded libraries. Libraries are keyed by their canonical absolute path, are never unloaded,
// and a failed load leaves nothing behind, so a later attempt (a fixed file) starts afresh.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/abi/node_abi.h"
#include "larkspindle/types/error.h"

namespace larkspindle::abi {

struct InterfaceVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
};

// "MAJOR.MINOR.PATCH" with decimal numbers; nothing else is accepted.
std::optional<InterfaceVersion> parse_interface_version(std::string_view text);

// Equal majors and, while the expected major is 0, a library minor at least the expected one.
// The patch number is ignored.
bool version_compatible(const InterfaceVersion& expected, const InterfaceVersion& library);

// The differences between the runtime's layout catalogue and a library's, one text each; empty
// when they agree. An extensible table may be longer or shorter than the runtime's past its
// last required entry.
std::vector<std::string> compare_layouts(const LkLayoutCatalog& runtime,
                                         const LkLayoutCatalog& library);

// One loaded library: its root module stays valid for the life of the process.
class PluginLibrary {
 public:
  const std::string& path() const { return path_; }
  const std::string& interface_version() const { return version_; }
  const LkNodePluginTable& root() const { return *root_; }

  PluginLibrary(std::string path, std::string version, const LkNodePluginTable* root)
      : path_(std::move(path)), version_(std::move(version)), root_(root) {}

 private:
  std::string path_;  // canonical absolute path
  std::string version_;
  const LkNodePluginTable* root_;
};

using PluginLibraryPtr = std::shared_ptr<const PluginLibrary>;

// Opens (or finds already open) the library at `path` and checks it. `path` is resolved to the
// canonical absolute path of an existing regular file first; a bare name is never handed to the
// dynamic loader's search. Failure: Execution carrying the loader's description of what went
// wrong (without the "loadable plugin load" framing, which load_plugin_library adds).
// Thread safety: serialised process-wide; the same file gives the same PluginLibrary.
types::Result<PluginLibraryPtr> open_plugin_library(std::string_view path);

}  // namespace larkspindle::abi
