// g++ 12 reports a false mismatched-new-delete on asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "larkspindle/session/session_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "larkspindle/base/runtime.h"
#include "larkspindle/base/testing.h"
#include "larkspindle/base/time.h"
#include "larkspindle/session/executor_testing.h"
#include "larkspindle/session/handle_testing.h"
#include "larkspindle/session/pipeline_executor.h"

namespace larkspindle::session {
namespace {

using base::eventually;
using namespace std::chrono_literals;
using testing::text;
using testing::text_of;
using types::RuntimeData;
using State = SessionClient::TrySend::State;
using SendResult = types::Result<void>;

// A client over a handle whose channels the test holds the other ends of (the router input
// channel holds `capacity` values), with a stand-in router task that ends when the test says so.
struct Rig : testing::HandleRig {
  SessionHealthPtr health = std::make_shared<SessionHealth>();
  std::shared_ptr<SessionClient> client;

  explicit Rig(std::size_t capacity = 8) : HandleRig(capacity) {
    StreamSessionHandle::Parts parts = take_parts();
    parts.health = health;
    auto adopted =
        SessionClient::adopt(std::make_unique<StreamSessionHandle>(std::move(parts)), nullptr);
    EXPECT_TRUE(adopted) << adopted.error();
    client = std::move(*adopted);
  }
  ~Rig() { end_router(); }

