#pragma once

// Unpacking of downloaded source archives (gzip-compressed tar) into a cache folder. The archive
// comes from outside, so nothing in it may land outside `dest`: absolute names, ".." components,
// links pointing out of the folder and device or FIFO entries are refused, and no entry is
// written through a symbolic link.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace larkspindle::plugins {

// Unpacks every entry of the .tar.gz `bytes` below `dest` (which must exist). On failure the
// error text says which entry and why; entries written before it stay.
std::expected<void, std::string> unpack_tar_gz(std::string_view bytes,
                                               const std::filesystem::path& dest);

}  // namespace larkspindle::plugins
