#include "larkspindle/telephony/rtp_pacer.h"

#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

#include "larkspindle/base/log.h"

namespace larkspindle::telephony {

namespace {
constexpr const char* kTarget = "larkspindle_telephony::rtp_pacer";
// Slots this close together leave in one wake-up of the pacer.
constexpr std::chrono::microseconds kCoalesce{100};
// A slot armed this little before the pacer wakes anyway waits for that wake-up: with many
// calls the pacer wakes every hundred microseconds or so, and late audio that woke it at once
// would cost a wake-up (and a worker's system call) per packet.
constexpr std::chrono::microseconds kWakeSlack{250};
// What the tally counts as two packets together, and as a gap, in packet times.
constexpr int kPairPerMille = 250;
constexpr int kGapPerMille = 1500;

void add(std::atomic<std::uint64_t>* to, std::uint64_t n) {
  if (to != nullptr && n > 0) to->fetch_add(n, std::memory_order_relaxed);
}
}  // namespace

base::MonoTime PacingGrid::first_slot(base::MonoTime now) {
  mover_ = Mover::kNone;
  if (!next_) return now;
  if (held_since_ && now < counts_until_) {
    const auto lost = std::chrono::duration_cast<base::MonoTime::duration>(held_for_);
    return std::max({*next_, *held_since_, now - lost});
  }
  if (now > *next_) {
    moved_at_ = now;
    moved_by_ = now - *next_;
    mover_ = Mover::kLeaving;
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
    if (!audio_next_ || (moved ? *audio_next_ - moved_by_ : *audio_next_) + timing::kLive < since) {
      moved_at_.reset();
      return std::chrono::nanoseconds::zero();
    }
  }
  const base::MonoTime from = counting ? std::max(since, held_until_) : since;
  if (now > from) held_for_ += now - from;
  // How long the gateway stands still these days: the longest hold-up reported in this stretch
  // of timing::kOverdueFor and the one before.
  if (now >= stretch_ends_) {
    longest_before_ =
        now - stretch_ends_ < timing::kOverdueFor ? longest_now_ : std::chrono::nanoseconds::zero();
    longest_now_ = std::chrono::nanoseconds::zero();
    stretch_ends_ = now + timing::kOverdueFor;
  }
  longest_now_ = std::max<std::chrono::nanoseconds>(longest_now_, now - since);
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
  bool kept = false;
  if (std::exchange(mover_, Mover::kNone) == Mover::kLeaving && moved_at_ &&
      waiting * ptime_ <= timing::kCatchUpAudio) {
    if (waiting > 0) {
      // The packet that moved the grid to itself leaves with audio already queued behind it:
      // that audio was not late, and the grid did not need to move. It stays where it was (not
      // a step earlier: the audio after is due there), and the audio behind catches up (at the
      // least gap, OutboundStream).
      slot -= moved_by_;
      moved_at_.reset();
      kept = true;
    } else {
      mover_ = Mover::kLeftAlone;  // audio that came with it may still come (came_with_mover)
    }
  }
  if (++window_count_ >= timing::kWindow) {
    advance_ = window_min_ > timing::kMargin ? window_min_ - timing::kMargin
                                             : std::chrono::nanoseconds::zero();
    window_min_ = std::chrono::nanoseconds::max();
    window_count_ = 0;
  }
  std::chrono::nanoseconds step{0};
  if (!kept && waiting * ptime_ <= timing::kCatchUpAudio) {
    if (waiting > 0) {
      step = backlog_step_;  // the packet behind is there already: it cannot come late
    } else if (advance_ > std::chrono::nanoseconds::zero()) {
      step = std::min<std::chrono::nanoseconds>(advance_, step_);
    }
    advance_ =
        std::max<std::chrono::nanoseconds>(advance_ - step, std::chrono::nanoseconds::zero());
  }
  next_ = slot + ptime_ - step;
  audio_next_ = next_;
  last_step_ = step;
  return *next_;
}

base::MonoTime PacingGrid::filled(base::MonoTime slot, base::MonoTime now) {
  mover_ = Mover::kNone;
  next_ = slot + ptime_;
  if (*next_ <= now) next_ = now + ptime_;
  return *next_;
}

std::optional<base::MonoTime> PacingGrid::came_with_mover() {
  if (std::exchange(mover_, Mover::kNone) != Mover::kLeftAlone || !moved_at_ || !next_) {
    return std::nullopt;
  }
  *next_ += last_step_ - moved_by_;
  audio_next_ = next_;
  moved_at_.reset();
  return next_;
}

base::MonoTime PacingGrid::late_for(base::MonoTime slot, base::MonoTime now) {
  next_ = slot;
  return first_slot(now);
}

void StandingQueue::observe(base::MonoTime now, std::size_t waiting) {
  if (healing_) {
    if (waiting <= calm_) {
      healing_ = false;
      since_.reset();
      calm_fresh_ = true;
    }
    return;
  }
  if (waiting * ptime_ <= timing::kStandingAudio) {
    // The level to heal to is the least the queue held while calm (since the last heal): a
    // backlog that comes in over a few slots (a stall's, on a busy host) passes through levels
    // the queue never held.
    calm_ = calm_fresh_ ? waiting : std::min(calm_, waiting);
    calm_fresh_ = false;
    since_.reset();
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

PauseDetector::PauseDetector(std::chrono::microseconds frame)
    : block_frames_(std::max<std::size_t>(
          1, static_cast<std::size_t>(std::chrono::microseconds(timing::kLevelBlock) / frame))),
      history_(std::max<std::size_t>(
          1, static_cast<std::size_t>(timing::kLevelMemory / timing::kLevelBlock))),
      recent_(std::max<std::size_t>(1, static_cast<std::size_t>(
                                           std::chrono::microseconds(timing::kPauseOnset) / frame)),
              -std::numeric_limits<float>::infinity()) {}

float PauseDetector::level_dbfs(std::span<const float> frame) {
  // Eight sums side by side, which the compiler keeps in vector registers: a frame's squares in
  // a few dozen instructions. Each sum holds a twentieth of a 160-sample frame, well within a
  // float's precision for a level in dB.
  std::array<float, 8> part{};
  std::size_t i = 0;
  for (; i + part.size() <= frame.size(); i += part.size()) {
    for (std::size_t k = 0; k < part.size(); ++k) part[k] += frame[i + k] * frame[i + k];
  }
  double sum = 0;
  for (const float p : part) sum += p;
  for (; i < frame.size(); ++i) sum += static_cast<double>(frame[i]) * frame[i];
  if (frame.empty() || !(sum > 0)) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(10.0 * std::log10(sum / static_cast<double>(frame.size())));
}

bool PauseDetector::silent(std::span<const float> frame) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float level = level_dbfs(frame);
  // The loudest of the frames before this one, within the onset's time.
  const float recent = *std::max_element(recent_.begin(), recent_.end());
  recent_[recent_next_] = std::isnan(level) ? -kInf : level;
  recent_next_ = (recent_next_ + 1) % recent_.size();
  if (!(level >= timing::kSilenceDbfs)) {  // below it, or not a number
    run_frames_ = 0;
    return true;
  }
  // The floor is what a run of frames stays under, not one frame: a lone quiet frame (a gate
  // opening on the noise, a frame cut short by digital silence) would pull it below the noise of
  // the pauses, and they would no longer count as pauses.
  run_[run_frames_ % run_.size()] = level;
  ++run_frames_;
  if (run_frames_ == 2 * run_.size()) run_frames_ = run_.size();  // full: the slot cycles on
  const float run = run_frames_ >= run_.size() ? *std::max_element(run_.begin(), run_.end()) : kInf;
  if (blocks_ == 0 || in_block_ == block_frames_) {
    // A new block: the others' floor and peak, once for the block's frames.
    if (blocks_ > 0) newest_ = (newest_ + 1) % history_.size();
    blocks_ = std::min(blocks_ + 1, history_.size());
    older_ = Block{kInf, -kInf};
    for (std::size_t k = 1; k < blocks_; ++k) {
      const Block& b = history_[(newest_ + history_.size() - k) % history_.size()];
      older_.floor = std::min(older_.floor, b.floor);
      older_.peak = std::max(older_.peak, b.peak);
    }
    history_[newest_] = Block{run, level};
    in_block_ = 0;
  }
  ++in_block_;
  Block& newest = history_[newest_];
  newest.floor = std::min(newest.floor, run);
  newest.peak = std::max(newest.peak, level);
  const float floor = std::min(older_.floor, newest.floor);
  const float peak = std::max(older_.peak, newest.peak);
  const bool quiet = std::isfinite(floor) && level <= floor + timing::kNoiseFloorMargin &&
                     level <= peak - timing::kPauseBelowSpeech;
  // A pause begins where the level drops, and lasts while it stays that quiet.
  pause_ = quiet && (pause_ || level <= recent - timing::kPauseBelowSpeech);
  return pause_;
}

OutboundStream::OutboundStream(std::chrono::microseconds ptime, std::size_t max_queued,
                               RtpNumbering numbering, std::vector<std::uint8_t> silence)
    : ptime_(ptime),
      max_queued_(std::max<std::size_t>(1, max_queued)),
      numbering_(numbering),
      silence_(std::move(silence)),
      least_gap_(ptime * timing::kLeastGapPerMille / 1000),
      grid_(ptime),
      standing_(ptime) {}

OutboundStream::Pushed OutboundStream::push(std::vector<std::uint8_t> payload, bool silent,
                                            base::MonoTime now) {
  Pushed r;
  if (silent && queue_.empty() && stood_in_ && stood_in_->second > 0 &&
      now - stood_in_->first <= timing::kLive) {
    // Its slot went out as silence already.
    --stood_in_->second;
    return r;
  }
  if (queue_.size() >= max_queued_) {
    queue_.pop_front();
    r.dropped = true;
  }
  const bool first = queue_.empty();
  queue_.push_back(Frame{std::move(payload), now, silent});
  if (open_) {
    // Late for its slot, which waited for it: it leaves as it comes, and the grid moves to it
    // (or, audio the gateway held up, at once, but not on the heels of the packet before).
    open_.reset();
    r.slot = not_too_close(grid_.first_slot(now));
  } else if (first && !live_) {
    // Audio after the stream's silence leaves as it comes, not as close as that to the silence
    // packet before it, and the grid moves to it: the silence's grid is nobody's audio.
    grid_slot_.reset();
    r.slot = now;
    if (last_sent_) r.slot = std::max(now, *last_sent_ + least_gap_);
    if (filled_ && now - *filled_ <= timing::kHeldAudioWait) {
      // Unless the silence took the slot of audio that was late (as late as held audio is waited
      // for): that audio's slot on the grid is the late audio's, at once and the grid unmoved
      // when the gateway held it up (not on the heels of the silence).
      const base::MonoTime grid_slot = grid_.late_for(*filled_, now);
      r.slot = std::max(now, not_too_close(grid_slot));
      grid_slot_ = grid_slot;
    }
    filled_.reset();
  } else if (first && last_sent_ && now < *last_sent_ + least_gap_) {
    // Audio that came with a late packet, a moment after it left (a moment sooner, and it would
    // have been queued behind it): the grid stays where it was, as it would have.
    if (const auto slot = grid_.came_with_mover()) r.slot = not_too_close(*slot);
  }
  return r;
}

OutboundStream::Due OutboundStream::due(base::MonoTime at, base::MonoTime now,
                                        std::vector<std::uint8_t>& packet) {
  if (!queue_.empty()) {
    Frame f = std::move(queue_.front());
    queue_.pop_front();
    // A standing delay heals: its silent frames are left out, and the next frame takes the slot
    // (and the number and timestamp the left-out frame would have had).
    while (f.silent && !queue_.empty() && standing_.cut(queue_.size())) {
      f = std::move(queue_.front());
      queue_.pop_front();
    }
    standing_.observe(at, queue_.size());
    open_.reset();
    filled_.reset();
    stood_in_.reset();
    live_ = true;
    count_sent(std::max(at, now));
    const base::MonoTime slot = grid_slot_.value_or(at);
    grid_slot_.reset();
    numbering_.wire(f.payload, packet);
    return Due{true, not_too_close(grid_.next_slot(slot, f.queued_at, queue_.size()))};
  }
  standing_.observe(at, 0);
  // The slot on the grid: where the stream is due, unless it waits for the packet before.
  const base::MonoTime grid_at = grid_slot_.value_or(at);
  grid_slot_.reset();
  if (!open_ && live_) {
    // The pipeline's audio ran dry: late by a moment (jitter of an echo), or held up with the
    // gateway. The slot waits for it, as long as the gateway was held up of late (the pacer's
    // own late wake-up, or the hold-ups the receive side reports) if that is longer: no longer,
    // or every reply's end would wait that long for audio that is not coming.
    open_ = grid_at;
    ++tally_.waits;
    const std::chrono::nanoseconds held = std::max<std::chrono::nanoseconds>(
        now - at, grid_.held_lately(now) ? grid_.longest() : std::chrono::nanoseconds::zero());
    const auto wait = std::min<std::chrono::nanoseconds>(
        ptime_ * timing::kLateAudioPerMille / 1000 + held, timing::kHeldAudioWait);
    return Due{false, std::max(at, now) + wait};
  }
  const base::MonoTime slot = open_.value_or(grid_at);
  if (open_) {
    // Silence in the slot that waited for late audio: the audio may be late, not over, and its
    // grid stays the grid of what comes next (push); the silence stands for it.
    filled_ = open_;
    stood_in_.emplace(slot, 0);
    ++tally_.silenced;
  }
  if (stood_in_ && slot - stood_in_->first <= timing::kLive) ++stood_in_->second;
  open_.reset();
  live_ = false;
  ++tally_.silence;
  count_sent(std::max(at, now));
  numbering_.wire(silence_, packet);
  return Due{true, not_too_close(grid_.filled(slot, now))};
}

base::MonoTime OutboundStream::not_too_close(base::MonoTime slot) {
  if (!last_sent_ || slot >= *last_sent_ + least_gap_) return slot;
  grid_slot_ = slot;
  return *last_sent_ + least_gap_;
}

void OutboundStream::count_sent(base::MonoTime at) {
  if (last_sent_) {
    const auto gap = at - *last_sent_;
    if (gap < ptime_ * kPairPerMille / 1000) ++tally_.pairs;
    if (gap >= ptime_ * kGapPerMille / 1000) ++tally_.gaps;
  }
  last_sent_ = at;
}

std::chrono::nanoseconds OutboundStream::overdue(base::MonoTime since, base::MonoTime now) {
  const auto back = grid_.overdue(since, now);
  if (grid_slot_ && back > std::chrono::nanoseconds::zero()) {
    // The next frame waits for the packet before, not for its slot: the slot moves.
    *grid_slot_ -= std::chrono::duration_cast<base::MonoTime::duration>(back);
    return std::chrono::nanoseconds::zero();
  }
  return back;
}

PacedStream::PacedStream(RtpPacer& pacer, int fd, const asio::ip::udp::endpoint& remote,
                         OutboundStream stream, Counters counters)
    : pacer_(pacer), fd_(fd), counters_(counters), remote_(remote), stream_(std::move(stream)) {}

PacedStream::~PacedStream() { close(); }

void PacedStream::push(std::vector<std::uint8_t> payload, bool silent) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(pacer_.mu_);
  if (closed_) return;
  const auto r = stream_.push(std::move(payload), silent, now);
  if (r.dropped && counters_.overflow != nullptr) {
    counters_.overflow->fetch_add(1, std::memory_order_relaxed);
  }
  if (r.slot && started_) {
    pacer_.arm(*this, *r.slot);
  }
}

void PacedStream::start() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(pacer_.mu_);
  if (closed_ || started_) return;
  started_ = true;
  pacer_.arm(*this, now);
}

