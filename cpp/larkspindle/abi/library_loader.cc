/*
 * Opens a node library by its canonical path and admits it only after its header passes a fixed
 * chain of checks and its initialiser succeeds. Lookup, dlopen, checks and initialiser run under
 * one process-wide mutex, and a success goes into a map that answers later calls for the same
 * file. The checks run from the magic number to the detailed layout comparison, so that more of
 * the header is read only as the earlier parts prove to match. Failures travel back as error
 * values, and whether the handle is closed depends on how far the chain got.
 */
#include "larkspindle/abi/library_loader.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "larkspindle/abi/ffi_values.h"

namespace larkspindle::abi {
namespace {

// A null name or type in a library's catalogue reads as empty text, since building a string_view
// from a null pointer is undefined.
std::string_view cstr(const char* s) { return s == nullptr ? std::string_view{} : s; }

std::string describe_field(const LkLayoutField& f) {
  return fmt::format("{}: {} (offset {}, size {})", cstr(f.name), cstr(f.type), f.offset, f.size);
}

// Records are matched by name, so a library may list them in another order; with duplicate names
// the first one wins.
const LkLayoutRecord* find_record(const LkLayoutCatalog& c, std::string_view name) {
  for (uint64_t i = 0; i < c.count; ++i) {
    if (cstr(c.records[i].name) == name) return &c.records[i];
  }
  return nullptr;
}

struct Registry {
  std::mutex mu;
  std::map<std::string, PluginLibraryPtr, std::less<>> by_path;  // canonical path → library
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: libraries outlive static teardown
  return *r;
}

std::string dl_error() {
  // Reading dlerror also clears it, so the text is fetched once and kept; a second call would
  // return null.
  const char* e = dlerror();
  return e == nullptr ? "unknown error" : e;
}

bool same_c_abi(const LkCAbiInfo& a, const LkCAbiInfo& b) {
  return a.pointer_size == b.pointer_size && a.u64_align == b.u64_align &&
         a.big_endian == b.big_endian;
}

std::string describe_c_abi(const LkCAbiInfo& a) {
  return fmt::format("pointer size {}, u64 alignment {}, {} endian", a.pointer_size, a.u64_align,
                     a.big_endian != 0 ? "big" : "little");
}

// Every refusal of the loader is an Execution error carrying the loader's description.
std::unexpected<types::Error> fail(std::string text) {
  return std::unexpected(types::Error::execution(std::move(text)));
}

// Everything after the file is open. On failure the caller closes the handle (the root module's
// initialiser has not run then, except for an initialiser failure, after which the handle is
// kept open since the library may have started something).
types::Result<PluginLibraryPtr> check_and_init(void* handle, const std::string& canonical,
                                               bool& keep_open) {
  // Drops any stale error, so the text reported below belongs to this dlsym.
  dlerror();
  void* sym = dlsym(handle, LK_NODE_PLUGIN_ENTRY_SYMBOL);
  if (sym == nullptr) {
    return fail(fmt::format("symbol `{}` not found in library `{}`: {}",
                            LK_NODE_PLUGIN_ENTRY_SYMBOL, canonical, dl_error()));
  }
  auto header_fn = reinterpret_cast<LkPluginHeaderFn>(sym);
  const LkPluginHeader* header = header_fn();
  // Until the magic matches, nothing says this memory has the header's shape, so no other field is
  // read before it.
  if (header == nullptr || header->magic != LK_ABI_HEADER_MAGIC) {
    return fail(std::string("invalid library header: not a node library header"));
  }
  if (header->layer_version != LK_ABI_LAYER_VERSION) {
    return fail(fmt::format("invalid library header: layer version {}, expected {}",
                            header->layer_version, LK_ABI_LAYER_VERSION));
  }
  const LkCAbiInfo expected_abi = LK_C_ABI_INFO;
  // Pointer size, alignment and byte order must agree before the header's strings and catalogue
  // are followed through pointers.
  if (!same_c_abi(expected_abi, header->c_abi)) {
    return fail(fmt::format("C ABI mismatch: expected {}, found {}", describe_c_abi(expected_abi),
                            describe_c_abi(header->c_abi)));
  }
  if (cstr(header->module_name) != LK_NODE_PLUGIN_MODULE_NAME) {
    return fail(fmt::format("invalid library header: module `{}`, expected `{}`",
                            cstr(header->module_name), LK_NODE_PLUGIN_MODULE_NAME));
  }
  const std::string version(cstr(header->interface_version));
  auto actual = parse_interface_version(version);
  if (!actual) {
    return fail(fmt::format("could not parse version string `{}`", version));
  }
  // The runtime's own version text must parse, because dereferencing an empty optional is
  // undefined.
  const InterfaceVersion expected = *parse_interface_version(LK_NODE_PLUGIN_INTERFACE_VERSION);
  if (!version_compatible(expected, *actual)) {
    return fail(fmt::format("incompatible version of `{}`: expected {} (compatible), found {}",
                            LK_NODE_PLUGIN_MODULE_NAME, LK_NODE_PLUGIN_INTERFACE_VERSION, version));
  }
  if (header->layouts == nullptr) {
    return fail(std::string("invalid library header: no layout catalogue"));
  }
  // All differences are gathered before refusing, so one error text names every mismatch at once.
  std::vector<std::string> diffs = compare_layouts(lk_node_abi_layouts, *header->layouts);
  if (!diffs.empty()) {
    return fail(fmt::format("type layouts differ: {}", fmt::join(diffs, "; ")));
  }
  if (header->init == nullptr) {
    return fail(std::string("invalid library header: no root module initialiser"));
  }
  keep_open = true;  // the initialiser runs library code: never close the file after this
  LkRootModuleResult root = header->init();
  if (root.tag != LK_RESULT_OK) {
    // The error string belongs to the library, so take_string copies it and releases it through
    // its own owner table. With an unknown tag the payload is left unread, as nothing tells which
    // member it holds.
    std::string cause = root.tag == LK_RESULT_ERR ? take_string(root.payload.err)
                                                  : std::string("invalid result tag");
    return fail(fmt::format("root module initialiser of `{}` {} failed: {}",
                            LK_NODE_PLUGIN_MODULE_NAME, version, cause));
  }
  // A refusal from here on still leaves the handle open, because the initialiser has already run.
  const LkNodePluginTable* table = root.payload.ok;
  // list_factories is the root module's one required entry (bits 0 to 2).
  if (table == nullptr || (table->mask & 0x7u) != 0x7u || table->list_factories == nullptr) {
    return fail(std::string("invalid library header: root module lacks `list_factories`"));
  }
  return std::make_shared<const PluginLibrary>(canonical, version, table);
}

}  // namespace

std::optional<InterfaceVersion> parse_interface_version(std::string_view text) {
  uint64_t parts[3] = {0, 0, 0};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const char* begin = text.data() + pos;
    const char* end = text.data() + text.size();
    // The end test comes first so that "0.3.", which stops right after a dot, is refused without
    // reading past the view.
    if (begin == end || *begin < '0' || *begin > '9') return std::nullopt;
    auto [ptr, ec] = std::from_chars(begin, end, parts[i]);
    // A number too large for 64 bits ends up here as an out-of-range error.
    if (ec != std::errc()) return std::nullopt;
    pos = static_cast<std::size_t>(ptr - text.data());
  }
  // Rejects trailing text: "0.3.0-rc1" yields three numbers but stops at position 5 of 9.
  if (pos != text.size()) return std::nullopt;
  return InterfaceVersion{parts[0], parts[1], parts[2]};
}

