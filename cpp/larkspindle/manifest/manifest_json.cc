/*
 * Describes to the shared JSON reader how manifests and their parts are read, and offers entry
 * points that read from text or from a parsed value. Reading starts at the Manifest record and
 * goes down through the json_describe overload of each member's type. Media constraints need a
 * reader written by hand, because their "type" member decides which record the other members
 * belong to. Reading settles shape and types; rules such as unique node ids are left to
 * Manifest::validate. The descriptors are static, built on first use and then shared.
 */
#include "larkspindle/manifest/manifest_json.h"

#include <set>

#include "larkspindle/base/json_writer.h"

namespace larkspindle::manifest {

using base::JsonPresence;
using base::JsonRecord;
using base::JsonResult;

// ---- capability enums ---------------------------------------------------------------------

// Every variant of an enum whose values run from 0 to `last`, named by json_name().
template <class T>
std::vector<std::pair<std::string, T>> all_named(T last) {
  std::vector<std::pair<std::string, T>> out;
  // Counts through `last` inclusive, so the enum's values must be consecutive from 0: a gap would
  // be turned into a value that has no enumerator.
  for (int i = 0; i <= static_cast<int>(last); ++i) {
    auto v = static_cast<T>(i);
    out.emplace_back(std::string(json_name(v)), v);
  }
  return out;
}

// The pointer argument only selects the overload and is not read; the same goes for the other
// json_describe functions here. kU8 has to remain the last enumerator, since one added behind it
// would not be readable until this argument changes.
const UnitEnumReader<AudioSampleFormat>& json_describe(AudioSampleFormat*) {
  static const UnitEnumReader<AudioSampleFormat> e("AudioSampleFormat",
                                                   all_named(AudioSampleFormat::kU8));
  return e;
}

// Relies on kNv21 being the highest enumerator, as with the sample formats above.
const UnitEnumReader<CapabilityPixelFormat>& json_describe(CapabilityPixelFormat*) {
  static const UnitEnumReader<CapabilityPixelFormat> e("CapabilityPixelFormat",
                                                       all_named(CapabilityPixelFormat::kNv21));
  return e;
}

// kBool marks the end of the range here, so enumerators added after it need this argument changed.
const UnitEnumReader<TensorDataType>& json_describe(TensorDataType*) {
  static const UnitEnumReader<TensorDataType> e("TensorDataType", all_named(TensorDataType::kBool));
  return e;
}

// ---- ConstraintValue: exact, else {"min", "max"}, else a list -----------------------------

template <class T>
const JsonRecord<ConstraintRange<T>>& json_describe(ConstraintRange<T>*) {
  // An array is never a range.
  static const auto r = JsonRecord<ConstraintRange<T>>("ConstraintRange")
                            .field("min", &ConstraintRange<T>::min)
                            .field("max", &ConstraintRange<T>::max)
                            .no_array_form();
  return r;
}

// For a number type, 16000 reads as an exact value, {"min": 8000, "max": 48000} as a range and
// [16000, 48000] as a set. The `template` keyword before each alternative is required because the
// descriptor's type depends on T; without it the compiler would take the angle bracket for a
// comparison.
template <class T>
const base::JsonUntagged<ConstraintValue<T>>& json_describe(ConstraintValue<T>*) {
  using CV = ConstraintValue<T>;
  // Exact is tried first, so for list-valued elements a plain list is one exact value and
  // only a list of lists is a set.
  static const auto u = base::JsonUntagged<CV>("ConstraintValue")
                            .template alternative<T>([](T&& v) { return CV::exact(std::move(v)); })
                            .template alternative<ConstraintRange<T>>([](ConstraintRange<T>&& r) {
                              return CV::range(std::move(r.min), std::move(r.max));
                            })
                            .template alternative<std::vector<T>>(
                                [](std::vector<T>&& s) { return CV::set(std::move(s)); });
  return u;
}

// ---- per-kind constraint records ----------------------------------------------------------

const JsonRecord<AudioConstraints>& json_describe(AudioConstraints*) {
  // These names are repeated in the "audio" entry of kinds(), where the text reader looks for
  // repeated fields. A field added to this or another constraint record must be added to its entry
  // as well.
  static const auto r = JsonRecord<AudioConstraints>("AudioConstraints")
                            .field("sample_rate", &AudioConstraints::sample_rate)
                            .field("channels", &AudioConstraints::channels)
                            .field("format", &AudioConstraints::format);
  return r;
}
const JsonRecord<VideoConstraints>& json_describe(VideoConstraints*) {
  static const auto r = JsonRecord<VideoConstraints>("VideoConstraints")
                            .field("width", &VideoConstraints::width)
                            .field("height", &VideoConstraints::height)
                            .field("framerate", &VideoConstraints::framerate)
                            .field("pixel_format", &VideoConstraints::pixel_format);
  return r;
}
const JsonRecord<TensorConstraints>& json_describe(TensorConstraints*) {
  static const auto r = JsonRecord<TensorConstraints>("TensorConstraints")
                            .field("shape", &TensorConstraints::shape)
                            .field("dtype", &TensorConstraints::dtype);
  return r;
}
const JsonRecord<TextConstraints>& json_describe(TextConstraints*) {
  static const auto r = JsonRecord<TextConstraints>("TextConstraints")
                            .field("encoding", &TextConstraints::encoding)
                            .field("format", &TextConstraints::format);
  return r;
}
const JsonRecord<FileConstraints>& json_describe(FileConstraints*) {
  static const auto r = JsonRecord<FileConstraints>("FileConstraints")
                            .field("extensions", &FileConstraints::extensions)
                            .field("mime_types", &FileConstraints::mime_types);
  return r;
}
const JsonRecord<JsonConstraints>& json_describe(JsonConstraints*) {
  static const auto r =
      JsonRecord<JsonConstraints>("JsonConstraints").field("schema", &JsonConstraints::schema);
  return r;
}
const JsonRecord<BinaryConstraints>& json_describe(BinaryConstraints*) {
  // Has no fields. Object input does not get this far, because read_kind answers it directly; the
  // record serves the array form, where ["binary"] leaves an empty array to read.
  static const auto r = JsonRecord<BinaryConstraints>("BinaryConstraints");
  return r;
}

namespace {

// The member whose string picks the media kind. Both readers take it out before the kind's record
// is read, so the record does not meet a member it has no field for.
constexpr std::string_view kTag = "type";
// Goes into the error message as what was expected when the input is neither an object nor an
// array.
constexpr std::string_view kTaggedExpectation = "internally tagged enum MediaConstraints";

// One media kind: its tag, its record's field names and the reader of its record.
struct KindReader {
  // Views of string literals, so copies of an entry need no owner for the text.
  std::string_view tag;
  // Used by the text reader to detect repeats. A field left out of this list could be given twice,
  // and the later value would silently replace the earlier one.
  std::vector<std::string_view> fields;
  // Hides the record type behind one signature, so that readers of different records fit into one
  // table.
  std::function<JsonResult<MediaConstraints>(const nlohmann::json&)> read;
};

// Fixes the record type R while compiling: the lambda reads R through its own json_describe
// overload and wraps the result as MediaConstraints. It captures nothing, so an entry depends on
// no outside object.
template <class R>
KindReader kind(std::string_view tag, std::vector<std::string_view> fields) {
  return {tag, std::move(fields), [](const nlohmann::json& v) -> JsonResult<MediaConstraints> {
            auto got = base::read_json_value<R>(v);
            if (!got) return std::unexpected(std::move(got.error()));
            return MediaConstraints(std::move(*got));
          }};
}

// find_kind hands out pointers to these entries, so the table must stay static and unmodified
// after it is built. Its order is also the order in which an unknown tag's error names the
// accepted kinds.
const std::vector<KindReader>& kinds() {
  static const std::vector<KindReader> k = {
      kind<AudioConstraints>("audio", {"sample_rate", "channels", "format"}),
      kind<VideoConstraints>("video", {"width", "height", "framerate", "pixel_format"}),
      kind<TensorConstraints>("tensor", {"shape", "dtype"}),
      kind<TextConstraints>("text", {"encoding", "format"}),
      kind<FileConstraints>("file", {"extensions", "mime_types"}),
      kind<JsonConstraints>("json", {"schema"}),
      kind<BinaryConstraints>("binary", {}),
  };
  return k;
}

// Compares tags exactly, so "Audio" is an unknown variant. The list of names is put together only
// after the search has failed.
JsonResult<const KindReader*> find_kind(std::string_view tag) {
  for (const auto& k : kinds()) {
    if (k.tag == tag) return &k;
  }
  std::vector<std::string> names;
  for (const auto& k : kinds()) names.emplace_back(k.tag);
  return std::unexpected(base::json_unknown_variant(tag, names));
}

// Reads the record of a kind from the object's other members; binary ignores them all.
JsonResult<MediaConstraints> read_kind(const KindReader& k, const nlohmann::json& rest) {
  // Lets {"type": "binary", "note": 1} through whatever its other members hold. An array still
  // goes to the record's reader, which judges any leftover elements.
  if (k.tag == "binary" && rest.is_object()) return MediaConstraints(BinaryConstraints{});
  return k.read(rest);
}

}  // namespace

// Splits either form into the tag and the rest, then lets the kind's record read the rest.
// {"type": "audio", "channels": 1} gives "audio" and {"channels": 1}; ["audio", 48000, 1] gives
// "audio" and [48000, 1], so the elements after the tag line up with the record's fields.
base::JsonResult<void> MediaConstraintsReader::read(const nlohmann::json& v,
                                                    MediaConstraints& out) const {
  const nlohmann::json* tag = nullptr;
  nlohmann::json rest;
  if (v.is_object()) {
    auto it = v.find(std::string(kTag));
    if (it == v.end()) return std::unexpected(base::json_missing_field(kTag));
    // Points into `v`, not into the copy, so erasing the member from `rest` below leaves it valid.
    tag = &*it;
    rest = v;
    rest.erase(std::string(kTag));
  } else if (v.is_array()) {
    // Has to come before v[0], since indexing a constant JSON array past its end is undefined
    // behaviour.
    if (v.empty()) return std::unexpected(base::json_missing_field(kTag));
    tag = &v[0];
    rest = nlohmann::json::array();
    for (std::size_t i = 1; i < v.size(); ++i) rest.push_back(v[i]);
  } else {
    return std::unexpected(base::json_invalid_type(base::json_unexpected(v), kTaggedExpectation));
  }
  // get_ref below throws when the value is not a string, so {"type": 5} must be turned into an
  // ordinary error here.
  if (!tag->is_string()) {
    return std::unexpected(
        base::json_invalid_type(base::json_unexpected(*tag), "variant identifier"));
  }
  auto k = find_kind(tag->get_ref<const std::string&>());
  if (!k) return std::unexpected(std::move(k.error()));
  auto got = read_kind(**k, rest);
  if (!got) return std::unexpected(std::move(got.error()));
  // Reached only when everything was read, so `out` keeps its former value on an error.
  out = std::move(*got);
  return {};
}

// Does the same job straight from text, in two stages: collect the members while looking for the
// tag, then build the object for the kind's record. Working on the text lets it see repeated
// fields, which a parsed JSON object can no longer show.
base::JsonResult<void> MediaConstraintsReader::read(base::JsonTextReader& r,
                                                    MediaConstraints& out) const {
  auto peek = r.peek_ws();
  // The array form has its tag in first place and no names that could repeat, so it is parsed
  // whole and passed to the overload above. End of input does not equal '[' and is left to
  // read_text_map.
  if (peek == '[') {
    auto v = r.parse_value();
    if (!v) return std::unexpected(std::move(v.error()));
    return read(*v, out);
  }
  // The object is taken whole first, as a buffered read does: the tag may come after the
  // fields. Errors of the kind's record have no position of their own; the enclosing
  // container gives them its position.
  std::vector<std::pair<std::string, nlohmann::json>> members;
  // Null until the tag has been read, so it also serves as the mark for a repeated or absent tag.
  const KindReader* k = nullptr;
  auto ok = base::json_detail::read_text_map(
      r, kTaggedExpectation, [&](base::JsonTextReader& rr) -> JsonResult<void> {
        bool first = true;
        std::string key;
        while (true) {
          auto more = rr.map_next_key(first, key);
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) break;
          // Refuses a second tag at its key, before its value is looked at, even if both would
          // name the same kind.
          if (key == kTag && k != nullptr) {
            return std::unexpected(base::json_duplicate_field(kTag));
          }
          auto colon = rr.parse_colon();
          if (!colon) return colon;
          if (key == kTag) {
            // The tag is read directly from the text instead of through parse_value, so a wrong
            // type or an unknown name is reported at once, ahead of problems in later members.
            auto p = rr.peek_ws();
            if (!p) {
              return std::unexpected(rr.peek_error(base::JsonErrorCode::kEofWhileParsingValue));
            }
            if (*p != '"') return std::unexpected(rr.peek_invalid_type("variant identifier"));
            // Consumes the opening quote that was only peeked at; parse_string_body reads from the
            // character after it.
            rr.eat();
            std::string name;
            auto body = rr.parse_string_body(name);
            if (!body) return body;
            auto found = find_kind(name);
            // find_kind sees just the name, so its error has no place in the text until the reader
            // supplies one.
            if (!found) return std::unexpected(rr.fix_position(std::move(found.error())));
            k = *found;
            // Skips the storing below: the tag must not end up among the members handed to the
            // kind's record.
            continue;
          }
          // Kept as a plain value because the kind may still be unknown. Syntax errors surface
          // here, while a value of the wrong type for its field is noticed only when the record is
          // read.
          auto value = rr.parse_value();
          if (!value) return std::unexpected(std::move(value.error()));
          members.emplace_back(std::move(key), std::move(*value));
        }
        // The tag may be the last member, so its absence is certain only after the loop has ended.
        // A syntax error earlier in the object is therefore reported in preference to this one.
        if (k == nullptr) return std::unexpected(base::json_missing_field(kTag));
        return {};
      });
  if (!ok) return ok;
  // A field of the kind given twice is refused; everything before the repeat is read first
  // so that an earlier bad value is reported ahead of it.
  nlohmann::json rest = nlohmann::json::object();
  std::set<std::string> seen;
  std::optional<std::string> duplicate;
  for (auto& [name, value] : members) {
    // Repeats are refused only for names the chosen kind knows. In an "audio" object a second
    // "channels" is an error, while a second "note" just replaces the first in `rest`.
    const bool is_field = std::find(k->fields.begin(), k->fields.end(), name) != k->fields.end();
    if (is_field && !seen.insert(name).second) {
      duplicate = name;
      // Stops with the first value of the repeated field in `rest` and leaves out the second along
      // with all that follows it.
      break;
    }
    rest[name] = std::move(value);
  }
  // For {"type": "audio", "channels": 1, "channels": 2} the record is read with channels 1, and
  // the duplicate is reported afterwards. Had the first value been unreadable, its own error would
  // be returned here instead.
  auto got = read_kind(*k, rest);
  if (!got) return std::unexpected(std::move(got.error()));
  if (duplicate) return std::unexpected(base::json_duplicate_field(*duplicate));
  out = std::move(*got);
  return {};
}