  std::vector<std::string> received() {
    std::vector<std::string> out;
    while (auto item = inputs->try_recv()) out.push_back(text_of(item->data));
    return out;
  }
};

TEST(SessionClientTest, SendsReachTheSessionInTheOrderTheyWereMade) {
  Rig rig(/*capacity=*/1);
  EXPECT_EQ(rig.client->try_send(text("0")).state, State::kSent);
  // Full: "1" must wait, and from the moment its send is made "2" queues behind it even though
  // the input lock is free.
  SessionClient::TrySend one = rig.client->try_send(text("1"));
  ASSERT_EQ(one.state, State::kWait);
  // Started on the client's worker, as front ends do, so they start in the order made.
  auto sending_one = base::spawn_on(rig.client->worker(), rig.client->send(std::move(*one.value)));
  SessionClient::TrySend two = rig.client->try_send(text("2"));
  ASSERT_EQ(two.state, State::kWait);
  auto sending_two = base::spawn_on(rig.client->worker(), rig.client->send(std::move(*two.value)));
  std::vector<std::string> got;
  ASSERT_TRUE(eventually([&] {
    for (auto& v : rig.received()) got.push_back(v);
    return got.size() == 3;
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2"}));
  for (auto* sending : {&sending_one, &sending_two}) {
    auto joined = base::block_on(sending->join());
    ASSERT_TRUE(joined);
    EXPECT_TRUE(*joined);
  }
  // With nothing waiting, sends take the quick way again.
  EXPECT_EQ(rig.client->try_send(text("3")).state, State::kSent);
}

TEST(SessionClientTest, CloseEndsASendWaitingForRoomAndLaterSendsFail) {
  Rig rig(/*capacity=*/1);
  ASSERT_EQ(rig.client->try_send(text("fills")).state, State::kSent);
  auto waiting = base::spawn(rig.client->send(text("waits")));
  base::block_on(base::sleep(20ms));
  base::block_on(rig.client->close(50ms));  // the rig's session never ends: bounded
  auto joined = base::block_on(waiting.join());
  ASSERT_TRUE(joined);
  const SendResult& sent = *joined;
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), SessionClient::kInputClosedText);
  EXPECT_EQ(rig.shutdowns_seen(), 1u);
  SessionClient::TrySend late = rig.client->try_send(text("late"));
  EXPECT_EQ(late.state, State::kFailed);
  EXPECT_EQ(late.error, SessionClient::kInputClosedText);
  EXPECT_EQ(base::block_on(rig.client->send(text("late"))).error().text(),
            SessionClient::kInputClosedText);
  EXPECT_EQ(rig.received(), (std::vector<std::string>{"fills"}));
  // Closing again does nothing more.
  base::block_on(rig.client->close(50ms));
  EXPECT_EQ(rig.shutdowns_seen(), 0u);
}

TEST(SessionClientTest, EndInputReleasesTheInputAndTheSessionDrainsOnItsOwn) {
  Rig rig;
  ASSERT_EQ(rig.client->try_send(text("a")).state, State::kSent);
  base::block_on(rig.client->end_input());
  EXPECT_EQ(rig.client->try_send(text("b")).error, SessionClient::kInputClosedText);
  EXPECT_EQ(rig.received(), (std::vector<std::string>{"a"}));
  // Every sender of the input is gone (the client's and the handle's), and the session was told.
  EXPECT_TRUE(eventually([&] {
    auto r = rig.inputs->try_recv();
    return !r && r.error() == base::TryRecvError::kDisconnected;
  }));
  EXPECT_EQ(rig.shutdowns_seen(), 1u);
  // Receives keep going until the outputs end.
  ASSERT_TRUE(rig.outputs->data.try_send(text("out")));
  auto got = base::block_on(rig.client->outputs()->recv(OutputKind::kData, nullptr));
  ASSERT_TRUE(got);
  EXPECT_EQ(text_of(*got), "out");
}

TEST(SessionClientTest, CloseDrainsTheOutputsUntilTheSessionEnds) {
  Rig rig;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rig.outputs->data.try_send(text("x")));
  // A receive pending on an empty kind gives up at close instead of holding it.
  auto pending = base::spawn(rig.client->outputs()->recv(OutputKind::kAudio, nullptr));
  base::block_on(base::sleep(10ms));
  auto closing = base::spawn(rig.client->close(10s));
  auto gave_up = base::block_on(pending.join());
  ASSERT_TRUE(gave_up);
  EXPECT_FALSE(*gave_up);
  base::block_on(base::sleep(20ms));
  EXPECT_FALSE(closing.is_finished());  // the session has not ended yet
  rig.outputs.reset();                  // it lets go of its outputs ...
  rig.end_router();                     // ... and its router ends
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(base::block_on(closing.join()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(base::block_on(rig.client->outputs()->recv(OutputKind::kData, nullptr)));
}

TEST(SessionClientTest, DroppingAnUnclosedClientClosesItsSession) {
  Rig rig;
  rig.client.reset();
  EXPECT_TRUE(eventually([&] { return rig.shutdowns_seen() == 1; }));
}

TEST(SessionClientTest, ANodeThatCanNeverProcessAgainStopsEverySend) {
  Rig rig(/*capacity=*/1);
  ASSERT_EQ(rig.client->try_send(text("fills")).state, State::kSent);
  rig.health->note_fatal(NodeFailure{"py", "Execution error: exited (signal 9)"});
  const std::string expected =
      "send_input failed: Execution error: Node 'py' can no longer process input: Execution "
      "error: exited (signal 9)";
  EXPECT_EQ(rig.client->try_send(text("x")).error, expected);
  EXPECT_EQ(base::block_on(rig.client->send(text("x"))).error().text(), expected);
  base::block_on(rig.client->close(50ms));
}

TEST(SessionClientTest, AdoptRefusesAHandleWithoutItsInputOrOutputs) {
  for (bool take_outputs : {false, true}) {
    testing::HandleRig rig(1);
    StreamSessionHandle::Parts parts = rig.take_parts();
    if (!take_outputs) parts.input_tx.reset();
    auto handle = std::make_unique<StreamSessionHandle>(std::move(parts));
    if (take_outputs) (void)handle->take_output_receivers();
    auto adopted = SessionClient::adopt(std::move(handle), nullptr);
    ASSERT_FALSE(adopted);
    EXPECT_EQ(adopted.error().text(), take_outputs
                                          ? "session output receivers already taken"
                                          : "session has no input sender (already closed?)");
  }
}

// Stands in for a caller's bound copy of a factory.
class BoundCopy final : public registry::StreamingNodeFactory {
 public:
  explicit BoundCopy(registry::StreamingNodeFactoryPtr of) : of_(std::move(of)) {}
  types::Result<node::StreamingNodePtr> create(std::string node_id, const nlohmann::json& params,
                                               std::optional<std::string> session) const override {
    return of_->create(std::move(node_id), params, std::move(session));
  }
  std::string_view node_type() const override { return of_->node_type(); }

 private:
  registry::StreamingNodeFactoryPtr of_;
};

// The factories a client call sees: the providers' registry, with the caller's bound copies
// where the caller asks for them and where it does not decline.
TEST(ClientExecutorTest, BoundCopiesReplaceOnlyTheTypesTheCallerBinds) {
  testing::register_test_node_types();
  std::vector<std::string> offered;
  ClientFactories factories;
  factories.bound_types = {"TestPassThrough", "TestSilent", "NoSuchType"};
  factories.bind = [&](const registry::StreamingNodeFactoryPtr& chosen) {
    offered.emplace_back(chosen->node_type());
    if (chosen->node_type() == "TestSilent") return registry::StreamingNodeFactoryPtr();
    return registry::StreamingNodeFactoryPtr(std::make_shared<BoundCopy>(chosen));
  };
  auto executor = base::block_on(client_executor(std::move(factories), false));
  ASSERT_NE(executor, nullptr);
  EXPECT_EQ(offered, (std::vector<std::string>{"TestPassThrough", "TestSilent"}));
  auto guard = base::block_on(executor->registry().read());
  EXPECT_NE(dynamic_cast<const BoundCopy*>(guard->get_factory("TestPassThrough").get()), nullptr);
  EXPECT_EQ(dynamic_cast<const BoundCopy*>(guard->get_factory("TestSilent").get()), nullptr);
  EXPECT_NE(guard->get_factory("TestSilent"), nullptr);
}

}  // namespace
}  // namespace larkspindle::session
