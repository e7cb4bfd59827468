#pragma once

// Capability negotiation: every connection is checked on the nodes' "default" ports; where
// the manifest's metadata sets `auto_negotiate`, converter nodes are inserted into edges that
// can be repaired. Repair is all or nothing: one unresolved edge leaves the manifest unchanged.

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "larkspindle/caps/capability_source.h"
#include "larkspindle/caps/constraint_match.h"
#include "larkspindle/manifest/manifest.h"
#include "larkspindle/manifest/media_capabilities.h"
#include "larkspindle/types/error.h"

namespace larkspindle::caps {

// One converter node type negotiation may insert.
struct ConverterSpec {
  std::string node_type;
  std::string media_type;            // a MediaConstraints tag
  std::vector<std::string> handles;  // property names it can change
  nlohmann::json default_params = nlohmann::json::object();
};

// One converter proposed for an edge.
struct ConversionStep {
  MediaConstraints input;
  MediaConstraints output;
  std::string node_type;
  nlohmann::json params = nlohmann::json::object();
};

// Converter specs by (media kind, property name), each list in registration order.
class ConverterRegistry {
 public:
  // Audio: "FastResampleNode" (sample_rate, channels), "FastFormatConverterNode" (format).
  // Video: "VideoScaler" (width, height), "VideoFormatConverter" (pixel_format). No frame-rate
  // converter exists, so a frame-rate difference is never repaired.
  static ConverterRegistry with_defaults();

  // Files the converter entry under each (media kind, handled property).
  void register_converter(ConverterSpec spec);
  // The specs filed under exactly that pair; empty when none.
  std::vector<const ConverterSpec*> converters_for(std::string_view media_type,
                                                   std::string_view property) const;
  std::vector<const ConverterSpec*> lookup(std::string_view media_type,
                                           std::string_view property) const {
    return converters_for(media_type, property);
  }

  // The steps that turn what the source produces into what the target accepts: none when no
  // conversion exists, an empty list when nothing differs.
  std::optional<std::vector<ConversionStep>> find_conversion(const MediaConstraints& source,
                                                             const MediaConstraints& target) const;

 private:
  std::vector<ConverterSpec> specs_;
  std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> index_;
};

// A converter placed into the manifest.
struct InsertedConverter {
  MediaConstraints input;
  MediaConstraints output;
  std::string node_id;  // "_auto_convert_{n}"
  std::string node_type;
  std::string from_node;  // the edge's source
  std::string to_node;    // the edge's target
  nlohmann::json params = nlohmann::json::object();
  std::size_t connection_index = 0;  // which connection of the given manifest it repairs
};

struct NegotiationResult {
  std::vector<InsertedConverter> inserted;     // in insertion order
  std::vector<CapabilityMismatch> mismatches;  // unresolved, in connection order
  manifest::ManifestPtr manifest;              // the given one unless converters were inserted
};

// Never fails; every problem becomes a mismatch in the result. Inserted converter ids skip
// any id already used in the manifest, so running negotiation on its own output is safe.
NegotiationResult negotiate_capabilities(const manifest::ManifestPtr& manifest,
                                         const CapabilitySource& source);

// True when the metadata sets strict_capabilities, or LARKSPINDLE_STRICT_CAPS, ASCII
// lower-cased and untrimmed, is "1", "on", "yes" or "true".
bool strict_capabilities_enabled(const manifest::Manifest& manifest);

// What the session builder does with a result: logs the inserted converters; with unresolved
// mismatches either fails (strict mode: Execution "Capability validation failed (strict
// mode): ...") or logs a warning and succeeds.
types::Result<void> report_negotiation(const NegotiationResult& result);

}  // namespace larkspindle::caps
