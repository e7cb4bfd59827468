/*
 * Builds the bounded, redacted and printable form of provider text; both shorter functions end in
 * the first.
 */
#include "larkspindle/llm/provider_text.h"

#include <fmt/format.h>

#include "larkspindle/base/text.h"
#include "larkspindle/base/utf8.h"
#include "larkspindle/llm/api_key.h"

namespace larkspindle::llm {

std::string provider_text(std::string_view head, std::size_t bytes, bool whole,
                          std::optional<std::string_view> key, std::size_t limit, bool keep_lines) {
  std::string_view shown = base::utf8_prefix(head, limit);
  if (key && !key->empty() && shown.size() < head.size()) {
    // Looks for a key that starts before the cut and runs past it. With 10 bytes shown and a
    // 4-byte key, the search starts at 7; a match at 8 shortens the text to 8, while one at 6 is
    // whole and left to redact_key.
    const std::size_t from = shown.size() >= key->size() ? shown.size() - key->size() + 1 : 0;
    if (const auto at = head.find(*key, from); at < shown.size()) shown = shown.substr(0, at);
  }
  std::string text = base::utf8_lossy(redact_key(std::string(shown), key));
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 && !(keep_lines && c == '\n')) c = ' ';
  // Compares `shown`, because redaction changes the length of `text`.
  if (whole && shown.size() == bytes) return text;
  return fmt::format("{}... ({} bytes {})", text, bytes, whole ? "in all" : "and more");
}

std::string provider_text(std::string_view text, std::optional<std::string_view> key,
                          std::size_t limit, bool keep_lines) {
  return provider_text(text, text.size(), true, key, limit, keep_lines);
}

std::string provider_log_text(std::string_view text) {
  return provider_text(text, std::nullopt, kProviderTextBytes, false);
}

}  // namespace larkspindle::llm
