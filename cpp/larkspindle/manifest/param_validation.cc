/*
 * Checks a node's params against a JSON Schema in one recursive walk and turns the broken rules
 * into an error or a readable report. The walk goes down params and schema together, carrying a
 * JSON pointer to the current value, and each failed rule appends a record to a list held by the
 * validator. A failed rule does not stop the checks after it, so one run can report several
 * problems. Trial matches for anyOf, oneOf and not run in a separate validator, whose records are
 * dropped and only their presence counts.
 */
#include "larkspindle/manifest/param_validation.h"

#include <fmt/format.h>

#include <cmath>

#include "larkspindle/base/text.h"

namespace larkspindle::manifest {

std::string validation_report(const std::vector<types::ValidationError>& errors) {
  return fmt::format("Parameter validation failed ({} error(s)):\n{}", errors.size(),
                     types::validation_errors_pretty_json(errors));
}

std::string validation_report(const types::Error& error) {
  // Both the kind and the payload type must fit before the list is used. Since *list is a vector,
  // the call below picks the other overload and does not recurse.
  if (const auto* list = error.payload_if<std::vector<types::ValidationError>>();
      list != nullptr && error.is(types::ErrorKind::kValidation)) {
    return validation_report(*list);
  }
  return error.message();
}

}  // namespace larkspindle::manifest

