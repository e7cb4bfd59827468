#pragma once

// API keys: where a chat node's key comes from, and the only form in which one may appear in
// logs. No log line, error text or debug text carries a key: masked keys reveal at most their
// last four bytes, and only for keys long enough that four bytes give nothing useful away.

#include <optional>
#include <string>
#include <string_view>

#include "larkspindle/llm/provider_profile.h"

namespace larkspindle::llm {

inline constexpr std::string_view kOpenAIKeyVariable = "OPENAI_API_KEY";

// "(none)" without a key; "****" for a key shorter than 20 bytes (or whose last four bytes would
// cut a character); otherwise "****" followed by its last four bytes.
std::string mask_api_key(std::optional<std::string_view> key);

struct ApiKey {
  std::string value;
  bool from_environment = false;
};

// The configured key when present and non-empty; otherwise, for the OpenAI-compatible provider
// only, OPENAI_API_KEY when set, valid UTF-8 and non-empty. That variable is never offered to
// another vendor's API.
std::optional<ApiKey> resolve_api_key(const std::optional<std::string>& configured,
                                      ProviderKind provider);

// Whether `base_url` names the same host as the provider's public API.
bool is_default_host(std::string_view base_url, ProviderKind provider);

// `text` with every occurrence of the key replaced by "****" (for provider answers and client
// errors that end up in error texts).
std::string redact_key(std::string text, std::optional<std::string_view> key);

}  // namespace larkspindle::llm
