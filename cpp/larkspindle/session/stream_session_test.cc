// g++ 12 reports a false mismatched-new-delete on asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "larkspindle/session/stream_session.h"

#include <gtest/gtest.h>

#include <chrono>

#include "larkspindle/base/runtime.h"
#include "larkspindle/base/testing.h"
#include "larkspindle/base/time.h"
#include "larkspindle/session/executor_testing.h"
#include "larkspindle/session/handle_testing.h"

namespace larkspindle::session {
namespace {

using base::eventually;
using namespace std::chrono_literals;
using testing::text_of;
using types::Result;
using types::RuntimeData;

// A handle over channels the test holds the other ends of, with a stand-in router task that
// ends when the test says so.
struct Rig : testing::HandleRig {
  // The HandleRig base is fully built before this initializer runs, so take_parts() can hand over
  // its channel ends. The handle is also destroyed before the base and the ends the base keeps.
  StreamSessionHandlePtr handle = std::make_unique<StreamSessionHandle>(take_parts());

  // The body runs before the members are destroyed, so the router is told to end while the handle
  // still exists. A test may already have called end_router() itself, so a second call has to be
  // harmless.
  ~Rig() { end_router(); }

  // Blocks until send_input has answered, so a test can look at the input channel with try_recv()
  // straight afterwards, without waiting.
  Result<void> send(TransportData data) {
    return base::block_on(handle->send_input(std::move(data)));
  }
  // An empty result stands for the end of the outputs. A wait that runs past five seconds also
  // returns empty but records a test failure first, so a test that expects the end cannot pass on
  // a hang.
  std::optional<TransportData> recv() {
    auto r = base::block_on(base::timeout(5s, handle->recv_output()));
    if (!r) {
      ADD_FAILURE() << "recv_output did not answer";
      return std::nullopt;
    }
    // The outer layer is the time-out's answer, checked above; the inner optional is what
    // recv_output itself returned.
    return std::move(*r);
  }
};

TEST(StreamSessionHandleTest, SendInputBuildsTheRouterInput) {
  Rig rig;
  struct Case {
    std::optional<std::uint64_t> sequence;
    std::uint64_t expected;
  };
  // A set sequence passes through, as 7 does. A missing one becomes 0, so the router input looks
  // the same as for an explicit 0.
  for (const Case& c : {Case{7, 7}, Case{std::nullopt, 0}, Case{0, 0}}) {
    TransportData data = TransportData::create(RuntimeData::text("x")).with_metadata("k", "v");
    data.sequence = c.sequence;
    ASSERT_TRUE(rig.send(std::move(data)));
    auto got = rig.inputs->try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->sequence, c.expected);
    EXPECT_EQ(got->sequence_extra, c.expected);
    EXPECT_EQ(got->source, "client");
    EXPECT_EQ(got->session_id, "rig_1");
    EXPECT_FALSE(got->target_node.has_value());
    EXPECT_EQ(text_of(got->data), "x");
  }
}

// The gateway annotates each call's audio; nodes only see what the value itself carries.
TEST(StreamSessionHandleTest, SendInputCarriesTheEnvelopesMetadataIntoTheValue) {
  Rig rig;
  // Only the metadata varies between the audio cases. An absent optional and a present JSON null
  // are different inputs, and both must end up holding just the envelope's entries.
  auto audio_with = [](std::optional<types::JsonValue> metadata) {
    types::RuntimeData::Audio a;
    a.samples = types::AudioSamples(std::vector<float>{0.5f});
    a.sample_rate = 8000;
    a.channels = 1;
    a.metadata = std::move(metadata);
    return RuntimeData(std::move(a));
  };
  types::RuntimeData::Tensor tensor;
  tensor.metadata = types::JsonValue{{"own", 1}};
  struct Case {
    const char* name;
    RuntimeData value;
    std::optional<types::JsonValue> expected;  // the value's metadata as the router gets it
  };
  const types::JsonValue keys = {{"telephony.call_id", "c1"}, {"telephony.rtp_sequence", "7"}};
  // Where both sides have a key the envelope wins, so "stale" becomes "c1" while "own" survives.
  // Metadata that is not an object, such as "note", has no place for keys and must stay as it is.
  const Case cases[] = {
      {"audio without metadata", audio_with(std::nullopt), keys},
      {"audio with null metadata", audio_with(types::JsonValue()), keys},
      {"audio with its own entries",
       audio_with(types::JsonValue{{"own", true}, {"telephony.call_id", "stale"}}),
       types::JsonValue{
           {"own", true}, {"telephony.call_id", "c1"}, {"telephony.rtp_sequence", "7"}}},
      {"audio whose metadata is not an object", audio_with(types::JsonValue("note")),
       types::JsonValue("note")},
      {"tensor", RuntimeData(tensor),
       types::JsonValue{{"own", 1}, {"telephony.call_id", "c1"}, {"telephony.rtp_sequence", "7"}}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(rig.send(TransportData::create(c.value)
                             .with_metadata("telephony.call_id", "c1")
                             .with_metadata("telephony.rtp_sequence", "7")))
        << c.name;
    auto got = rig.inputs->try_recv();
    ASSERT_TRUE(got.has_value()) << c.name;
    // Stays empty if the value arrives as neither audio nor tensor. Every case expects some
    // metadata, so a changed value type fails the comparison too.
    std::optional<types::JsonValue> metadata;
    if (auto* a = got->data.get_if<RuntimeData::Audio>()) metadata = a->metadata;
    if (auto* t = got->data.get_if<RuntimeData::Tensor>()) metadata = t->metadata;
    EXPECT_EQ(metadata, c.expected) << c.name;
  }
  // A text value has nowhere to hold them and arrives unchanged.
  ASSERT_TRUE(rig.send(TransportData::create(RuntimeData::text("x")).with_metadata("k", "v")));
  auto text = rig.inputs->try_recv();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->data, RuntimeData::text("x"));
}

TEST(StreamSessionHandleTest, WithMetadataReplacesAnEntryOfTheSameKey) {
  TransportData data =
      TransportData::create(RuntimeData::text("x")).with_metadata("a", "1").with_metadata("a", "2");
  EXPECT_EQ(data.metadata.size(), 1u);
  EXPECT_EQ(data.metadata.at("a"), "2");
  // Adding metadata leaves the sequence unset.
  EXPECT_FALSE(data.sequence.has_value());
}

TEST(StreamSessionHandleTest, CloseSendsOneShutdownAndRefusesLaterInput) {
  Rig rig;
  EXPECT_TRUE(rig.handle->is_active());
  ASSERT_TRUE(base::block_on(rig.handle->close()));
  // Closed at once, although the router has not ended yet.
  EXPECT_FALSE(rig.handle->is_active());
  // The router is still running, so the inactive state above can only come from close() itself.
  EXPECT_FALSE(rig.handle->router_task().is_finished());
  EXPECT_EQ(rig.shutdowns_seen(), 1u);

  Result<void> sent = rig.send(TransportData::create(RuntimeData::text("late")));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "Execution error: Session is closed");
  // The refusal must happen before the channel: nothing may reach the router after close().
  EXPECT_FALSE(rig.inputs->try_recv().has_value());

