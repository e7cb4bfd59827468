/*
 * Keeps named shared-memory channels in two maps, one holding the service behind each name and one
 * its channel settings, and hands out publishers and subscribers for them. create_channel fills
 * both maps together, and the publisher and subscriber factories require the name in both. Where
 * both locks are held, services_mu_ is taken before channels_mu_; new code must keep that order or
 * risk a deadlock. Publishing and receiving then work on the handed-out objects without touching
 * the maps or their locks.
 */
#include "larkspindle/ipc/channel_registry.h"

#include <fmt/format.h>

#include <vector>

#include "larkspindle/base/log.h"
#include "larkspindle/types/msgpack.h"

namespace larkspindle::ipc {

// Session s1 and node n1 give s1_n1_input. Channels are looked up by the exact string, so both
// ends must build it the same way.
std::string input_channel_name(std::string_view session_id, std::string_view node_id) {
  return fmt::format("{}_{}_input", session_id, node_id);
}
std::string output_channel_name(std::string_view session_id, std::string_view node_id) {
  return fmt::format("{}_{}_output", session_id, node_id);
}
std::string control_channel_name(std::string_view session_id, std::string_view node_id) {
  return fmt::format("control/{}_{}", session_id, node_id);
}

std::shared_ptr<IpcChannelRegistry> IpcChannelRegistry::global() {
  // Initialising a function-local static is thread-safe and happens once. The sweep of stale
  // segments thus runs a single time, before this registry can create any channel.
  static const std::shared_ptr<IpcChannelRegistry> registry = [] {
    const std::size_t swept = sweep_stale_segments();
    LK_LOG(info, kIpcLogTarget, "Process-wide IPC node created successfully",
           base::field("stale_segments_removed", swept));
    return std::make_shared<IpcChannelRegistry>();
  }();
  return registry;
}

Result<IpcChannel> IpcChannelRegistry::create_channel(std::string_view name, std::size_t capacity,
                                                      bool backpressure, bool sealed) {
  // Only the error matters here: a name that cannot become a segment name is refused before any
  // service is made.
  if (auto seg = segment_name(name); !seg) {
    return std::unexpected(Error::ipc(fmt::format("Invalid service name: {}", seg.error().text())));
  }
  ShmSettings settings;
  // History is limited to kIndexEntries, and the capacity is at least 1. A requested capacity of 0
  // therefore gives a history of 0 and a capacity of 1.
  settings.history = static_cast<std::uint32_t>(std::min<std::size_t>(capacity, kIndexEntries));
  settings.capacity = static_cast<std::uint32_t>(std::max<std::size_t>(capacity, 1));
  auto svc =
      sealed ? ShmService::create_sealed(name, settings) : ShmService::recreate(name, settings);
  if (!svc) {
    return std::unexpected(
        Error::ipc(fmt::format("Failed to create service: {}", svc.error().text())));
  }
  // Records the capacity as requested, even 0; open_subscriber raises it to 1 when it reads it
  // back.
  IpcChannel channel{std::string(name), capacity, backpressure};
  std::shared_ptr<ShmService> replaced;  // released after the locks
  {
    std::unique_lock s(services_mu_);
    // A new name gets an empty slot, which leaves `replaced` null. For an existing name the
    // previous service moves out and is released once the locks are gone.
    auto& slot = services_[std::string(name)];
    replaced = std::move(slot);
    slot = std::move(*svc);
    // Taken while the services lock is still held, so the factories, which lock in the same order,
    // do not see a new service without its channel entry.
    std::unique_lock c(channels_mu_);
    channels_.insert_or_assign(std::string(name), channel);
    LK_LOG(info, kIpcLogTarget, "Created IPC channel '{}' with capacity {}", name, capacity);
  }
  return channel;
}

Result<IpcPublisher> IpcChannelRegistry::create_publisher(std::string_view name) {
  std::shared_lock s(services_mu_);
  auto it = services_.find(name);
  if (it == services_.end()) {
    return std::unexpected(Error::ipc(fmt::format("Channel not found: {}", name)));
  }
  std::shared_lock c(channels_mu_);
  // A name needs both a service and a channel entry; each missing part has its own error text.
  if (!channels_.contains(name)) {
    return std::unexpected(Error::ipc(fmt::format("Channel handle not found: {}", name)));
  }
  return IpcPublisher{std::string(name), std::make_unique<ShmPublisher>(it->second)};
}

// Shared by both kinds of subscriber; `raw` selects only the log text.
Result<IpcSubscriber> IpcChannelRegistry::open_subscriber(std::string_view name, bool raw,
                                                          Pace pace) {
  std::shared_lock s(services_mu_);
  auto it = services_.find(name);
  if (it == services_.end()) {
    return std::unexpected(Error::ipc(fmt::format("Channel not found: {}", name)));
  }
  std::shared_lock c(channels_mu_);
  auto ch = channels_.find(name);
  if (ch == channels_.end()) {
    return std::unexpected(Error::ipc(fmt::format("Channel handle not found: {}", name)));
  }
  // Used in the log lines only; the subscriber itself is built from the service and the pace.
  const std::size_t buffer = std::max<std::size_t>(ch->second.capacity, 1);
  // The channel's setting outranks the caller: without backpressure the subscriber skips, whatever
  // pace was requested.
  if (!ch->second.backpressure) pace = Pace::kSkip;
  IpcSubscriber sub{std::string(name), std::make_unique<ShmSubscriber>(it->second, pace)};
  if (raw) {
    LK_LOG(info, kIpcLogTarget,
           "Created raw subscriber for '{}' with buffer_size={} to receive historical messages",
           name, buffer);
  } else {
    LK_LOG(info, kIpcLogTarget,
           "Created subscriber for '{}' with buffer_size={} to receive historical messages", name,
           buffer);
  }
  return sub;
}

Result<IpcSubscriber> IpcChannelRegistry::create_subscriber(std::string_view name, Pace pace) {
  return open_subscriber(name, false, pace);
}
// Raw subscribers use the skipping pace even on a channel with backpressure.
Result<IpcSubscriber> IpcChannelRegistry::create_raw_subscriber(std::string_view name) {
  return open_subscriber(name, true, Pace::kSkip);
}

Result<void> IpcChannelRegistry::publish_raw(IpcPublisher& publisher,
                                             std::span<const std::uint8_t> bytes) {
  LK_LOG(debug, kIpcLogTarget, "[IPC Publisher] Channel '{}' sending raw {} bytes",
         publisher.channel, bytes.size());
  // A failed publish returns its error from here, so the success line below is logged only for
  // bytes that were accepted.
  LK_TRY(publisher.publisher->publish(bytes));
  LK_LOG(debug, kIpcLogTarget, "[IPC Publisher] Channel '{}' successfully sent raw {} bytes",
         publisher.channel, bytes.size());
  return {};
}

// Does not wait: nullopt means that nothing was there to take.
std::optional<Bytes> IpcChannelRegistry::receive_raw(IpcSubscriber& subscriber) {
  auto m = subscriber.subscriber->try_recv();
  if (m) {
    LK_LOG(trace, kIpcLogTarget, "[IPC Subscriber] Channel '{}' received {} raw bytes",
           subscriber.channel, m->size());
  }
  return m;
}

// Has three outcomes: an empty optional when nothing is pending, a decoded value, or an error when
// the bytes do not decode. In the last case the message has already been taken, so the caller
// should not expect to read it again.
Result<std::optional<types::RuntimeData>> IpcChannelRegistry::receive(IpcSubscriber& subscriber) {
  auto m = subscriber.subscriber->try_recv();
  if (!m) return std::optional<types::RuntimeData>{};
  LK_LOG(debug, kIpcLogTarget, "[IPC Subscriber] Channel '{}' received {} bytes",
         subscriber.channel, m->size());
  auto v = types::runtime_data_from_msgpack(*m);
  if (!v)
    return std::unexpected(Error::ipc(fmt::format("Failed to deserialize: {}", v.error().text())));
  return std::optional<types::RuntimeData>(std::move(*v));
}

// Reads through a subscriber of its own, so an unregistered name is an error. The loop ends at the
// first empty read, and a publisher that keeps sending can prolong it.
Result<std::size_t> IpcChannelRegistry::drain_channel(std::string_view name) {
  auto sub = LK_TRY(create_subscriber(name));
  // Channels carry wire frames: every pending message counts, whatever it holds.
  std::size_t count = 0;
  while (receive_raw(sub)) ++count;
  if (count > 0)
    LK_LOG(info, kIpcLogTarget, "Drained {} stale messages from channel: {}", count, name);
  return count;
}

// An unknown name is a silent no-op. The service is moved out under its lock and unlinked after
// the lock is released, so other channels' lookups do not wait for the unlink.
void IpcChannelRegistry::destroy_channel(std::string_view name) {
  std::shared_ptr<ShmService> svc;
  {
    std::unique_lock s(services_mu_);
    if (auto it = services_.find(name); it != services_.end()) {
      svc = std::move(it->second);
      services_.erase(it);
    }
  }
  if (svc) {
    svc->unlink();
    LK_LOG(debug, kIpcLogTarget, "Removed service for channel '{}'", name);
  }
  bool removed = false;
  {
    std::unique_lock c(channels_mu_);
    removed = channels_.erase(std::string(name)) > 0;
  }
  if (removed)
    LK_LOG(info, kIpcLogTarget, "Destroyed channel '{}' and cleaned up its service", name);
}

// Names without a service are left out, and the rest keep the order of `names`. The copied shared
// pointers keep the services alive after the lock is released, while the table is being built.
std::string IpcChannelRegistry::sealed_table(std::span<const std::string> names) const {
  std::vector<std::shared_ptr<ShmService>> found;
  {
    std::shared_lock s(services_mu_);
    for (const auto& name : names) {
      if (auto it = services_.find(name); it != services_.end()) found.push_back(it->second);
    }
  }
  return sealed_segment_table(found);
}

// Consults the channel entries alone and answers for this instant; callers still have to handle an
// error from the factories.
bool IpcChannelRegistry::has_channel(std::string_view name) const {
  std::shared_lock c(channels_mu_);
  return channels_.contains(name);
}

}  // namespace larkspindle::ipc