bool version_compatible(const InterfaceVersion& expected, const InterfaceVersion& library) {
  if (expected.major != library.major) return false;
  // The minor is a floor only under major 0: expecting 0.3.0 accepts 0.4.0 and refuses 0.2.9,
  // while expecting 1.4.0 accepts 1.2.0.
  if (expected.major == 0) return library.minor >= expected.minor;
  return true;
}

// Walks the runtime's records only, so a record that just the library has is not reported. Texts
// come out in the runtime's catalogue order.
std::vector<std::string> compare_layouts(const LkLayoutCatalog& runtime,
                                         const LkLayoutCatalog& library) {
  std::vector<std::string> diffs;
  for (uint64_t i = 0; i < runtime.count; ++i) {
    const LkLayoutRecord& ours = runtime.records[i];
    const LkLayoutRecord* theirs = find_record(library, cstr(ours.name));
    if (theirs == nullptr) {
      diffs.push_back(fmt::format("`{}` is missing", cstr(ours.name)));
      continue;
    }
    const bool table = ours.kind == LK_LAYOUT_TABLE;
    if (theirs->kind != ours.kind) {
      diffs.push_back(
          fmt::format("`{}`: kind {}, expected {}", cstr(ours.name), theirs->kind, ours.kind));
      // Tables and plain records follow different rules, so once the kinds differ no further
      // comparison of this pair would mean anything.
      continue;
    }
    // A table's size grows with its entries; its alignment and the entries both know must agree.
    if ((!table && theirs->size != ours.size) || theirs->align != ours.align) {
      diffs.push_back(fmt::format("`{}`: size {} align {}, expected size {} align {}",
                                  cstr(ours.name), theirs->size, theirs->align, ours.size,
                                  ours.align));
    }
    uint64_t n = ours.field_count;
    if (table) {
      if (theirs->field_count < ours.required) {
        diffs.push_back(fmt::format("`{}`: {} entries, at least {} required", cstr(ours.name),
                                    theirs->field_count, ours.required));
      }
      // Only the entries both sides have are compared. A runtime table of 9 entries against a
      // library's 5 checks the first 5, and that passes if no more than 5 are required.
      n = std::min(ours.field_count, theirs->field_count);
    } else if (theirs->field_count != ours.field_count) {
      diffs.push_back(fmt::format("`{}`: {} fields, expected {}", cstr(ours.name),
                                  theirs->field_count, ours.field_count));
      // The shorter count keeps both field arrays in bounds while still reporting mismatches among
      // the shared fields.
      n = std::min(ours.field_count, theirs->field_count);
    }
    for (uint64_t f = 0; f < n; ++f) {
      const LkLayoutField& a = ours.fields[f];
      const LkLayoutField& b = theirs->fields[f];
      // Type texts are compared as well as sizes, which catches two different types that happen to
      // share offset and size.
      if (cstr(a.name) != cstr(b.name) || cstr(a.type) != cstr(b.type) || a.offset != b.offset ||
          a.size != b.size) {
        diffs.push_back(fmt::format("`{}` field {}: found {}, expected {}", cstr(ours.name), f,
                                    describe_field(b), describe_field(a)));
      }
    }
  }
  return diffs;
}

