#pragma once

// Conversions between runtime values and the chat-completions JSON of the multimodal node: one
// input becomes one content part (text, an image as a data URL, audio as a base64 32-bit float
// WAV file), parts become a user message, and after a turn the node's metadata record and an
// embedding of the reply fetched from the provider's "/embeddings" endpoint.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/base/task.h"
#include "larkspindle/types/error.h"
#include "larkspindle/types/runtime_data.h"

namespace larkspindle::nodes::llm {

inline constexpr std::string_view kMultimodalTarget = "larkspindle_core::nodes::multimodal_llm";

// "data:{mime};base64,{data}" of an encoded image; Execution error for other kinds and raw pixels.
types::Result<std::string> image_to_data_url(const types::RuntimeData& value);
// The base64 text of a WAV file holding the Audio's samples as 32-bit floats.
types::Result<std::string> audio_to_wav_base64(const types::RuntimeData& value);
types::Result<std::string> samples_to_wav_base64(std::span<const float> samples,
                                                 std::uint32_t sample_rate, std::uint32_t channels);

nlohmann::json text_part(std::string_view text);
// {"role": "user", "content": [parts...]}.
nlohmann::json build_user_message(std::vector<nlohmann::json> parts);
// {"node", "model", "output_mode", "token_count", "char_count", "ts_ms"} as a Json value.
types::RuntimeData build_output_metadata(std::string_view model, std::string_view output_mode,
                                         std::uint64_t token_count, std::uint64_t char_count);

// The whole embedding request, answer included.
inline constexpr std::chrono::seconds kEmbeddingRequestTimeout{60};

// The embedding of `text` as a float32 Tensor of shape [n], or nothing: without a key no request
// is made; any failure (no answer within kEmbeddingRequestTimeout, a status outside 2xx, a body
// that is not JSON, no "data"[0]."embedding" array, an element that is not a number) gives nothing,
// logged at debug level. Never fails.
base::Task<std::optional<types::RuntimeData>> embed_text(std::string text,
                                                         std::optional<std::string> api_key,
                                                         std::string base_url, std::string model);

// The embedding tensor of a parsed response, or nothing when the response carries no embedding
// array or the array holds anything but numbers.
std::optional<types::RuntimeData> embedding_tensor(const nlohmann::json& response);

}  // namespace larkspindle::nodes::llm
