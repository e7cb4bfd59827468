#include "larkspindle/ipc/shm_channel.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "larkspindle/base/env.h"
#include "larkspindle/base/futex.h"
#include "larkspindle/base/hash.h"
#include "larkspindle/base/spin.h"

namespace larkspindle::ipc {

// The header layout is shared with python/larkspindle/core/multiprocessing/shm.py: change both.
struct ShmService::Header {
  std::uint64_t magic;            // 0
  std::uint32_t version;          // 8
  std::uint32_t header_size;      // 12
  std::uint64_t segment_size;     // 16
  std::uint64_t ring_bytes;       // 24
  std::uint32_t creator_uid;      // 32
  std::uint32_t creator_pid;      // 36
  std::uint32_t history;          // 40
  std::uint32_t capacity;         // 44
  std::uint32_t max_publishers;   // 48
  std::uint32_t max_subscribers;  // 52
  std::uint32_t max_message;      // 56
  std::uint32_t holders;          // 60, changed under the file lock
  std::uint64_t write_seq;        // 64
  std::uint64_t write_pos;        // 72
  std::uint64_t tail_seq;         // 80
  std::uint64_t tail_pos;         // 88
  std::uint32_t notify;           // 96, futex word
  std::uint32_t reserved;         // 100
  // Waiters asleep on `notify` (or about to be): a publish wakes only when one of these is
  // non-zero, so a reader that polls for its next message costs its publisher no wake-up.
  std::uint32_t sleepers;         // 104, native waiters, atomic increments and decrements
  std::uint32_t script_sleepers;  // 108, Python waiters, changed under the file lock
  // Odd while a publish changes the header or the ring, even between publishes: a reader that
  // finds the same even value before and after reading the header has read one moment of it.
  std::uint64_t generation;  // 112
  std::uint64_t reserved2;   // 120
  // The pacing reader (Pace::kHold), when `paced` is 1: every byte before `read_pos` has been
  // taken, and a publisher overwrites nothing at or after it; one that has no room stores in
  // `room_wanted` the read position it needs and sleeps on the low 32 bits of `read_pos`, which
  // change with every message taken. The reader wakes it once it got there. Each group has a
  // cache line of its own: the reader writes `read_pos` with every message, and the publisher,
  // which looks at `paced` with every publish and at `read_pos` only when it runs short of room,
  // keeps the lines it writes (the counts above) to itself.
  std::uint32_t paced;          // 128
  std::uint32_t reserved3[15];  // 132
  std::uint64_t read_pos;       // 192
  std::uint64_t room_wanted;    // 200, 0: no publisher waits
};
static_assert(sizeof(std::uint64_t) == 8);
static_assert(offsetof(ShmService::Header, paced) == 128 &&
              offsetof(ShmService::Header, read_pos) == 192 &&
              offsetof(ShmService::Header, room_wanted) == 200);

namespace {

constexpr std::uint64_t kMagic = 0x31304d4853534b4cull;  // "LKSSHM01"
// 2: the sleeper counts; 3: one publisher per segment, no file lock, the generation; 4: the
// pacing reader.
constexpr std::uint32_t kVersion = 4;
constexpr std::uint32_t kIndexOffset = 4096;
constexpr std::uint32_t kHeaderSize = kIndexOffset + kIndexEntries * 8;
constexpr std::uint32_t kWrapMarker = 0xFFFFFFFFu;

std::uint64_t align8(std::uint64_t n) { return (n + 7) & ~std::uint64_t{7}; }

template <class T>
T load(const T& v) {
  return std::atomic_ref<const T>(v).load(std::memory_order_acquire);
}
template <class T>
void store(T& v, T x) {
  std::atomic_ref<T>(v).store(x, std::memory_order_release);
}

// The ring's bytes are read while the publisher may be overwriting them: a reader that finds it
// was lapped drops what it read, as under a sequence lock. Under ThreadSanitizer they are copied
// with relaxed atomic accesses, so that it sees the race the protocol intends instead of a plain
// one; elsewhere a plain copy, which is what those accesses compile to on this platform.
#if defined(__SANITIZE_THREAD__)
#define LK_RING_ATOMIC_COPY 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LK_RING_ATOMIC_COPY 1
#endif
#endif

void ring_copy(void* dst, const void* src, std::size_t n) {
#ifdef LK_RING_ATOMIC_COPY
  auto* d = static_cast<std::uint8_t*>(dst);
  const auto* from = static_cast<const std::uint8_t*>(src);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t v =
        std::atomic_ref<const std::uint8_t>(from[i]).load(std::memory_order_relaxed);
    std::atomic_ref<std::uint8_t>(d[i]).store(v, std::memory_order_relaxed);
  }
#else
  std::memcpy(dst, src, n);
#endif
}

std::string os_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::uint64_t* index_of(std::uint8_t* base) {
  return reinterpret_cast<std::uint64_t*>(base + kIndexOffset);
}

// The lock every publisher of one segment in this process takes, whichever handle of the
// segment it publishes through (a segment may be opened more than once).
std::shared_ptr<std::mutex> publish_lock_of(dev_t dev, ino_t ino) {
  static std::mutex mu;
  static std::map<std::pair<std::uint64_t, std::uint64_t>, std::weak_ptr<std::mutex>> locks;
  std::lock_guard guard(mu);
  std::erase_if(locks, [](const auto& e) { return e.second.expired(); });
  std::weak_ptr<std::mutex>& slot = locks[{dev, ino}];
  if (auto held = slot.lock()) return held;
  auto made = std::make_shared<std::mutex>();
  slot = made;
  return made;
}

// How often a reader looks for a quiet moment of the header (an even generation that holds
// still across the reading) before it gives up for now. A publish keeps the generation odd for
// at most the copy of one message; a publisher that never lets go only makes the reader return
// empty-handed, never spin.
constexpr int kQuietTries = 2048;

}  // namespace

