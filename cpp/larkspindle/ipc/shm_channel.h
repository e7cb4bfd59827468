#pragma once

// Our shared-memory publish/subscribe layer: one POSIX shared-memory segment per named service,
// holding a byte ring of variable-length messages that any number of publishers write and any
// number of subscribers read, each at its own pace.
//
//   auto svc = ShmService::open_or_create("s1_n1_output", ShmSettings{.history = 10});
//   ShmPublisher pub(*svc);     pub.publish(bytes);
//   ShmSubscriber sub(*svc);    while (auto m = sub.try_recv()) ...;   sub.wait(100ms);
//
// Contract:
// - Names. A service name (1..255 bytes, no NUL) is hashed, together with the IPC namespace,
//   to the segment name "/lk-" + the first 32 hex digits of SHA-256(namespace NUL name), so any
//   text can name a service and the Python side (larkspindle.core.multiprocessing.shm) finds
//   the same segment. The namespace is the runtime's process id; its children get it in
//   LARKSPINDLE_IPC_NAMESPACE. So two runtimes that both name a channel "session_0_p_input"
//   never meet.
// - Safety. Segments are created 0600. Opening checks that the segment belongs to this user and
//   is closed to everyone else, and that its header is ours and self-consistent; a segment that
//   fails either check is refused, never read.
// - Settings. open_or_create: when the segment exists the creator's settings win (the history
//   and sizes are read from its header). `recreate` unlinks any segment of the name first, so a
//   fresh session never reads an earlier session's messages.
// - Delivery. Messages are delivered whole and in publish order. A new subscriber first receives
//   up to `history` messages published before it existed (so a READY sent early is still seen).
//   A subscriber that falls more than the ring behind skips the overwritten messages and counts
//   them in `lost()`; nothing torn is ever delivered.
// - Pace. One subscriber of a segment may hold its publisher back (Pace::kHold): it keeps its
//   read position in the header, and a publisher that would overwrite a message this reader has
//   not taken yet waits for room instead (the Python publisher, which a child's outputs go
//   through; the runtime's own publisher never waits on a child). So a child that outruns the
//   runtime is slowed down, never loses an output. Such a reader still counts in `lost()` what
//   a publisher that ignores it overwrote. Closing it lets the publisher go on unpaced.
// - Size. Messages are 0..kMaxMessage (1,048,576) bytes; one byte more is refused.
// - Waiting. Publishing bumps a futex word and wakes every waiter; subscribers sleep in the
//   kernel (no polling). `wait_entry()` exposes the word for waiting on several segments at
//   once. A waiter counts itself as a sleeper of the segment while it waits, and a publish makes
//   the wake-up system call only when the count is not zero: a reader that polls for its next
//   message costs its publisher nothing. Every wait on a segment's word must go through
//   futex_wait_any with the entry's count (or, in Python, Subscriber.recv), else it may sleep
//   through a message until its time limit.
// - Outside input. The other end of a segment may be a child process (or a container) that
//   writes anything into it. The ring's size is fixed when the segment is opened and checked
//   against the mapping; every position, length and count read from the segment afterwards is
//   checked against it before use, and every loop over the segment is bounded by the ring's
//   size. A violation never reads or writes outside the mapping and never spins: the service is
//   marked damaged (`damage()` says why), receiving stops and publishing fails, and every waiter
//   on the segment's word is woken (whichever reader found it) so it sees the damage at once.
// - Lifetime. Each open handle counts as a holder in the header; the last holder to close
//   unlinks the name (only if the name still refers to this segment). `sweep_stale_segments`
//   removes segments whose creator process is gone.
// - Publishers. One process publishes into a segment: the runtime into a child's input, the
//   child into its output and control. Its publishers (any thread, any handle of the segment)
//   serialise on a lock of this process; a publish makes no system call unless a reader sleeps.
//   A header generation, odd while a publish runs, lets readers take a whole view of the header
//   without a lock. Two processes publishing at once break the ring: the reader then finds it
//   damaged, never reads outside it.
// - Threads. A service handle may be shared; a subscriber is used by one thread. Memory
//   ordering relies on x86-64 store ordering on the Python side.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/types/error.h"

