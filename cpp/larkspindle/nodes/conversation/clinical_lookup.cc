/*
 * Answers a question about a patient, found by spoken name, with one short sentence taken from a
 * JSON file of records. The first lookup loads the file and builds two indexes over it: exact
 * normalized names, and sets of three-character pieces for misheard ones. A lookup tries the exact
 * index, then scores every record by shared pieces, and words either the requested field or a
 * summary. Records, piece sets and index entries are tied together by position, so the record list
 * must keep its order once indexed.
 */
#include "larkspindle/nodes/conversation/clinical_lookup.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "larkspindle/base/env.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/text.h"
#include "larkspindle/base/unicode.h"
#include "larkspindle/nodes/conversation/unicode_text.h"

namespace larkspindle::nodes::conversation {
namespace {

// The failure as the log line quotes it: its text without the kind's prefix.
std::string failure_text(const types::Error& e) {
  if (const auto* io = e.payload_if<types::IoError>()) return io->to_string();
  return e.text();
}

constexpr std::string_view kTarget = "s2s::clinical_lookup";
// Lowest similarity, on a scale from 0 to 1, at which a record counts as the person meant.
constexpr double kFuzzyThreshold = 0.85;

// Limits the reply by code points, not bytes, so the cut never falls inside a multi-byte
// character. A reply of exactly the maximum length is returned unchanged. A longer one is
// shortened further to its last sentence mark, mark included, or left at the hard cut when it has
// none.
std::string cap_reply(std::string reply) {
  std::size_t chars = 0;
  std::size_t cut = reply.size();
  for (std::size_t i = 0; i < reply.size(); ++chars) {
    if (chars == kClinicalReplyMaxChars) {
      cut = i;
      break;
    }
    i += base::code_point_at(reply, i).length;
  }
  if (cut == reply.size()) return reply;
  reply.resize(cut);
  const std::size_t mark = reply.find_last_of(".!?;");
  if (mark != std::string::npos) reply.resize(mark + 1);
  return reply;
}

// The caller must have checked the name with is_field_name, because the final return answers
// anything unmatched with the admission time. A missing value gets a filler phrase, so the
// sentence still reads whole.
std::string field_reply(const ClinicalRecord& r, std::string_view field) {
  auto value = [](const std::optional<std::string>& v, std::string_view filler) {
    return v ? *v : std::string(filler);
  };
  if (field == "ward")
    return fmt::format("Patient {} is in {}.", r.full_name, value(r.ward, "an unrecorded ward"));
  if (field == "nhs_number")
    return fmt::format("Patient {} has NHS number {}.", r.full_name,
                       value(r.nhs_number, "(not recorded)"));
  if (field == "bed_location")
    return fmt::format("Patient {} is at {}.", r.full_name,
                       value(r.bed_location, "an unrecorded bed"));
  if (field == "admission_title")
    return fmt::format("Patient {}'s admission reason is recorded as {}.", r.full_name,
                       value(r.admission_title, "(not recorded)"));
  return fmt::format("Patient {} was admitted at {}.", r.full_name,
                     value(r.admission_timestamp, "an unrecorded time"));
}

// Missing values are left out rather than filled in, so a record with only a ward reads "Patient
// X, on Ward 7." The NHS number is not part of the summary and is given only when asked for by
// field.
std::string summary(const ClinicalRecord& r) {
  std::vector<std::string> parts{fmt::format("Patient {}", r.full_name)};
  if (r.bed_location) parts.push_back(fmt::format("is at {}", *r.bed_location));
  if (r.ward) parts.push_back(fmt::format("on {}", *r.ward));
  if (r.admission_timestamp) parts.push_back(fmt::format("admitted {}", *r.admission_timestamp));
  if (r.admission_title) parts.push_back(fmt::format("for {}", *r.admission_title));
  if (r.trust) parts.push_back(fmt::format("at {}", *r.trust));
  return fmt::format("{}.", fmt::join(parts, ", "));
}

// Keep this list in step with the branches of field_reply and the enum in spec(). A name not
// listed here gets the summary instead of an error.
bool is_field_name(std::string_view f) {
  return f == "ward" || f == "nhs_number" || f == "bed_location" || f == "admission_title" ||
         f == "admission_timestamp";
}

}  // namespace

const base::JsonRecord<ClinicalRecord>& json_describe(ClinicalRecord*) {
  using R = ClinicalRecord;
  // Built once on the first call and then shared; the language makes that initialization
  // thread-safe, and the returned reference stays valid for the rest of the program.
  static const auto record = base::JsonRecord<R>("ClinicalRecord")
                                 .field("nhs_number", &R::nhs_number)
                                 .field("full_name", &R::full_name)
                                 .field("first_name", &R::first_name)
                                 .field("surname", &R::surname)
                                 .field("ward", &R::ward)
                                 .field("bed_location", &R::bed_location)
                                 .field("admission_timestamp", &R::admission_timestamp)
                                 .field("admission_title", &R::admission_title)
                                 .field("trust", &R::trust);
  return record;
}

// Index keys and queries must both pass through here, or exact matches would fail. Letters and
// digits are lowercased, a run of white space becomes one space, and anything else vanishes
// without leaving a gap: "Mc  Kay-Lee, J." becomes "mc kaylee j".
std::string normalize_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const base::CodePoint ch = base::code_point_at(name, i);
    i += ch.length;
    if (base::is_alphanumeric(ch.code)) {
      append_lower(ch.code, out);
    } else if (base::is_white_space(ch.code)) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    }
  }
  return std::string(base::trim_white_space(out));
}