const std::string& ipc_namespace() {
  static const std::string ns = [] {
    std::optional<std::string> v = base::env_text(kIpcNamespaceEnv);
    return v && !v->empty() ? std::move(*v) : std::to_string(::getpid());
  }();
  return ns;
}

Result<std::string> segment_name(std::string_view service) {
  if (service.empty()) return std::unexpected(Error::ipc("service name is empty"));
  if (service.size() > 255) {
    return std::unexpected(Error::ipc("service name is longer than 255 bytes"));
  }
  if (service.find('\0') != std::string_view::npos) {
    return std::unexpected(Error::ipc("service name contains a NUL byte"));
  }
  std::string key = ipc_namespace();
  key.push_back('\0');
  key.append(service);
  return "/lk-" + base::sha256_hex(key).substr(0, 32);
}

Result<std::shared_ptr<ShmService>> ShmService::open_or_create(std::string_view service,
                                                               const ShmSettings& settings) {
  return open_impl(service, &settings, false);
}
Result<std::shared_ptr<ShmService>> ShmService::recreate(std::string_view service,
                                                         const ShmSettings& settings) {
  return open_impl(service, &settings, true);
}
Result<std::shared_ptr<ShmService>> ShmService::open_existing(std::string_view service) {
  return open_impl(service, nullptr, false);
}