namespace larkspindle::manifest {
namespace {

using types::ValidationConstraint;
using types::ValidationError;
using Kind = ValidationConstraint::Kind;

// Nested $ref expansions beyond this are taken as a loop and reported once.
constexpr int kMaxRefDepth = 64;

// Names the stored kind of a value for messages. A float is "number" even without a fraction, so
// 2.5 against an integer type reads "expected integer, found number".
std::string type_name(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer";
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "unknown";
  }
}

// Tests a value against one schema type name. An integer also passes as "number", and a name
// outside this list matches no value, so a schema that allows only such a name rejects everything.
bool has_type(const nlohmann::json& v, const std::string& t) {
  if (t == "null") return v.is_null();
  if (t == "boolean") return v.is_boolean();
  if (t == "string") return v.is_string();
  if (t == "array") return v.is_array();
  if (t == "object") return v.is_object();
  if (t == "number") return v.is_number();
  if (t == "integer") {
    if (v.is_number_integer()) return true;
    // A float with no fraction counts as an integer, as JSON Schema has it.
    return v.is_number_float() && std::isfinite(v.get<double>()) &&
           std::floor(v.get<double>()) == v.get<double>();
  }
  return false;
}

// Makes a key usable as one step of a JSON pointer: "a/b~c" becomes "a~1b~0c". Working character
// by character keeps the "~" of an inserted "~1" from being escaped again.
std::string escape_pointer_token(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// Writes a value on one line for a record. The replace handler matters because dump otherwise
// throws on a string that is not valid UTF-8, and a report would then end in an exception.
std::string compact(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Holds the state of one walk: the collected records and the number of $ref expansions now open.
// Node names and schema are only referred to, so they must outlive the object, while add copies
// the names into each record.
class Validator {
 public:
  Validator(std::string_view node_id, std::string_view node_type, const nlohmann::json& root)
      : node_id_(node_id), node_type_(node_type), root_(root) {}

  void walk(const nlohmann::json& v, const nlohmann::json& schema, const std::string& path,
            int depth) {
    // A schema may be a plain boolean: true accepts any value and false rejects any.
    if (schema.is_boolean()) {
      if (!schema.get<bool>())
        add(path, ValidationConstraint::other("false"), "nothing", compact(v),
            "no value is allowed here");
      return;
    }
    // A schema that is neither boolean nor object sets no rule, so the value passes.
    if (!schema.is_object()) return;
    if (auto ref = schema.find("$ref"); ref != schema.end() && ref->is_string()) {
      const nlohmann::json* target = resolve(ref->get<std::string>());
      // An unknown target and an expansion beyond the limit get the same record. With {"$ref":
      // "#"} the walk opens 64 expansions on the same value, and the next one is reported here and
      // ends the loop.
      if (target == nullptr || ref_depth_ >= kMaxRefDepth) {
        add(path, ValidationConstraint::other("$ref"), ref->get<std::string>(), compact(v),
            "schema reference cannot be resolved");
        return;
      }
      // Counted apart from the params' depth: only a chain of references without progress
      // through the params can loop.
      ++ref_depth_;
      walk(v, *target, path, depth + 1);
      // Lowered once the target is done, so references that stand side by side do not add up and
      // only nested ones count. Keywords next to the $ref are then checked as well.
      --ref_depth_;
    }
    check_type(v, schema, path);
    check_enum(v, schema, path);
    // These checks depend on the kind of the value, not on the schema's type keyword. A minimum
    // therefore says nothing about a string, which only the type check can refuse.
    if (v.is_number()) check_numbers(v.get<double>(), schema, path);
    if (v.is_string()) check_string(v.get<std::string>(), schema, path);
    if (v.is_array()) check_array(v, schema, path, depth);
    if (v.is_object()) check_object(v, schema, path, depth);
    check_combinators(v, schema, path, depth);
  }

  // Moves the records out, so call it once, after the walk has ended.
  std::vector<ValidationError> take() { return std::move(errors_); }

 private:
  // Finds the target of a local reference, or null. "#" is the whole schema, and "#/definitions/x"
  // loses its "#" to become the pointer "/definitions/x"; other forms are not looked up. The
  // result points into the root schema, so it is valid only as long as that is.
  const nlohmann::json* resolve(const std::string& ref) const {
    if (ref == "#") return &root_;
    if (!ref.starts_with("#/")) return nullptr;
    try {
      const nlohmann::json::json_pointer ptr(ref.substr(1));
      return root_.contains(ptr) ? &root_.at(ptr) : nullptr;
    } catch (const nlohmann::json::exception&) {
      return nullptr;
    }
  }

  void add(const std::string& path, ValidationConstraint c, std::string expected,
           std::string received, std::string message) {
    errors_.push_back({std::string(node_id_), std::string(node_type_), path, std::move(c),
                       std::move(expected), std::move(received), std::move(message)});
  }

  void check_type(const nlohmann::json& v, const nlohmann::json& schema, const std::string& path) {
    auto t = schema.find("type");
    if (t == schema.end()) return;
    // The keyword may be one name or a list of names, of which one match is enough. Entries that
    // are not strings are skipped, and if none remain the keyword sets no rule.
    std::vector<std::string> allowed;
    if (t->is_string()) allowed.push_back(t->get<std::string>());
    if (t->is_array()) {
      for (const auto& e : *t) {
        if (e.is_string()) allowed.push_back(e.get<std::string>());
      }
    }
    if (allowed.empty()) return;
    for (const auto& a : allowed) {
      if (has_type(v, a)) return;
    }
    std::string expected;
    // Joins the names for the message: ["string", "null"] gives "string or null".
    for (std::size_t i = 0; i < allowed.size(); ++i) expected += (i ? " or " : "") + allowed[i];
    add(path, Kind::kType, expected, type_name(v),
        fmt::format("expected {}, found {}", expected, type_name(v)));
  }

  void check_enum(const nlohmann::json& v, const nlohmann::json& schema, const std::string& path) {
    // Options are compared as JSON values, so 1 equals 1.0. An empty list matches nothing and
    // always gives a record.
    if (auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
      for (const auto& option : *e) {
        if (option == v) return;
      }
      add(path, Kind::kEnum, compact(*e), compact(v),
          fmt::format("value {} is not one of {}", compact(v), compact(*e)));
    }
    // Presence of the key decides, so a const of null is a real rule that admits only null.
    if (auto c = schema.find("const"); c != schema.end() && *c != v) {
      add(path, ValidationConstraint::other("const"), compact(*c), compact(v),
          fmt::format("value {} is not {}", compact(v), compact(*c)));
    }
  }

  // Applies the four bounds through one helper that looks up the keyword, skips it unless it is a
  // number, and records a failure. With a minimum of 10, the value 2.5 gives "2.5 is not >= 10".
  // Each test negates the wanted comparison, so NaN, for which every comparison is false, fails.
  void check_numbers(double x, const nlohmann::json& schema, const std::string& path) {
    auto bound = [&](const char* key, Kind kind, auto fails, const char* words) {
      auto b = schema.find(key);
      if (b == schema.end() || !b->is_number()) return;
      if (fails(x, b->get<double>())) {
        add(path, kind, fmt::format("{} {}", words, compact(*b)), fmt::format("{}", x),
            fmt::format("{} is not {} {}", x, words, compact(*b)));
      }
    };
    bound(
        "minimum", Kind::kMinimum, [](double a, double b) { return !(a >= b); }, ">=");
    bound(
        "maximum", Kind::kMaximum, [](double a, double b) { return !(a <= b); }, "<=");
    bound(
        "exclusiveMinimum", Kind::kExclusiveMinimum, [](double a, double b) { return !(a > b); },
        ">");
    bound(
        "exclusiveMaximum", Kind::kExclusiveMaximum, [](double a, double b) { return !(a < b); },
        "<");
  }

  void check_string(const std::string& s, const nlohmann::json& schema, const std::string& path) {
    const std::size_t n = base::code_point_count(s);  // as JSON Schema counts
    // A limit counts only when it is stored as an unsigned integer, which is how the JSON parser
    // keeps non-negative whole numbers. A negative or fractional limit is ignored, here and in the
    // other length and item limits.
    if (auto m = schema.find("minLength");
        m != schema.end() && m->is_number_unsigned() && n < m->get<std::uint64_t>()) {
      add(path, Kind::kMinLength, fmt::format("at least {} characters", m->get<std::uint64_t>()),
          fmt::format("{} characters", n), "string is too short");
    }
    if (auto m = schema.find("maxLength");
        m != schema.end() && m->is_number_unsigned() && n > m->get<std::uint64_t>()) {
      add(path, Kind::kMaxLength, fmt::format("at most {} characters", m->get<std::uint64_t>()),
          fmt::format("{} characters", n), "string is too long");
    }
  }

  void check_array(const nlohmann::json& v, const nlohmann::json& schema, const std::string& path,
                   int depth) {
    if (auto m = schema.find("minItems");
        m != schema.end() && m->is_number_unsigned() && v.size() < m->get<std::uint64_t>()) {
      add(path, Kind::kMinItems, fmt::format("at least {} items", m->get<std::uint64_t>()),
          fmt::format("{} items", v.size()), "array has too few items");
    }
    if (auto m = schema.find("maxItems");
        m != schema.end() && m->is_number_unsigned() && v.size() > m->get<std::uint64_t>()) {
      add(path, Kind::kMaxItems, fmt::format("at most {} items", m->get<std::uint64_t>()),
          fmt::format("{} items", v.size()), "array has too many items");
    }
    auto items = schema.find("items");
    if (items == schema.end()) return;
    for (std::size_t i = 0; i < v.size(); ++i) {
      const std::string at = path + "/" + std::to_string(i);
      // A list of schemas applies by position, and elements past its end are not checked: with two
      // schemas, the third element passes. A single schema applies to every element.
      if (items->is_array()) {
        if (i < items->size()) walk(v[i], (*items)[i], at, depth + 1);
      } else {
        walk(v[i], *items, at, depth + 1);
      }
    }
  }

  void check_object(const nlohmann::json& v, const nlohmann::json& schema, const std::string& path,
                    int depth) {
    if (auto req = schema.find("required"); req != schema.end() && req->is_array()) {
      for (const auto& key : *req) {
        if (key.is_string() && !v.contains(key.get<std::string>())) {
          // The path names the property that is absent, not the object around it, so a missing
          // "rate" in the params themselves is reported at "/rate".
          add(path + "/" + escape_pointer_token(key.get<std::string>()), Kind::kRequired, "a value",
              "nothing", fmt::format("missing required property '{}'", key.get<std::string>()));
        }
      }
    }
    auto props = schema.find("properties");
    auto extra = schema.find("additionalProperties");
    for (const auto& [key, value] : v.items()) {
      const std::string at = path + "/" + escape_pointer_token(key);
      // A key listed in properties is checked by its own schema alone; additionalProperties covers
      // just the keys left over. Without that keyword, those are accepted unchecked.
      if (props != schema.end() && props->is_object() && props->contains(key)) {
        walk(value, (*props)[key], at, depth + 1);
      } else if (extra != schema.end()) {
        // A plain false is handled here so that the record names the property and the right
        // constraint. Through walk it would become the general record of a false schema.
        if (extra->is_boolean() && !extra->get<bool>()) {
          add(at, Kind::kAdditionalProperties, "no further properties", compact(value),
              fmt::format("property '{}' is not allowed", key));
        } else {
          walk(value, *extra, at, depth + 1);
        }
      }
    }
  }

  // Whether `v` meets `schema`, without keeping the records.
  bool passes(const nlohmann::json& v, const nlohmann::json& schema, const std::string& path,
              int depth) {
    Validator sub(node_id_, node_type_, root_);
    // The trial starts from the current count of open references. Starting at zero, a schema such
    // as {"anyOf": [{"$ref": "#"}]} would open a new trial each time and never reach the limit.
    sub.ref_depth_ = ref_depth_;
    sub.walk(v, schema, path, depth + 1);
    return sub.errors_.empty();
  }

  void check_combinators(const nlohmann::json& v, const nlohmann::json& schema,
                         const std::string& path, int depth) {
    if (auto all = schema.find("allOf"); all != schema.end() && all->is_array()) {
      // Each part must hold anyway, so they are walked directly and their records are kept in
      // full. The other combinators give a single summary record.
      for (const auto& s : *all) walk(v, s, path, depth + 1);
    }
    if (auto any = schema.find("anyOf"); any != schema.end() && any->is_array()) {
      bool ok = false;
      // Once one schema matches, the rest are not tried. An empty list matches nothing and is
      // reported.
      for (const auto& s : *any) ok = ok || passes(v, s, path, depth);
      if (!ok) {
        add(path, ValidationConstraint::other("anyOf"), "a value matching any listed schema",
            compact(v), "value matches none of the allowed schemas");
      }
    }
    if (auto one = schema.find("oneOf"); one != schema.end() && one->is_array()) {
      std::size_t n = 0;
      // Each schema is tried, with no early stop, since a second match is as much a failure as
      // none: two matches give "value matches 2 of the schemas".
      for (const auto& s : *one) n += passes(v, s, path, depth) ? 1 : 0;
      if (n != 1) {
        add(path, ValidationConstraint::other("oneOf"), "a value matching exactly one schema",
            compact(v), fmt::format("value matches {} of the schemas", n));
      }
    }
    if (auto no = schema.find("not"); no != schema.end() && passes(v, *no, path, depth)) {
      add(path, ValidationConstraint::other("not"), "a value not matching the schema", compact(v),
          "value matches a forbidden schema");
    }
  }

  std::string_view node_id_;
  std::string_view node_type_;
  // The whole schema, kept during the descent because references are resolved from its root and
  // not from the subschema that holds them.
  const nlohmann::json& root_;
  std::vector<ValidationError> errors_;
  int ref_depth_ = 0;
};

}  // namespace

std::vector<types::ValidationError> validate_node_params(std::string_view node_id,
                                                         std::string_view node_type,
                                                         const nlohmann::json& params,
                                                         const nlohmann::json& schema) {
  // The schema is passed twice: here as the root for references, and below as the start of the
  // walk. The empty path points at the params as a whole.
  Validator v(node_id, node_type, schema);
  v.walk(params, schema, "", 0);
  return v.take();
}

types::Result<void> check_node_params(std::string_view node_id, std::string_view node_type,
                                      const nlohmann::json& params, const nlohmann::json& schema) {
  auto errors = validate_node_params(node_id, node_type, params, schema);
  if (errors.empty()) return {};
  return std::unexpected(types::Error::validation(std::move(errors)));
}

}  // namespace larkspindle::manifest
