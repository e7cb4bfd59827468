#pragma once

// Snapshot sources: latest-value cells a producer node publishes into and consumer nodes read on
// their own schedule (a consumer reads on every tick, so reads must be cheap and never block the
// producer).

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "larkspindle/base/watch.h"
#include "larkspindle/node/any_ref.h"

namespace larkspindle::node {

// A shared handle on a producer's latest-value cell.
// Thread safety: any number of threads may load while the producer publishes.
class SnapshotSource {
 public:
  virtual ~SnapshotSource() = default;
  // The source itself, for downcasting to the producer's cell type.
  virtual AnyRef as_any() const { return AnyRef::of(*this); }
  // The record published last, or empty when nothing was published yet. Never waits for the
  // producer's work (at most for a pointer copy); the returned record stays valid however many
  // are published after it.
  virtual SharedAny load() const = 0;
};

// The answer of `snapshot_producers`: output name -> source.
using SnapshotProducers = std::map<std::string, std::shared_ptr<const SnapshotSource>, std::less<>>;
// A consumer's snapshot inputs: input port name -> the producer's source.
using SnapshotInputs = std::map<std::string, std::shared_ptr<const SnapshotSource>, std::less<>>;

// A latest-value cell holding immutable records of type T. The producer swaps in a new record;
// readers get the whole record or nothing, never a torn or older-than-seen one, and may keep a
// record however many are published after it.
//
// Built on the base layer's latest-value cell, whose reads copy the shared pointer under a lock
// held for that copy only; the replaced record is released outside it, so a publication never
// runs a record's destructor while readers wait. (A lock-free std::atomic<std::shared_ptr> was
// measured against ThreadSanitizer with this toolchain's library and reported races in its
// internal lock, so it is not used.)
template <class T>
class LatestValueCell final : public SnapshotSource {
 public:
  LatestValueCell() : sender_(base::watch<std::shared_ptr<const T>>(nullptr).first) {}

  // Replaces the current record.
  void publish(std::shared_ptr<const T> record) {
    std::shared_ptr<const T> replaced = sender_.send_replace(std::move(record));
  }
  void publish(T record) { publish(std::make_shared<const T>(std::move(record))); }

  // The current record, or nullptr before the first publication.
  std::shared_ptr<const T> load_typed() const { return sender_.get(); }

  SharedAny load() const override { return SharedAny::of(load_typed()); }

 private:
  base::WatchSender<std::shared_ptr<const T>> sender_;
};

// What the producers of this system publish: a payload, the publication time (microseconds
// since the Unix epoch, 0 when the clock reads before it) and the producer's sequence number
// (0 for the first record).
template <class Payload>
struct SnapshotRecord {
  Payload payload;
  std::uint64_t published_us = 0;
  std::uint64_t seq = 0;
};

}  // namespace larkspindle::node
