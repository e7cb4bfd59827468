/*
 * Describes three node types as data, pairing each type name with the input and output kinds it
 * declares and the factory that builds it. The two chat rows also carry a schema function and an
 * effects hint. Nothing is created here: factories and schema functions are stored as pointers, so
 * a node exists only once a reader of the rows calls one.
 */
#include "larkspindle/nodes/llm/llm_node_types.h"

#include "larkspindle/nodes/llm/multimodal_llm_node.h"
#include "larkspindle/nodes/llm/openai_chat_node.h"
#include "larkspindle/nodes/llm/remote_pipeline_node.h"

namespace larkspindle::nodes::llm {
namespace {

using enum registry::RuntimeDataType;

}  // namespace

// The order of the rows is part of the result, as registration follows it. The kinds of the
// multimodal row cover its three output modes: Json includes the metadata record and Tensor is the
// reply's embedding, although the default text mode asks for neither.
std::vector<registry::NodeTypeRow> llm_node_types() {
  return {
      {
          .node_type = kOpenAIChatType,
          .category = "llm",
          .description = "Streaming chat completion node for OpenAI-compatible APIs (OpenAI, "
                         "Azure, vLLM, Ollama, etc.)",
          .accepts = {kText, kJson},
          .produces = {kText},
          .create = &create_openai_chat,
          .multi_output_streaming = true,
          .config_schema = &openai_chat_config_schema,
          .hints = registry::SchemaHints{.effects = 3},
      },
      {
          .node_type = kMultimodalType,
          .category = "llm",
          .description = "Streaming chat completion node accepting text, image, and audio input. "
                         "Aggregates inputs into one user message with content-parts (text + "
                         "image_url + input_audio). Targets OpenAI-shape APIs (cloud OpenAI, "
                         "vLLM, modern llama.cpp + llava). Supports vector output modes for "
                         "emotion analysis and semantic clustering via the `output_mode` config.",
          .accepts = {kText, kImage, kAudio, kJson},
          .produces = {kText, kJson, kTensor},
          .create = &create_multimodal_llm,
          .multi_output_streaming = true,
          .config_schema = &multimodal_llm_config_schema,
          .hints = registry::SchemaHints{.effects = 3},
      },
      {
          .node_type = kRemotePipelineType,
          .category = "network",
          .description = "Proxies requests to a remote pipeline over gRPC, HTTP, or in-process "
                         "Python",
          .accepts = {kAudio, kText, kJson},
          .produces = {kAudio, kText, kJson},
          .create = &create_remote_pipeline,
      },
  };
}

}  // namespace larkspindle::nodes::llm