const MediaConstraintsReader& json_describe(MediaConstraints*) {
  // The reader has no state of its own to fill in, so one constant object can serve all callers.
  static const MediaConstraintsReader r;
  return r;
}

const JsonRecord<MediaCapabilities>& json_describe(MediaCapabilities*) {
  // A side that is left out keeps the initial value of its member, so a node may describe its
  // inputs without its outputs or the reverse.
  static const auto r = JsonRecord<MediaCapabilities>("MediaCapabilities")
                            .field("inputs", &MediaCapabilities::inputs, JsonPresence::kDefault)
                            .field("outputs", &MediaCapabilities::outputs, JsonPresence::kDefault);
  return r;
}

// ---- container settings ---------------------------------------------------------------------

const JsonRecord<VolumeMount>& json_describe(VolumeMount*) {
  // Without "read_only" the mount stays writable, as in the struct; both paths have to be given.
  static const auto r = JsonRecord<VolumeMount>("VolumeMount")
                            .field("host_path", &VolumeMount::host_path)
                            .field("container_path", &VolumeMount::container_path)
                            .field("read_only", &VolumeMount::read_only, JsonPresence::kDefault);
  return r;
}

const JsonRecord<SecurityConfig>& json_describe(SecurityConfig*) {
  using S = SecurityConfig;
  // With this flag on each field, an empty object reads as the same settings as
  // SecurityConfig::default_config().
  constexpr auto d = JsonPresence::kDefault;
  static const auto r = JsonRecord<S>("SecurityConfig")
                            .field("cap_drop", &S::cap_drop, d)
                            .field("cap_add", &S::cap_add, d)
                            .field("read_only_rootfs", &S::read_only_rootfs, d)
                            .field("security_opt", &S::security_opt, d)
                            .field("user", &S::user, d)
                            .field("group", &S::group, d)
                            .field("enable_apparmor", &S::enable_apparmor, d)
                            .field("apparmor_profile", &S::apparmor_profile, d)
                            .field("tmpfs_mounts", &S::tmpfs_mounts, d);
  return r;
}

