/*
 * Describes the health nodes to the registry as plain data: each row joins a type name and
 * description to the kinds of input the node accepts, the JSON it produces and the address of its
 * factory function. No node is created here; whoever holds the rows calls a factory through its
 * pointer. The functions come from the included headers, so a new node type needs both its include
 * and a row.
 */
#include "larkspindle/nodes/health/health_node_types.h"

#include "larkspindle/nodes/health/event_correlator.h"
#include "larkspindle/nodes/health/health_emitter.h"
#include "larkspindle/nodes/health/monitor_nodes.h"
#include "larkspindle/nodes/health/session_health.h"

namespace larkspindle::nodes::health {
namespace {

using enum registry::RuntimeDataType;

}  // namespace

// Builds a new vector on each call and keeps no state. The designated initialisers must follow the
// order in which NodeTypeRow declares its fields, and a field left out takes its default.
std::vector<registry::NodeTypeRow> health_node_types() {
  // The emitter's row alone sets multi_output_streaming, because one input can give it several
  // events and its process_streaming hands them over one by one.
  return {
      {
          .node_type = kHealthEmitterType,
          .category = "health",
          .description =
              "Emits health events as JSONL — drift alerts, freeze detection, health scores",
          .accepts = {kAudio, kVideo, kJson},
          .produces = {kJson},
          .create = &create_health_emitter,
          .multi_output_streaming = true,
      },
      {
          .node_type = kSpeechPresenceType,
          .category = "health",
          .description = "Detects speech presence in audio streams and emits JSON events with "
                         "VAD state and metrics",
          .accepts = {kAudio},
          .produces = {kJson},
          .create = &create_speech_presence,
      },
      {
          .node_type = kConversationFlowType,
          .category = "health",
          .description = "Tracks conversation flow state — turn-taking, overlap, and interruption "
                         "detection",
          .accepts = {kAudio, kJson},
          .produces = {kJson},
          .create = &create_conversation_flow,
      },
      {
          .node_type = kSessionHealthType,
          .category = "health",
          .description = "Aggregates session health from multiple upstream health sources into a "
                         "unified score",
          .accepts = {kJson},
          .produces = {kJson},
          .create = &create_session_health,
      },
      {
          .node_type = kTimingDriftType,
          .category = "health",
          .description =
              "Monitors A/V timing drift and cadence stability, emits JSON health events",
          .accepts = {kAudio, kVideo},
          .produces = {kJson},
          .create = &create_timing_drift,
      },
      {
          .node_type = kEventCorrelatorType,
          .category = "health",
          .description = "Correlates related events across multiple streams using correlation IDs",
          .accepts = {kAudio, kVideo, kJson},
          .produces = {kJson},
          .create = &create_event_correlator,
      },
  };
}

}  // namespace larkspindle::nodes::health
