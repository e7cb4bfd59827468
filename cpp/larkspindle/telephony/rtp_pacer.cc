#include "larkspindle/telephony/rtp_pacer.h"

#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <thread>

#include "larkspindle/base/log.h"

namespace larkspindle::telephony {

namespace {
constexpr const char* kTarget = "larkspindle_telephony::rtp_pacer";
// Slots this close together leave in one wake-up of the pacer.
constexpr std::chrono::microseconds kCoalesce{100};
}  // namespace

base::MonoTime PacingGrid::first_slot(base::MonoTime now) {
  if (!next_) return now;
  if (held_since_ && now < counts_until_) {
    const auto lost = std::chrono::duration_cast<base::MonoTime::duration>(held_for_);
    return std::max({*next_, *held_since_, now - lost});
  }
  if (now > *next_) {
    moved_at_ = now;
    moved_by_ = now - *next_;
  }
  return std::max(now, *next_);
}

std::chrono::nanoseconds PacingGrid::overdue(base::MonoTime since, base::MonoTime now) {
  if (since >= now) return std::chrono::nanoseconds::zero();
  const bool counting = held_since_ && now < counts_until_;
  if (!counting) {
    held_since_.reset();
    held_for_ = std::chrono::nanoseconds::zero();
    // A stream that was silent when the hold-up began had no audio due: a reply that follows
    // keeps real time, however many hold-ups came while the pipeline was quiet. (Where its grid
    // stood then: before a held packet moved it.)
    const bool moved = moved_at_ && *moved_at_ >= since;
    if (!next_ || (moved ? *next_ - moved_by_ : *next_) + timing::kLive < since) {
      moved_at_.reset();
      return std::chrono::nanoseconds::zero();
    }
  }
  const base::MonoTime from = counting ? std::max(since, held_until_) : since;
  if (now > from) held_for_ += now - from;
  held_since_ = counting ? std::min(*held_since_, since) : since;
  held_until_ = now;
  counts_until_ = now + timing::kOverdueFor;
  std::chrono::nanoseconds back{0};
  if (moved_at_ && *moved_at_ >= since && next_) {
    // The packet that moved the grid was held up as well: it should not have. Not further back
    // than the hold-up: it began at most a packet time before the first packet it held came.
    back = std::min<std::chrono::nanoseconds>(moved_by_, now - since + ptime_);
    *next_ -= back;
  }
  moved_at_.reset();
  return back;
}

base::MonoTime PacingGrid::next_slot(base::MonoTime slot, base::MonoTime queued_at,
                                     std::size_t waiting) {
  if (held_since_) {
    // Only audio that was due is taken back: each packet that leaves pays for one packet time
    // of it. A packet that waited for a slot after the hold-up ended: the grid is up with the
    // audio again, and a later gap is the pipeline's.
    held_for_ -= ptime_;
    if (held_for_ <= std::chrono::nanoseconds::zero() ||
        (slot >= queued_at && slot >= held_until_)) {
      held_since_.reset();
    }
  }
  window_min_ = std::min<std::chrono::nanoseconds>(window_min_, slot - queued_at);
  if (++window_count_ >= timing::kWindow) {
    advance_ = window_min_ > timing::kMargin ? window_min_ - timing::kMargin
                                             : std::chrono::nanoseconds::zero();
    window_min_ = std::chrono::nanoseconds::max();
    window_count_ = 0;
  }
  std::chrono::nanoseconds step{0};
  if (waiting * ptime_ <= timing::kCatchUpAudio) {
    if (waiting > 0) {
      step = backlog_step_;  // the packet behind is there already: it cannot come late
    } else if (advance_ > std::chrono::nanoseconds::zero()) {
      step = std::min<std::chrono::nanoseconds>(advance_, step_);
    }
    advance_ =
        std::max<std::chrono::nanoseconds>(advance_ - step, std::chrono::nanoseconds::zero());
  }
  next_ = slot + ptime_ - step;
  return *next_;
}

void StandingQueue::observe(base::MonoTime now, std::size_t waiting) {
  if (healing_) {
    if (waiting <= calm_) {
      healing_ = false;
      since_.reset();
    }
    return;
  }
  if (waiting * ptime_ <= timing::kStandingAudio) {
    since_.reset();
    calm_ = waiting;
    return;
  }
  const auto slack = static_cast<std::size_t>(timing::kStandingSlack / ptime_);
  if (!since_ || waiting + slack < start_ || waiting > start_ + slack) {
    // Standing from now on, or a reply that plays out or is still being made: watched afresh.
    since_ = now;
    start_ = waiting;
    return;
  }
  if (now - *since_ >= timing::kStandingFor) healing_ = true;
}

PacedStream::PacedStream(RtpPacer& pacer, int fd, const asio::ip::udp::endpoint& remote,
                         std::chrono::microseconds ptime, std::size_t max_queued, Counters counters)
    : pacer_(pacer),
      fd_(fd),
      max_queued_(std::max<std::size_t>(1, max_queued)),
      counters_(counters),
      remote_(remote),
      grid_(ptime),
      standing_(ptime) {}

PacedStream::~PacedStream() { close(); }

void PacedStream::push(std::vector<std::uint8_t> packet, bool silent) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(pacer_.mu_);
  if (closed_) return;
  if (queue_.size() >= max_queued_) {
    queue_.pop_front();
    if (counters_.overflow != nullptr) counters_.overflow->fetch_add(1, std::memory_order_relaxed);
  }
  queue_.push_back(Packet{std::move(packet), now, silent});
  if (!armed_) pacer_.arm(*this, grid_.first_slot(now));
}

