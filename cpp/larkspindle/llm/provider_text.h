#pragma once

// How a text from the provider (a body answered instead of a reply, the message of its error
// report, a stream line, a tool's name or arguments) shows in an error or a log line. Every such
// text goes through here, whatever the status, the profile or the path: a body of megabytes never
// becomes an error item or a log line of megabytes, and a key never shows.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace larkspindle::llm {

// How much of a provider's text is shown: its start, up to this many bytes, and its length.
// Enough to read what the provider says.
inline constexpr std::size_t kProviderTextBytes = 2048;

// `head` is the text, or the start of a text of `bytes` bytes (`whole`: that is its full length;
// else at least that many bytes came before the body broke off or grew past its limit). Shown:
// at most `limit` bytes of its start, cut between characters, the key redacted (a key the cut
// would split is left out whole), bytes that are not UTF-8 replaced and control characters
// blanked (line feeds kept with `keep_lines`); after a cut, "... ({bytes} bytes in all)", or
// "... ({bytes} bytes and more)" for a text not read whole.
std::string provider_text(std::string_view head, std::size_t bytes, bool whole,
                          std::optional<std::string_view> key,
                          std::size_t limit = kProviderTextBytes, bool keep_lines = true);

// A whole text from the provider, as above.
std::string provider_text(std::string_view text, std::optional<std::string_view> key,
                          std::size_t limit = kProviderTextBytes, bool keep_lines = true);

// A whole text from the provider for a field of a log line: as above, without a key (the text
// carries none the node sent) and on one line.
std::string provider_log_text(std::string_view text);

}  // namespace larkspindle::llm
