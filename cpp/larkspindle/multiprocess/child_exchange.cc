#include "larkspindle/multiprocess/child_exchange.h"

#include <fmt/format.h>
#include <pthread.h>

#include <array>
#include <span>
#include <system_error>

#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/runtime_borrow.h"
#include "larkspindle/base/time.h"
#include "larkspindle/ipc/wire_frame.h"

namespace larkspindle::multiprocess {

using types::Error;
using types::Result;
using namespace std::chrono_literals;

namespace {

// How long the IPC thread polls for a child's answer, while an exchange waits for it or right
// after it delivered one (the next input of a node fed frame after frame follows at once),
// before it sleeps. Waking a sleeping thread costs its waker an inter-processor interrupt (many
// microseconds on a virtual machine) and the sleeper as long again; a child that answers within
// this window costs neither, and publishes without a wake-up system call at all. The polling
// backs off when it does not pay (base::SpinAdvice), so a slow node's IPC thread nearly always
// sleeps at once, and an idle node's never polls.
constexpr auto kAnswerSpin = std::chrono::microseconds(200);
// How long an exchange polls the output channel itself, on the thread that runs it (the worker,
// or a caller that runs its session's pass), for each output of its input before it hands the
// channel back to the IPC thread and waits. An answer found this way skips the IPC thread
// altogether (its wake-up and the hand-over to the worker); the poll holds the thread for at
// most this long, as long as the IPC thread would poll for it, and backs off when it does not
// pay. Giving up sooner costs more than it saves: a child that had gone to sleep answers once it
// has been woken, often a hundred microseconds or more later, and the answer then comes through
// two more wake-ups, the IPC thread's and the worker's.
constexpr auto kExchangePoll = std::chrono::microseconds(200);

bool is_end_frame(const ipc::Bytes& frame) {
  return !frame.empty() && frame[0] == static_cast<std::uint8_t>(ipc::IpcDataType::kEndOfInput);
}

}  // namespace

ChildExchange::ChildExchange(ChildExchangeSettings settings, base::Receiver<IpcResponse> rx)
    : s_(std::move(settings)), responses_(ResponseQueue{std::move(rx), 0, 0}) {}

Result<std::shared_ptr<ChildExchange>> ChildExchange::start(ChildExchangeSettings settings) {
  auto [tx, rx] = base::channel<IpcResponse>(settings.response_capacity);
  std::shared_ptr<ChildExchange> self(new ChildExchange(std::move(settings), std::move(rx)));
  try {
    self->thread_ = std::thread(run_ipc_thread, self, std::move(tx));
  } catch (const std::system_error& e) {
    return std::unexpected(Error::execution(e.what()));
  }
  return self;
}

void ChildExchange::hand_back_output() {
  exchange_reads_.store(false, std::memory_order_seq_cst);
  doorbell_.fetch_add(1, std::memory_order_seq_cst);
  ipc::futex_wake_all(doorbell_, false);
}

void ChildExchange::request_stop() {
  stop_.store(true, std::memory_order_release);
  doorbell_.fetch_add(1, std::memory_order_release);
  ipc::futex_wake_all(doorbell_, false);
}

void ChildExchange::shutdown() {
  request_stop();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      std::thread([t = std::move(thread_)]() mutable { t.join(); }).detach();
    }
  }
}

ChildExchange::~ChildExchange() {
  request_stop();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
}

std::optional<std::string> ChildExchange::damage() const {
  std::lock_guard lock(damage_mu_);
  return damage_;
}

