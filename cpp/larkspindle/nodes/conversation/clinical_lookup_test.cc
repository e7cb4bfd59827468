/*
 * Runs the clinical lookup tool against small notes files written to the temp directory and
 * compares whole reply strings. Each lookup goes through `answer`, which turns a result into one
 * string, so hits, misses and argument errors can share one table. A tool reads its notes at its
 * first lookup, so the `NotesFile` behind it must still exist then. One test changes the process
 * environment and clears the variable again at its end.
 */
#include "larkspindle/nodes/conversation/clinical_lookup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/nodes/conversation/context_tool.h"

namespace larkspindle::nodes::conversation {
namespace {

// A notes file of invented patients, written for the test.
class NotesFile {
 public:
  // The process id keeps parallel test runs apart and the counter keeps files within one run
  // apart. The stream is a temporary, so it is flushed and closed at the end of its statement,
  // before a tool can read the file.
  explicit NotesFile(const std::string& text) {
    path_ =
        (std::filesystem::temp_directory_path() / ("clinical_notes_" + std::to_string(::getpid()) +
                                                   "_" + std::to_string(counter_++) + ".json"))
            .string();
    std::ofstream(path_) << text;
  }
  ~NotesFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

// The last record normalises to the same key as the first, so a reply naming "Elsewhere" would
// mean that a later duplicate had replaced the earlier record. Amy Smith and Ann Lee lack fields
// on purpose, to reach the wording for unrecorded values.
const char* kNotes = R"([
  {"full_name": "Jo Bloggs", "first_name": "Jo", "surname": "Bloggs", "ward": "Ward 9",
   "bed_location": "Bed 4"},
  {"full_name": "Amy Smith", "nhs_number": "000 111 2222"},
  {"full_name": "Christopher Fitzgerald"},
  {"full_name": "Margaret Thompson"},
  {"full_name": "Alexandra Montgomery"},
  {"full_name": "Ann Lee", "ward": "Ward 7"},
  {"full_name": "JO BLOGGS", "ward": "Elsewhere"}
])";

std::string answer(const ClinicalLookupTool& tool, const char* args) {
  auto got = tool.lookup(*base::parse_json(args));
  if (!got) return "error: " + got.error().to_string();
  return got->value_or("<none>");
}

TEST(ClinicalLookup, ExactFuzzyAndFieldReplies) {
  NotesFile file(kNotes);
  ClinicalLookupTool tool(file.path());
  struct Case {
    const char* args;
    const char* reply;
  };
  // The first three names differ in case, blanks, word order or punctuation and still hit. A field
  // that is unknown, in the wrong case or not a string falls back to the general sentence.
  // "Cristopher Fitzgerald" shares 19 of its 21 trigrams with the recorded name and hits;
  // "Margaret Thomson" shares 14 of 16 and "Alexandra Montgomary" 17 of 20, and both miss. "Jo"
  // alone is too short to have trigrams.
  const std::vector<Case> cases = {
      {R"({"name":"  jo   BLOGGS "})", "Patient Jo Bloggs, is at Bed 4, on Ward 9."},
      {R"({"name":"Bloggs Jo"})", "Patient Jo Bloggs, is at Bed 4, on Ward 9."},
      {R"({"name":"Jo Bloggs."})", "Patient Jo Bloggs, is at Bed 4, on Ward 9."},
      {R"({"name":"Jo Bloggs","field":"ward"})", "Patient Jo Bloggs is in Ward 9."},
      {R"({"name":"Jo Bloggs","field":"Ward"})", "Patient Jo Bloggs, is at Bed 4, on Ward 9."},
      {R"({"name":"Jo Bloggs","field":42})", "Patient Jo Bloggs, is at Bed 4, on Ward 9."},
      {R"({"name":"ann lee","field":"bed_location"})", "Patient Ann Lee is at an unrecorded bed."},
      {R"({"name":"Amy Smith","field":"nhs_number"})",
       "Patient Amy Smith has NHS number 000 111 2222."},
      {R"({"name":"Amy Smith","field":"admission_title"})",
       "Patient Amy Smith's admission reason is recorded as (not recorded)."},
      {R"({"name":"Amy Smith","field":"admission_timestamp"})",
       "Patient Amy Smith was admitted at an unrecorded time."},
      {R"({"name":"Amy Smith"})", "Patient Amy Smith."},
      {R"({"name":"Cristopher Fitzgerald"})", "Patient Christopher Fitzgerald."},
      {R"({"name":"Margaret Thomson"})", "No patient record found for 'Margaret Thomson'."},
      {R"({"name":"Alexandra Montgomary"})", "No patient record found for 'Alexandra Montgomary'."},
      {R"({"name":"Jo"})", "No patient record found for 'Jo'."},
      {R"({"name":"  "})", "error: invalid args: `name` must be non-empty"},
      {R"({"field":"ward"})", "error: invalid args: missing required `name`"},
      {R"({"name":3})", "error: invalid args: missing required `name`"},
      {R"("Jo Bloggs")", "error: invalid args: missing required `name`"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(tool, c.args), c.reply) << c.args;
  // Punctuation is dropped, not turned into a blank, so "Mary-Jane" becomes one word while the
  // blanks around the comma collapse into one.
  EXPECT_EQ(normalize_name("  O'Brien ,  Mary-Jane"), "obrien maryjane");
  EXPECT_EQ(name_trigrams("abc"), (std::set<std::string>{" ab", "abc", "bc "}));
  EXPECT_TRUE(name_trigrams("ab").empty());
}

TEST(ClinicalLookup, LongRepliesAreCutAtASentenceMark) {
  // The words before the reason take 50 characters, so the ';' is character 551 and the full reply
  // would be 1053 long. The limit of 800 falls among the y's, and the cut goes back to the ';'.
  const std::string reason = std::string(500, 'x') + "; " + std::string(500, 'y');
  NotesFile file(R"([{"full_name":"Ann Lee","admission_title":")" + reason + R"("}])");
  ClinicalLookupTool tool(file.path());
  const std::string reply = answer(tool, R"({"name":"Ann Lee","field":"admission_title"})");
  EXPECT_LE(reply.size(), kClinicalReplyMaxChars);
  EXPECT_EQ(reply.back(), ';');
}

TEST(ClinicalLookup, BadOrMissingFilesMissEveryLookupWithOneWarning) {
  // Three ways to fail: an object where an array is expected, a record without `full_name`, and
  // JSON that breaks off. All three must be reported as parse errors.
  for (const std::string& text : {std::string(R"({"full_name":"Ann Lee"})"),
                                  std::string(R"([{"ward":"Ward 1"}])"), std::string("[")}) {
    NotesFile file(text);
    ClinicalLookupTool tool(file.path());
    base::LogCapture logs("warn");
    EXPECT_EQ(answer(tool, R"({"name":"Ann Lee"})"), "No patient record found for 'Ann Lee'.");
    // The second lookup must not read the file or warn again; the count below checks this.
    EXPECT_EQ(answer(tool, R"({"name":"Ann Lee"})"), "No patient record found for 'Ann Lee'.");
    int warnings = 0;
    for (const auto& r : logs.records()) {
      if (r.message != "clinical notes fixture missing or unreadable; tool will always miss")
        continue;
      ++warnings;
      EXPECT_THAT(*r.field("error"), ::testing::StartsWith("parse JSON: ")) << text;
    }
    EXPECT_EQ(warnings, 1) << text;
  }
  // A file that cannot be opened also ends in an ordinary miss, not in an error result.
  ClinicalLookupTool missing("/nonexistent/clinical_notes.json");
  EXPECT_EQ(answer(missing, R"({"name":"Jo"})"), "No patient record found for 'Jo'.");
}

TEST(ClinicalLookup, PathComesFromTheToolThenTheEnvironmentThenTheDefault) {
  ::unsetenv("LARKSPINDLE_CLINICAL_NOTES_FILE");
  EXPECT_EQ(ClinicalLookupTool().notes_path(), "tests/fixtures/clinical_notes.json");
  // `file` has to outlive the first lookup of `from_env`, since constructing the tool or asking
  // for its path does not load the notes.
  NotesFile file(kNotes);
  ::setenv("LARKSPINDLE_CLINICAL_NOTES_FILE", file.path().c_str(), 1);
  ClinicalLookupTool from_env;
  EXPECT_EQ(from_env.notes_path(), file.path());
  EXPECT_EQ(answer(from_env, R"({"name":"Ann Lee"})"), "Patient Ann Lee, on Ward 7.");
  // The variable is still set here, which shows that an explicit path wins over it.
  EXPECT_EQ(ClinicalLookupTool("explicit.json").notes_path(), "explicit.json");
  ::unsetenv("LARKSPINDLE_CLINICAL_NOTES_FILE");
}

TEST(ClinicalLookup, SpecDescribesTheTool) {
  const ToolSpec spec = ClinicalLookupTool().spec();
  EXPECT_EQ(spec.name, "clinical_lookup");
  EXPECT_EQ(spec.kind, ToolKind::kSideEffect);
  EXPECT_TRUE(spec.cancelable);
  EXPECT_EQ(spec.parameters["required"], nlohmann::json::array({"name"}));
  // The closing null in the enum lets a model send `field` as null instead of leaving it out.
  EXPECT_EQ(spec.parameters["properties"]["field"]["enum"].back(), nullptr);
  auto registry = default_context_tool_registry();
  EXPECT_EQ(registry->names(), std::vector<std::string>{"clinical_lookup"});
  EXPECT_NE(registry->get("clinical_lookup"), nullptr);
  EXPECT_EQ(registry->get("Clinical_lookup"), nullptr);
}

}  // namespace
}  // namespace larkspindle::nodes::conversation