  ASSERT_TRUE(base::block_on(rig.handle->close()));
  // Reading the count also uses it up: the first shutdown was taken by the check above, so 0 means
  // the second close() sent none.
  EXPECT_EQ(rig.shutdowns_seen(), 0u);
}

TEST(StreamSessionHandleTest, IsActiveTurnsFalseWhenTheRouterEndsByItself) {
  Rig rig;
  rig.end_router();
  // The router's end may show up a little after end_router() returns, so the condition is polled
  // instead of checked once.
  EXPECT_TRUE(eventually([&] { return !rig.handle->is_active(); }));
  EXPECT_EQ(rig.shutdowns_seen(), 0u);
}

TEST(StreamSessionHandleTest, SendFailsOnceTheRouterDroppedItsInput) {
  Rig rig;
  // Destroys the receiving end while the handle stays open, so the send fails at the channel and
  // gives a different message from that of a closed session.
  rig.inputs.reset();
  Result<void> sent = rig.send(TransportData::create(RuntimeData::text("x")));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "Execution error: Failed to send input: channel closed");
}

TEST(StreamSessionHandleTest, EndInputReleasesTheSenderAndSendsOneShutdown) {
  Rig rig;
  base::block_on(rig.handle->end_input());
  EXPECT_FALSE(rig.handle->input_sender().has_value());
  EXPECT_TRUE(rig.handle->is_active());  // still open: outputs can be drained
  Result<void> sent = rig.send(TransportData::create(RuntimeData::text("x")));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(),
            "Execution error: Input channel closed (input complete signalled)");

  base::block_on(rig.handle->end_input());
  ASSERT_TRUE(base::block_on(rig.handle->close()));
  // One reading covers both end_input() calls and the close(), which together may send a single
  // shutdown.
  EXPECT_EQ(rig.shutdowns_seen(), 1u);

  // Outputs can still be read after close(), so what the router sends late is not lost.
  ASSERT_TRUE(rig.outputs->data.try_send(RuntimeData::text("after")));
  auto out = rig.recv();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(text_of(out->data), "after");
}

TEST(StreamSessionHandleTest, RecvOutputWrapsValuesAndEndsOnlyWhenEveryChannelHasEnded) {
  Rig rig;
  ASSERT_TRUE(rig.outputs->video.try_send(RuntimeData::text("v")));
  auto video = rig.recv();
  ASSERT_TRUE(video.has_value());
  EXPECT_EQ(text_of(video->data), "v");
  EXPECT_FALSE(video->sequence.has_value());
  EXPECT_TRUE(video->metadata.empty());

  // Audio has ended while data still holds values: nothing is lost, whichever channel a wait
  // starts at.
  {
    OutputSenders& out = *rig.outputs;
    // Moving the sender into a local destroys it at the end of this block, which ends the audio
    // channel alone.
    base::Sender<RuntimeData> drop = std::move(out.audio);
  }
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(rig.outputs->data.try_send(RuntimeData::text("d")));
  // Twenty rounds give a wait many chances to meet the ended audio channel first. If that counted
  // as the end of all outputs, a round would come back empty.
  for (int i = 0; i < 20; ++i) {
    auto data = rig.recv();
    ASSERT_TRUE(data.has_value()) << "value " << i << " lost";
    EXPECT_EQ(text_of(data->data), "d");
  }
  // Drops the remaining senders; only now may recv_output report the end.
  rig.outputs.reset();
  EXPECT_FALSE(rig.recv().has_value());
}

TEST(StreamSessionHandleTest, TakenReceiversLeaveNothingToReceive) {
  Rig rig;
  ASSERT_TRUE(rig.outputs->data.try_send(RuntimeData::text("kept")));
  std::optional<OutputReceivers> taken = rig.handle->take_output_receivers();
  ASSERT_TRUE(taken.has_value());
  // The data sender is still alive and a value is queued, yet the handle answers with the end at
  // once, since it no longer owns a receiver.
  EXPECT_FALSE(rig.recv().has_value());
  // The value queued before the take moves along with its receiver.
  auto v = taken->data.try_recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(text_of(*v), "kept");
  EXPECT_FALSE(rig.handle->take_output_receivers().has_value());
}

}  // namespace
}  // namespace larkspindle::session
