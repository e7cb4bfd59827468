/*
 * Compares what a source node declares for an output port with what a target node declares for an
 * input port, and turns each failed property into a readable record. check_constraints_compatible
 * looks up both declarations, reports differing media kinds itself, and otherwise hands pairs of
 * properties to an EdgeChecker, which appends to the result vector. Values are rendered by text_of
 * through the element_text overloads, and the suggestion is then built from those rendered texts.
 * Nothing is kept between calls.
 */
#include "larkspindle/caps/constraint_match.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "larkspindle/types/debug_text.h"

namespace larkspindle::caps {
namespace {

using manifest::AudioConstraints;
using manifest::ConstraintValue;
using manifest::FileConstraints;
using manifest::TensorConstraints;
using manifest::TextConstraints;
using manifest::VideoConstraints;

std::string debug_string(std::string_view s) { return types::debug_quoted(s); }

std::string element_text(std::uint32_t v) { return std::to_string(v); }
std::string element_text(float v) { return f32_debug_text(v); }
std::string element_text(const std::string& v) { return debug_string(v); }
std::string element_text(const manifest::StringList& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += debug_string(v[i]);
  }
  return out + "]";
}
// An unset dimension prints as None, so {1, unset, 224} becomes [Some(1), None, Some(224)].
std::string element_text(const manifest::Shape& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += v[i] ? fmt::format("Some({})", *v[i]) : std::string("None");
  }
  return out + "]";
}
std::string element_text(manifest::AudioSampleFormat v) {
  return std::string(manifest::variant_name(v));
}
std::string element_text(manifest::CapabilityPixelFormat v) {
  return std::string(manifest::variant_name(v));
}
std::string element_text(manifest::TensorDataType v) {
  return std::string(manifest::variant_name(v));
}

// The element_text overloads must stay above this template. For types such as std::uint32_t,
// std::string or the manifest enums, the lookup at instantiation does not search this namespace,
// so an overload added below would not be found. Elements that are lists keep their own brackets,
// as in Set([["mp3"], ["ogg"]]).
template <typename T>
std::string text_of(const ConstraintValue<T>& v) {
  if (const T* x = v.as_exact()) return "Exact(" + element_text(*x) + ")";
  if (const auto* r = v.as_range()) {
    return "Range { min: " + element_text(r->min) + ", max: " + element_text(r->max) + " }";
  }
  std::string out = "Set([";
  // A value that is neither exact nor a range has to be a set here, so the pointer is dereferenced
  // without a test. Another variant would need its own branch before this line.
  const auto& s = *v.as_set();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i) out += ", ";
    out += element_text(s[i]);
  }
  return out + "])";
}

// Collects one record per failed property, in the order the checks are made.
class EdgeChecker {
 public:
  // Keeps only views and a reference, so the names, the kind and the output vector must outlive
  // the checker.
  EdgeChecker(std::string_view sn, std::string_view tn, std::string_view sp, std::string_view tp,
              std::string_view kind, std::vector<CapabilityMismatch>& out)
      : sn_(sn), tn_(tn), sp_(sp), tp_(tp), kind_(kind), out_(out) {}

  template <typename T>
  void check(const char* property, const std::optional<ConstraintValue<T>>& s,
             const std::optional<ConstraintValue<T>>& t) {
    // The presence tests come first because the comparison dereferences both optionals. A property
    // missing on either side counts as a fit.
    if (!s || !t || s->is_compatible_with(*t)) return;
    add(kind_, property, text_of(*s), text_of(*t));
  }

  void add(std::string_view media_type, std::string_view constraint, std::string source_value,
           std::string target_value) {
    CapabilityMismatch m{std::string(sn_),        std::string(tn_),        std::string(sp_),
                         std::string(tp_),        std::string(media_type), std::string(constraint),
                         std::move(source_value), std::move(target_value), std::nullopt};
    // Filled in last, from the record itself: the suggestion reads the node names and the value
    // texts, which have been moved into m by now.
    m.suggestion = capability_mismatch_suggestion(m);
    out_.push_back(std::move(m));
  }

 private:
  std::string_view sn_, tn_, sp_, tp_, kind_;
  std::vector<CapabilityMismatch>& out_;
};

