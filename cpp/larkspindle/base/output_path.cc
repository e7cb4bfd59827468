/*
 * Opens an output file by creating a fresh one under a temporary name and renaming it onto the
 * requested path. The rename comes before any data is written, so the path already names the new,
 * empty file when create returns. Errors are errno values.
 */
#include "larkspindle/base/output_path.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <utility>

namespace larkspindle::base {

std::expected<OutputFile, int> OutputFile::create(const std::string& path) {
  const std::filesystem::path target(path);
  const std::filesystem::path name = target.filename();
  // Rejects paths that name no file, such as "out/" or "..".
  if (name.empty() || name == "." || name == "..") return std::unexpected(EISDIR);
  const std::filesystem::path dir = target.parent_path();
  if (!dir.empty()) {
    std::error_code ignored;  // a failure shows up as the open failure below
    std::filesystem::create_directories(dir, ignored);
  }
  std::random_device seed;
  std::mt19937_64 rng((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Staying in the target's directory keeps the rename within one file system: "out/a.txt" goes
    // through "out/.a.txt.<16 hex digits>.part".
    const std::string temp = (dir / fmt::format(".{}.{:016x}.part", name.string(), rng())).string();
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(errno);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      // Saved first, since unlink and close may overwrite errno.
      const int err = errno;
      ::unlink(temp.c_str());
      ::close(fd);
      return std::unexpected(err);
    }
    return OutputFile(fd);
  }
  return std::unexpected(EEXIST);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OutputFile::~OutputFile() { (void)close(); }

std::expected<void, int> OutputFile::close() {
  // Clearing fd_ first makes a second close, or the destructor, a no-op even after a failure. The
  // destructor and move assignment discard the error, so callers who need it must call close
  // themselves.
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) return {};
  if (::close(fd) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace larkspindle::base
