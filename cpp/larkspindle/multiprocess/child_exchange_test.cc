#include "larkspindle/multiprocess/child_exchange.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "larkspindle/base/join_handle.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/time.h"
#include "larkspindle/ipc/wire_frame.h"

namespace larkspindle::multiprocess {
namespace {

using namespace std::chrono_literals;
using types::Result;

std::string text_of(const ipc::Bytes& frame) {
  auto f = ipc::decode_wire_frame(frame);
  return f ? std::string(f->payload.begin(), f->payload.end()) : std::string("<bad>");
}

// A child in a thread of the test: for each input "x" it answers "x-0", then (once the gate is
// open) "x-1", "x-2" and the end frame. An input "die" makes it exit at once with status 3,
// after writing "dying".
class FakeChild {
 public:
  explicit FakeChild(const std::string& tag) {
    const std::string base = "cx" + std::to_string(::getpid()) + tag;
    for (const char* part : {"_input", "_output", "_control"}) {
      auto svc = ipc::ShmService::create_sealed(base + part, ipc::ShmSettings{.history = 128});
      EXPECT_TRUE(svc) << svc.error().text();
      services_.push_back(*svc);
    }
    state_ = std::make_shared<ChildState>();
    thread_ = std::thread([this] { run(); });
  }
  ~FakeChild() {
    stop_ = true;
    open_gate();
    thread_.join();
  }

  ChildExchangeSettings settings() const {
    ChildExchangeSettings s;
    s.node_id = "fake";
    s.session_id = "sx";
    s.input = {"in", std::make_unique<ipc::ShmPublisher>(services_[0])};
    s.output = {"out", std::make_unique<ipc::ShmSubscriber>(services_[1])};
    s.control = ipc::IpcSubscriber{"ctl", std::make_unique<ipc::ShmSubscriber>(services_[2])};
    s.child = state_;
    return s;
  }
  void close_gate() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void open_gate() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  void publish(ipc::ShmPublisher& out, const ipc::Bytes& frame) {
    auto r = out.publish(frame);
    EXPECT_TRUE(r) << r.error().text();
  }
  void run() {
    ipc::ShmSubscriber in(services_[0]);
    ipc::ShmPublisher out(services_[1]);
    const ipc::Bytes end =
        ipc::encode_wire_frame(static_cast<std::uint8_t>(ipc::IpcDataType::kEndOfInput), "sx", {});
    while (!stop_) {
      auto m = in.try_recv();
      if (!m) {
        in.wait(20ms);
        continue;
      }
      const std::string x = text_of(*m);
      if (x == "die") {
        publish(out, ipc::encode_text_frame("dying", "sx").to_bytes());
        {
          std::lock_guard lock(state_->mu);
          state_->exit = base::ExitStatus{3, std::nullopt};
        }
        state_->exit_word.fetch_add(1, std::memory_order_release);
        ipc::futex_wake_all(state_->exit_word, false);
        return;
      }
      publish(out, ipc::encode_text_frame(x + "-0", "sx").to_bytes());
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return open_; });
      }
      publish(out, ipc::encode_text_frame(x + "-1", "sx").to_bytes());
      publish(out, ipc::encode_text_frame(x + "-2", "sx").to_bytes());
      publish(out, end);
    }
  }

  std::vector<std::shared_ptr<ipc::ShmService>> services_;
  std::shared_ptr<ChildState> state_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;  // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Collected {
  std::vector<std::string> texts;
  ExchangeResult result = ExchangeOutcome{};
};

// One exchange of `input` whose sink keeps every text, stopping (or failing) once it has
// `stop_after` of them.
base::Task<Collected> collect(std::shared_ptr<ChildExchange> ex, std::string input,
                              std::size_t stop_after = 100, bool fail = false) {
  Collected c;
  auto exchanging = ex->exchange(
      ipc::encode_text_frame(input, "sx").to_bytes(), frame_sink_now([&](ipc::Bytes& f) {
        c.texts.push_back(text_of(f));
        if (c.texts.size() < stop_after) return Result<bool>(true);
        if (fail) return Result<bool>(std::unexpected(types::Error::execution("sink failed")));
        return Result<bool>(false);
      }));
  c.result = co_await std::move(exchanging);
  co_return c;
}