types::Result<PluginLibraryPtr> open_plugin_library(std::string_view path) {
  namespace fs = std::filesystem;
  // Passing an error_code selects the filesystem overloads that report failure through it instead
  // of throwing.
  std::error_code ec;
  // Never let the dynamic loader search for a bare name: only an existing regular file, by its
  // canonical absolute path, is opened.
  fs::path canonical = fs::canonical(fs::path(path), ec);
  if (ec) {
    return fail(fmt::format("could not open library at `{}`: {}", path, ec.message()));
  }
  if (!fs::is_regular_file(canonical, ec)) {
    return fail(fmt::format("could not open library at `{}`: not a regular file", path));
  }
  // Symbolic links and dot segments are already resolved, so different spellings of one file share
  // this key.
  const std::string key = canonical.string();

  Registry& reg = registry();
  // Held through dlopen and the initialiser, so two threads cannot load the same file at once. The
  // mutex is not recursive: an initialiser must not call back into this function on the same
  // thread.
  std::lock_guard lock(reg.mu);
  if (auto it = reg.by_path.find(key); it != reg.by_path.end()) return it->second;

  dlerror();
  // RTLD_NOW makes an unresolved symbol fail here rather than at its first call, and RTLD_LOCAL
  // keeps the library's symbols from resolving references in libraries loaded later.
  void* handle = dlopen(key.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return fail(fmt::format("could not open library at `{}`: {}", key, dl_error()));
  }
  bool keep_open = false;
  auto loaded = check_and_init(handle, key, keep_open);
  if (!loaded) {
    // Once the initialiser has been reached, the handle is let go without dlclose and the library
    // stays mapped. Either way the map gets no entry, so a later call goes through the checks
    // again.
    if (!keep_open) dlclose(handle);
    return loaded;
  }
  // Only a library that passed everything is recorded, and later callers share this same object.
  reg.by_path.emplace(key, *loaded);
  return loaded;
}

}  // namespace larkspindle::abi