void PacedStream::set_remote(const asio::ip::udp::endpoint& remote) {
  std::lock_guard lock(pacer_.mu_);
  remote_ = remote;
}

void PacedStream::overdue(base::MonoTime since, base::MonoTime now) {
  std::lock_guard lock(pacer_.mu_);
  const auto back = stream_.overdue(since, now);
  if (back > std::chrono::nanoseconds::zero() && armed_ && !stream_.open()) {
    pacer_.arm(*this, (*armed_)->first - back);
  }
}

void PacedStream::count() {
  const OutboundStream::Tally& t = stream_.tally();
  add(counters_.waits, t.waits - counted_.waits);
  add(counters_.silenced, t.silenced - counted_.silenced);
  add(counters_.silence, t.silence - counted_.silence);
  add(counters_.pairs, t.pairs - counted_.pairs);
  add(counters_.gaps, t.gaps - counted_.gaps);
  counted_ = t;
}

void PacedStream::close() {
  std::unique_lock lock(pacer_.mu_);
  closed_ = true;
  if (armed_) {
    pacer_.due_.erase(*armed_);
    armed_.reset();
  }
  pacer_.idle_.wait(lock, [this] { return !sending_; });
}

RtpPacer& RtpPacer::shared() {
  static RtpPacer* pacer = new RtpPacer();  // never destroyed: its thread runs until exit
  return *pacer;
}