// python_version, memory_mb and cpu_cores carry no default flag because they are required; the
// zeros in the struct are placeholders, not limits a configuration can fall back on. base_image
// has no flag either, but is an optional whose absence means the default image.
const JsonRecord<DockerNodeConfig>& json_describe(DockerNodeConfig*) {
  using D = DockerNodeConfig;
  constexpr auto d = JsonPresence::kDefault;
  static const auto r = JsonRecord<D>("DockerNodeConfig")
                            .field("python_version", &D::python_version)
                            .field("base_image", &D::base_image)
                            .field("system_packages", &D::system_packages, d)
                            .field("python_packages", &D::python_packages, d)
                            .field("memory_mb", &D::memory_mb)
                            .field("cpu_cores", &D::cpu_cores)
                            .field("gpu_devices", &D::gpu_devices, d)
                            .field("shm_size_mb", &D::shm_size_mb, d)
                            .field("env_vars", &D::env_vars, d)
                            .field("volumes", &D::volumes, d)
                            .field("security", &D::security, d);
  return r;
}

// ---- requirements and placement -----------------------------------------------------------

const JsonRecord<GpuRequirement>& json_describe(GpuRequirement*) {
  // Only "required" carries the default flag, so when it is left out the value comes from the
  // struct's initialiser.
  static const auto r = JsonRecord<GpuRequirement>("GpuRequirement")
                            .field("type", &GpuRequirement::type)
                            .field("min_memory_gb", &GpuRequirement::min_memory_gb)
                            .field("required", &GpuRequirement::required, JsonPresence::kDefault);
  return r;
}