// Every way an exchange can end before its end frame leaves the rest of that input's outputs
// behind; the next exchange discards them and gets its own outputs only.
TEST(ChildExchange, EarlyEndsLeaveLeftoversToBeDiscarded) {
  enum class Way { kSinkStops, kSinkFails, kTimedOut, kAborted, kSilenceLimit };
  const struct {
    Way way;
    const char* name;
  } cases[] = {{Way::kSinkStops, "sink stops"},
               {Way::kSinkFails, "sink fails"},
               {Way::kTimedOut, "timed out"},
               {Way::kAborted, "aborted"},
               {Way::kSilenceLimit, "silence limit"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChild child(std::to_string(static_cast<int>(c.way)));
    ChildExchangeSettings settings = child.settings();
    if (c.way == Way::kSilenceLimit) settings.output_silence = 100ms;
    auto started = ChildExchange::start(std::move(settings));
    ASSERT_TRUE(started) << started.error().text();
    const std::shared_ptr<ChildExchange>& ex = *started;
    // A whole exchange first, so the early end is not the first input.
    auto whole = base::block_on(collect(ex, "w"));
    ASSERT_TRUE(whole.result);
    EXPECT_EQ(whole.texts, (std::vector<std::string>{"w-0", "w-1", "w-2"}));
    EXPECT_EQ(whole.result->end, ExchangeEnd::kEndFrame);

    // The child answers "a-0", then holds the rest until the gate opens.
    child.close_gate();
    switch (c.way) {
      case Way::kSinkStops: {
        auto r = base::block_on(collect(ex, "a", 1));
        ASSERT_TRUE(r.result);
        EXPECT_EQ(r.result->end, ExchangeEnd::kStopped);
        EXPECT_EQ(r.result->count, 0u);
        EXPECT_EQ(r.texts, std::vector<std::string>{"a-0"});
        break;
      }
      case Way::kSinkFails: {
        auto r = base::block_on(collect(ex, "a", 1, true));
        ASSERT_FALSE(r.result);
        EXPECT_EQ(r.result.error().kind, ExchangeFailure::Kind::kSink);
        EXPECT_EQ(r.result.error().error.text(), "sink failed");
        break;
      }
      case Way::kTimedOut: {
        auto r = base::block_on(base::timeout(200ms, collect(ex, "a")));
        EXPECT_FALSE(r);
        break;
      }
      case Way::kAborted: {
        auto r = base::block_on([](std::shared_ptr<ChildExchange> ex) -> base::Task<bool> {
          auto job = base::spawn(collect(ex, "a"));
          co_await base::sleep(100ms);
          job.abort();
          auto joined = co_await job.join();
          co_return joined.has_value();
        }(ex));
        EXPECT_FALSE(r);
        break;
      }
      case Way::kSilenceLimit: {
        auto r = base::block_on(collect(ex, "a"));
        ASSERT_TRUE(r.result);
        EXPECT_EQ(r.result->end, ExchangeEnd::kSilent);
        EXPECT_EQ(r.texts, std::vector<std::string>{"a-0"});
        break;
      }
    }
    // The held outputs of "a" come now, while (or before) "b" is exchanged.
    child.open_gate();
    auto next = base::block_on(collect(ex, "b"));
    ASSERT_TRUE(next.result);
    EXPECT_EQ(next.texts, (std::vector<std::string>{"b-0", "b-1", "b-2"}));
    EXPECT_EQ(next.result->count, 3u);
    EXPECT_EQ(next.result->end, ExchangeEnd::kEndFrame);
    ex->shutdown();
  }
}

// Two early ends in a row: the second drops the first's leftovers before its own output, and
// the third drops the second's.
TEST(ChildExchange, SeveralEarlyEndsInARowAreAllDiscarded) {
  FakeChild child("row");
  auto ex = *ChildExchange::start(child.settings());
  child.close_gate();
  for (const char* in : {"a", "b"}) {
    auto r = base::block_on(collect(ex, in, 1));
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.texts, std::vector<std::string>{std::string(in) + "-0"});
    child.open_gate();  // "a"'s rest comes while "b" waits for its first output
  }
  auto next = base::block_on(collect(ex, "c"));
  ASSERT_TRUE(next.result);
  EXPECT_EQ(next.texts, (std::vector<std::string>{"c-0", "c-1", "c-2"}));
  ex->shutdown();
}

// A child that exits fails the exchange with its status, after what it wrote before it went;
// every later exchange fails at once the same way.
TEST(ChildExchange, ChildExitFailsTheExchangeAfterItsLastOutputs) {
  FakeChild child("exit");
  auto ex = *ChildExchange::start(child.settings());
  auto r = base::block_on(collect(ex, "die"));
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().kind, ExchangeFailure::Kind::kChildExited);
  ASSERT_TRUE(r.result.error().exit);
  EXPECT_EQ(r.result.error().exit->to_string(), "exit status: 3");
  EXPECT_EQ(r.texts, std::vector<std::string>{"dying"});
  auto later = base::block_on(collect(ex, "x"));
  ASSERT_FALSE(later.result);
  EXPECT_EQ(later.result.error().kind, ExchangeFailure::Kind::kChildExited);
  EXPECT_TRUE(later.texts.empty());
  ex->shutdown();
}

// A frame the input channel refuses fails the exchange with the channel's error, and costs no
// input number: the next exchange gets its own outputs.
TEST(ChildExchange, RefusedInputFailsAndKeepsTheCount) {
  FakeChild child("big");
  auto ex = *ChildExchange::start(child.settings());
  auto big =
      base::block_on(ex->exchange(ipc::Bytes(ipc::kMaxMessage + 1, 3),
                                  frame_sink_now([](ipc::Bytes&) { return Result<bool>(true); })));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, ExchangeFailure::Kind::kSend);
  auto next = base::block_on(collect(ex, "n"));
  ASSERT_TRUE(next.result);
  EXPECT_EQ(next.texts, (std::vector<std::string>{"n-0", "n-1", "n-2"}));
  ex->shutdown();
}

