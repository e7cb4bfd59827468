/*
 * Pins down the two pure helpers behind node tracing with tables of inputs and exact expected
 * results. One test feeds variable texts straight to the flag rule, so it needs no environment and
 * is not tied to the once-read process flag. The other builds runtime values of each listed kind
 * and compares their summary lines character for character, so a change in wording, spacing or
 * field order fails it.
 */
#include "larkspindle/session/node_trace.h"

#include <gtest/gtest.h>

#include <vector>

namespace larkspindle::session {
namespace {

using nlohmann::json;
using types::RuntimeData;

TEST(NodeTrace, FlagValues) {
  struct Case {
    std::optional<std::string_view> text;
    bool on;
  };
  // Blanks are dropped only at the ends and case is folded: "  Yes \t" turns the trace on, while
  // "y es" keeps its inner blank and stays off.
  const Case cases[] = {
      {"1", true},        {"on", true}, {"  Yes \t", true},    {"TRUE", true},  {"2", false},
      {"enabled", false}, {"", false},  {std::nullopt, false}, {"y es", false}, {"0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(node_trace_flag_from(c.text), c.on) << (c.text ? *c.text : "unset");
  }
}

TEST(NodeTrace, SummariesOfEveryKind) {
  RuntimeData::Audio audio;
  // 960 counts floats across both channels; the summary prints samples=960, not 480 per channel.
  audio.samples = std::vector<float>(960, 0.0f);
  audio.sample_rate = 48000;
  audio.channels = 2;
  // Copied before the stream and timestamp are set, so the untagged value still shows
  // stream=default and ts_us=none.
  RuntimeData::Audio tagged = audio;
  tagged.stream_id = "mic";
  tagged.timestamp_us = 20000;
  RuntimeData::Video video;
  video.width = 4;
  video.height = 2;
  // The expected bytes=12 is this buffer's size, not a figure worked out from 4x2.
  video.pixel_data.resize(12);
  video.frame_number = 3;
  video.timestamp_us = 100000;

  struct Case {
    RuntimeData value;
    std::string summary;
  };
  // The accented letter takes two bytes, so six bytes give chars=5. JSON objects iterate in sorted
  // key order, which puts a before b, and data.probability before the event fields although event
  // is written first.
  const std::vector<Case> cases = {
      {audio, "audio samples=960 rate=48000Hz channels=2 stream=default ts_us=none"},
      {tagged, "audio samples=960 rate=48000Hz channels=2 stream=mic ts_us=20000"},
      {video, "video 4x2 bytes=12 frame=3 ts_us=100000"},
      {RuntimeData::text("h\xc3\xa9llo"), "text chars=5"},
      {RuntimeData::binary({1, 2}), "binary"},
      {RuntimeData::Image{}, "image"},
      {RuntimeData::Tensor{}, "tensor"},
      {RuntimeData::Numpy{}, "numpy"},
      {RuntimeData::ControlMessage{}, "control_message"},
      {RuntimeData::File{}, "file"},
      {RuntimeData::json(json{{"type", "vad"}, {"payload", {{"is_speech", true}, {"score", 0.5}}}}),
       "json type=vad payload.is_speech=true payload.score=0.5"},
      {RuntimeData::json(json{{"b", 1}, {"a", 2}}), "json keys=[a,b]"},
      {RuntimeData::json(json{{"k0", 0},
                              {"k1", 1},
                              {"k2", 2},
                              {"k3", 3},
                              {"k4", 4},
                              {"k5", 5},
                              {"k6", 6},
                              {"k7", 7},
                              {"k8", 8},
                              {"k9", 9}}),
       "json keys=[k0,k1,k2,k3,k4,k5,k6,k7]"},
      {RuntimeData::json("just text"), "json value"},
      {RuntimeData::json(json::array({1, 2})), "json value"},
      // Listed keys in their fixed order; null, list and object values add nothing.
      {RuntimeData::json(json{{"score", 1.0},
                              {"kind", "turn"},
                              {"event", {{"type", "end"}, {"is_speech_end", false}}},
                              {"type", nullptr},
                              {"data", {{"probability", 3}}}}),
       "json kind=turn score=1.0 data.probability=3 event.type=end event.is_speech_end=false"},
      {RuntimeData::json(json::object()), "json keys=[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime_data_summary(c.value), c.summary);
}

}  // namespace
}  // namespace larkspindle::session
