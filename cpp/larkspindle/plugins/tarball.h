#pragma once

// Unpacking of downloaded source archives (gzip-compressed tar) into a cache folder. The archive
// comes from outside, so nothing in it may land outside `dest` or point outside it: absolute
// names, ".." components and device or FIFO entries are refused, no entry is written through a
// symbolic link, and every link is checked against the real paths of the unpacked tree (links
// can name other links, so a check of the link text alone is not enough). The content written
// is capped, so a small archive cannot fill the disk.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "larkspindle/types/error.h"

namespace larkspindle::plugins {

// Unpacks every entry of the .tar.gz `bytes` below `dest` (which must exist), writing at most
// `max_bytes` of file content (the size an entry declares counts, so a sparse file cannot slip
// past) and at most `max_entries` entries. On failure an Execution error whose text says which
// entry and why; entries written before it stay (the caller discards `dest`).
types::Result<void> unpack_tar_gz(std::string_view bytes, const std::filesystem::path& dest,
                                  std::uint64_t max_bytes = UINT64_MAX,
                                  std::uint64_t max_entries = UINT64_MAX);
// The same, reading the archive from a file.
types::Result<void> unpack_tar_gz_file(const std::filesystem::path& archive,
                                       const std::filesystem::path& dest,
                                       std::uint64_t max_bytes = UINT64_MAX,
                                       std::uint64_t max_entries = UINT64_MAX);

}  // namespace larkspindle::plugins