Result<std::shared_ptr<ShmService>> ShmService::open_impl(std::string_view service,
                                                          const ShmSettings* create, bool fresh) {
  auto name = segment_name(service);
  if (!name) return std::unexpected(name.error());
  std::shared_ptr<ShmService> svc(new ShmService());
  svc->service_ = std::string(service);
  svc->segment_ = *name;
  if (fresh) ::shm_unlink(name->c_str());

  // Creating and initialising happen under the file lock; an opener that takes the lock first
  // finds an empty file and retries until the creator has written the header.
  for (int attempt = 0;; ++attempt) {
    bool created = false;
    int fd = -1;
    if (create != nullptr) {
      fd = ::shm_open(name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) created = true;
    }
    if (fd < 0) {
      if (create != nullptr && errno != EEXIST) {
        return std::unexpected(Error::ipc(fmt::format("shm_open {}: {}", *name, os_text(errno))));
      }
      fd = ::shm_open(name->c_str(), O_RDWR | O_CLOEXEC, 0);
      if (fd < 0) {
        if (errno == ENOENT && create != nullptr && attempt < 100) continue;  // unlinked meanwhile
        return std::unexpected(Error::ipc(fmt::format("shm_open {}: {}", *name, os_text(errno))));
      }
    }
    svc->fd_ = fd;
    svc->file_lock();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      svc->file_unlock();
      return std::unexpected(Error::ipc(fmt::format("fstat {}: {}", *name, os_text(err))));
    }
    if (st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
      svc->file_unlock();
      return std::unexpected(Error::ipc(
          fmt::format("segment {} is not owned by this user or is open to others (mode {:o})",
                      *name, st.st_mode & 0777)));
    }
    svc->ino_ = st.st_ino;
    svc->publish_mu_ = publish_lock_of(st.st_dev, st.st_ino);
    if (created) {
      auto made = svc->initialise(*create);
      svc->file_unlock();
      if (!made) {
        ::shm_unlink(name->c_str());
        return std::unexpected(made.error());
      }
      return svc;
    }
    // Existing segment: check it is a finished, consistent header of ours before mapping it all.
    if (st.st_size < static_cast<off_t>(kHeaderSize)) {
      svc->file_unlock();
      ::close(fd);
      svc->fd_ = -1;
      if (attempt < 1000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      return std::unexpected(Error::ipc(fmt::format("segment {} was never initialised", *name)));
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      const int err = errno;
      svc->file_unlock();
      return std::unexpected(Error::ipc(fmt::format("mmap {}: {}", *name, os_text(err))));
    }
    svc->base_ = static_cast<std::uint8_t*>(p);
    svc->size_ = size;
    Header* h = svc->header();
    const bool ok = load(h->magic) == kMagic && h->version == kVersion &&
                    h->header_size == kHeaderSize && h->segment_size == size &&
                    h->ring_bytes + kHeaderSize == size && h->ring_bytes % 8 == 0 &&
                    h->ring_bytes >= 2 * kMaxMessage && h->history <= kIndexEntries &&
                    h->creator_uid == ::geteuid();
    if (!ok) {
      svc->file_unlock();
      return std::unexpected(
          Error::ipc(fmt::format("segment {} has a foreign or damaged header", *name)));
    }
    // From here on the ring's size is ours: a later change of the header's field is ignored.
    svc->ring_ = size - kHeaderSize;
    h->holders += 1;
    svc->file_unlock();
    return svc;
  }
}

Result<void> ShmService::initialise(const ShmSettings& settings) {
  const std::uint64_t ring =
      align8(std::max<std::uint64_t>(settings.ring_bytes, 2 * kMaxMessage + 64));
  const std::uint64_t size = kHeaderSize + ring;
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    return std::unexpected(Error::ipc(fmt::format("ftruncate {}: {}", segment_, os_text(errno))));
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) {
    return std::unexpected(Error::ipc(fmt::format("mmap {}: {}", segment_, os_text(errno))));
  }
  base_ = static_cast<std::uint8_t*>(p);
  size_ = size;
  ring_ = ring;
  Header* h = header();
  h->version = kVersion;
  h->header_size = kHeaderSize;
  h->segment_size = size;
  h->ring_bytes = ring;
  h->creator_uid = ::geteuid();
  h->creator_pid = static_cast<std::uint32_t>(::getpid());
  h->history = std::min(settings.history, kIndexEntries);
  h->capacity = std::max<std::uint32_t>(settings.capacity, 1);
  h->max_publishers = settings.max_publishers;
  h->max_subscribers = settings.max_subscribers;
  h->max_message = kMaxMessage;
  h->holders = 1;
  store(h->magic, kMagic);
  return {};
}

