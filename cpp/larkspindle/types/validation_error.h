#pragma once

// The parameter-validation record carried by Error::Validation. It lives here, below the
// manifest layer that fills it, because the system-wide error must be able to hold it.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace larkspindle::types {

// Which kind of schema rule failed. The first fourteen name the JSON Schema keyword of the same
// meaning; Other carries the name of any other rule.
class ValidationConstraint {
 public:
  enum class Kind {
    kType,
    kRequired,
    kMinimum,
    kMaximum,
    kExclusiveMinimum,
    kExclusiveMaximum,
    kEnum,
    kPattern,
    kMinLength,
    kMaxLength,
    kMinItems,
    kMaxItems,
    kAdditionalProperties,
    kFormat,
    kOther,
  };

  ValidationConstraint(Kind kind = Kind::kType) : kind_(kind) {}  // NOLINT: implicit on purpose
  static ValidationConstraint other(std::string text) {
    ValidationConstraint c(Kind::kOther);
    c.other_ = std::move(text);
    return c;
  }

  Kind kind() const { return kind_; }
  // The carried text of Other; empty for the other kinds.
  const std::string& other_text() const { return other_; }

  // "min_length", ...; "other" for Other.
  std::string_view json_name() const;
  // "MinLength", ...; Other("text") for Other.
  std::string debug() const;
  // A string with the JSON name, or {"other": text} for Other.
  nlohmann::ordered_json to_json() const;

  friend bool operator==(const ValidationConstraint&, const ValidationConstraint&) = default;

 private:
  Kind kind_;
  std::string other_;
};

struct ValidationError {
  std::string node_id{};    // the node whose parameters failed
  std::string node_type{};  // that node's type name
  std::string path{};       // where in the parameters the failing value sits
  ValidationConstraint constraint{};
  std::string expected{};  // what the rule asks for
  std::string received{};  // what was found
  std::string message{};   // a sentence describing the failure

  // ValidationError { node_id: "a", ..., constraint: MinLength, ... }
  std::string debug() const;
  // An object with the seven keys in declaration order (not byte order).
  nlohmann::ordered_json to_json() const;

  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

// The list as a pretty JSON array (two-space indent, "[]" when empty), as the Python boundary
// reports it. Texts that are not UTF-8 are written with U+FFFD in place of the bad bytes.
std::string validation_errors_pretty_json(const std::vector<ValidationError>& errors);

}  // namespace larkspindle::types
