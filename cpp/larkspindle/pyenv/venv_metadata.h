#pragma once

// "larkspindle-env.json", the metadata file of one cached environment. Its presence marks a
// finished environment (it is written last), and its `last_used_at` orders eviction.
//
// Written as pretty JSON with two-space indentation in the member order below and no line break
// at the end; read from any JSON layout (all four members required, unknown ones ignored, or an
// array of exactly the four values). Timestamps are decimal seconds since the epoch, as text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspindle::pyenv {

inline constexpr std::string_view kVenvMetadataFile = "larkspindle-env.json";

struct VenvMetadata {
  std::vector<std::string> deps;  // the full requirement list, as given, in order
  std::string python_version;
  std::string created_at;
  std::string last_used_at;

  bool operator==(const VenvMetadata&) const = default;
};

std::string venv_metadata_to_text(const VenvMetadata& meta);
// None when the text breaks any of the reading rules.
std::optional<VenvMetadata> parse_venv_metadata(std::string_view text);
// The file's metadata; none when it is missing, unreadable, not UTF-8 or not a record.
std::optional<VenvMetadata> read_venv_metadata(const std::filesystem::path& file);
// Replaces the file's content in one write; false when that fails.
bool write_venv_metadata(const std::filesystem::path& file, const VenvMetadata& meta);

}  // namespace larkspindle::pyenv