Result<std::shared_ptr<ShmService>> ShmService::create_sealed(std::string_view service,
                                                              const ShmSettings& settings) {
  auto name = segment_name(service);
  if (!name) return std::unexpected(name.error());
  std::shared_ptr<ShmService> svc(new ShmService());
  svc->service_ = std::string(service);
  svc->segment_ = *name;
  svc->sealed_ = true;
  svc->unlinked_ = true;  // there is no name to remove
  // The memfd's name only labels it in /proc listings.
  const int fd = ::memfd_create(name->c_str() + 1, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    return std::unexpected(Error::ipc(fmt::format("memfd_create {}: {}", *name, os_text(errno))));
  }
  svc->fd_ = fd;
  // A memory file starts open to everyone (0777); ours are for this user only, as named ones.
  if (::fchmod(fd, 0600) != 0) {
    return std::unexpected(Error::ipc(fmt::format("fchmod {}: {}", *name, os_text(errno))));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(Error::ipc(fmt::format("fstat {}: {}", *name, os_text(errno))));
  }
  svc->ino_ = st.st_ino;
  svc->publish_mu_ = publish_lock_of(st.st_dev, st.st_ino);
  LK_TRY(svc->initialise(settings));
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    return std::unexpected(Error::ipc(fmt::format("sealing {}: {}", *name, os_text(errno))));
  }
  return svc;
}

std::string ShmService::open_path() const {
  if (sealed_) return fmt::format("/proc/{}/fd/{}", ::getpid(), fd_);
  return "/dev/shm" + segment_;
}

std::string sealed_segment_table(std::span<const std::shared_ptr<ShmService>> services) {
  nlohmann::json table = nlohmann::json::object();
  for (const auto& svc : services) {
    if (svc && svc->sealed()) table[svc->service()] = svc->open_path();
  }
  return table.dump();
}

ShmService::~ShmService() {
  if (fd_ < 0) return;
  if (base_ != nullptr) {
    file_lock();
    Header* h = header();
    const bool last = load(h->magic) == kMagic && h->holders <= 1;
    if (h->holders > 0) h->holders -= 1;
    if (last) unlink();
    file_unlock();
    ::munmap(base_, size_);
  }
  ::close(fd_);
}

void ShmService::unlink() {
  if (unlinked_.exchange(true)) return;
  // Only when the name still refers to this segment: a recreated one belongs to someone else.
  struct stat st {};
  const std::string path = "/dev/shm" + segment_;
  if (::stat(path.c_str(), &st) == 0 && st.st_ino == ino_) ::shm_unlink(segment_.c_str());
}

std::uint8_t* ShmService::data() const { return base_ + kHeaderSize; }

bool ShmService::populate() const {
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older headers lack the name
#endif
  return base_ != nullptr && ::madvise(base_, size_, MADV_POPULATE_WRITE) == 0;
}

Error ShmService::mark_damaged(std::string what) {
  bool first = false;
  std::string text;
  {
    std::lock_guard lock(damage_mu_);
    if (!damaged_.load(std::memory_order_relaxed)) {
      damage_ = std::move(what);
      damaged_.store(true, std::memory_order_release);
      first = true;
    }
    text = fmt::format("segment {} is damaged: {}", service_, damage_);
  }
  if (first) {
    // Whoever found it, every waiter on the segment wakes now and sees it: a damaging writer
    // need not have changed the word they sleep on.
    notify_word().fetch_add(1, std::memory_order_seq_cst);
    futex_wake_all(notify_word(), true);
  }
  return Error::ipc(std::move(text));
}