// Expects a normalized key. The added spaces make the first and last letters count as word edges:
// "anna" gives " an", "ann", "nna" and "na ". Keys of one or two bytes give an empty set and so
// can only match exactly.
std::set<std::string> name_trigrams(std::string_view key) {
  std::set<std::string> out;
  if (key.size() <= 2) return out;
  const std::string padded = " " + std::string(key) + " ";
  // Holds the byte offset of each character plus the end of the string, so a piece is always three
  // whole characters even when some take several bytes.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < padded.size(); i += base::code_point_at(padded, i).length)
    starts.push_back(i);
  starts.push_back(padded.size());
  // Adding to k instead of subtracting from the size avoids unsigned wrap-around when there are
  // few offsets.
  for (std::size_t k = 0; k + 3 < starts.size(); ++k)
    out.insert(padded.substr(starts[k], starts[k + 3] - starts[k]));
  return out;
}

ClinicalNotes index_clinical_records(std::vector<ClinicalRecord> records) {
  ClinicalNotes notes;
  notes.records = std::move(records);
  for (std::size_t p = 0; p < notes.records.size(); ++p) {
    const ClinicalRecord& r = notes.records[p];
    std::vector<std::string> keys{normalize_name(r.full_name)};
    // Indexing both orders lets "surname first" hit the exact index. The pieces of all orders go
    // into one set, which also gives the record the pairs of letters that meet across the space in
    // either order.
    if (r.first_name && r.surname) {
      keys.push_back(normalize_name(*r.first_name + " " + *r.surname));
      keys.push_back(normalize_name(*r.surname + " " + *r.first_name));
    }
    std::set<std::string> grams;
    for (const std::string& key : keys) {
      notes.name_index.emplace(key, p);  // an earlier record keeps a shared key
      grams.merge(name_trigrams(key));
    }
    // Pushed for every record, even when the set is empty, because lookup uses the same position
    // in trigrams and records.
    notes.trigrams.push_back(std::move(grams));
  }
  return notes;
}

types::Result<ClinicalNotes> load_clinical_notes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(types::Error::io(
        types::IoError::other(fmt::format("cannot open {}: {}", path, std::strerror(errno)))));
  }
  std::ostringstream text;
  text << in.rdbuf();
  // Tells a failure during reading from a file that could not be opened, so a partly read text is
  // not reported as a JSON error.
  if (in.bad()) {
    return std::unexpected(
        types::Error::io(types::IoError::other(fmt::format("cannot read {}", path))));
  }
  auto records = base::read_json_text<std::vector<ClinicalRecord>>(text.str());
  if (!records) {
    return std::unexpected(
        types::Error::invalid_data(fmt::format("parse JSON: {}", records.error().to_string())));
  }
  return index_clinical_records(std::move(*records));
}

// An explicit path comes first, then the environment variable, then the built-in default.
std::string ClinicalLookupTool::notes_path() const {
  if (path_) return *path_;
  if (std::optional<std::string> env = base::env_text(kClinicalNotesEnv)) return std::move(*env);
  return std::string(kClinicalNotesDefaultPath);
}

// Loads on first use, and concurrent callers wait for that one load. A failed load also returns
// normally from the lambda, so it counts as done: it is not tried again, notes_ stays empty, and a
// file or path changed later is not picked up. After this, notes_ is only read, which is why
// lookup needs no lock.
const ClinicalNotes& ClinicalLookupTool::notes() const {
  std::call_once(loaded_, [this] {
    const std::string path = notes_path();
    auto loaded = load_clinical_notes(path);
    if (loaded) {
      notes_ = std::move(*loaded);
      LK_LOG(info, kTarget, "loaded clinical notes fixture", base::field("path", path),
             base::field("records", notes_.records.size()));
    } else {
      LK_LOG(warn, kTarget, "clinical notes fixture missing or unreadable; tool will always miss",
             base::field("path", path), base::field("error", failure_text(loaded.error())));
    }
  });
  return notes_;
}