void PacedStream::set_remote(const asio::ip::udp::endpoint& remote) {
  std::lock_guard lock(pacer_.mu_);
  remote_ = remote;
}

void PacedStream::overdue(base::MonoTime since, base::MonoTime now) {
  std::lock_guard lock(pacer_.mu_);
  const auto back = grid_.overdue(since, now);
  if (back > std::chrono::nanoseconds::zero() && armed_) {
    const base::MonoTime slot = (*armed_)->first - back;
    pacer_.due_.erase(*armed_);
    armed_.reset();
    pacer_.arm(*this, slot);
  }
}

void PacedStream::close() {
  std::unique_lock lock(pacer_.mu_);
  closed_ = true;
  if (armed_) {
    pacer_.due_.erase(*armed_);
    armed_.reset();
  }
  queue_.clear();
  pacer_.idle_.wait(lock, [this] { return !sending_; });
}

RtpPacer& RtpPacer::shared() {
  static RtpPacer* pacer = new RtpPacer();  // never destroyed: its thread runs until exit
  return *pacer;
}

std::shared_ptr<PacedStream> RtpPacer::open(int fd, const asio::ip::udp::endpoint& remote,
                                            std::chrono::microseconds ptime, std::size_t max_queued,
                                            PacedStream::Counters counters) {
  std::shared_ptr<PacedStream> s(new PacedStream(*this, fd, remote, ptime, max_queued, counters));
  std::lock_guard lock(mu_);
  if (!started_) {
    started_ = true;
    std::thread([this] { run(); }).detach();
  }
  return s;
}

void RtpPacer::arm(PacedStream& s, base::MonoTime slot) {
  s.armed_ = due_.emplace(slot, &s);
  if (*s.armed_ == due_.begin()) wake_.notify_one();
}

void RtpPacer::run() {
  pthread_setname_np(pthread_self(), "lk-rtp-pacer");
  // The lowest real-time priority: above every ordinary thread, below anything the system
  // itself runs in real time. The pacer sleeps between slots and does little per wake-up.
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO);
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
    LK_LOG(debug, kTarget, "RTP pacer runs without real-time priority (not permitted)");
  }
  struct Send {
    PacedStream* stream;
    std::vector<std::uint8_t> bytes;
    asio::ip::udp::endpoint to;
  };
  std::vector<Send> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    if (due_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const auto first = due_.begin()->first;
    auto now = std::chrono::steady_clock::now();
    if (first > now) {
      // An absolute deadline: a late wake-up is not carried into the next slot.
      wake_.wait_until(lock, first);
      continue;
    }
    const auto horizon = now + kCoalesce;
    while (!due_.empty() && due_.begin()->first <= horizon) {
      auto [slot, s] = *due_.begin();
      due_.erase(due_.begin());
      s->armed_.reset();
      if (s->queue_.empty()) continue;
      PacedStream::Packet p = std::move(s->queue_.front());
      s->queue_.pop_front();
      // A standing delay heals: its silent frames are left out, and the next frame takes the slot.
      while (p.silent && !s->queue_.empty() && s->standing_.cut(s->queue_.size())) {
        p = std::move(s->queue_.front());
        s->queue_.pop_front();
      }
      s->standing_.observe(slot, s->queue_.size());
      const auto next = s->grid_.next_slot(slot, p.queued_at, s->queue_.size());
      if (!s->queue_.empty()) arm(*s, next);
      s->sending_ = true;
      batch.push_back(Send{s, std::move(p.bytes), s->remote_});
    }
    lock.unlock();
    for (auto& b : batch) {
      const ssize_t n = ::sendto(b.stream->fd_, b.bytes.data(), b.bytes.size(), MSG_DONTWAIT,
                                 b.to.data(), static_cast<socklen_t>(b.to.size()));
      if (n >= 0 && b.stream->counters_.sent != nullptr) {
        b.stream->counters_.sent->fetch_add(1, std::memory_order_relaxed);
      }
    }
    lock.lock();
    for (auto& b : batch) b.stream->sending_ = false;
    batch.clear();
    idle_.notify_all();
  }
}

}  // namespace larkspindle::telephony
