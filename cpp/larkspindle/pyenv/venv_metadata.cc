/*
 * Turns an environment's metadata record into JSON text and back, and stores that text in a file.
 * Reading passes the file's bytes through a UTF-8 check before parsing; writing builds the whole
 * text before the file is opened. The field table and the writer list the same four members
 * separately, so a new member has to be added to both.
 */
#include "larkspindle/pyenv/venv_metadata.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "larkspindle/base/json_record.h"
#include "larkspindle/base/json_writer.h"
#include "larkspindle/base/utf8.h"

namespace larkspindle::pyenv {

const base::JsonRecord<VenvMetadata>& json_describe(VenvMetadata*) {
  static const auto record = base::JsonRecord<VenvMetadata>("VenvMetadata")
                                 .field("deps", &VenvMetadata::deps)
                                 .field("python_version", &VenvMetadata::python_version)
                                 .field("created_at", &VenvMetadata::created_at)
                                 .field("last_used_at", &VenvMetadata::last_used_at);
  return record;
}

std::string venv_metadata_to_text(const VenvMetadata& meta) {
  // The ordered type keeps insertion order; nlohmann's default object would sort the keys and put
  // "created_at" first.
  nlohmann::ordered_json o;
  o["deps"] = meta.deps;
  o["python_version"] = meta.python_version;
  o["created_at"] = meta.created_at;
  o["last_used_at"] = meta.last_used_at;
  return base::json_to_string_pretty(o);
}

std::optional<VenvMetadata> parse_venv_metadata(std::string_view text) {
  auto read = base::read_json_text<VenvMetadata>(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<VenvMetadata> read_venv_metadata(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file sets eof but not bad, so a complete read passes.
  if (in.bad() || !base::is_valid_utf8(text)) return std::nullopt;
  return parse_venv_metadata(text);
}

bool write_venv_metadata(const std::filesystem::path& file, const VenvMetadata& meta) {
  const std::string text = venv_metadata_to_text(meta);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushing before the state is checked lets a failure to write out buffered bytes show in the
  // result.
  out.flush();
  return out.good();
}

}  // namespace larkspindle::pyenv