// A child in a thread of the test that answers each input with one output and the end frame,
// both stamped by the test's choice: soon (a microsecond after the input's own stamp), late (a
// second after) or long before the input (an hour). A late child also holds its answer until the
// exchange has stopped polling for it, so every poll runs out.
class StampingChild {
 public:
  explicit StampingChild(const std::string& tag) {
    const std::string base = "cs" + std::to_string(::getpid()) + tag;
    for (const char* part : {"_input", "_output"}) {
      auto svc = ipc::ShmService::create_sealed(base + part, ipc::ShmSettings{.history = 128});
      EXPECT_TRUE(svc) << svc.error().text();
      services_.push_back(*svc);
    }
    state_ = std::make_shared<ChildState>();
    thread_ = std::thread([this] { run(); });
  }
  ~StampingChild() {
    stop_ = true;
    thread_.join();
  }
  ChildExchangeSettings settings() const {
    ChildExchangeSettings s;
    s.node_id = "stamping";
    s.session_id = "sx";
    s.input = {"in", std::make_unique<ipc::ShmPublisher>(services_[0])};
    s.output = {"out", std::make_unique<ipc::ShmSubscriber>(services_[1], ipc::Pace::kHold)};
    s.child = state_;
    return s;
  }
  enum class Stamp { kSoon, kLate, kLongBefore };
  void stamp(Stamp s) { stamp_ = s; }
  // Set before the first input: whether the exchange still polls for the answer.
  void polled_by(std::shared_ptr<ChildExchange> ex) { exchange_ = std::move(ex); }

 private:
  void run() {
    ipc::ShmSubscriber in(services_[0]);
    ipc::ShmPublisher out(services_[1]);
    while (!stop_) {
      auto m = in.try_recv();
      if (!m) {
        in.wait(20ms);
        continue;
      }
      // Stamped after the input's own stamp, whenever this thread got to run: the input was
      // stamped before it was published.
      const std::uint64_t input_at = ipc::wire_frame_timestamp(*m).value_or(0);
      const Stamp stamp = stamp_;
      const bool late = stamp == Stamp::kLate;
      if (late) {
        const auto limit = std::chrono::steady_clock::now() + 30s;  // a hang guard only
        while (exchange_->polling_output() && !stop_ && std::chrono::steady_clock::now() < limit) {
          std::this_thread::sleep_for(1ms);
        }
      }
      const std::uint64_t at = late                          ? input_at + 1'000'000
                               : stamp == Stamp::kLongBefore ? input_at - 3'600'000'000
                                                             : input_at + 1;
      auto output = ipc::encode_text_frame(text_of(*m) + "-0", "sx");
      ipc::WireFrame end{ipc::IpcDataType::kEndOfInput, "sx", 0, {}};
      output.timestamp = end.timestamp = at;
      EXPECT_TRUE(out.publish(output.to_bytes()));
      EXPECT_TRUE(out.publish(end.to_bytes()));
    }
  }

  std::vector<std::shared_ptr<ipc::ShmService>> services_;
  std::shared_ptr<ChildState> state_;
  std::atomic<Stamp> stamp_{Stamp::kSoon};
  std::shared_ptr<ChildExchange> exchange_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A node whose answers come late stops being polled for (now and then a poll still tries);
// once its answers are stamped soon again, every next exchange polls, however the answer that
// showed it reached the worker. A stamp from long before the input shows nothing: the polling
// stays backed off. Each exchange gets its own output either way.
TEST(ChildExchange, PollsAgainOnceTheChildAnswersSoon) {
  using Stamp = StampingChild::Stamp;
  const struct {
    const char* name;
    Stamp then;
    bool polls_each;
  } cases[] = {{"soon", Stamp::kSoon, true}, {"long before the input", Stamp::kLongBefore, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StampingChild child(c.polls_each ? "soon" : "before");
    auto ex = *ChildExchange::start(child.settings());
    child.polled_by(ex);
    const auto exchange = [&](const std::string& in) {
      const std::uint64_t before = ex->polled_exchanges();
      auto r = base::block_on(collect(ex, in));
      EXPECT_TRUE(r.result);
      EXPECT_EQ(r.texts, std::vector<std::string>{in + "-0"});
      return ex->polled_exchanges() - before;  // 1: it polled
    };
    // Enough late answers in a row that the polling has backed off for many exchanges to come.
    child.stamp(Stamp::kLate);
    int skipped = 0;
    for (int i = 0; i < 12; ++i) skipped += exchange("late" + std::to_string(i)) == 0 ? 1 : 0;
    ASSERT_GT(skipped, 0) << "late answers never stopped the polling";

    child.stamp(c.then);
    (void)exchange("first");  // polled or not, its answer is stamped as the case says
    std::uint64_t polled = 0;
    for (const char* in : {"a", "b", "c", "d"}) polled += exchange(in);
    if (c.polls_each) {
      EXPECT_EQ(polled, 4u);
    } else {
      EXPECT_LT(polled, 4u);
    }
    ex->shutdown();
  }
}

}  // namespace
}  // namespace larkspindle::multiprocess