const JsonRecord<CpuRequirement>& json_describe(CpuRequirement*) {
  static const auto r = JsonRecord<CpuRequirement>("CpuRequirement")
                            .field("cores", &CpuRequirement::cores)
                            .field("arch", &CpuRequirement::arch);
  return r;
}

const JsonRecord<CapabilityRequirements>& json_describe(CapabilityRequirements*) {
  // The "gpu" and "cpu" members are read through the two descriptors above, so a change there also
  // changes what is accepted here.
  static const auto r = JsonRecord<CapabilityRequirements>("CapabilityRequirements")
                            .field("gpu", &CapabilityRequirements::gpu)
                            .field("cpu", &CapabilityRequirements::cpu)
                            .field("memory_gb", &CapabilityRequirements::memory_gb);
  return r;
}

const JsonRecord<ExecutionMetadata>& json_describe(ExecutionMetadata*) {
  // Nodes carry this record under "execution"; "placement" is the one member flagged to fall back
  // on its initial value.
  static const auto r =
      JsonRecord<ExecutionMetadata>("ExecutionMetadata")
          .field("placement", &ExecutionMetadata::placement, JsonPresence::kDefault)
          .field("reason", &ExecutionMetadata::reason)
          .field("fallback", &ExecutionMetadata::fallback);
  return r;
}

