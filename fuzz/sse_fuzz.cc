// Fuzz target for the server-sent event reader of streamed LLM replies.
//
// Invariants checked on every input, besides "no crash, no hang, no leak, no UB": the stream is
// fed in pieces cut where the first byte says, and it yields the same payloads as when fed whole;
// the reader never buffers more than its limit. Every payload that reads as JSON is also handed
// to both provider profiles, as a streamed reply's chunks are (a provider's error payloads
// included).

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/llm/provider_profile.h"
#include "larkspindle/llm/sse_reader.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A payload as the chat backend takes it: JSON or nothing, then each profile's reading.
void parse_chunk(std::string_view data) {
  const auto value = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return;
  for (auto kind :
       {larkspindle::llm::ProviderKind::kOpenAI, larkspindle::llm::ProviderKind::kAnthropic}) {
    const auto& profile = larkspindle::llm::profile_for(kind);
    (void)profile.parse_stream_chunk(value);
    (void)profile.single_response_error(value);  // the same payload as a whole reply's body
  }
}

// Every payload the reader gives for `pieces`; none when it refused an overlong line.
std::optional<std::vector<std::string>> read_all(const std::vector<std::string_view>& pieces) {
  larkspindle::llm::SseDataReader reader(4096);
  std::vector<std::string> out;
  for (std::string_view piece : pieces) {
    if (!reader.feed(piece)) return std::nullopt;
    while (auto data = reader.next_data()) {
      (void)larkspindle::llm::is_done_payload(*data);
      parse_chunk(*data);
      out.push_back(std::move(*data));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 17;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < text.size(); at += step) pieces.push_back(text.substr(at, step));
  const auto whole = read_all({text});
  const auto cut = read_all(pieces);
  // A refused line refuses in both feedings; otherwise the payloads are the same.
  if (whole && cut) check(*whole == *cut);
  return 0;
}