// The null in the field's type and enum matches lookup, where a null or absent field selects the
// summary.
ToolSpec ClinicalLookupTool::spec() const {
  ToolSpec spec;
  spec.name = std::string(kClinicalLookupName);
  spec.description =
      "Look up a patient by name and return a one-sentence clinical summary suitable as a "
      "system-prompt addendum. Use this when the user asks WHERE a patient is, WHEN they were "
      "admitted, WHICH ward / bed they're on, or for any identifier (NHS number, admission "
      "reason).";
  spec.parameters = {
      {"type", "object"},
      {"properties",
       {{"name",
         {{"type", "string"},
          {"description",
           "The patient's full name as the user said it. The tool does fuzzy matching, so "
           "transcription errors are okay."},
          {"minLength", 1}}},
        {"field",
         {{"type", {"string", "null"}},
          {"enum",
           {"bed_location", "ward", "admission_timestamp", "nhs_number", "admission_title",
            nullptr}},
          {"description",
           "Which field to retrieve. Omit / null for a default one-line summary covering bed, "
           "ward, admission time, and reason."}}}}},
      {"required", {"name"}}};
  spec.kind = ToolKind::kSideEffect;
  spec.cancelable = true;
  return spec;
}

// Only a missing, non-string or blank name is an error. Finding nobody is an ordinary reply that
// quotes the name as given, so the model can tell the user.
ContextToolResult ClinicalLookupTool::lookup(const nlohmann::json& args) const {
  const auto* name_value = base::json_key(args, "name");
  if (name_value == nullptr || !name_value->is_string()) {
    return std::unexpected(
        ContextToolError{ContextToolError::Kind::kInvalidArgs, "missing required `name`"});
  }
  const std::string name(base::trim_white_space(name_value->get_ref<const std::string&>()));
  if (name.empty()) {
    return std::unexpected(
        ContextToolError{ContextToolError::Kind::kInvalidArgs, "`name` must be non-empty"});
  }
  // A field that is not a string is treated as absent and leads to the summary.
  const auto field = base::json_as_string(base::json_key(args, "field"));
  const ClinicalNotes& n = notes();
  const std::string key = normalize_name(name);
  const ClinicalRecord* found = nullptr;
  // An exact hit skips the scoring, so a close but different name cannot outrank it.
  if (auto it = n.name_index.find(key); it != n.name_index.end()) {
    found = &n.records[it->second];
  } else {
    const std::set<std::string> q = name_trigrams(key);
    double best = 0.0;
    // With no pieces in the query there is nothing to compare, and the empty check also keeps the
    // division below from having a zero divisor. Skipping records without pieces does the same for
    // the other side.
    for (std::size_t p = 0; p < n.records.size() && !q.empty(); ++p) {
      const std::set<std::string>& r = n.trigrams[p];
      if (r.empty()) continue;
      // Walking the smaller set and probing the larger gives the same count with fewer probes.
      const auto& small = q.size() <= r.size() ? q : r;
      const auto& large = q.size() <= r.size() ? r : q;
      std::size_t shared = 0;
      for (const auto& g : small) shared += large.count(g);
      // Cosine similarity of the two sets: shared pieces divided by the geometric mean of their
      // sizes. For two sets of 25, 22 shared pieces give 0.88 and pass, while 21 give 0.84 and do
      // not.
      const double similarity =
          static_cast<double>(shared) /
          (std::sqrt(static_cast<double>(q.size())) * std::sqrt(static_cast<double>(r.size())));
      // The strict comparison keeps the earlier record on a tie, the same preference the name
      // index has for shared keys.
      if (similarity >= kFuzzyThreshold && (found == nullptr || similarity > best)) {
        found = &n.records[p];
        best = similarity;
      }
    }
  }
  if (found == nullptr) return fmt::format("No patient record found for '{}'.", name);
  std::string reply =
      field && is_field_name(*field) ? field_reply(*found, *field) : summary(*found);
  return cap_reply(std::move(reply));
}

// Never suspends: the lookup runs to its end inside the coroutine, and the first one includes
// reading the file. Taking args by value keeps them alive in the coroutine's frame.
base::Task<ContextToolResult> ClinicalLookupTool::call(nlohmann::json args) const {
  co_return lookup(args);
}

}  // namespace larkspindle::nodes::conversation