// ---- Python environment ---------------------------------------------------------------------

const UnitEnumReader<EnvScope>& json_describe(EnvScope*) {
  // The names are listed by hand, unlike those of the capability enums, so a new scope needs its
  // own row here as well as a case in prepared_node_params.
  static const UnitEnumReader<EnvScope> e("EnvScope", {{"global", EnvScope::kGlobal},
                                                       {"per_pipeline", EnvScope::kPerPipeline},
                                                       {"per_node", EnvScope::kPerNode}});
  return e;
}

// With each field flagged, an empty object is accepted. A scope left out stays unset, which
// effective_env_scope takes as the manifest having no preference.
const JsonRecord<ManifestPythonEnv>& json_describe(ManifestPythonEnv*) {
  constexpr auto d = JsonPresence::kDefault;
  static const auto r = JsonRecord<ManifestPythonEnv>("ManifestPythonEnv")
                            .field("python_version", &ManifestPythonEnv::python_version, d)
                            .field("scope", &ManifestPythonEnv::scope, d)
                            .field("extra_deps", &ManifestPythonEnv::extra_deps, d);
  return r;
}

// A node can override just the scope; version and extra packages come from the manifest's own
// environment. An unset scope hands the decision to the manifest.
const JsonRecord<NodePythonEnv>& json_describe(NodePythonEnv*) {
  static const auto r = JsonRecord<NodePythonEnv>("NodePythonEnv")
                            .field("scope", &NodePythonEnv::scope, JsonPresence::kDefault);
  return r;
}

