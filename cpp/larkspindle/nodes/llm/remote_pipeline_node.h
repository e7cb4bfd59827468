#pragma once

// RemotePipelineNode: hands each input to a pipeline that runs elsewhere. The configuration
// (transport, endpoints, credentials with environment references, retry, breaker, health check,
// load balancing, and where the remote manifest comes from) is read and checked at creation, and
// an inline manifest is parsed and validated then. No remote transport is built into this
// runtime, so every call fails with a configuration error after those checks.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/manifest/manifest.h"
#include "larkspindle/node/async_streaming_node.h"
#include "larkspindle/node/streaming_node.h"

namespace larkspindle::nodes::llm {

inline constexpr std::string_view kRemotePipelineType = "RemotePipelineNode";
inline constexpr std::string_view kRemotePipelineTarget =
    "larkspindle_core::nodes::remote_pipeline";

struct RetryConfig {
  std::uint32_t max_retries = 3;
  std::uint64_t backoff_ms = 1000;
};
struct CircuitBreakerConfig {
  std::uint32_t failure_threshold = 5;
  std::uint32_t success_threshold = 2;
  std::uint64_t reset_timeout_ms = 60000;
};
struct HealthCheckConfig {
  std::uint64_t interval_ms = 5000;
  std::uint64_t timeout_ms = 2000;
};
enum class LoadBalanceStrategy { kRoundRobin, kLeastConnections, kRandom };

struct ManifestSource {
  enum class Kind { kInline, kUrl, kName };
  Kind kind = Kind::kInline;
  nlohmann::json manifest;                       // kInline
  std::string manifest_url;                      // kUrl
  std::string pipeline_name;                     // kName
  std::optional<std::string> manifest_endpoint;  // kName
  std::optional<std::string> auth_header;        // kUrl, kName (kept only)
};

struct RemotePipelineConfig {
  std::string transport;
  std::optional<std::string> endpoint;
  std::optional<std::vector<std::string>> endpoints;
  std::uint64_t timeout_ms = 30000;
  std::optional<RetryConfig> retry;
  std::optional<CircuitBreakerConfig> circuit_breaker;
  std::optional<LoadBalanceStrategy> load_balance_strategy;
  std::optional<HealthCheckConfig> health_check;
  std::optional<std::string> auth_token;
  std::optional<std::map<std::string, std::string>> metadata;
  ManifestSource manifest_source;
};

// Reads the params (a JSON object); ConfigError "Failed to parse RemotePipelineConfig: {}".
types::Result<RemotePipelineConfig> read_remote_pipeline_config(const nlohmann::json& params);

// Replaces ${NAME} and then bare $NAME references (NAME: [A-Z_][A-Z0-9_]*) with environment
// values; a bare name whose braced form appears in the token is left alone. ConfigError
// "Environment variable '{}' not found (referenced in auth_token)" for an unset name.
types::Result<std::string> substitute_env(std::string_view token);

class RemotePipelineNode final : public node::AsyncStreamingNode {
 public:
  RemotePipelineNode(std::string node_id, RemotePipelineConfig config,
                     std::optional<manifest::Manifest> manifest)
      : node_id_(std::move(node_id)), config_(std::move(config)), manifest_(std::move(manifest)) {}

  std::string_view node_type() const override { return kRemotePipelineType; }
  node::Task<node::Result<void>> initialize(const node::NodeContext& context) const override;
  node::Task<node::Result<node::RuntimeData>> process(node::RuntimeData input) const override;
  node::Task<node::Result<bool>> process_control_message(
      node::RuntimeData message, std::optional<std::string> session_id) const override;

  const RemotePipelineConfig& config() const { return config_; }
  const std::optional<manifest::Manifest>& manifest() const { return manifest_; }

 private:
  types::Result<void> remote_call() const;

  std::string node_id_;
  RemotePipelineConfig config_;
  std::optional<manifest::Manifest> manifest_;
};

node::Result<node::StreamingNodePtr> create_remote_pipeline(std::string node_id,
                                                            const nlohmann::json& params,
                                                            std::optional<std::string> session_id);

}  // namespace larkspindle::nodes::llm
