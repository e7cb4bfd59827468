/*
 * Builds the JSON pieces of a multimodal chat request and fetches text embeddings. Images become
 * data URLs and float audio becomes base64 WAV; text_part() and build_user_message() wrap content
 * in the chat message layout. embed_text() posts to the embeddings endpoint and passes the parsed
 * reply to embedding_tensor(). The media encoders return an error to the caller, whereas the
 * embedding path answers nullopt when it has no usable result, so a turn can go on without one.
 */
#include "larkspindle/nodes/llm/content_parts.h"

#include <fmt/format.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <limits>

#include "larkspindle/base/hash.h"
#include "larkspindle/base/http.h"
#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/json_writer.h"
#include "larkspindle/base/log.h"
#include "larkspindle/types/wav.h"

namespace larkspindle::nodes::llm {
namespace {

using nlohmann::json;
using types::Error;
using types::RuntimeData;

// 64 MiB (67,108,864 bytes), set as the request's body limit so that an oversized reply is not
// buffered without bound.
constexpr std::size_t kMaxEmbeddingResponseBytes = std::size_t{64} << 20;

}  // namespace

// The image bytes are not decoded or converted. The MIME type comes from the value's format tag,
// so a wrong tag yields a wrongly labelled URL.
types::Result<std::string> image_to_data_url(const RuntimeData& value) {
  const auto* image = value.get_if<RuntimeData::Image>();
  if (image == nullptr)
    return std::unexpected(Error::execution(
        fmt::format("image_to_data_url: expected RuntimeData::Image, got {}", value.data_type())));
  std::string_view mime;
  switch (image->format.kind) {
    case types::ImageFormat::Kind::kJpeg:
      mime = "image/jpeg";
      break;
    case types::ImageFormat::Kind::kPng:
      mime = "image/png";
      break;
    case types::ImageFormat::Kind::kWebP:
      mime = "image/webp";
      break;
    // Raw pixels have no image MIME type to declare, so this is an error rather than an implicit
    // encode.
    case types::ImageFormat::Kind::kRaw:
      return std::unexpected(Error::execution(
          "MultimodalLLMNode: raw-pixel images need an upstream encoder (insert a JPEG/PNG "
          "encoder node before the LLM)"));
  }
  return fmt::format("data:{};base64,{}", mime, base::base64_encode(image->data));
}

types::Result<std::string> audio_to_wav_base64(const RuntimeData& value) {
  const auto* audio = value.get_if<RuntimeData::Audio>();
  if (audio == nullptr)
    return std::unexpected(Error::execution(fmt::format(
        "audio_to_wav_base64: expected RuntimeData::Audio, got {}", value.data_type())));
  return samples_to_wav_base64(audio->samples.as_slice(), audio->sample_rate, audio->channels);
}

// Writes the WAV header, then the samples as little-endian 32-bit floats, and encodes the whole as
// base64. Empty input gives a header with no sample data.
types::Result<std::string> samples_to_wav_base64(std::span<const float> samples,
                                                 std::uint32_t sample_rate,
                                                 std::uint32_t channels) {
  if (channels == 0)
    return std::unexpected(Error::execution("samples_to_wav_base64: channels must be ≥ 1"));
  // Must precede the cast to 16 bits below, which would turn 65,536 channels into 0.
  if (channels > 65535)
    return std::unexpected(
        Error::execution(fmt::format("samples_to_wav_base64: channels {} > u16::MAX", channels)));
  if (auto bad = types::wav_f32_format_problem(sample_rate, channels))
    return std::unexpected(Error::execution(fmt::format("samples_to_wav_base64: {}", *bad)));
  // Counted in 64 bits, 4 bytes per float over all channels: 96,000 samples make 384,000 bytes.
  // The two size helpers turn this into the header's size fields.
  const std::uint64_t data_len = 4 * static_cast<std::uint64_t>(samples.size());
  const auto header =
      types::wav_f32_header(sample_rate, static_cast<std::uint16_t>(channels),
                            types::wav_riff_size(data_len), types::wav_data_size(data_len));
  std::vector<std::uint8_t> out(header.begin(), header.end());
  types::append_f32_le(out, samples);
  return base::base64_encode(out);
}

// Each inner list is a pair led by a string, so the JSON library builds an object here, not an
// array.
json text_part(std::string_view text) { return {{"type", "text"}, {"text", text}}; }

json build_user_message(std::vector<json> parts) {
  // Explicitly an array: a default json value is null, and would stay null if `parts` were empty.
  // The order of the parts is kept.
  json content = json::array();
  for (auto& p : parts) content.push_back(std::move(p));
  return {{"role", "user"}, {"content", std::move(content)}};
}

RuntimeData build_output_metadata(std::string_view model, std::string_view output_mode,
                                  std::uint64_t token_count, std::uint64_t char_count) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before the epoch gives a negative count, which is clamped to 0 because the
  // unsigned cast would make it huge.
  return RuntimeData::json({{"node", "MultimodalLLMNode"},
                            {"model", model},
                            {"output_mode", output_mode},
                            {"token_count", token_count},
                            {"char_count", char_count},
                            {"ts_ms", static_cast<std::uint64_t>(ms < 0 ? 0 : ms)}});
}

