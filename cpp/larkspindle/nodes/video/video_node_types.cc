/*
 * Builds the table that tells the registry which video nodes exist. Each row joins a node type
 * name to the function that creates the node, the kinds of data it takes and gives, and either a
 * generator for its config schema or a hint about effects. Building the table creates no node: the
 * rows hold the create functions as pointers, to be called later with a node's parameters.
 */
#include "larkspindle/nodes/video/video_node_types.h"

#include "larkspindle/nodes/video/video_config.h"
#include "larkspindle/nodes/video/video_file_writer.h"
#include "larkspindle/nodes/video/video_flip.h"
#include "larkspindle/nodes/video/video_frame_diff.h"
#include "larkspindle/nodes/video/video_nodes.h"

namespace larkspindle::nodes::video {
namespace {

using enum registry::RuntimeDataType;

}  // namespace

// Returns a fresh vector by value on each call, so a caller may change its copy. Every row accepts
// and produces kVideo, so the table cannot tell raw frames from compressed ones: linking a raw
// source to VideoDecoder looks valid here and fails only when the decoder finds no codec on the
// frame.
std::vector<registry::NodeTypeRow> video_node_types() {
  // The designated initialisers must follow the order in which NodeTypeRow declares its members. A
  // member left out takes its default: the file writer and frame diff rows give no config_schema,
  // and they alone set the effects hint.
  return {
      {
          .node_type = kVideoFlipType,
          .category = "video",
          .description = "Flips video frames horizontally or vertically",
          .accepts = {kVideo},
          .produces = {kVideo},
          .create = &create_video_flip,
          .config_schema = &registry::generate_config_schema<VideoFlipConfig>,
      },
      {
          .node_type = kVideoEncoderType,
          .category = "video",
          .description = "Encodes raw video frames to compressed bitstreams (VP8/AV1/H.264)",
          .accepts = {kVideo},
          .produces = {kVideo},
          .create = &create_video_encoder,
          .config_schema = &registry::generate_config_schema<VideoEncoderConfig>,
      },
      {
          .node_type = kVideoDecoderType,
          .category = "video",
          .description = "Decodes compressed video bitstreams to raw frames",
          .accepts = {kVideo},
          .produces = {kVideo},
          .create = &create_video_decoder,
          .config_schema = &registry::generate_config_schema<VideoDecoderConfig>,
      },
      {
          .node_type = kVideoScalerType,
          .category = "video",
          .description = "Scales/resizes video frames",
          .accepts = {kVideo},
          .produces = {kVideo},
          .create = &create_video_scaler,
          .config_schema = &registry::generate_config_schema<VideoScalerConfig>,
      },
      {
          .node_type = kVideoFormatConverterType,
          .category = "video",
          .description = "Converts between pixel formats (RGB/YUV/NV12)",
          .accepts = {kVideo},
          .produces = {kVideo},
          .create = &create_video_format_converter,
          .config_schema = &registry::generate_config_schema<VideoFormatConverterConfig>,
      },
      {
          .node_type = kVideoFileWriterType,
          .category = "io",
          .description = "Writes RuntimeData::Video (RGB24) frames to a Y4M file on disk. "
                         "RGB→YUV420p conversion happens per frame; output is ffmpeg-compatible. "
                         "Pass-through: emits the input unchanged so it can sit on a tap edge.",
          .accepts = {kVideo},
          .produces = {kVideo},
          .create = &create_video_file_writer,
          .hints = registry::SchemaHints{.effects = 1},
      },
      {
          .node_type = kVideoFrameDiffType,
          .category = "debug",
          .description = "Diagnostic pass-through that hashes incoming Video frames and logs "
                         "`same` vs `differ` counts. Pass-through: emits the same Video frames it "
                         "received.",
          .accepts = {kVideo},
          .produces = {kVideo},
          .create = &create_video_frame_diff,
          .hints = registry::SchemaHints{.effects = 1},
      },
  };
}

}  // namespace larkspindle::nodes::video