std::shared_ptr<PacedStream> RtpPacer::open(int fd, const asio::ip::udp::endpoint& remote,
                                            std::chrono::microseconds ptime, std::size_t max_queued,
                                            RtpNumbering numbering,
                                            std::vector<std::uint8_t> silence,
                                            PacedStream::Counters counters) {
  std::shared_ptr<PacedStream> s(
      new PacedStream(*this, fd, remote,
                      OutboundStream(ptime, max_queued, numbering, std::move(silence)), counters));
  std::lock_guard lock(mu_);
  if (!started_) {
    started_ = true;
    std::thread([this] { run(); }).detach();
  }
  return s;
}

void RtpPacer::arm(PacedStream& s, base::MonoTime slot) {
  if (!s.armed_) {
    s.armed_ = due_.emplace(slot, &s);
    if (*s.armed_ == due_.begin() && slot + kWakeSlack < asleep_until_) wake_.notify_one();
    return;
  }
  auto node = due_.extract(*s.armed_);
  node.key() = slot;
  arm(s, std::move(node));
}

void RtpPacer::arm(PacedStream& s, Slots::node_type node) {
  const base::MonoTime slot = node.key();
  s.armed_ = due_.insert(std::move(node));
  if (*s.armed_ == due_.begin() && slot + kWakeSlack < asleep_until_) wake_.notify_one();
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
  // What leaves in one wake-up, sent outside the lock. The buffers are used again: a packet
  // costs no allocation.
  struct Send {
    PacedStream* stream = nullptr;
    std::vector<std::uint8_t> bytes;
    asio::ip::udp::endpoint to;
  };
  std::vector<Send> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    if (due_.empty()) {
      asleep_until_ = base::MonoTime::max();
      wake_.wait(lock);
      asleep_until_ = base::MonoTime::min();
      continue;
    }
    const auto first = due_.begin()->first;
    auto now = std::chrono::steady_clock::now();
    if (first > now) {
      // An absolute deadline: a late wake-up is not carried into the next slot.
      asleep_until_ = first;
      wake_.wait_until(lock, first);
      asleep_until_ = base::MonoTime::min();
      continue;
    }
    const auto horizon = now + kCoalesce;
    std::size_t sends = 0;
    while (!due_.empty() && due_.begin()->first <= horizon) {
      // The stream's node in the slot tree moves to its next slot: no allocation.
      auto node = due_.extract(due_.begin());
      PacedStream* s = node.mapped();
      if (sends == batch.size()) batch.emplace_back();
      Send& b = batch[sends];
      const auto d = s->stream_.due(node.key(), now, b.bytes);
      s->count();
      node.key() = d.next;
      arm(*s, std::move(node));
      if (!d.sent) continue;
      s->sending_ = true;
      b.stream = s;
      b.to = s->remote_;
      ++sends;
    }
    lock.unlock();
    for (std::size_t k = 0; k < sends; ++k) {
      const Send& b = batch[k];
      const ssize_t n = ::sendto(b.stream->fd_, b.bytes.data(), b.bytes.size(), MSG_DONTWAIT,
                                 b.to.data(), static_cast<socklen_t>(b.to.size()));
      if (n >= 0 && b.stream->counters_.sent != nullptr) {
        b.stream->counters_.sent->fetch_add(1, std::memory_order_relaxed);
      }
    }
    lock.lock();
    for (std::size_t k = 0; k < sends; ++k) batch[k].stream->sending_ = false;
    idle_.notify_all();
  }
}

}  // namespace larkspindle::telephony
