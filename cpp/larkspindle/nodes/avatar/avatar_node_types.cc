/*
 * Builds the table that describes six avatar node types to a registry: a type name, a category,
 * the data kinds that go in and out, and the function that creates the node. Creation itself
 * happens later, when a caller runs a row's create pointer, so nothing is constructed here but the
 * rows. Live nodes also name their snapshot ports, and those names tie this table to the strings
 * the nodes publish and read under.
 */
#include "larkspindle/nodes/avatar/avatar_node_types.h"

#include "larkspindle/nodes/avatar/avatar_intent_tap.h"
#include "larkspindle/nodes/avatar/avatar_nodes.h"
#include "larkspindle/nodes/avatar/motion_nodes.h"

namespace larkspindle::nodes::avatar {
namespace {

using enum registry::RuntimeDataType;

}  // namespace

std::vector<registry::NodeTypeRow> avatar_node_types() {
  // Designated initializers must follow the declaration order of the row's fields, and a field
  // left out takes its default, as the config schema does outside the intent tap row. The port
  // names "weights" and "idle_pose" must stay equal to the keys returned by snapshot_producers()
  // and the names AvatarNode::tick reads; renaming one side alone would part the producer from its
  // consumer.
  return {
      {
          .node_type = kAvatarIntentTapType,
          .category = "avatar",
          .description = "Validates LLM/UI-emitted avatar motion intents (walk_to, sit, stand_up, "
                         "reach, look_at, ...) and appends them to an NDJSON file consumed by the "
                         "standalone avatar prototype's IntentWatcher. Echoes accepted intents on "
                         "`.out`.",
          .accepts = {kJson, kText},
          .produces = {kJson},
          .create = &create_avatar_intent_tap,
          .multi_output_streaming = true,
          .config_schema = &registry::generate_config_schema<AvatarIntentTapConfig>,
      },
      {
          .node_type = kMotionPlayerType,
          .category = "avatar",
          .description = "Replays pre-baked skeletal poses from a JSONL file into the pipeline",
          .accepts = {},
          .produces = {kJson},
          .create = &create_motion_player,
      },
      {
          .node_type = kRenderReadyGateType,
          .category = "avatar",
          .description = "Buffers blendshape/skeletal_pose envelopes until a render_ready signal "
                         "opens the gate",
          .accepts = {kJson},
          .produces = {kJson},
          .create = &create_render_ready_gate,
      },
      {
          .node_type = kIdleAnimationType,
          .category = "avatar",
          .description = "Source-wall idle animation generator — emits breathing/blinking idle "
                         "pose envelopes",
          .accepts = {},
          .produces = {kJson},
          .create = &create_idle_animation,
          .output_ports = {{"idle_pose", true}},
      },
      {
          .node_type = kAvatarType,
          .category = "avatar",
          .description = "Tick-driven avatar render node — reads blendshape weights and idle pose "
                         "snapshots",
          .accepts = {kJson},
          .produces = {kVideo},
          .create = &create_avatar,
          .input_ports = {{"idle_pose", true}, {"weights", true}},
      },
      {
          .node_type = kAudio2FaceType,
          .category = "avatar",
          .description = "Reactive lipsync producer — maps audio to blendshape weights",
          .accepts = {kAudio},
          .produces = {kJson},
          .create = &create_audio2face,
          .output_ports = {{"weights", true}},
      },
  };
}

}  // namespace larkspindle::nodes::avatar