// ---- plugins ----------------------------------------------------------------------------------

const JsonRecord<PluginSpecExplicit>& json_describe(PluginSpecExplicit*) {
  using P = PluginSpecExplicit;
  // Applies to each of the five fields, so this reader accepts an object with none of them. It
  // does not judge whether the members given are enough to find a plugin.
  constexpr auto d = JsonPresence::kDefault;
  static const auto r = JsonRecord<P>("PluginSpecExplicit")
                            .field("url", &P::url, d)
                            .field("name", &P::name, d)
                            .field("path", &P::path, d)
                            .field("version", &P::version, d)
                            .field("sha256", &P::sha256, d);
  return r;
}

// A plugin is written either as a plain string or as an object with named members, and one list
// may mix the two. A JSON string cannot be read as the record, so trying it first takes nothing
// away from the object form.
const base::JsonUntagged<PluginSpec>& json_describe(PluginSpec*) {
  static const auto u =
      base::JsonUntagged<PluginSpec>("PluginSpec")
          .alternative<std::string>([](std::string&& s) { return PluginSpec{std::move(s)}; })
          .alternative<PluginSpecExplicit>(
              [](PluginSpecExplicit&& e) { return PluginSpec{std::move(e)}; });
  return u;
}

// ---- node entry -------------------------------------------------------------------------------

const UnitEnumReader<RuntimeHint>& json_describe(RuntimeHint*) {
  // As with EnvScope, a new hint needs a row here before a manifest can name it.
  static const UnitEnumReader<RuntimeHint> e("RuntimeHint",
                                             {{"rust_python", RuntimeHint::kRustPython},
                                              {"cpython", RuntimeHint::kCpython},
                                              {"cpython_wasm", RuntimeHint::kCpythonWasm},
                                              {"auto", RuntimeHint::kAuto}});
  return e;
}

// Reading requires "id" and "node_type" to be strings but accepts empty ones;
// Manifest::validate_strict is what refuses those. If "params" is left out, the struct's initial
// value stands, and prepared_node_params adds its environment keys only when that value is an
// object.
const JsonRecord<NodeManifest>& json_describe(NodeManifest*) {
  using N = NodeManifest;
  constexpr auto d = JsonPresence::kDefault;
  static const auto r = JsonRecord<N>("NodeManifest")
                            .field("id", &N::id)
                            .field("node_type", &N::node_type)
                            .field("params", &N::params, d)
                            .field("is_streaming", &N::is_streaming, d)
                            .field("is_output_node", &N::is_output_node, d)
                            .field("capabilities", &N::capabilities)
                            .field("media_capabilities", &N::media_capabilities)
                            .field("host", &N::host)
                            .field("runtime_hint", &N::runtime_hint, d)
                            .field("execution", &N::execution, d)
                            .field("docker", &N::docker, d)
                            .field("fast_path", &N::fast_path, d)
                            .field("python_deps", &N::python_deps, d)
                            .field("python_env", &N::python_env, d);
  return r;
}

