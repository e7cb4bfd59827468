#pragma once

// Reporting failed parameter rules. Each broken rule of a node's params is one
// types::ValidationError; a non-empty list travels as Error::Validation.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/types/error.h"
#include "larkspindle/types/validation_error.h"

namespace larkspindle::manifest {

// Checks a node's params against its type's configuration schema (JSON Schema, draft-07) and
// returns one record per failed rule, in document order of the schema walk. Supported keywords:
// type, enum, const, minimum, maximum, exclusiveMinimum, exclusiveMaximum, minLength,
// maxLength, minItems, maxItems, required, properties, additionalProperties, items, allOf,
// anyOf, oneOf, not, and local "$ref"s ("#/definitions/..." and other pointers into the same
// schema). Other keywords (pattern, format, ...) are not checked. `path` is a JSON pointer into
// the params ("" for the params themselves).
std::vector<types::ValidationError> validate_node_params(std::string_view node_id,
                                                         std::string_view node_type,
                                                         const nlohmann::json& params,
                                                         const nlohmann::json& schema);

// The records as Error::Validation, or success when there are none.
types::Result<void> check_node_params(std::string_view node_id, std::string_view node_type,
                                      const nlohmann::json& params, const nlohmann::json& schema);

// "Parameter validation failed ({n} error(s)):\n" followed by the records as a pretty JSON
// array (two-space indent), the text the Python boundary raises as ValueError.
std::string validation_report(const std::vector<types::ValidationError>& errors);

// The report of an error of kind Validation; any other error's message unchanged.
std::string validation_report(const types::Error& error);

}  // namespace larkspindle::manifest
