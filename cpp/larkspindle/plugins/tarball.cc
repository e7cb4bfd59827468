/*
 * Unpacks a gzip-compressed tar archive, from memory or from a file, into an existing folder,
 * within limits on bytes and entries. Both entry points check the gzip signature, open a
 * libarchive reader and pass it to one shared loop. That loop vets the name, link target, type and
 * size of an entry before writing it through a disk writer, and the finished tree's links are
 * examined last. The first refusal ends the run, and entries written before it stay in the folder.
 */
#include "larkspindle/plugins/tarball.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

namespace larkspindle::plugins {

namespace fs = std::filesystem;

namespace {

// Every refusal is an Execution error carrying its cause.
std::unexpected<types::Error> fail(std::string text) {
  return std::unexpected(types::Error::execution(std::move(text)));
}

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// The components of a relative archive name; none when the name is absolute or holds "..".
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
  // An empty name is refused too, which also covers an entry whose name could not be read.
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound includes name.size() so that a trailing slash yields one last empty part.
  // "a/./b//c/" gives a, b, c, while "./" gives an empty list, which differs from a refusal.
  while (start <= name.size()) {
    auto slash = name.find('/', start);
    std::string_view part = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Refused wherever it occurs, even in "a/../b", which would end up inside.
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Whether a symbolic link at `entry` (components below dest) with `target` stays inside dest.
bool link_stays_inside(const std::vector<std::string>& entry, std::string_view target) {
  // An absolute target is refused even if it points into the destination.
  if (target.empty() || target.front() == '/') return false;
  // Start from the folder holding the link.
  long depth = static_cast<long>(entry.size()) - 1;
  std::size_t start = 0;
  while (start <= target.size()) {
    auto slash = target.find('/', start);
    std::string_view part = target.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      // Depth counts folders below dest. For a link at a/b/l it starts at 2, so "../../x" goes 1,
      // 0, 1 and passes, while "../../../x" reaches -1 and fails. One step above dest is enough to
      // refuse, even if later parts would lead back. This works on the text alone and does not
      // follow links on disk.
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

std::string join(const fs::path& dest, const std::vector<std::string>& parts) {
  fs::path p = dest;
  // Appending an absolute part would replace the whole path; parts from safe_components hold no
  // slash, so the result stays below dest.
  for (const auto& part : parts) p /= part;
  return p.string();
}

// Whether `path`, resolved through the links that exist now, stays below `root` (canonical).
bool resolves_inside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  // The weak form accepts a path whose tail does not exist yet, which a plain canonical call would
  // report as an error.
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;  // a link loop, or a component that cannot be read
  auto r = root.begin();
  auto p = real.begin();
  // Compares whole components, not characters, so /tmp/ab does not count as inside /tmp/a. The
  // root itself does count as inside.
  for (; r != root.end(); ++r, ++p)
    if (p == real.end() || *p != *r) return false;
  return true;
}

// After unpacking: every symbolic link in the tree must resolve inside it. Checked on the final
// tree because a link written later can change where an earlier one leads.
types::Result<void> check_links(const fs::path& dest) {
  std::error_code ec;
  // Resolved paths are compared with this one, so it must have its own links resolved as well.
  const fs::path root = fs::canonical(dest, ec);
  if (ec) return fail(fmt::format("{}: {}", dest.string(), ec.message()));
  // With no options set the walk does not descend through links to folders, so it stays within the
  // tree.
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return fail(fmt::format("{}: {}", dest.string(), ec.message()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail(fmt::format("{}: {}", dest.string(), ec.message()));
    if (!it->is_symlink(ec)) continue;
    if (!resolves_inside(it->path(), root)) {
      return fail(fmt::format("entry \"{}\" links out of the unpack folder",
                              it->path().lexically_relative(root).string()));
    }
  }
  return {};
}

types::Result<void> unpack(archive* in, const fs::path& dest, std::uint64_t max_bytes,
                           std::uint64_t max_entries) {
  std::error_code ec;
  // Fails if dest does not exist, so the caller must create it first.
  const fs::path root = fs::canonical(dest, ec);
  if (ec) return fail(fmt::format("{}: {}", dest.string(), ec.message()));

  // Names are checked here and then made absolute below `dest`, so libarchive's own absolute
  // path refusal cannot be used; its ".." and through-a-symlink checks still apply on top.
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  // Modification times are restored, but ownership is not requested, and without the permission
  // flag the process umask applies to file modes.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  archive_write_disk_set_standard_lookup(out.get());

  std::uint64_t written = 0;
  auto over_limit = [&] {
    return fmt::format(
        "the archive unpacks to more than the limit of {} bytes (set "
        "LARKSPINDLE_PLUGIN_MAX_UNPACKED_BYTES to allow more)",
        max_bytes);
  };
  std::uint64_t entries = 0;
  while (true) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in, &entry);
    if (rc == ARCHIVE_EOF) break;
    // libarchive's codes fall with severity: a warning is -20, a failed entry -25 and a fatal
    // error -30. Comparing below ARCHIVE_WARN therefore lets warnings pass and stops on the rest.
    if (rc < ARCHIVE_WARN) return fail(std::string(archive_error_string(in)));
    // Counted before the entry is examined, so a skipped "./" uses up one too. With a limit of 3,
    // the third entry passes and the fourth is refused.
    if (++entries > max_entries) {
      return fail(
          fmt::format("the archive holds more than the limit of {} entries (set "
                      "LARKSPINDLE_PLUGIN_MAX_UNPACKED_ENTRIES to allow more)",
                      max_entries));
    }

    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    auto parts = safe_components(name);
    if (!parts) return fail(fmt::format("entry \"{}\" would leave the unpack folder", name));
    if (parts->empty()) continue;  // "./" itself

    const mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    // Tested before the type, since a hard link is recognised by its link name and not by a file
    // type of its own.
    if (hardlink != nullptr) {
      auto target = safe_components(hardlink);
      // A hard link is made to whatever its name resolves to right now, links included.
      if (!target || target->empty() || !resolves_inside(join(dest, *target), root))
        return fail(fmt::format("entry \"{}\" links out of the unpack folder", name));
      // The stored target is relative to the archive root, so it has to be rewritten below dest
      // just as the entry's own name is.
      archive_entry_copy_hardlink(entry, join(dest, *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*parts, target))
        return fail(fmt::format("entry \"{}\" links out of the unpack folder", name));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return fail(fmt::format("entry \"{}\" is not a file, folder or link", name));
    }
    const la_int64_t declared = archive_entry_size(entry);
    // Refuses by the declared size before anything is written. With a limit of 100 and 70 written,
    // 30 more fit and 40 do not. Taking the minimum keeps the unsigned subtraction from wrapping.
    if (hardlink == nullptr && declared > 0 &&
        static_cast<std::uint64_t>(declared) > max_bytes - std::min(written, max_bytes))
      return fail(over_limit());
    archive_entry_copy_pathname(entry, join(dest, *parts).c_str());

    rc = archive_write_header(out.get(), entry);
    if (rc < ARCHIVE_WARN) return fail(std::string(archive_error_string(out.get())));
    if (declared > 0 && hardlink == nullptr) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      while ((rc = archive_read_data_block(in, &buf, &size, &offset)) == ARCHIVE_OK) {
        // Counts the bytes really delivered, so the limit does not rest on the declared size
        // alone.
        written += size;
        if (written > max_bytes) return fail(over_limit());
        if (archive_write_data_block(out.get(), buf, size, offset) < ARCHIVE_WARN)
          return fail(std::string(archive_error_string(out.get())));
      }
      // Reading data is stricter than reading headers: anything but a normal end of the entry, a
      // warning included, is a failure.
      if (rc != ARCHIVE_EOF) return fail(std::string(archive_error_string(in)));
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
      return fail(std::string(archive_error_string(out.get())));
  }
  // Closing also applies work the writer put off, such as folder times, so it has to come before
  // the links are examined.
  if (archive_write_close(out.get()) < ARCHIVE_WARN)
    return fail(std::string(archive_error_string(out.get())));
  return check_links(dest);
}

std::unique_ptr<archive, ReadDeleter> new_reader() {
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  // Just gzip and tar are enabled, so other compressions and archive formats are not recognised.
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  return in;
}

}  // namespace

types::Result<void> unpack_tar_gz(std::string_view bytes, const fs::path& dest,
                                  std::uint64_t max_bytes, std::uint64_t max_entries) {
  // libarchive would also read an uncompressed tar, so the signature is tested here. The casts
  // matter where char is signed, because 0x8b would otherwise compare as a negative number.
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0x1f ||
      static_cast<unsigned char>(bytes[1]) != 0x8b)
    return fail(std::string("not a gzip stream"));
  auto in = new_reader();
  // The reader works on the caller's buffer without copying it, so the bytes must stay alive until
  // unpacking ends.
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail(std::string(archive_error_string(in.get())));
  return unpack(in.get(), dest, max_bytes, max_entries);
}

types::Result<void> unpack_tar_gz_file(const fs::path& archive_path, const fs::path& dest,
                                       std::uint64_t max_bytes, std::uint64_t max_entries) {
  {
    // The inner scope closes this stream before libarchive opens the file itself.
    std::ifstream head(archive_path, std::ios::binary);
    char magic[2] = {0, 0};
    head.read(magic, 2);
    // A file that cannot be opened or is shorter than two bytes gets this same message.
    if (head.gcount() != 2 || static_cast<unsigned char>(magic[0]) != 0x1f ||
        static_cast<unsigned char>(magic[1]) != 0x8b)
      return fail(std::string("not a gzip stream"));
  }
  auto in = new_reader();
  // Reads in blocks of 64 KiB, so the archive need not be held in memory whole.
  if (archive_read_open_filename(in.get(), archive_path.c_str(), std::size_t{64} * 1024) !=
      ARCHIVE_OK)
    return fail(std::string(archive_error_string(in.get())));
  return unpack(in.get(), dest, max_bytes, max_entries);
}

}  // namespace larkspindle::plugins
