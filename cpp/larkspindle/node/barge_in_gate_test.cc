// The cancel gate a host keeps per node: which call a barge-in cancels, and the guards a node
// takes through its sink to hold barge-in off.

#include "larkspindle/node/barge_in_gate.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <memory>
#include <utility>

#include "larkspindle/node/node_sink.h"

namespace larkspindle::node {
namespace {

// A call bound to the canceller's slot: counts the cancellations it received.
struct BoundCall {
  int cancellations = 0;
  void arm(CallCanceller& canceller) {
    canceller.arm().assign([this](asio::cancellation_type) { ++cancellations; });
  }
};

TEST(CancelGate, CancelsOnlyTheCallArmedWhenTheSignalCame) {
  asio::io_context io;
  auto canceller = std::make_shared<CallCanceller>(io.get_executor());
  CancelGate gate;
  gate.set_call_canceller(canceller);

  // A call in flight is cancelled once the node task's executor runs the request.
  BoundCall first;
  first.arm(*canceller);
  gate.signal();
  EXPECT_EQ(first.cancellations, 0);
  io.run();
  EXPECT_EQ(first.cancellations, 1);
  EXPECT_TRUE(canceller->cancelled());
  canceller->disarm();

  // A signal between calls is lost: the next call runs on.
  gate.signal();
  BoundCall second;
  second.arm(*canceller);
  io.restart();
  io.run();
  EXPECT_EQ(second.cancellations, 0);
  EXPECT_FALSE(canceller->cancelled());

  // A signal for a call that ended before the request ran leaves the next call alone.
  gate.signal();
  canceller->disarm();
  BoundCall third;
  third.arm(*canceller);
  io.restart();
  io.run();
  EXPECT_EQ(third.cancellations, 0);
  EXPECT_FALSE(canceller->cancelled());
}

TEST(CancelGate, WithoutACancellerASignalOnlyWakesWaiters) {
  CancelGate gate;
  gate.signal();  // no call to cancel: must neither fail nor store the signal
  EXPECT_EQ(gate.protect_count(), 0u);
}

// A host that guards its node's calls with a gate, as the router does.
class GuardingSink final : public BasicNodeSink {
 public:
  explicit GuardingSink(std::shared_ptr<CancelGate> gate)
      : BasicNodeSink("s1", "n1"), gate_(std::move(gate)) {}
  ProtectGuard protect_from_barge_in() const override { return ProtectGuard(gate_); }

 private:
  std::shared_ptr<CancelGate> gate_;
};

TEST(ProtectFromBargeIn, AHostWithoutBargeInHandsOutAGuardThatHoldsNothing) {
  const BasicNodeSink plain("s1", "n1");
  const NodeSink& sink = plain;
  ProtectGuard guard = sink.protect_from_barge_in();
  EXPECT_FALSE(guard);
}

TEST(ProtectFromBargeIn, GuardsCountOnTheHostsGateUntilReleased) {
  auto gate = std::make_shared<CancelGate>();
  const GuardingSink host(gate);
  const NodeSink& sink = host;
  {
    ProtectGuard a = sink.protect_from_barge_in();
    ProtectGuard b = sink.protect_from_barge_in();
    EXPECT_TRUE(a);
    EXPECT_EQ(gate->protect_count(), 2u);

    ProtectGuard moved = std::move(a);  // a move hands the hold over, it does not add one
    EXPECT_FALSE(a);                    // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_EQ(gate->protect_count(), 2u);

    moved = std::move(b);  // assigning over a guard releases what it held
    EXPECT_EQ(gate->protect_count(), 1u);
  }
  EXPECT_EQ(gate->protect_count(), 0u);

  // A guard keeps its gate alive after the host let go of it.
  std::weak_ptr<CancelGate> weak = gate;
  ProtectGuard last(std::exchange(gate, nullptr));
  EXPECT_FALSE(weak.expired());
}

}  // namespace
}  // namespace larkspindle::node