namespace larkspindle::ipc {

using types::Error;
using types::Result;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kMaxMessage = 1'048'576;
inline constexpr std::uint32_t kIndexEntries = 1024;  // history is at most this many messages

// Whether a subscriber holds the segment's publisher back (see Pace above).
enum class Pace : std::uint8_t {
  kSkip,  // the publisher never waits; a reader a ring behind skips and counts (lost())
  kHold,  // the publisher waits for room: nothing is overwritten before this reader took it
};

struct ShmSettings {
  std::uint32_t history = 0;   // messages a late subscriber still receives (<= 1024)
  std::uint32_t capacity = 1;  // nominal subscriber buffer, kept in the header
  std::uint32_t max_publishers = 10;
  std::uint32_t max_subscribers = 10;
  std::uint64_t ring_bytes = 8u << 20;  // message ring; sparse until written
};

inline constexpr const char* kIpcNamespaceEnv = "LARKSPINDLE_IPC_NAMESPACE";
// This process's namespace: LARKSPINDLE_IPC_NAMESPACE when set, else its own process id.
const std::string& ipc_namespace();

// The segment name of a service name ("/lk-<32 hex>"). Fails on an invalid service name with
// the reason ("service name is empty", ...).
Result<std::string> segment_name(std::string_view service);

// One word for futex_wait_any: it waits until the word differs from `expected`. Words in shared
// segments and in this process's memory may be mixed (`shared`). `sleepers`, when given (a
// segment's, from ShmService::wait_entry), counts the caller as asleep for the wait's length.
struct FutexWait {
  std::atomic<std::uint32_t>* word;
  std::uint32_t expected;
  bool shared;
  std::atomic<std::uint32_t>* sleepers = nullptr;
};

class ShmService {
 public:
  static Result<std::shared_ptr<ShmService>> open_or_create(std::string_view service,
                                                            const ShmSettings& settings);
  static Result<std::shared_ptr<ShmService>> recreate(std::string_view service,
                                                      const ShmSettings& settings);
  // Opens an existing segment; fails when there is none.
  static Result<std::shared_ptr<ShmService>> open_existing(std::string_view service);
  // A fresh segment with no name, sealed at its size: an anonymous memory file (memfd) whose
  // size no process can change afterwards (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), so the
  // other end cannot shrink the memory under this process's mapping. Another process of this
  // user opens it at `open_path()` (this process's descriptor under /proc), and finds it by
  // service name through the table of LARKSPINDLE_IPC_SEGMENTS (see sealed_segment_table).
  static Result<std::shared_ptr<ShmService>> create_sealed(std::string_view service,
                                                           const ShmSettings& settings);

  ~ShmService();
  ShmService(const ShmService&) = delete;
  ShmService& operator=(const ShmService&) = delete;

  const std::string& service() const { return service_; }
  const std::string& segment() const { return segment_; }
  std::uint32_t history() const;
  std::uint32_t capacity() const;
  // Messages published so far.
  std::uint64_t published() const;

  // Removes the name now (handles already open keep working). Idempotent; nothing for a
  // sealed segment, which has no name.
  void unlink();
  // Whether the segment is sealed at its size (create_sealed).
  bool sealed() const { return sealed_; }
  // Where another process of this user opens the segment: "/dev/shm/lk-…", or for a sealed one
  // "/proc/<this pid>/fd/<descriptor>".
  std::string open_path() const;

  // The futex word bumped by every publish.
  std::atomic<std::uint32_t>& notify_word() const;
  // The word and its current value for futex_wait_any, with the segment's sleeper count. Take
  // it before looking for messages: a publish after that point ends the wait at once.
  FutexWait wait_entry() const;
  // Waiters counted as asleep on the word (native and Python); a publish wakes only when not 0.
  std::uint32_t sleeper_count() const;

  // Maps every page of the segment into this process now (allocating those nobody wrote yet),
  // so that no message of the ring's first lap pays a page fault here. It changes no byte, so it
  // may run while the segment is in use, on any thread; it takes milliseconds for a ring of
  // megabytes. False where the kernel cannot (before Linux 5.14).
  bool populate() const;

  // Why the segment was found damaged (positions or lengths outside the ring), if it was.
  std::optional<std::string> damage() const;

  struct Header;  // the segment header (layout in shm_channel.cc)

