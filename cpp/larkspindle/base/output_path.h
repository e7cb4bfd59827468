#pragma once

// Output files named by a manifest.
//
// Paths reach the operating system as C strings, which end at the first NUL: "out.wav\0.txt"
// would quietly write "out.wav". Every node that writes a file refuses such a path when it is
// created instead.
//
// An output path may sit in a folder others can write to, where a symbolic link planted at that
// name would make a plain open(O_TRUNC) overwrite whatever the link points at. OutputFile never
// opens the path itself: it creates a new file beside it (exclusively, never through a link) and
// renames that over the path, which replaces a link there instead of following it. The file is
// then written through its descriptor only, so a link planted later cannot redirect a write
// either; the path names the file as it grows, complete up to the last write.

#include <expected>
#include <string>
#include <string_view>

namespace larkspindle::base {

inline bool path_has_nul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

// Errors are errno values. Thread safety: none; the owner serialises every call.
class OutputFile {
 public:
  // Creates the parent directories when missing, then a new file beside `path`
  // (".<name>.<random>.part", mode 0666 less the umask) and renames it over `path`. On failure
  // nothing is left beside it.
  static std::expected<OutputFile, int> create(const std::string& path);

  OutputFile() = default;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Closes the file (what close(2) reports). Does nothing when not open.
  std::expected<void, int> close();

 private:
  explicit OutputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace larkspindle::base
