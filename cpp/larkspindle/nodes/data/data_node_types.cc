/*
 * Builds the table that ties each plain-data node type to its factory. A row pairs the type name
 * with a category, a description, the accepted and produced data types, and a pointer to the
 * create function. No node is constructed here; that happens when a create function is called with
 * a node id, params and session id. The vector is built afresh on each call, so the caller owns
 * its copy.
 */
#include "larkspindle/nodes/data/data_node_types.h"

#include "larkspindle/nodes/data/calculator_node.h"
#include "larkspindle/nodes/data/envelope_nodes.h"
#include "larkspindle/nodes/data/pass_through.h"
#include "larkspindle/nodes/data/srt_output.h"

namespace larkspindle::nodes::data {
namespace {

using enum registry::RuntimeDataType;

}  // namespace

std::vector<registry::NodeTypeRow> data_node_types() {
  // Designated initializers must follow the declaration order of NodeTypeRow's members, so a new
  // row has to keep this sequence of names.
  return {
      {
          .node_type = kCalculatorType,
          .category = "utility",
          .description = "JSON calculator node — accepts operation + operands and returns result",
          .accepts = {kJson},
          .produces = {kJson},
          .create = &create_calculator,
      },
      {
          .node_type = kPassThroughType,
          .category = "utility",
          .description = "Passes input through unchanged — useful for testing and pipeline wiring",
          .accepts = {kAudio, kText, kJson, kVideo},
          .produces = {kAudio, kText, kJson, kVideo},
          .create = &create_pass_through,
      },
      {
          .node_type = kEnvelopeDebugLogType,
          .category = "debug",
          .description =
              "Passthrough node that logs JSON envelopes flowing through it for debugging",
          .accepts = {kJson},
          .produces = {kJson},
          .create = &create_envelope_debug_log,
      },
      {
          .node_type = kEnvelopeFirstNotifierType,
          .category = "debug",
          .description = "One-shot notifier — emits a first_emit envelope when the watched stream "
                         "first produces a target kind",
          .accepts = {kJson},
          .produces = {kJson},
          .create = &create_envelope_first_notifier,
      },
      {
          .node_type = kSrtOutputType,
          .category = "utility",
          .description = "Converts Whisper JSON output to SRT subtitle format",
          .accepts = {kJson, kText},
          .produces = {kText},
          .create = &create_srt_output,
      },
  };
}

}  // namespace larkspindle::nodes::data