 private:
  friend class ShmPublisher;
  friend class ShmSubscriber;
  ShmService() = default;
  static Result<std::shared_ptr<ShmService>> open_impl(std::string_view service,
                                                       const ShmSettings* create, bool fresh);
  Header* header() const { return reinterpret_cast<Header*>(base_); }
  std::atomic<std::uint32_t>& sleepers_word() const;
  std::uint8_t* data() const;
  void file_lock() const;  // the holder count and the Python sleeper count
  void file_unlock() const;
  // Records the first damage found; returns it as an error for the caller.
  Error mark_damaged(std::string what);
  // Sizes, maps and writes the header of a segment just made on fd_ (under the file lock).
  Result<void> initialise(const ShmSettings& settings);

  std::string service_;
  std::string segment_;
  int fd_ = -1;
  std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
  std::uint64_t ring_ = 0;  // the ring's size, fixed at open and checked against size_
  std::uint64_t ino_ = 0;
  bool sealed_ = false;
  // Publishers of this process, shared by every handle of the segment in it.
  std::shared_ptr<std::mutex> publish_mu_;
  std::atomic<bool> unlinked_{false};
  std::atomic<bool> damaged_{false};
  mutable std::mutex damage_mu_;
  std::string damage_;  // guarded by damage_mu_
};

class ShmPublisher {
 public:
  explicit ShmPublisher(std::shared_ptr<ShmService> service) : svc_(std::move(service)) {}
  // Fails with "Message too large: {} bytes (max: 1048576)" past the limit, and with
  // "segment {} is damaged: {}" once the segment was found damaged.
  Result<void> publish(std::span<const std::uint8_t> message);
  const std::shared_ptr<ShmService>& service() const { return svc_; }

 private:
  std::shared_ptr<ShmService> svc_;
};

class ShmSubscriber {
 public:
  // Starts at the oldest of the last `history` messages still in the ring. With Pace::kHold it
  // becomes the segment's pacing reader (one per segment: a later one takes the part over) until
  // it is destroyed.
  explicit ShmSubscriber(std::shared_ptr<ShmService> service, Pace pace = Pace::kSkip);
  ~ShmSubscriber();
  ShmSubscriber(const ShmSubscriber&) = delete;
  ShmSubscriber& operator=(const ShmSubscriber&) = delete;
  // One message, or none when nothing is pending or the segment is damaged (see
  // ShmService::damage). Never waits.
  std::optional<Bytes> try_recv();
  // True when a message is pending.
  bool pending() const;
  // Sleeps until something is published or `limit` passes (spurious returns allowed).
  void wait(std::chrono::nanoseconds limit) const;
  std::uint64_t lost() const { return lost_; }
  const std::shared_ptr<ShmService>& service() const { return svc_; }
  Pace pace() const { return pace_; }

 private:
  enum class StepKind { kNone, kMessage, kRetry, kAnomaly };
  struct Step {
    StepKind kind;
    std::string what = {};  // kAnomaly: what looked wrong, if it is not a torn read
    Bytes message = {};     // kMessage
  };
  Step step(bool quiet);
  // A pacing reader's position, published after each message it took; wakes a publisher that
  // waits for this much room.
  void release_to(std::uint64_t pos);

  std::shared_ptr<ShmService> svc_;
  Pace pace_ = Pace::kSkip;
  std::uint64_t seq_ = 0;
  std::uint64_t pos_ = 0;
  std::uint64_t lost_ = 0;
};

// Waits until one of the words differs from its expected value, something wakes it, or `limit`
// passes (FutexWait above): base::futex_wait_any (at most base::kFutexWaitAnyMax words, its
// fallback on older kernels), with the segments' sleeper counts held for the wait.
void futex_wait_any(std::span<const FutexWait> words, std::chrono::nanoseconds limit);
// base::futex_wake_all, shared or private.
void futex_wake_all(std::atomic<std::uint32_t>& word, bool shared);

// The environment entry that tells a child where its sealed segments are: a JSON object from
// service name to open_path(), read by the Python side when it opens a service by name.
inline constexpr const char* kIpcSegmentsEnv = "LARKSPINDLE_IPC_SEGMENTS";
std::string sealed_segment_table(std::span<const std::shared_ptr<ShmService>> services);

// Unlinks segments of this user whose creator process no longer exists. Returns how many.
std::size_t sweep_stale_segments();

}  // namespace larkspindle::ipc