// The thread holds the exchange, so it never outlives what it reads.
void ChildExchange::run_ipc_thread(std::shared_ptr<ChildExchange> self,
                                   base::Sender<IpcResponse> tx) {
  pthread_setname_np(pthread_self(), "lk-ipc");  // told apart in `top -H` and the benchmarks
  ChildExchange& x = *self;
  const char* target = x.s_.log_target;
  LK_LOG(debug, target, "IPC thread starting for node: {}", x.s_.node_id);
  std::optional<ipc::IpcSubscriber>& ctl = x.s_.control;
  const std::shared_ptr<ipc::ShmService> out_service = x.s_.output.subscriber->service();
  bool exit_reported = false;
  // When outputs were last handed over: for a while after that the next input's are likely.
  std::chrono::steady_clock::time_point answered_at{};
  bool spun = false;  // the last turn polled for an answer in vain: this one sleeps
  auto deliver = [&](IpcResponse r) -> bool {
    for (;;) {
      auto sent = tx.try_send(std::move(r));
      if (sent) return true;
      if (sent.error().is_closed()) return false;
      if (x.stop_.load(std::memory_order_acquire)) return false;
      r = std::move(sent.error().value);
      std::this_thread::sleep_for(1ms);  // the exchange is behind: back-pressure
    }
  };
  // Hands every output waiting in the channel to the exchange (out_mu_ held), up to a gap of
  // lost outputs. False once the exchange side is gone.
  auto deliver_outputs = [&](bool& delivered) -> bool {
    while (auto frame = x.receive_output()) {
      delivered = true;
      if (!deliver(OutputData{std::move(*frame)})) return false;
    }
    return true;
  };
  while (!x.stop_.load(std::memory_order_acquire)) {
    // Read the words first, then look: a message or exit after this point wakes the wait. The
    // doorbell is read before the reader flag: an exchange clears the flag, then rings.
    const ipc::FutexWait bell{&x.doorbell_, x.doorbell_.load(std::memory_order_seq_cst), false};
    const bool reads_output = !x.exchange_reads_.load(std::memory_order_seq_cst);
    std::array<ipc::FutexWait, 4> slots{};
    std::size_t n = 0;
    slots[n++] = bell;
    slots[n++] = {&x.s_.child->exit_word, x.s_.child->exit_word.load(std::memory_order_acquire),
                  false};
    if (reads_output) slots[n++] = out_service->wait_entry();
    if (ctl) slots[n++] = ctl->subscriber->service()->wait_entry();
    const std::span<const ipc::FutexWait> words(slots.data(), n);
    if (ctl && x.s_.serve_control) x.s_.serve_control(*ctl);
    bool open = true;
    bool delivered = false;
    if (reads_output) {
      std::lock_guard lock(x.out_mu_);
      open = deliver_outputs(delivered);
    }
    if (!open) break;
    if (auto fault = x.channel_fault()) {
      // The child wrote outside the channel's layout, or over outputs not read yet: nothing
      // more is read from it, and the child goes (its exit ends the session as any crash does).
      const std::string& text = *fault;
      LK_LOG(error, target, "Node {}: {}", x.s_.node_id, text);
      {
        std::lock_guard lock(x.damage_mu_);
        x.damage_ = text;
      }
      if (x.s_.process) (void)x.s_.process->kill();
      (void)deliver(ChannelDamaged{text});
      break;
    }
    if (!exit_reported) {
      if (auto st = x.s_.child->exit_status()) {
        // Outputs written before the exit are handed over first, whoever reads the channel.
        {
          std::lock_guard lock(x.out_mu_);
          bool ignored = false;
          (void)deliver_outputs(ignored);
        }
        exit_reported = true;
        (void)deliver(ChildExited{*st});
        continue;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (delivered) answered_at = now;
    const bool awaited = x.awaiting_.load(std::memory_order_acquire) != 0;
    if (reads_output && !spun && (awaited || now - answered_at < kAnswerSpin) &&
        x.answer_spin_.worth_spinning()) {
      const bool answered = base::spin_until(
          [&] {
            for (const auto& w : words) {
              if (w.word->load(std::memory_order_acquire) != w.expected) return true;
            }
            return false;
          },
          awaited ? kAnswerSpin : kAnswerSpin - (now - answered_at));
      x.answer_spin_.spun(answered);
      // Unanswered: one more look before the sleep. A child may change its channel without the
      // publish that changes the word (a damaging one wakes without it): a wake-up that came
      // while this thread polled reaches no sleeper, so the change is looked for once more.
      spun = !answered;
      continue;
    }
    spun = false;
    ipc::futex_wait_any(words, std::chrono::nanoseconds(1s));
  }
  if (x.stop_.load(std::memory_order_acquire)) {
    LK_LOG(debug, target, "IPC thread shutting down for node: {}", x.s_.node_id);
  }
  // A session ended from outside (the crash reaction, a close) still hands over what the child
  // wrote before it went: the exchange waiting on it sees those outputs, then the end.
  {
    std::lock_guard lock(x.out_mu_);
    bool ignored = false;
    (void)deliver_outputs(ignored);
  }
  LK_LOG(debug, target, "IPC thread exited for node: {}", x.s_.node_id);
}

std::optional<ipc::Bytes> ChildExchange::receive_output() {
  auto frame = ipc::IpcChannelRegistry::receive_raw(s_.output);
  if (const std::uint64_t lost = s_.output.subscriber->lost(); lost != 0) {
    // Outputs were overwritten before they were read (a child that did not wait for room):
    // what comes after the gap is not handed over; the node fails.
    lost_outputs_.store(lost, std::memory_order_release);
    return std::nullopt;
  }
  return frame;
}

std::optional<std::string> ChildExchange::channel_fault() const {
  const auto& out = s_.output.subscriber->service();
  if (auto d = out->damage()) {
    return fmt::format("Shared-memory channel {} damaged: {}", s_.output.channel, *d);
  }
  if (s_.control) {
    if (auto d = s_.control->subscriber->service()->damage()) {
      return fmt::format("Shared-memory channel {} damaged: {}", s_.control->channel, *d);
    }
  }
  if (const std::uint64_t lost = lost_outputs_.load(std::memory_order_acquire); lost != 0) {
    return fmt::format(
        "Shared-memory channel {} lost {} output(s): the node wrote over them before they were "
        "read",
        s_.output.channel, lost);
  }
  return std::nullopt;
}

// One output for a polling exchange: the next response the IPC thread queued, else the next
// frame of the output channel, read on the calling thread; polled until `limit` passes. None
// when nothing came, the channel is damaged or the child exited (the IPC thread reports those
// once it has the channel back).
std::optional<IpcResponse> ChildExchange::poll_output(base::Receiver<IpcResponse>& rx,
                                                      std::chrono::nanoseconds limit) {
  std::optional<IpcResponse> got;
  // Time spent waiting for the child, not working (see base::note_peer_wait).
  const auto start = std::chrono::steady_clock::now();
  (void)base::spin_until(
      [&] {
        std::unique_lock lock(out_mu_, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        if (auto queued = rx.try_recv()) {
          got = std::move(*queued);
          return true;
        }
        if (auto frame = receive_output()) {
          got = OutputData{std::move(*frame)};
          return true;
        }
        return channel_fault().has_value() || s_.child->exit_status().has_value();
      },
      limit);
  base::note_peer_wait(std::chrono::steady_clock::now() - start);
  return got;
}

// An exchange that ends before its end frame, whichever way, gives the output channel back to
// the IPC thread: what the child still writes for it is then read (and later dropped) instead of
// piling up in the ring while nobody reads it.
struct ChildExchange::Awaiting {
  ChildExchange& x;
  bool ended = false;  // the end frame came
  explicit Awaiting(ChildExchange& ex) : x(ex) {
    x.awaiting_.fetch_add(1, std::memory_order_release);
  }
  Awaiting(const Awaiting&) = delete;
  Awaiting& operator=(const Awaiting&) = delete;
  ~Awaiting() {
    x.awaiting_.fetch_sub(1, std::memory_order_release);
    if (!ended && x.exchange_reads_.load(std::memory_order_seq_cst)) x.hand_back_output();
  }
};

// How the exchange fails once the child's exit is known: with the damage that got it killed,
// if that is why it went.
ExchangeResult ChildExchange::exit_failure(const base::ExitStatus& st) const {
  using Kind = ExchangeFailure::Kind;
  if (auto d = damage()) {
    return std::unexpected(ExchangeFailure{Kind::kChannelDamaged, Error::execution(*d), st});
  }
  return std::unexpected(ExchangeFailure{Kind::kChildExited, Error::execution("child exited"), st});
}

// Waits for the next response of the exchange that holds `queue`. One queued already is taken
// without arming a timer (the end-of-input frame usually is). While `polling`, the output channel
// is polled on this worker; when that brings nothing soon enough (or a failure the IPC thread
// reports) the channel goes back to the IPC thread, polling ends, and the response is awaited,
// within the output silence limit when there is one.
base::Task<ChildExchange::Next> ChildExchange::next_response(ResponseQueue& queue, bool& polling) {
  for (;;) {
    if (auto ready = queue.rx.try_recv())
      co_return Next{Next::kResponse, std::move(*ready)};
    else if (ready.error() == base::TryRecvError::kDisconnected)
      co_return Next{Next::kClosed};
    if (polling) {
      if (auto got = poll_output(queue.rx, kExchangePoll)) {
        co_return Next{Next::kResponse, std::move(got)};
      }
      polling = false;
      exchange_poll_.spun(false);
      hand_back_output();
      continue;
    }
    if (s_.output_silence) {
      auto waiting = base::timeout(*s_.output_silence, queue.rx.recv());
      auto r = co_await std::move(waiting);
      if (!r) co_return Next{Next::kSilent};
      if (!*r) co_return Next{Next::kClosed};
      co_return Next{Next::kResponse, std::move(*r)};
    }
    auto receiving = queue.rx.recv();
    auto r = co_await std::move(receiving);
    if (!r) co_return Next{Next::kClosed};
    co_return Next{Next::kResponse, std::move(r)};
  }
}

base::Task<ExchangeResult> ChildExchange::exchange(ipc::Bytes frame, FrameSink sink) {
  using Kind = ExchangeFailure::Kind;
  const char* target = s_.log_target;
  // A damaged channel is read no more: every later exchange fails with it, whether or not the
  // child's exit (it was killed) is known yet.
  if (auto d = damage()) {
    co_return std::unexpected(ExchangeFailure{Kind::kChannelDamaged, Error::execution(*d), {}});
  }
  if (auto st = s_.child->exit_status()) co_return exit_failure(*st);

  auto queue = co_await responses_.lock();
  // Poll for the answer on this worker (taking the output channel from the IPC thread before
  // the child can answer), or leave the channel to the IPC thread.
  bool polling = answered_soon_ || exchange_poll_.worth_spinning();
  if (polling) {
    polled_.fetch_add(1, std::memory_order_relaxed);
    exchange_reads_.store(true, std::memory_order_seq_cst);
  } else if (exchange_reads_.load(std::memory_order_seq_cst)) {
    hand_back_output();
  }
  // Whether the child answers soon, from the stamps of its frames: each within the poll's time
  // of the one before, the first of the input's publish. A stamp from long before the input
  // (a child's clock that is off, or no stamp at all) tells nothing.
  constexpr auto kSoonUs = static_cast<std::uint64_t>(kExchangePoll.count());
  constexpr std::uint64_t kSkewUs = 1'000'000;
  std::optional<std::uint64_t> last_stamp;
  const auto stamped_soon = [&](const ipc::Bytes& out) {
    const std::optional<std::uint64_t> at = ipc::wire_frame_timestamp(out);
    if (!at || !last_stamp || *at + kSkewUs < *last_stamp || *at > *last_stamp + kSoonUs) {
      last_stamp.reset();
      return;
    }
    last_stamp = std::max(*at, *last_stamp);
  };
  {
    std::lock_guard lock(input_mu_);
    if (auto sent = ipc::IpcChannelRegistry::publish_raw(s_.input, frame); !sent) {
      if (polling) hand_back_output();
      co_return std::unexpected(ExchangeFailure{Kind::kSend, std::move(sent.error()), {}});
    }
  }
  last_stamp = ipc::wire_timestamp_now();
  // This input's number: its outputs are those that come after the end frame of the one before.
  const std::uint64_t mine = ++queue->inputs_sent;
  Awaiting awaiting(*this);
  LK_LOG(debug, target, "Data sent successfully to node: {}", s_.node_id);
  std::size_t count = 0;
  std::size_t discarded = 0;
  for (;;) {
    auto waiting = next_response(*queue, polling);
    Next next = co_await std::move(waiting);
    if (next.kind == Next::kSilent) {
      LK_LOG(debug, target, "[Multiprocess] Output receive timeout for node '{}' after {} outputs",
             s_.node_id, count);
      co_return ExchangeOutcome{count, ExchangeEnd::kSilent};
    }
    if (next.kind == Next::kClosed) {
      if (auto d = damage()) {
        co_return std::unexpected(ExchangeFailure{Kind::kChannelDamaged, Error::execution(*d), {}});
      }
      if (auto st = s_.child->exit_status()) co_return exit_failure(*st);
      LK_LOG(debug, target, "IPC thread disconnected for node {} after {} outputs", s_.node_id,
             count);
      co_return ExchangeOutcome{count, ExchangeEnd::kDisconnected};
    }
    IpcResponse& resp = *next.response;
    if (auto* damaged = std::get_if<ChannelDamaged>(&resp)) {
      co_return std::unexpected(
          ExchangeFailure{Kind::kChannelDamaged, Error::execution(damaged->text), {}});
    }
    if (auto* gone = std::get_if<ChildExited>(&resp)) co_return exit_failure(gone->status);
    auto& data = std::get<OutputData>(resp).frame;
    const bool end = is_end_frame(data);
    if (queue->inputs_ended + 1 < mine) {
      // Leftovers of an earlier input whose exchange ended before its end frame.
      if (end) {
        queue->inputs_ended += 1;
        LK_LOG(debug, target,
               "[Multiprocess] Discarded {} leftover outputs of an earlier input "
               "of node '{}'",
               discarded, s_.node_id);
        discarded = 0;
      } else {
        ++discarded;
      }
      continue;
    }
    stamped_soon(data);
    if (end) {
      queue->inputs_ended += 1;
      if (polling) exchange_poll_.spun(true);
      answered_soon_ = last_stamp.has_value();
      awaiting.ended = true;
      LK_LOG(debug, target, "[Multiprocess] Received EndOfInput from node '{}' after {} outputs",
             s_.node_id, count);
      co_return ExchangeOutcome{count, ExchangeEnd::kEndFrame};
    }
    auto taking = sink(data);
    auto more = co_await std::move(taking);
    if (!more) {
      co_return std::unexpected(ExchangeFailure{Kind::kSink, std::move(more.error()), {}});
    }
    if (!*more) {
      LK_LOG(debug, target, "Sink stopped collection for node {} after {} outputs", s_.node_id,
             count);
      co_return ExchangeOutcome{count, ExchangeEnd::kStopped};
    }
    ++count;
  }
}

}  // namespace larkspindle::multiprocess
