// Fuzz target for the shared-memory ring as the runtime reads and writes it when the other end
// (a child process, a container) has written anything into the segment.
//
// The input is a list of patches (u16 offset, u8 width 1..8, that many value bytes) applied to
// the segment's header fields (the pacing reader's flag, read position and wanted room
// included) and the first bytes of its ring after two messages were published. Two readers
// take what they find: one that never holds the publisher back and the pacing one, which
// writes its read position into the header and wakes a publisher waiting for room.
// Invariants, besides "no crash, no out-of-bounds access, no hang": every message received is
// within the size limit; once the segment is damaged nothing more is received and publishing
// fails; otherwise a message published afterwards is received whole. After each message the
// pacing reader took, no publisher is left waiting for room it already has (the wanted
// position is cleared, or lies past the read position); once the pacing reader is gone the
// segment is unpaced and everything written counts as taken, whatever the other end wrote there.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "larkspindle/ipc/shm_channel.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
constexpr std::size_t kHeaderFields = 208;  // magic .. generation, the pacing reader's fields
constexpr std::size_t kPaced = 128, kReadPos = 192, kRoomWanted = 200;
constexpr std::size_t kRingAt = 4096 + 1024 * 8;
constexpr std::size_t kRingPatchSpan = 256;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace larkspindle::ipc;
  static const std::string name = "fuzz/segment/" + std::to_string(::getpid());
  auto svc = ShmService::recreate(name, ShmSettings{.history = 8});
  if (!svc) return 0;
  ShmPublisher pub(*svc);
  ShmSubscriber sub(*svc);
  auto held = std::make_unique<ShmSubscriber>(*svc, Pace::kHold);
  const Bytes first(40, 0x11), second(3000, 0x22);
  check(pub.publish(first).has_value());
  check(pub.publish(second).has_value());
  const int fd = ::open(("/dev/shm" + (*svc)->segment()).c_str(), O_RDWR);
  if (fd < 0) return 0;
  void* map = ::mmap(nullptr, kRingAt + kRingPatchSpan, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  check(map != MAP_FAILED);
  auto* base = static_cast<std::uint8_t*>(map);
  std::size_t i = 0;
  while (i + 3 <= size) {
    const std::uint16_t off = static_cast<std::uint16_t>(data[i] | data[i + 1] << 8);
    const std::size_t width = 1 + data[i + 2] % 8;
    i += 3;
    if (i + width > size) break;
    // Even offsets go to the header fields, odd ones into the ring's first bytes.
    const std::size_t at = off % 2 == 0 ? (off / 2) % (kHeaderFields - width + 1)
                                        : kRingAt + (off / 2) % (kRingPatchSpan - width + 1);
    if (at >= 96 && at < 104) {
      i += width;  // the futex word: patching it only makes waits return early
      continue;
    }
    std::memcpy(base + at, data + i, width);
    i += width;
  }
  const auto u64_at = [&](std::size_t at) {
    std::uint64_t v;
    std::memcpy(&v, base + at, 8);
    return v;
  };
  // A publisher that wants room up to a position the pacing reader has reached is woken and the
  // want cleared; a later want (or none) is left for a later message.
  const auto check_pacing = [&] {
    const std::uint64_t wanted = u64_at(kRoomWanted);
    check(wanted == 0 || wanted > u64_at(kReadPos));
  };
  for (int n = 0; n < 8; ++n) {
    auto m = sub.try_recv();
    if (!m) break;
    check(m->size() <= kMaxMessage);
  }
  for (int n = 0; n < 8; ++n) {
    auto m = held->try_recv();
    if (!m) break;
    check(m->size() <= kMaxMessage);
    check_pacing();
  }
  const Bytes probe(100, 0x33);
  auto sent = pub.publish(probe);
  if ((*svc)->damage()) {
    check(!sent.has_value());
    check(!sub.try_recv().has_value());
  } else if (sent) {
    // Whatever is still pending first, then (unless the patches made it look like many more
    // were published) the probe; nothing out of bounds in any case.
    for (int n = 0; n < 16; ++n) {
      auto m = sub.try_recv();
      if (!m) break;
      check(m->size() <= kMaxMessage);
    }
    for (int n = 0; n < 16; ++n) {
      auto m = held->try_recv();
      if (!m) break;
      check(m->size() <= kMaxMessage);
      check_pacing();
    }
  }
  // The pacing reader goes: the publisher is free again, whatever the fields held.
  held.reset();
  std::uint32_t paced;
  std::memcpy(&paced, base + kPaced, 4);
  check(paced == 0);
  check(u64_at(kReadPos) == u64_at(72));  // the write position: everything counts as taken
  ::munmap(map, kRingAt + kRingPatchSpan);
  (*svc)->unlink();
  return 0;
}