// ---- the manifest -------------------------------------------------------------------------------

const JsonRecord<ManifestMetadata>& json_describe(ManifestMetadata*) {
  using M = ManifestMetadata;
  // Leaves the name empty and both negotiation switches off when they are not given, so the
  // metadata object need not name the pipeline.
  constexpr auto d = JsonPresence::kDefault;
  static const auto r = JsonRecord<M>("ManifestMetadata")
                            .field("name", &M::name, d)
                            .field("description", &M::description)
                            .field("created_at", &M::created_at)
                            .field("auto_negotiate", &M::auto_negotiate, d)
                            .field("strict_capabilities", &M::strict_capabilities, d);
  return r;
}

const JsonRecord<Connection>& json_describe(Connection*) {
  // The ends are taken as plain strings here; whether they name existing nodes is settled by the
  // validation. The ports are optional and stay unset when left out.
  static const auto r = JsonRecord<Connection>("Connection")
                            .field("from", &Connection::from)
                            .field("to", &Connection::to)
                            .field("from_port", &Connection::from_port, JsonPresence::kDefault)
                            .field("to_port", &Connection::to_port, JsonPresence::kDefault);
  return r;
}

// The four fields without a flag are the ones Manifest::to_value writes in every case, and the two
// flagged ones are those it may leave out; keep that pairing when adding fields. The version is
// just a string at this stage: "v2" reads without error and fails in validate().
const JsonRecord<Manifest>& json_describe(Manifest*) {
  static const auto r = JsonRecord<Manifest>("Manifest")
                            .field("version", &Manifest::version)
                            .field("metadata", &Manifest::metadata)
                            .field("nodes", &Manifest::nodes)
                            .field("connections", &Manifest::connections)
                            .field("python_env", &Manifest::python_env, JsonPresence::kDefault)
                            .field("plugins", &Manifest::plugins, JsonPresence::kDefault);
  return r;
}

// ---- entry points -------------------------------------------------------------------------------

types::Result<Manifest> parse_manifest(std::string_view text) {
  // Does not validate, so a manifest returned from here may still have an unsupported version or a
  // connection to an unknown node; callers have to run validate() or validate_strict() themselves.
  auto m = read_manifest_text(text);
  if (!m) {
    // Wraps the reader's error as text in a Manifest error. Callers that need the JSON error
    // itself use read_manifest_text.
    return std::unexpected(
        types::Error::manifest("Failed to parse manifest: " + m.error().to_string()));
  }
  return std::move(*m);
}

// Reading from text keeps what a parsed value has lost: a repeated field inside media constraints
// is refused here, whereas read_manifest_value sees one member per name.
base::JsonResult<Manifest> read_manifest_text(std::string_view text) {
  return base::read_json_text<Manifest>(text);
}
base::JsonResult<Manifest> read_manifest_value(const nlohmann::json& value) {
  return base::read_json_value<Manifest>(value);
}
base::JsonResult<DockerNodeConfig> read_docker_config_value(const nlohmann::json& value) {
  return base::read_json_value<DockerNodeConfig>(value);
}
base::JsonResult<MediaCapabilities> read_media_capabilities_value(const nlohmann::json& value) {
  return base::read_json_value<MediaCapabilities>(value);
}
base::JsonResult<MediaCapabilities> read_media_capabilities_text(std::string_view text) {
  return base::read_json_text<MediaCapabilities>(text);
}

// Writes through to_value, not through the descriptors, so a field added to a record here is
// readable but is not written until the matching to_value includes it.
std::string manifest_to_text(const Manifest& manifest) {
  return base::json_to_string(manifest.to_value());
}

}  // namespace larkspindle::manifest
