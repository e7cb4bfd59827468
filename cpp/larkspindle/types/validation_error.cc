/*
 * Renders validation failures in two forms, a debug string and ordered JSON. One table holds both
 * spellings of every constraint kind, and the constraint's methods look their name up there; the
 * error's methods call those for the constraint and add the text fields around it. The list
 * function gathers the per-error objects into one array and leaves the layout to the base writer.
 */
#include "larkspindle/types/validation_error.h"

#include "larkspindle/base/json_writer.h"
#include "larkspindle/types/debug_text.h"

namespace larkspindle::types {
namespace {

struct ConstraintName {
  std::string_view json;
  std::string_view debug;
};

// Indexed by the numeric value of Kind, so the rows must keep the enum's order: kMinLength is 8
// and picks the ninth row. A new kind needs its row at the same position.
constexpr ConstraintName kConstraintNames[] = {
    {"type", "Type"},
    {"required", "Required"},
    {"minimum", "Minimum"},
    {"maximum", "Maximum"},
    {"exclusive_minimum", "ExclusiveMinimum"},
    {"exclusive_maximum", "ExclusiveMaximum"},
    {"enum", "Enum"},
    {"pattern", "Pattern"},
    {"min_length", "MinLength"},
    {"max_length", "MaxLength"},
    {"min_items", "MinItems"},
    {"max_items", "MaxItems"},
    {"additional_properties", "AdditionalProperties"},
    {"format", "Format"},
    {"other", "Other"},
};

}  // namespace

std::string_view ValidationConstraint::json_name() const {
  return kConstraintNames[static_cast<size_t>(kind_)].json;
}

std::string ValidationConstraint::debug() const {
  std::string out(kConstraintNames[static_cast<size_t>(kind_)].debug);
  if (kind_ == Kind::kOther) {
    out.push_back('(');
    append_debug_quoted(out, other_);
    out.push_back(')');
  }
  return out;
}

nlohmann::ordered_json ValidationConstraint::to_json() const {
  // The bare name "other" would lose the carried text, hence an object for this kind.
  if (kind_ == Kind::kOther) return nlohmann::ordered_json{{"other", other_}};
  return std::string(json_name());
}

std::string ValidationError::debug() const {
  std::string out = "ValidationError { node_id: ";
  append_debug_quoted(out, node_id);
  out.append(", node_type: ");
  append_debug_quoted(out, node_type);
  out.append(", path: ");
  append_debug_quoted(out, path);
  out.append(", constraint: ");
  out.append(constraint.debug());
  out.append(", expected: ");
  append_debug_quoted(out, expected);
  out.append(", received: ");
  append_debug_quoted(out, received);
  out.append(", message: ");
  append_debug_quoted(out, message);
  out.append(" }");
  return out;
}

nlohmann::ordered_json ValidationError::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so these assignments fix the key order of the output.
  j["node_id"] = node_id;
  j["node_type"] = node_type;
  j["path"] = path;
  j["constraint"] = constraint.to_json();
  j["expected"] = expected;
  j["received"] = received;
  j["message"] = message;
  return j;
}

std::string validation_errors_pretty_json(const std::vector<ValidationError>& errors) {
  // Starting from an explicit array makes an empty list print as [] and not as null.
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& e : errors) arr.push_back(e.to_json());
  return base::json_to_string_pretty(arr);
}

}  // namespace larkspindle::types
