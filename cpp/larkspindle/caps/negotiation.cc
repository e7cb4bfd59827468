/*
 * Checks the media constraints on both ends of every manifest connection and, where the metadata
 * allows it, splices converter nodes into the edges that disagree. negotiate_capabilities first
 * gathers each node's capabilities, then walks the connections: mismatches go to find_conversion,
 * which hands them to plan_audio or plan_video for an ordered list of steps. Planned converters
 * stay in a side list until every edge has passed, and only then is a copy of the manifest
 * rewritten. report_negotiation takes the result afterwards and turns leftover mismatches into an
 * error or a warning, depending on strict_capabilities_enabled.
 */
#include "larkspindle/caps/negotiation.h"

#include <fmt/format.h>

#include <cstdlib>
#include <set>

#include "larkspindle/base/env.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/text.h"
#include "larkspindle/types/utf8.h"

namespace larkspindle::caps {
namespace {

using manifest::AudioConstraints;
using manifest::AudioSampleFormat;
using manifest::CapabilityPixelFormat;
using manifest::ConstraintValue;
using manifest::Manifest;
using manifest::VideoConstraints;

constexpr std::string_view kLogTarget = "larkspindle_core::capabilities::negotiation";

// True only when both sides state a constraint and the two cannot agree. A side that says nothing
// accepts anything, so it never causes a conversion.
template <typename T>
bool differs(const std::optional<ConstraintValue<T>>& a,
             const std::optional<ConstraintValue<T>>& b) {
  return a && b && !a->is_compatible_with(*b);
}

// An exact constraint gives its plain value; a range, a set or a missing constraint gives the
// string "auto". So a source range of 8000 to 12000 yields "auto", while exact 48000 yields 48000.
template <typename T>
nlohmann::json exact_or_auto(const std::optional<ConstraintValue<T>>& v) {
  if (v && v->as_exact()) return *v->as_exact();
  return "auto";
}

// The frame pixel format name the VideoFormatConverter node reads for a capability pixel
// format. Only four layouts exist on the frame side; the others cannot be converted to.
std::optional<std::string_view> frame_pixel_format_name(CapabilityPixelFormat f) {
  switch (f) {
    case CapabilityPixelFormat::kRgb24:
      return "Rgb24";
    case CapabilityPixelFormat::kRgba:
      return "Rgba32";
    case CapabilityPixelFormat::kYuv420:
      return "Yuv420p";
    case CapabilityPixelFormat::kNv12:
      return "NV12";
    default:
      return std::nullopt;
  }
}

// Builds the audio chain as zero, one or two steps. Returning nullopt from the format part also
// discards a resampler step already built, because half a chain would not satisfy the target.
std::optional<std::vector<ConversionStep>> plan_audio(const AudioConstraints& s,
                                                      const AudioConstraints& t) {
  const bool rate = differs(s.sample_rate, t.sample_rate);
  const bool channels = differs(s.channels, t.channels);
  const bool format = differs(s.format, t.format);
  std::vector<ConversionStep> steps;
  // What the stream looks like at this point of the chain. It starts as the source and becomes the
  // resampler's output, so the format step describes its real predecessor.
  AudioConstraints current = s;
  // One resampler handles rate and channel count together, and always comes before the
  // format converter.
  if (rate || channels) {
    nlohmann::json params = nlohmann::json::object();
    params["source_rate"] = exact_or_auto(current.sample_rate);
    // If only the channel count differs, the target may state no exact rate, and this becomes
    // "auto".
    params["target_rate"] = exact_or_auto(t.sample_rate);
    // Unlike the rates, a channel count that is not exact is left out of the params altogether.
    if (t.channels && t.channels->as_exact()) params["channels"] = *t.channels->as_exact();
    params["quality"] = "Medium";
    AudioConstraints out;
    out.sample_rate = t.sample_rate;
    out.channels = t.channels;
    // The resampler's output is declared as f32 whatever the source format was, so a format step
    // after it gets "f32" as its source_format.
    out.format = ConstraintValue<AudioSampleFormat>::exact(AudioSampleFormat::kF32);
    steps.push_back(ConversionStep{current, out, "FastResampleNode", std::move(params)});
    current = out;
  }
  if (format) {
    // t.format holds a value here, since differs() is true only when both sides are present.
    const AudioSampleFormat* target = t.format->as_exact();
    // A range or set of formats names no single target; u8 output is not implemented by
    // the format converter, which refuses it at creation.
    if (target == nullptr || *target == AudioSampleFormat::kU8) return std::nullopt;
    nlohmann::json params = nlohmann::json::object();
    params["target_format"] = std::string(manifest::json_name(*target));
    // The source format is named only when it is known exactly; otherwise the key is absent.
    if (current.format && current.format->as_exact()) {
      params["source_format"] = std::string(manifest::json_name(*current.format->as_exact()));
    }
    AudioConstraints out;
    // This step changes the format alone, so rate and channels carry over from the step before.
    out.sample_rate = current.sample_rate;
    out.channels = current.channels;
    out.format = t.format;
    steps.push_back(ConversionStep{current, out, "FastFormatConverterNode", std::move(params)});
  }
  return steps;
}

// Plans scaling first, then pixel format conversion. Unlike plan_audio it tracks no intermediate
// state: each step records empty constraints as its input and the full target as its output.
std::optional<std::vector<ConversionStep>> plan_video(const VideoConstraints& s,
                                                      const VideoConstraints& t) {
  // The frame rate is tested before any step is built, so a frame-rate difference rejects the edge
  // even if its size or pixel format could be converted.
  const bool width = differs(s.width, t.width);
  const bool height = differs(s.height, t.height);
  const bool framerate = differs(s.framerate, t.framerate);
  const bool pixel_format = differs(s.pixel_format, t.pixel_format);
  // No node type converts frame rates.
  if (framerate) return std::nullopt;
  std::vector<ConversionStep> steps;
  // One differing dimension is enough to scale, but both targets are read: 1920x1080 against width
  // exactly 1280 and a height range of 0 to 2000 gives 1280 and 0.
  if (width || height) {
    const std::uint32_t* w = t.width ? t.width->as_exact() : nullptr;
    const std::uint32_t* h = t.height ? t.height->as_exact() : nullptr;
    // The scaler needs at least one target dimension; 0 for the other keeps the aspect
    // ratio (leaving it out would fall back to the scaler's own default size).
    if (w == nullptr && h == nullptr) return std::nullopt;
    nlohmann::json params = nlohmann::json::object();
    params["target_width"] = w ? *w : 0u;
    params["target_height"] = h ? *h : 0u;
    steps.push_back(ConversionStep{VideoConstraints{}, t, "VideoScaler", std::move(params)});
  }
  if (pixel_format) {
    const CapabilityPixelFormat* f = t.pixel_format->as_exact();
    if (f == nullptr) return std::nullopt;
    auto name = frame_pixel_format_name(*f);
    if (!name) return std::nullopt;
    nlohmann::json params = nlohmann::json::object();
    params["target_format"] = std::string(*name);
    steps.push_back(
        ConversionStep{VideoConstraints{}, t, "VideoFormatConverter", std::move(params)});
  }
  return steps;
}

}  // namespace

// ---- ConverterRegistry ------------------------------------------------------------------

ConverterRegistry ConverterRegistry::with_defaults() {
  ConverterRegistry r;
  r.register_converter({"FastResampleNode", "audio", {"sample_rate", "channels"}});
  r.register_converter({"FastFormatConverterNode", "audio", {"format"}});
  r.register_converter({"VideoScaler", "video", {"width", "height"}});
  r.register_converter({"VideoFormatConverter", "video", {"pixel_format"}});
  return r;
}

// Feeds the lookups only: find_conversion takes its steps from plan_audio and plan_video and does
// not consult the registered specs.
void ConverterRegistry::register_converter(ConverterSpec spec) {
  // The index keeps positions, not pointers, because specs_ may reallocate as it grows. The
  // position is taken before the push and the handles are read before spec is moved away.
  const std::size_t at = specs_.size();
  for (const auto& h : spec.handles) index_[{spec.media_type, h}].push_back(at);
  specs_.push_back(std::move(spec));
}

std::vector<const ConverterSpec*> ConverterRegistry::converters_for(
    std::string_view media_type, std::string_view property) const {
  std::vector<const ConverterSpec*> out;
  auto it = index_.find({std::string(media_type), std::string(property)});
  if (it == index_.end()) return out;
  // These pointers refer into specs_, so a later register_converter call can invalidate them.
  for (std::size_t i : it->second) out.push_back(&specs_[i]);
  return out;
}

std::optional<std::vector<ConversionStep>> ConverterRegistry::find_conversion(
    const MediaConstraints& source, const MediaConstraints& target) const {
  // Both sides must hold the same media kind. This check is also what lets the target's audio() or
  // video() be dereferenced below once the source's is known to be present.
  if (source.value.index() != target.value.index()) return std::nullopt;
  if (const auto* s = source.audio()) return plan_audio(*s, *target.audio());
  if (const auto* s = source.video()) return plan_video(*s, *target.video());
  return std::nullopt;
}

// ---- negotiation ------------------------------------------------------------------------

NegotiationResult negotiate_capabilities(const manifest::ManifestPtr& manifest,
                                         const CapabilitySource& source) {
  const Manifest& m = *manifest;
  NegotiationResult result;
  // Both early returns below hand back this same pointer, so a caller can compare it with its own
  // to see that nothing was rewritten. The given pointer must not be null.
  result.manifest = manifest;

  // Declared capabilities per node id: the registry's answer first, else the manifest's.
  std::map<std::string, MediaCapabilities> caps;
  // Seeded with every node id and extended by next_id, so a generated id clashes neither with the
  // manifest nor with an earlier generated one.
  std::set<std::string> taken_ids;
  for (const auto& node : m.nodes) {
    taken_ids.insert(node.id);
    if (auto declared = source.media_capabilities(node.node_type, node.params)) {
      caps.insert_or_assign(node.id, std::move(*declared));
    } else if (node.media_capabilities) {
      caps.insert_or_assign(node.id, *node.media_capabilities);
    } else {
      caps.insert_or_assign(node.id, MediaCapabilities{});
    }
  }
  // Stands in for a connection end that names no known node. It is static so that the reference
  // returned by caps_of stays valid.
  static const MediaCapabilities kNone;
  auto caps_of = [&](const std::string& id) -> const MediaCapabilities& {
    auto it = caps.find(id);
    return it == caps.end() ? kNone : it->second;
  };

  const ConverterRegistry registry = ConverterRegistry::with_defaults();
  std::vector<CapabilityMismatch> unresolved;
  std::vector<InsertedConverter> planned;
  std::size_t counter = 0;
  // Counts up until an id is free: with "_auto_convert_1" already in the manifest, the first
  // result is "_auto_convert_2".
  auto next_id = [&] {
    std::string id;
    do {
      id = fmt::format("_auto_convert_{}", ++counter);
    } while (taken_ids.contains(id));
    taken_ids.insert(id);
    return id;
  };

  for (std::size_t ci = 0; ci < m.connections.size(); ++ci) {
    const auto& conn = m.connections[ci];
    const MediaCapabilities& s = caps_of(conn.from);
    const MediaCapabilities& t = caps_of(conn.to);
    auto mismatches = check_constraints_compatible(conn.from, s, conn.to, t, manifest::kDefaultPort,
                                                   manifest::kDefaultPort);
    if (mismatches.empty()) continue;
    if (!m.metadata.auto_negotiate) {
      // The loop goes on after an unresolved edge, so the result lists the mismatches of all
      // edges, not just the first.
      unresolved.insert(unresolved.end(), mismatches.begin(), mismatches.end());
      continue;
    }
    // A mismatch implies both default ports exist.
    auto steps = registry.find_conversion(*s.default_output(), *t.default_input());
    bool creatable = steps.has_value();
    if (steps) {
      // Every step's node type must be known to the source. One missing type leaves the whole edge
      // unresolved, since a partial chain would not repair it.
      for (const auto& step : *steps) creatable = creatable && source.has_node_type(step.node_type);
    }
    if (!creatable) {
      unresolved.insert(unresolved.end(), mismatches.begin(), mismatches.end());
      continue;
    }
    // Appending here keeps planned sorted by connection index, and by step order within a
    // connection. The rewrite below depends on that.
    for (auto& step : *steps) {
      planned.push_back(InsertedConverter{std::move(step.input), std::move(step.output), next_id(),
                                          std::move(step.node_type), conn.from, conn.to,
                                          std::move(step.params), ci});
    }
  }

  if (!unresolved.empty()) {
    // One unresolved edge drops every planned converter, including those for edges that could have
    // been repaired.
    result.mismatches = std::move(unresolved);
    return result;
  }
  if (planned.empty()) return result;

  // Works on a copy, since the given manifest is shared and must not change. New nodes go after
  // the existing ones.
  auto rewritten = std::make_shared<Manifest>(m);
  for (const auto& c : planned) {
    manifest::NodeManifest node;
    node.id = c.node_id;
    node.node_type = c.node_type;
    node.params = c.params;
    rewritten->nodes.push_back(std::move(node));
  }
  // Each repaired connection is replaced in place by a chain through its own converters.
  std::vector<manifest::Connection> connections;
  // A single cursor over planned is enough because both lists run in connection order. With two
  // edges of one converter each, index 0 takes planned[0] and index 1 takes planned[1].
  std::size_t next = 0;
  for (std::size_t ci = 0; ci < m.connections.size(); ++ci) {
    const auto& conn = m.connections[ci];
    // Points into planned, which may therefore be moved into the result only after this loop.
    std::vector<const InsertedConverter*> chain;
    while (next < planned.size() && planned[next].connection_index == ci) {
      chain.push_back(&planned[next++]);
    }
    if (chain.empty()) {
      connections.push_back(conn);
      continue;
    }
    // A chain of n converters becomes n + 1 connections. The original ports stay on the outer
    // ends, and the hops between name no port.
    connections.push_back({conn.from, chain.front()->node_id, conn.from_port, std::nullopt});
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
      connections.push_back({chain[i]->node_id, chain[i + 1]->node_id, std::nullopt, std::nullopt});
    }
    connections.push_back({chain.back()->node_id, conn.to, std::nullopt, conn.to_port});
  }
  rewritten->connections = std::move(connections);
  result.manifest = std::move(rewritten);
  result.inserted = std::move(planned);
  return result;
}

