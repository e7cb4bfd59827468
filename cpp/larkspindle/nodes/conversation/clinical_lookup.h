#pragma once

// ClinicalLookupTool ("clinical_lookup"): finds a patient in a JSON notes file by the name a user
// said (exact match on a normalised name, then trigram similarity >= 0.85) and answers one
// English sentence about the patient, meant as an addendum to an audio model's system prompt.
//
// The notes file is deployment data: a JSON array of ClinicalRecord objects. Its path is the
// tool's explicit path, else LARKSPINDLE_CLINICAL_NOTES_FILE, else
// "tests/fixtures/clinical_notes.json" (relative to the working directory). It is read once, on
// the first call; a missing or bad file leaves the tool with no records (a warning), so every
// lookup answers that no record was found.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "larkspindle/base/json_record.h"
#include "larkspindle/nodes/conversation/context_tool.h"
#include "larkspindle/types/error.h"

namespace larkspindle::nodes::conversation {

inline constexpr std::string_view kClinicalLookupName = "clinical_lookup";
inline constexpr std::string_view kClinicalNotesEnv = "LARKSPINDLE_CLINICAL_NOTES_FILE";
inline constexpr std::string_view kClinicalNotesDefaultPath = "tests/fixtures/clinical_notes.json";
// Replies longer than this many characters are cut (after their last sentence mark within it).
inline constexpr std::size_t kClinicalReplyMaxChars = 800;

struct ClinicalRecord {
  std::optional<std::string> nhs_number;
  std::string full_name;
  std::optional<std::string> first_name;
  std::optional<std::string> surname;
  std::optional<std::string> ward;
  std::optional<std::string> bed_location;
  std::optional<std::string> admission_timestamp;
  std::optional<std::string> admission_title;
  std::optional<std::string> trust;
};
const base::JsonRecord<ClinicalRecord>& json_describe(ClinicalRecord*);

// Alphanumerics lower-cased (full mapping), white-space runs to one blank, everything else
// dropped, trimmed.
std::string normalize_name(std::string_view name);
// The windows of three characters of " key " (empty for keys of at most 2 bytes).
std::set<std::string> name_trigrams(std::string_view key);

struct ClinicalNotes {
  std::vector<ClinicalRecord> records;
  std::unordered_map<std::string, std::size_t> name_index;  // match key → first record
  std::vector<std::set<std::string>> trigrams;              // per record, all its keys
};
// Builds the index of `records`.
ClinicalNotes index_clinical_records(std::vector<ClinicalRecord> records);
// Reads and indexes a notes file. Errors: Io "cannot open {path}: {why}" / "cannot read {path}",
// or InvalidData "parse JSON: {}".
types::Result<ClinicalNotes> load_clinical_notes(const std::string& path);

class ClinicalLookupTool final : public ContextTool {
 public:
  // Does no I/O. Without a path the file is found at the first call (see above).
  explicit ClinicalLookupTool(std::optional<std::string> path = std::nullopt)
      : path_(std::move(path)) {}

  std::string name() const override { return std::string(kClinicalLookupName); }
  ToolSpec spec() const override;
  base::Task<ContextToolResult> call(nlohmann::json args) const override;

  // The answer for `args`, synchronously (what `call` completes with).
  ContextToolResult lookup(const nlohmann::json& args) const;
  // The path the notes are (or will be) read from.
  std::string notes_path() const;

 private:
  const ClinicalNotes& notes() const;

  std::optional<std::string> path_;
  mutable std::once_flag loaded_;
  mutable ClinicalNotes notes_;
};

}  // namespace larkspindle::nodes::conversation