// Reads data[0].embedding and ignores further entries, which suits embed_text() because it sends a
// single input. Each step checks the type first, so a reply of another shape gives nullopt instead
// of throwing.
std::optional<RuntimeData> embedding_tensor(const json& response) {
  if (!response.is_object()) return std::nullopt;
  auto data = response.find("data");
  if (data == response.end() || !data->is_array() || data->empty()) return std::nullopt;
  const json& first = (*data)[0];
  if (!first.is_object()) return std::nullopt;
  auto emb = first.find("embedding");
  if (emb == first.end() || !emb->is_array()) return std::nullopt;
  // Every element must be a number: a tensor whose shape counts elements its data lacks would
  // mislead every consumer downstream.
  RuntimeData::Tensor t;
  t.data.reserve(emb->size() * 4);
  for (const json& e : *emb) {
    if (!e.is_number()) {
      LK_LOG(debug, kMultimodalTarget, "embedding response holds a non-number; ignored",
             base::field("node", "MultimodalLLMNode"));
      return std::nullopt;
    }
    // Narrowed to float, then written low byte first whatever the host's byte order: 1.0 has the
    // bits 0x3F800000 and is stored as 00 00 80 3F.
    const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(e.get<double>()));
    for (int i = 0; i < 4; ++i) t.data.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  // One dimension holding the element count, so 1536 numbers give shape {1536} and 6144 data
  // bytes.
  t.shape = {static_cast<std::int32_t>(emb->size())};
  t.dtype = 0;
  return RuntimeData(std::move(t));
}

// The strings are taken by value so that they live in the coroutine frame; references could dangle
// once the task suspends.
base::Task<std::optional<RuntimeData>> embed_text(std::string text,
                                                  std::optional<std::string> api_key,
                                                  std::string base_url, std::string model) {
  // Without a key no request is made.
  if (!api_key) co_return std::nullopt;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  // Trailing slashes were stripped above, so a base ending in "/v1" or "/v1/" gives the same
  // "/v1/embeddings" address.
  base::HttpRequest req(base_url + "/embeddings", "POST");
  req.headers = {{"Authorization", "Bearer " + *api_key}, {"Content-Type", "application/json"}};
  req.body = base::json_to_string(json{{"model", model}, {"input", text}});
  req.timeout = kEmbeddingRequestTimeout;
  req.max_body_bytes = kMaxEmbeddingResponseBytes;
  auto stream = co_await base::http_stream(std::move(req));
  if (!stream) {
    LK_LOG(debug, kMultimodalTarget, "embedding request failed: {}", stream.error().message,
           base::field("node", "MultimodalLLMNode"));
    co_return std::nullopt;
  }
  // Checked before the body is read, so an error reply is not parsed as an embedding.
  if (stream->status() < 200 || stream->status() > 299) {
    LK_LOG(debug, kMultimodalTarget, "embedding API returned {}",
           base::http_status_text(stream->status()), base::field("node", "MultimodalLLMNode"));
    co_return std::nullopt;
  }
  auto body = co_await stream->read_all();
  if (!body) {
    LK_LOG(debug, kMultimodalTarget, "embedding JSON parse: {}", body.error().message,
           base::field("node", "MultimodalLLMNode"));
    co_return std::nullopt;
  }
  auto parsed = base::parse_json(*body);
  if (!parsed) {
    LK_LOG(debug, kMultimodalTarget, "embedding JSON parse: {}", parsed.error().to_string(),
           base::field("node", "MultimodalLLMNode"));
    co_return std::nullopt;
  }
  // Valid JSON can still lack a usable embedding, in which case this is nullopt too.
  co_return embedding_tensor(*parsed);
}

}  // namespace larkspindle::nodes::llm