bool strict_capabilities_enabled(const Manifest& manifest) {
  // The environment can only add strictness: when the metadata flag is set the variable is not
  // read, and a value such as "0" cannot switch the flag off.
  if (manifest.metadata.strict_capabilities) return true;
  std::optional<std::string> raw = base::env_utf8("LARKSPINDLE_STRICT_CAPS");
  if (!raw) return false;
  const std::string value = base::ascii_lower(*raw);
  return value == "1" || value == "on" || value == "yes" || value == "true";
}

// A result from negotiate_capabilities has inserted converters or mismatches, never both, so at
// most one of the two parts below has something to say.
types::Result<void> report_negotiation(const NegotiationResult& result) {
  if (!result.inserted.empty()) {
    std::string list;
    for (std::size_t i = 0; i < result.inserted.size(); ++i) {
      const auto& c = result.inserted[i];
      if (i) list += ", ";
      list +=
          fmt::format("{}({} between {}\u2192{})", c.node_type, c.node_id, c.from_node, c.to_node);
    }
    LK_LOG(info, kLogTarget, "Capability negotiation inserted {} conversion node(s): {}",
           result.inserted.size(), list);
  }
  if (result.mismatches.empty()) return {};
  const std::string joined = join_mismatches(result.mismatches);
  // Strictness is read now, not during negotiation, so one result can pass or fail depending on
  // the environment at the time of the call.
  if (strict_capabilities_enabled(*result.manifest)) {
    return std::unexpected(types::Error::execution(
        fmt::format("Capability validation failed (strict mode): {}", joined)));
  }
  LK_LOG(warn, kLogTarget,
         "Capability validation reported {} unresolved mismatch(es) (pipeline will still attempt "
         "to run; set metadata.strict_capabilities or LARKSPINDLE_STRICT_CAPS to fail fast): {}",
         result.mismatches.size(), joined);
  return {};
}

}  // namespace larkspindle::caps