const MediaConstraints* find(const std::map<std::string, MediaConstraints>& m,
                             std::string_view port) {
  // The map's default comparison cannot look up a string_view, so a temporary key is built. The
  // returned pointer refers into the map and lasts only as long as the caller's declaration.
  auto it = m.find(std::string(port));
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

// Splits the scientific form into sign, digits and exponent, then places the decimal point by
// hand. For 29.97 the library gives 2.997e+01, so the digits are 2997, the exponent is 1 and the
// point goes after the second digit.
std::string f32_debug_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Zero is below the 1e-4 limit further down and would print as 0e0 there. Negative zero compares
  // equal to zero, so the sign has to come from signbit.
  if (v == 0.0f) return std::signbit(v) ? "-0.0" : "0.0";
  // The shortest round-trip digits come from the standard library; only the layout is ours.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  // stoi accepts the explicit plus sign and the leading zero that to_chars writes, so +07 reads as
  // 7 and -05 as -5.
  int exp = std::stoi(std::string(sci.substr(e_pos + 1)));
  float mag = std::fabs(v);
  // Both limits are floats, like the value: 1e16f itself gets an exponent, while 0.0001f is not
  // below the lower limit and is written out in full.
  if (mag >= 1e16f || mag < 1e-4f) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + "e" + std::to_string(exp);
  }
  std::string out = sign;
  const int n = static_cast<int>(digits.size());
  if (exp >= 0) {
    // All digits lie left of the point. 30 has the single digit 3 and exponent 1, so one zero is
    // appended before the .0 to give 30.0.
    if (n <= exp + 1) {
      const int zeros = exp + 1 - n;
      out += digits + std::string(static_cast<std::size_t>(zeros), '0') + ".0";
    } else {
      const auto whole = static_cast<std::size_t>(exp) + 1;
      out += digits.substr(0, whole) + "." + digits.substr(whole);
    }
  } else {
    // The exponent is negative here, and one zero fewer than its size follows the point: 0.5 has
    // exponent -1 and gets none, 0.0001 has -4 and gets three.
    out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  }
  return out;
}

// These overloads are the outside access to text_of, which is local to this file. A new element
// type needs an element_text overload as well as one here.
std::string constraint_text(const ConstraintValue<std::uint32_t>& v) { return text_of(v); }
std::string constraint_text(const ConstraintValue<float>& v) { return text_of(v); }
std::string constraint_text(const ConstraintValue<std::string>& v) { return text_of(v); }
std::string constraint_text(const ConstraintValue<manifest::StringList>& v) { return text_of(v); }
std::string constraint_text(const ConstraintValue<manifest::Shape>& v) { return text_of(v); }
std::string constraint_text(const ConstraintValue<manifest::AudioSampleFormat>& v) {
  return text_of(v);
}
std::string constraint_text(const ConstraintValue<manifest::CapabilityPixelFormat>& v) {
  return text_of(v);
}
std::string constraint_text(const ConstraintValue<manifest::TensorDataType>& v) {
  return text_of(v);
}

