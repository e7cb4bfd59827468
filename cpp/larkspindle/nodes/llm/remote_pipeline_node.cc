/*
 * Reads the params of a remote pipeline node, checks them, and builds the node. Static tables map
 * JSON keys to struct members; read_remote_pipeline_config runs two of them over the same params
 * object, one for the plain settings and one for the manifest source. The factory then checks
 * transport and endpoints, resolves environment references in the token, and parses an inline
 * manifest, so a bad configuration fails before a node exists. At run time, process and control
 * messages both end in remote_call, which returns an error on either of its paths.
 */
#include "larkspindle/nodes/llm/remote_pipeline_node.h"

#include <fmt/format.h>

#include <cstdlib>

#include "larkspindle/base/env.h"
#include "larkspindle/base/json_record.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/utf8.h"
#include "larkspindle/manifest/manifest_json.h"
#include "larkspindle/node/shared_node_adapter.h"

namespace larkspindle::nodes::llm {

using base::JsonPresence;
using types::Error;
using types::RuntimeData;

// The pointer argument only selects the overload by type. Both keys may be left out, and the
// member initialisers then stand: {"max_retries": 5} keeps a backoff_ms of 1000.
const base::JsonRecord<RetryConfig>& json_describe(RetryConfig*) {
  static const auto r = base::JsonRecord<RetryConfig>("RetryConfig")
                            .field("max_retries", &RetryConfig::max_retries, JsonPresence::kDefault)
                            .field("backoff_ms", &RetryConfig::backoff_ms, JsonPresence::kDefault);
  return r;
}
// The keys are independent of each other: giving only failure_threshold leaves success_threshold
// at 2 and reset_timeout_ms at 60000.
const base::JsonRecord<CircuitBreakerConfig>& json_describe(CircuitBreakerConfig*) {
  static const auto r = base::JsonRecord<CircuitBreakerConfig>("CircuitBreakerConfig")
                            .field("failure_threshold", &CircuitBreakerConfig::failure_threshold,
                                   JsonPresence::kDefault)
                            .field("success_threshold", &CircuitBreakerConfig::success_threshold,
                                   JsonPresence::kDefault)
                            .field("reset_timeout_ms", &CircuitBreakerConfig::reset_timeout_ms,
                                   JsonPresence::kDefault);
  return r;
}
const base::JsonRecord<HealthCheckConfig>& json_describe(HealthCheckConfig*) {
  static const auto r =
      base::JsonRecord<HealthCheckConfig>("HealthCheckConfig")
          .field("interval_ms", &HealthCheckConfig::interval_ms, JsonPresence::kDefault)
          .field("timeout_ms", &HealthCheckConfig::timeout_ms, JsonPresence::kDefault);
  return r;
}
// These strings are the spelling manifests use, so renaming one breaks existing manifests even
// though the enumerators stay the same.
const base::JsonEnum<LoadBalanceStrategy>& json_describe(LoadBalanceStrategy*) {
  static const auto e = base::JsonEnum<LoadBalanceStrategy>("LoadBalanceStrategy")
                            .unit("round_robin", LoadBalanceStrategy::kRoundRobin)
                            .unit("least_connections", LoadBalanceStrategy::kLeastConnections)
                            .unit("random", LoadBalanceStrategy::kRandom);
  return e;
}

namespace {

// The manifest source variants, each read from the whole params object.
struct InlineSource {
  // Kept as raw JSON here; create_remote_pipeline parses and validates it later.
  nlohmann::json manifest;
};
struct UrlSource {
  std::string manifest_url;
  std::optional<std::string> auth_header;
};
struct NameSource {
  std::string pipeline_name;
  std::optional<std::string> manifest_endpoint;
  std::optional<std::string> auth_header;
};

const base::JsonRecord<InlineSource>& json_describe(InlineSource*) {
  static const auto r = base::JsonRecord<InlineSource>("InlineSource")
                            .field("manifest", &InlineSource::manifest, JsonPresence::kRequired);
  return r;
}
const base::JsonRecord<UrlSource>& json_describe(UrlSource*) {
  static const auto r = base::JsonRecord<UrlSource>("UrlSource")
                            .field("manifest_url", &UrlSource::manifest_url)
                            .field("auth_header", &UrlSource::auth_header, JsonPresence::kDefault);
  return r;
}
const base::JsonRecord<NameSource>& json_describe(NameSource*) {
  static const auto r =
      base::JsonRecord<NameSource>("NameSource")
          .field("pipeline_name", &NameSource::pipeline_name)
          .field("manifest_endpoint", &NameSource::manifest_endpoint, JsonPresence::kDefault)
          .field("auth_header", &NameSource::auth_header, JsonPresence::kDefault);
  return r;
}

// No key names the variant, so the shape of the params decides it. Each handler starts from a
// fresh ManifestSource, sets its kind and moves in only its own members, leaving the rest at their
// defaults. Code that reads the result must therefore look at kind first.
const base::JsonUntagged<ManifestSource>& source_reader() {
  static const auto u = base::JsonUntagged<ManifestSource>("ManifestSource")
                            .alternative<InlineSource>([](InlineSource&& s) {
                              ManifestSource m;
                              m.kind = ManifestSource::Kind::kInline;
                              m.manifest = std::move(s.manifest);
                              return m;
                            })
                            .alternative<UrlSource>([](UrlSource&& s) {
                              ManifestSource m;
                              m.kind = ManifestSource::Kind::kUrl;
                              m.manifest_url = std::move(s.manifest_url);
                              m.auth_header = std::move(s.auth_header);
                              return m;
                            })
                            .alternative<NameSource>([](NameSource&& s) {
                              ManifestSource m;
                              m.kind = ManifestSource::Kind::kName;
                              m.pipeline_name = std::move(s.pipeline_name);
                              m.manifest_endpoint = std::move(s.manifest_endpoint);
                              m.auth_header = std::move(s.auth_header);
                              return m;
                            });
  return u;
}

// The manifest_source member is absent from this table because source_reader fills it from the
// same object. Both endpoint keys are optional here; the rule that one of them must be present is
// kept by create_remote_pipeline.
const base::JsonRecord<RemotePipelineConfig>& config_reader() {
  using C = RemotePipelineConfig;
  static const auto r =
      base::JsonRecord<C>("RemotePipelineConfig")
          .field("transport", &C::transport)
          .field("endpoint", &C::endpoint, JsonPresence::kDefault)
          .field("endpoints", &C::endpoints, JsonPresence::kDefault)
          .field("timeout_ms", &C::timeout_ms, JsonPresence::kDefault)
          .field("retry", &C::retry, JsonPresence::kDefault)
          .field("circuit_breaker", &C::circuit_breaker, JsonPresence::kDefault)
          .field("load_balance_strategy", &C::load_balance_strategy, JsonPresence::kDefault)
          .field("health_check", &C::health_check, JsonPresence::kDefault)
          .field("auth_token", &C::auth_token, JsonPresence::kDefault)
          .field("metadata", &C::metadata, JsonPresence::kDefault);
  return r;
}

// Gives errors from both readers and from the object check the same prefix, so they look alike to
// the user.
Error parse_error(const base::JsonError& e) {
  return Error::config(fmt::format("Failed to parse RemotePipelineConfig: {}", e.to_string()));
}

// Only ASCII capitals and the underscore can start a name, so "$path" or "$5" in a token is
// ordinary text. Digits are allowed from the second character on, as in "$KEY2".
bool name_start(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// The error names the variable but does not include the token, which is a credential.
types::Result<std::string> env_value(const std::string& name) {
  std::optional<std::string> v = base::env_utf8(name);
  if (!v)
    return std::unexpected(Error::config(
        fmt::format("Environment variable '{}' not found (referenced in auth_token)", name)));
  return std::move(*v);
}

// The search resumes behind the inserted text, so a replacement that contains the pattern cannot
// loop: replacing "$A" by "x$A" in "$A-$A" gives "x$A-x$A". The pattern must not be empty; both
// callers pass one that starts with "$".
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

// Starts from the defaults and overlays two reads of the same object. The plain settings are read
// first, so if both parts are bad, their error is the one reported. Each reader has to put up with
// keys that belong to the other.
types::Result<RemotePipelineConfig> read_remote_pipeline_config(const nlohmann::json& params) {
  if (!params.is_object())
    return std::unexpected(parse_error(
        base::json_invalid_type(base::json_unexpected(params), "struct RemotePipelineConfig")));
  RemotePipelineConfig config;
  if (auto ok = config_reader().read(params, config); !ok)
    return std::unexpected(parse_error(ok.error()));
  if (auto ok = source_reader().read(params, config.manifest_source); !ok)
    return std::unexpected(parse_error(ok.error()));
  return config;
}

// With KEY=k1 and USR=u, "Bearer ${KEY}-$USR" becomes "Bearer k1-$USR" after the braced pass and
// "Bearer k1-u" after the bare one. The first unset name ends the call with an error, so no partly
// substituted token is returned.
types::Result<std::string> substitute_env(std::string_view token) {
  if (token.find('$') == std::string_view::npos) return std::string(token);
  std::string work(token);
  // Braced references, found in the token as given.
  for (std::size_t i = 0; i + 1 < token.size(); ++i) {
    // Text that does not form a reference is copied as it stands, without an error: "${key}" and
    // "${1A}" fail here, while "${KEY" and "${KEY-x}" fail at the closing brace test below.
    if (token[i] != '$' || token[i + 1] != '{' || i + 2 >= token.size() ||
        !name_start(token[i + 2]))
      continue;
    std::size_t j = i + 2;
    while (j < token.size() && name_char(token[j])) ++j;
    if (j >= token.size() || token[j] != '}') continue;
    // For "${KEY}" at i = 0, j stops at 5, on the brace, and the length is 5 - 0 - 2 = 3.
    const std::string name(token.substr(i + 2, j - i - 2));
    auto value = env_value(name);
    if (!value) return std::unexpected(std::move(value.error()));
    replace_all(work, "${" + name + "}", *value);
    // Leaves i on the closing brace, and the loop's increment then steps past it.
    i = j;
  }
  // Bare references, found in the working copy after the first pass.
  const std::string after_first = work;
  for (std::size_t i = 0; i + 1 < after_first.size(); ++i) {
    if (after_first[i] != '$' || !name_start(after_first[i + 1])) continue;
    std::size_t j = i + 1;
    while (j < after_first.size() && name_char(after_first[j])) ++j;
    const std::string name = after_first.substr(i + 1, j - i - 1);
    // The loop's increment brings i back to j, so a reference that follows directly is still seen:
    // in "$A$B" the scan goes on at index 2.
    i = j - 1;
    // Tests the token as given, not the working copy, where the braced form is already gone. With
    // A=x, "${A}$A" yields "x$A".
    if (token.find("${" + name + "}") != std::string_view::npos) continue;
    auto value = env_value(name);
    if (!value) return std::unexpected(std::move(value.error()));
    replace_all(work, "$" + name, *value);
  }
  return work;
}

// Only logs; the manifest was settled at creation and nothing is fetched or connected here.
node::Task<node::Result<void>> RemotePipelineNode::initialize(const node::NodeContext&) const {
  LK_LOG(debug, kRemotePipelineTarget,
         "RemotePipelineNode '{}' AsyncStreamingNode::initialize called", node_id_);
  co_return node::Result<void>{};
}

types::Result<void> RemotePipelineNode::remote_call() const {
  // Only an inline source gives the node a manifest, so a node configured by URL or pipeline name
  // gets this error, and an inline one gets the error below.
  if (!manifest_)
    return std::unexpected(Error::execution(
        fmt::format("RemotePipelineNode '{}' not initialized - manifest is None", node_id_)));
  return std::unexpected(
      Error::config("gRPC client not enabled - compile with 'grpc-client' feature"));
}

// Reads the error without testing the result first, which holds only while remote_call has no
// successful path. If it gains one, this method needs a check and an output to return.
node::Task<node::Result<RuntimeData>> RemotePipelineNode::process(RuntimeData) const {
  auto ok = remote_call();
  co_return std::unexpected(std::move(ok.error()));
}

// Anything but a control message is answered with false and no error, so the transport is not
// involved.
node::Task<node::Result<bool>> RemotePipelineNode::process_control_message(
    RuntimeData message, std::optional<std::string>) const {
  if (!message.is<RuntimeData::ControlMessage>()) co_return false;
  LK_LOG(debug, kRemotePipelineTarget,
         "RemotePipelineNode '{}' forwarding control message to remote transport", node_id_);
  auto ok = remote_call();
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return true;
}

node::Result<node::StreamingNodePtr> create_remote_pipeline(std::string node_id,
                                                            const nlohmann::json& params,
                                                            std::optional<std::string>) {
  auto config = LK_TRY(read_remote_pipeline_config(params));
  // Refers into config, so it must not be used after config is moved into the node at the end. The
  // comparison is exact, and "GRPC" is refused.
  const auto& t = config.transport;
  if (t != "grpc" && t != "http" && t != "webrtc")
    return std::unexpected(Error::config(
        fmt::format("Unsupported transport type: '{}' (supported: grpc, http, webrtc)", t)));
  if (!config.endpoint && !config.endpoints)
    return std::unexpected(
        Error::config("At least one endpoint must be specified (via 'endpoint' or 'endpoints')"));
  // Done before the node is built, so config() on the node exposes the resolved token rather than
  // the reference. Only auth_token is treated this way; the auth_header of a manifest source stays
  // as written.
  if (config.auth_token) config.auth_token = LK_TRY(substitute_env(*config.auth_token));
  std::optional<manifest::Manifest> remote;
  // For the other two kinds remote stays empty, and creation still succeeds.
  if (config.manifest_source.kind == ManifestSource::Kind::kInline) {
    auto m = manifest::read_manifest_value(config.manifest_source.manifest);
    if (!m)
      return std::unexpected(Error::invalid_manifest(
          fmt::format("Failed to parse inline manifest: {}", m.error().to_string())));
    // Validation comes before the move, so a manifest that parses but breaks the rules makes
    // creation fail and never reaches a node.
    LK_TRY(m->validate_strict());
    remote = std::move(*m);
  }
  return node::make_shared_node<RemotePipelineNode>(std::move(node_id), std::move(config),
                                                    std::move(remote));
}

}  // namespace larkspindle::nodes::llm
