#pragma once

// Checking one edge: does what the source produces on a port fit what the target accepts?
// Pure: reads two declarations, returns one record per failed property, never fails.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/manifest/media_capabilities.h"

namespace larkspindle::caps {

using manifest::MediaCapabilities;
using manifest::MediaConstraints;

// One failed capability check on one edge.
struct CapabilityMismatch {
  std::string source_node;
  std::string target_node;
  std::string source_port;
  std::string target_port;
  std::string media_type;    // kind tag, or "type" for a media-kind mismatch
  std::string constraint;    // property name, or "media_type"
  std::string source_value;  // constraint text, or the source's kind tag
  std::string target_value;
  std::optional<std::string> suggestion;

  // Five lines (six with a suggestion); port names are not part of the text.
  std::string to_string() const;
  bool operator==(const CapabilityMismatch&) const = default;
};

// The mismatches of the edge source.source_port -> target.target_port, in checking order.
// Empty when either side does not declare the port, or when everything fits.
std::vector<CapabilityMismatch> check_constraints_compatible(
    std::string_view source_node, const MediaCapabilities& source, std::string_view target_node,
    const MediaCapabilities& target, std::string_view source_port, std::string_view target_port);

// Advice for the common audio and video mismatches; none for the others.
std::optional<std::string> capability_mismatch_suggestion(const CapabilityMismatch& m);

// Joins the display texts of the mismatches with "; ".
std::string join_mismatches(const std::vector<CapabilityMismatch>& ms);

// Constraint texts as shown in mismatch reports: Exact(48000), Range { min: 8000, max: 48000 },
// Set([F32, I16]).
std::string constraint_text(const manifest::ConstraintValue<std::uint32_t>& v);
std::string constraint_text(const manifest::ConstraintValue<float>& v);
std::string constraint_text(const manifest::ConstraintValue<std::string>& v);
std::string constraint_text(const manifest::ConstraintValue<manifest::StringList>& v);
std::string constraint_text(const manifest::ConstraintValue<manifest::Shape>& v);
std::string constraint_text(const manifest::ConstraintValue<manifest::AudioSampleFormat>& v);
std::string constraint_text(const manifest::ConstraintValue<manifest::CapabilityPixelFormat>& v);
std::string constraint_text(const manifest::ConstraintValue<manifest::TensorDataType>& v);

// The shortest text that reads back as the same 32-bit float, always with a fractional
// part or an exponent: 30.0, 29.97, 1e16, 1e-5, NaN, inf, -inf.
std::string f32_debug_text(float v);

}  // namespace larkspindle::caps