std::vector<CapabilityMismatch> check_constraints_compatible(
    std::string_view source_node, const MediaCapabilities& source, std::string_view target_node,
    const MediaCapabilities& target, std::string_view source_port, std::string_view target_port) {
  std::vector<CapabilityMismatch> out;
  const MediaConstraints* s = find(source.outputs, source_port);
  const MediaConstraints* t = find(target.inputs, target_port);
  // An undeclared side places no constraint.
  if (s == nullptr || t == nullptr) return out;

  // Equal indexes mean both sides hold the same alternative. The std::get calls below depend on
  // this and would throw std::bad_variant_access otherwise.
  if (s->value.index() != t->value.index()) {
    EdgeChecker(source_node, target_node, source_port, target_port, "type", out)
        .add("type", "media_type", std::string(s->tag()), std::string(t->tag()));
    return out;
  }
  EdgeChecker c(source_node, target_node, source_port, target_port, s->tag(), out);
  if (const auto* a = std::get_if<AudioConstraints>(&s->value)) {
    const auto& b = std::get<AudioConstraints>(t->value);
    // The order of the check calls is the order of the records, in this branch and in those below.
    c.check("sample_rate", a->sample_rate, b.sample_rate);
    c.check("channels", a->channels, b.channels);
    c.check("format", a->format, b.format);
  } else if (const auto* a = std::get_if<VideoConstraints>(&s->value)) {
    const auto& b = std::get<VideoConstraints>(t->value);
    c.check("width", a->width, b.width);
    c.check("height", a->height, b.height);
    c.check("framerate", a->framerate, b.framerate);
    c.check("pixel_format", a->pixel_format, b.pixel_format);
  } else if (const auto* a = std::get_if<TensorConstraints>(&s->value)) {
    const auto& b = std::get<TensorConstraints>(t->value);
    c.check("dtype", a->dtype, b.dtype);
    c.check("shape", a->shape, b.shape);
  } else if (const auto* a = std::get_if<TextConstraints>(&s->value)) {
    const auto& b = std::get<TextConstraints>(t->value);
    c.check("encoding", a->encoding, b.encoding);
    c.check("format", a->format, b.format);
  } else if (const auto* a = std::get_if<FileConstraints>(&s->value)) {
    const auto& b = std::get<FileConstraints>(t->value);
    c.check("extensions", a->extensions, b.extensions);
    c.check("mime_types", a->mime_types, b.mime_types);
  }
  // json schemas are never compared; binary has nothing to compare.
  return out;
}

// Matches on the exact strings passed by check_constraints_compatible, so renaming a property
// there silently drops its advice. Values are inserted as constraint texts, which is why a rate
// reads "Exact(48000) Hz".
std::optional<std::string> capability_mismatch_suggestion(const CapabilityMismatch& m) {
  const auto& mt = m.media_type;
  const auto& c = m.constraint;
  if (mt == "type" && c == "media_type") {
    return fmt::format(
        "Cannot connect {} ({}) to {} ({}). These nodes have incompatible media types.",
        m.source_node, m.source_value, m.target_node, m.target_value);
  }
  if (mt == "audio") {
    if (c == "sample_rate") {
      return fmt::format(
          "Insert AudioResample node between '{}' and '{}' to convert {} Hz to {} Hz",
          m.source_node, m.target_node, m.source_value, m.target_value);
    }
    if (c == "channels") {
      return fmt::format(
          "Insert ChannelMixer node between '{}' and '{}' to convert {} channel(s) to {} "
          "channel(s)",
          m.source_node, m.target_node, m.source_value, m.target_value);
    }
    if (c == "format") {
      return fmt::format("Insert AudioFormatConvert node between '{}' and '{}' to convert {} to {}",
                         m.source_node, m.target_node, m.source_value, m.target_value);
    }
  }
  if (mt == "video") {
    // An edge that fails on both width and height carries this same sentence in two records.
    if (c == "width" || c == "height") {
      return fmt::format("Insert VideoResize node between '{}' and '{}' to resize video",
                         m.source_node, m.target_node);
    }
    if (c == "framerate") {
      return fmt::format("Insert FrameRateConvert node between '{}' and '{}' to change framerate",
                         m.source_node, m.target_node);
    }
    if (c == "pixel_format") {
      return fmt::format(
          "Insert PixelFormatConvert node between '{}' and '{}' to convert pixel format",
          m.source_node, m.target_node);
    }
  }
  return std::nullopt;
}

std::string CapabilityMismatch::to_string() const {
  std::string out = fmt::format(
      "Capability mismatch: {} \u2192 {}\n  Media type: {}\n  Constraint: {}\n  Source outputs: "
      "{}\n  Target requires: {}",
      source_node, target_node, media_type, constraint, source_value, target_value);
  if (suggestion) out += "\n  Suggestion: " + *suggestion;
  return out;
}

// Each text spans several lines, so the separator lands at the end of one report's last line,
// directly before the next heading. An empty list gives an empty string.
std::string join_mismatches(const std::vector<CapabilityMismatch>& ms) {
  std::string out;
  for (std::size_t i = 0; i < ms.size(); ++i) {
    if (i) out += "; ";
    out += ms[i].to_string();
  }
  return out;
}

}  // namespace larkspindle::caps
