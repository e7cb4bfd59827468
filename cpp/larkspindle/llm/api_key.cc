/*
 * Picks the key a chat request uses, compares endpoint hosts, and keeps keys out of text meant for
 * people. The functions share no state and depend on no call order. Masking describes a key on its
 * own, while redaction searches a longer text for it and leaves none of its bytes.
 */
#include "larkspindle/llm/api_key.h"

#include <cstdlib>

#include "larkspindle/base/env.h"
#include "larkspindle/base/text.h"
#include "larkspindle/base/utf8.h"

namespace larkspindle::llm {
namespace {

// The host of an http(s) URL, lower-cased; empty when there is none.
std::string host_of(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) {
    // Brackets protect the colons of an IPv6 address: "[::1]:8080" gives "[::1]". Without a ']',
    // npos + 1 wraps to 0 and the host is empty.
    url = url.substr(0, url.find(']') + 1);
  } else {
    url = url.substr(0, url.find(':'));
  }
  return base::ascii_lower(url);
}

}  // namespace

std::string mask_api_key(std::optional<std::string_view> key) {
  if (!key || key->empty()) return "(none)";
  constexpr std::size_t kMinRevealed = 20;
  if (key->size() < kMinRevealed) return "****";
  // The length check above keeps this subtraction from wrapping.
  const std::string_view tail = key->substr(key->size() - 4);
  // Four bytes that begin inside a multi-byte character are not shown at all.
  if (!base::is_valid_utf8(tail)) return "****";
  return "****" + std::string(tail);
}

std::optional<ApiKey> resolve_api_key(const std::optional<std::string>& configured,
                                      ProviderKind provider) {
  if (configured && !configured->empty()) return ApiKey{*configured, false};
  if (provider != ProviderKind::kOpenAI) return std::nullopt;
  std::optional<std::string> env = base::env_utf8(kOpenAIKeyVariable);
  if (!env || env->empty()) return std::nullopt;
  return ApiKey{std::move(*env), true};
}

bool is_default_host(std::string_view base_url, ProviderKind provider) {
  return host_of(base_url) == host_of(profile_for(provider).default_base_url());
}

std::string redact_key(std::string text, std::optional<std::string_view> key) {
  if (!key || key->empty()) return text;
  // Resuming four bytes on skips the mask just written, so a key made of asterisks cannot loop
  // forever.
  for (auto pos = text.find(*key); pos != std::string::npos; pos = text.find(*key, pos + 4))
    text.replace(pos, key->size(), "****");
  return text;
}

}  // namespace larkspindle::llm