std::optional<std::string> ShmService::damage() const {
  if (!damaged_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(damage_mu_);
  return damage_;
}
std::uint32_t ShmService::history() const { return header()->history; }
std::uint32_t ShmService::capacity() const { return header()->capacity; }
std::uint64_t ShmService::published() const { return load(header()->write_seq); }
std::atomic<std::uint32_t>& ShmService::notify_word() const {
  return *reinterpret_cast<std::atomic<std::uint32_t>*>(&header()->notify);
}
std::atomic<std::uint32_t>& ShmService::sleepers_word() const {
  return *reinterpret_cast<std::atomic<std::uint32_t>*>(&header()->sleepers);
}
std::uint32_t ShmService::sleeper_count() const {
  return sleepers_word().load(std::memory_order_seq_cst) | load(header()->script_sleepers);
}
FutexWait ShmService::wait_entry() const {
  return FutexWait{&notify_word(), notify_word().load(std::memory_order_acquire), true,
                   &sleepers_word()};
}

void ShmService::file_lock() const {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  while (::fcntl(fd_, F_OFD_SETLKW, &fl) != 0 && errno == EINTR) {
  }
}
void ShmService::file_unlock() const {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  ::fcntl(fd_, F_OFD_SETLK, &fl);
}

Result<void> ShmPublisher::publish(std::span<const std::uint8_t> message) {
  if (message.size() > kMaxMessage) {
    return std::unexpected(Error::ipc(
        fmt::format("Message too large: {} bytes (max: {})", message.size(), kMaxMessage)));
  }
  ShmService& s = *svc_;
  if (auto d = s.damage()) {
    return std::unexpected(Error::ipc(fmt::format("segment {} is damaged: {}", s.service_, *d)));
  }
  // One process publishes into a segment (the runtime into a child's input, the child into its
  // output and control), so publishers only exclude each other within this process: no system
  // call on the way.
  std::lock_guard local(*s.publish_mu_);
  auto* h = s.header();
  std::uint8_t* ring = s.data();
  const std::uint64_t cap = s.ring_;
  const std::uint64_t need = align8(8 + message.size());
  // Every position is read once and checked before use: the other end may have written anything.
  std::uint64_t pos = load(h->write_pos);
  const std::uint64_t write_seq = load(h->write_seq);
  std::uint64_t tail_seq = load(h->tail_seq), tail_pos = load(h->tail_pos);
  const auto damaged = [&](std::string what) -> Result<void> {
    return std::unexpected(s.mark_damaged(std::move(what)));
  };
  if (pos % 8 != 0 || tail_pos % 8 != 0 || tail_pos > pos || pos - tail_pos > cap ||
      tail_seq > write_seq || write_seq - tail_seq > cap / 8) {
    return damaged(fmt::format("ring positions out of range (write {}/{}, tail {}/{})", write_seq,
                               pos, tail_seq, tail_pos));
  }
  const std::uint64_t phys = pos % cap;
  const std::uint64_t pad = cap - phys < need ? cap - phys : 0;
  // Make room: move the tail past every record the new one overwrites, and publish the new tail
  // before writing, so readers that were still there notice and never deliver torn bytes. Each
  // step moves the tail by at least 8 bytes, so the walk ends within the ring.
  while (tail_seq < write_seq && pos + pad + need - tail_pos > cap) {
    std::uint32_t len;
    const std::uint64_t at = tail_pos % cap;
    ring_copy(&len, ring + at, 4);
    if (len == kWrapMarker) {
      tail_pos += cap - at;
    } else if (len > kMaxMessage || at + 8 + len > cap) {
      return damaged(fmt::format("record length {} at ring offset {}", len, at));
    } else {
      tail_pos += align8(8 + len);
      tail_seq += 1;
    }
    if (tail_pos > pos + pad) {
      return damaged(fmt::format("records run past the write position {}", pos));
    }
  }
  if (tail_seq == write_seq) tail_pos = pos + pad;  // the ring is empty after the wrap
  // Odd from before the first store to after the last: a reader that needs a whole view of the
  // header (the tail's count and position together) looks again until it holds still. Forced
  // odd, whatever the other end wrote into it.
  const std::uint64_t generation = load(h->generation) | 1;
  store(h->generation, generation);
  store(h->tail_pos, tail_pos);
  store(h->tail_seq, tail_seq);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (pad != 0) {
    ring_copy(ring + phys, &kWrapMarker, 4);
    pos += pad;
  }
  const auto len = static_cast<std::uint32_t>(message.size());
  std::uint8_t* rec = ring + pos % cap;  // pos % cap + need <= cap: see pad
  ring_copy(rec, &len, 4);
  constexpr std::uint32_t kZero = 0;
  ring_copy(rec + 4, &kZero, 4);
  if (!message.empty()) ring_copy(rec + 8, message.data(), message.size());
  store(index_of(s.base_)[write_seq % kIndexEntries], pos);
  store(h->write_pos, pos + need);
  store(h->write_seq, write_seq + 1);
  store(h->generation, generation + 1);
  // A full barrier: the count below is read after the word changed.
  s.notify_word().fetch_add(1, std::memory_order_seq_cst);
  // Only when someone sleeps (or is about to): waking a sleeper costs the publisher far more
  // than the message (an inter-processor interrupt, many microseconds on a virtual machine),
  // and a reader that is polling needs none. A sleeper counts itself before the kernel compares
  // the word (futex_wait_any; the Python side under the file lock, then the futex call), so
  // one of the two always sees the other.
  if (s.sleeper_count() != 0) futex_wake_all(s.notify_word(), true);
  return {};
}

namespace {
// Runs `read` in a quiet moment of the segment's header: between two readings of the same even
// generation, so no publish changed anything meanwhile. False when no such moment came within
// kQuietTries (a publish in progress all along); then what `read` did must be dropped.
template <class Read>
bool read_quietly(const std::uint64_t& generation, Read&& read) {
  for (int attempt = 0; attempt < kQuietTries; ++attempt) {
    const std::uint64_t before = load(generation);
    if (before % 2 == 0) {
      read();
      std::atomic_thread_fence(std::memory_order_acquire);
      if (std::atomic_ref<const std::uint64_t>(generation).load(std::memory_order_relaxed) ==
          before) {
        return true;
      }
    }
    if (attempt % 64 == 63) {
      std::this_thread::yield();  // the publisher may be waiting for this processor
    } else {
      base::cpu_relax();
    }
  }
  return false;
}
}  // namespace

ShmSubscriber::ShmSubscriber(std::shared_ptr<ShmService> service, Pace pace)
    : svc_(std::move(service)), pace_(pace) {
  ShmService& s = *svc_;
  std::lock_guard local(*s.publish_mu_);  // publishers of this process
  auto* h = s.header();
  const auto start_here = [&] {
    const std::uint64_t end = load(h->write_seq);
    const std::uint64_t history = std::min<std::uint64_t>(load(h->history), kIndexEntries);
    std::uint64_t start = end > history ? end - history : 0;
    start = std::max(start, load(h->tail_seq));
    seq_ = std::min(start, end);
    // An index entry is only a hint: try_recv checks every position it reads.
    pos_ = seq_ == end ? load(h->write_pos) : load(index_of(s.base_)[seq_ % kIndexEntries]);
  };
  // Another process's publish in progress the whole time: start at the end it reached, which
  // loses nothing but the history (a count and position of different moments read as damage
  // at worst, never out of bounds).
  if (!read_quietly(h->generation, start_here)) {
    seq_ = load(h->write_seq);
    pos_ = load(h->write_pos);
  }
  if (pace_ == Pace::kHold) {
    // The position first: a publisher that sees the flag reads a position of this reader.
    std::atomic_ref<std::uint64_t>(h->read_pos).store(pos_, std::memory_order_seq_cst);
    std::atomic_ref<std::uint32_t>(h->paced).store(1, std::memory_order_seq_cst);
  }
}

namespace {
// The futex word a publisher waiting for room sleeps on: the low half of the read position.
std::atomic<std::uint32_t>& read_word(ShmService::Header* h) {
  static_assert(std::endian::native == std::endian::little);
  // Only its address is used (the kernel's wake); the position itself is read as 64 bits.
  auto* at = reinterpret_cast<std::uint8_t*>(h) + offsetof(ShmService::Header, read_pos);
  return *reinterpret_cast<std::atomic<std::uint32_t>*>(at);
}
}  // namespace

ShmSubscriber::~ShmSubscriber() {
  if (pace_ != Pace::kHold) return;
  auto* h = svc_->header();
  std::atomic_ref<std::uint32_t>(h->paced).store(0, std::memory_order_seq_cst);
  // A publisher waiting for room goes on unpaced: everything counts as taken now, which also
  // changes the word a publisher about to sleep compares.
  std::atomic_ref<std::uint64_t>(h->read_pos).store(load(h->write_pos), std::memory_order_seq_cst);
  if (load(h->room_wanted) != 0) futex_wake_all(read_word(h), true);
}

void ShmSubscriber::release_to(std::uint64_t pos) {
  auto* h = svc_->header();
  // A full barrier between the store and the look at `room_wanted`, the pairing of a
  // publisher's "store what it wants, then sleep while the word is unchanged": either its sleep
  // sees the new position or this sees what it wants.
  std::atomic_ref<std::uint64_t>(h->read_pos).store(pos, std::memory_order_seq_cst);
  std::uint64_t wanted = load(h->room_wanted);
  if (wanted == 0 || pos < wanted) return;
  if (std::atomic_ref<std::uint64_t>(h->room_wanted).compare_exchange_strong(wanted, 0)) {
    futex_wake_all(read_word(h), true);
  }
}

bool ShmSubscriber::pending() const { return load(svc_->header()->write_seq) != seq_; }

// One step of the reader. The header is read without a lock, and the publisher (another
// process) may be changing it meanwhile, so a value that looks wrong is only an anomaly:
// try_recv looks again in a quiet moment of the header (`quiet`: no publish ran during the
// step), where every field is whole, before it calls the segment damaged.
//
// The reader was lapped when the tail passed it. Counts alone do not tell: a reader standing on
// a wrap marker has the count of the record at the start of the next lap, and the publisher's
// tail moves past the marker to that record without changing its count. So the reader is behind
// when its count is below the tail's, or equal with its position below the tail's.
ShmSubscriber::Step ShmSubscriber::step(bool quiet) {
  ShmService& s = *svc_;
  auto* h = s.header();
  const std::uint8_t* ring = s.data();
  const std::uint64_t cap = s.ring_;
  // Whether the tail has passed the reader since it read the ring: bytes read there may be a
  // later lap's.
  const auto overtaken = [&] {
    std::atomic_thread_fence(std::memory_order_acquire);
    return load(h->tail_seq) > seq_ || load(h->tail_pos) > pos_;
  };
  const std::uint64_t write_seq = load(h->write_seq);
  if (write_seq == seq_) return {StepKind::kNone};
  const std::uint64_t tail = load(h->tail_seq);
  const std::uint64_t tail_pos = load(h->tail_pos);
  if (seq_ < tail || (seq_ == tail && pos_ < tail_pos)) {
    // Overwritten before we read it: move to the tail, read whole.
    if (!quiet) return {StepKind::kAnomaly};
    if (tail > write_seq) return {StepKind::kAnomaly, "tail ahead of the write position"};
    if (const std::uint64_t write_pos = load(h->write_pos); tail_pos > write_pos) {
      return {StepKind::kAnomaly,
              fmt::format("tail at {} past the write position {}", tail_pos, write_pos)};
    }
    lost_ += tail - seq_;
    seq_ = tail;
    pos_ = tail_pos;
    return {StepKind::kRetry};
  }
  if (pos_ < tail_pos) {  // a later record than the tail's, at an earlier position
    return {StepKind::kAnomaly,
            fmt::format("reader at {}/{} behind the tail at {}/{}", seq_, pos_, tail, tail_pos)};
  }
  if (seq_ > write_seq || write_seq - seq_ > cap / 8) {
    return {StepKind::kAnomaly,
            fmt::format("write count {} out of range (reader at {})", write_seq, seq_)};
  }
  if (pos_ % 8 != 0) {
    return {StepKind::kAnomaly, fmt::format("record position {} not aligned", pos_)};
  }
  const std::uint64_t at = pos_ % cap;
  std::uint32_t len;
  ring_copy(&len, ring + at, 4);
  if (len == kWrapMarker) {
    if (overtaken()) return {StepKind::kRetry};  // a later lap's bytes, not our marker
    pos_ += cap - at;
    return {StepKind::kRetry};
  }
  if (len > kMaxMessage || at + 8 + len > cap) {
    // A lap in progress may show this legitimately: then the tail has moved past us.
    if (overtaken()) return {StepKind::kRetry};
    return {StepKind::kAnomaly, fmt::format("record length {} at ring offset {}", len, at)};
  }
#ifdef LK_RING_ATOMIC_COPY
  Bytes out(len);
  ring_copy(out.data(), ring + at + 8, len);
#else
  Bytes out(ring + at + 8, ring + at + 8 + len);
#endif
  if (overtaken()) return {StepKind::kRetry};  // overwritten while copying
  if (pos_ + align8(8 + len) > load(h->write_pos)) {
    return {StepKind::kAnomaly, fmt::format("record at {} runs past the write position", pos_)};
  }
  seq_ += 1;
  pos_ += align8(8 + len);
  return {StepKind::kMessage, {}, std::move(out)};
}

std::optional<Bytes> ShmSubscriber::try_recv() {
  ShmService& s = *svc_;
  if (s.damaged_.load(std::memory_order_acquire)) return std::nullopt;
  const std::uint64_t cap = s.ring_;
  // Each turn moves seq_ or pos_ forward, or retries a record a publisher is overwriting; the
  // bound only keeps a writer that never stops from holding the reader here for ever.
  for (std::uint64_t turn = 0; turn < cap / 8 + std::uint64_t{2} * kIndexEntries; ++turn) {
    Step st = step(false);
    if (st.kind == StepKind::kAnomaly) {
      // Look again while no publish runs; a step taken while one ran is undone.
      const std::uint64_t seq = seq_, pos = pos_, lost = lost_;
      const bool quiet = read_quietly(s.header()->generation, [&] {
        seq_ = seq, pos_ = pos, lost_ = lost;
        st = step(true);
      });
      if (!quiet) {  // never still: a writer that keeps publishing only delays its messages
        seq_ = seq, pos_ = pos, lost_ = lost;
        return std::nullopt;
      }
      if (st.kind == StepKind::kAnomaly) {
        (void)s.mark_damaged(std::move(st.what));
        return std::nullopt;
      }
    }
    switch (st.kind) {
      case StepKind::kNone:
        return std::nullopt;
      case StepKind::kMessage:
        if (pace_ == Pace::kHold) release_to(pos_);
        return std::move(st.message);
      case StepKind::kRetry:
      case StepKind::kAnomaly:
        break;
    }
  }
  return std::nullopt;
}

void ShmSubscriber::wait(std::chrono::nanoseconds limit) const {
  const FutexWait w = svc_->wait_entry();
  if (pending()) return;
  futex_wait_any(std::span(&w, 1), limit);
}

namespace {
// Counts the caller as a sleeper of every segment it waits on while it lives. The increment is
// a full barrier before the kernel compares the words, the pairing of a publisher's "change the
// word, then read the count".
class SleeperCount {
 public:
  explicit SleeperCount(std::span<const FutexWait> words) : words_(words) {
    for (const auto& w : words_) {
      if (w.sleepers != nullptr) w.sleepers->fetch_add(1, std::memory_order_seq_cst);
    }
  }
  ~SleeperCount() {
    for (const auto& w : words_) {
      if (w.sleepers == nullptr) continue;
      // The other end may have written anything into the count: never wrap it below zero.
      std::uint32_t n = w.sleepers->load(std::memory_order_relaxed);
      while (n != 0 && !w.sleepers->compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
      }
    }
  }
  SleeperCount(const SleeperCount&) = delete;
  SleeperCount& operator=(const SleeperCount&) = delete;

 private:
  std::span<const FutexWait> words_;
};
}  // namespace

void futex_wait_any(std::span<const FutexWait> words, std::chrono::nanoseconds limit) {
  if (words.empty()) return;
  const SleeperCount counted(words);
  std::array<base::FutexWord, base::kFutexWaitAnyMax> plain{};
  const std::size_t n = std::min(words.size(), plain.size());
  for (std::size_t i = 0; i < n; ++i) {
    plain[i] = {words[i].word, words[i].expected,
                words[i].shared ? base::FutexScope::kShared : base::FutexScope::kPrivate};
  }
  (void)base::futex_wait_any(std::span(plain.data(), n), limit);
}

void futex_wake_all(std::atomic<std::uint32_t>& word, bool shared) {
  (void)base::futex_wake_all(word, shared ? base::FutexScope::kShared : base::FutexScope::kPrivate);
}

std::size_t sweep_stale_segments() {
  std::size_t removed = 0;
  DIR* dir = ::opendir("/dev/shm");
  if (dir == nullptr) return 0;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.rfind("lk-", 0) != 0 || name.size() != 35) continue;
    const std::string path = "/dev/shm/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat st {};
    ShmService::Header h{};
    bool stale = false;
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
        ::pread(fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h) && h.magic == kMagic &&
        h.creator_pid != 0) {
      stale = ::kill(static_cast<pid_t>(h.creator_pid), 0) != 0 && errno == ESRCH;
    }
    ::close(fd);
    if (stale && ::shm_unlink(("/" + name).c_str()) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace larkspindle::ipc
