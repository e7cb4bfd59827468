#pragma once

// The process-wide registry of IPC channels: one shared-memory service per channel name, opened
// or created with the channel's capacity as its history, and the ends opened on it.
//
// Channel names of a Python node (session id s, node id n): input "s_n_input" (runtime to
// runner), output "s_n_output" (runner to runtime), control "control/s_n" (runner to runtime).
//
// All failures are IpcError values with the texts "Channel not found: {}", "Message too large:
// {} bytes (max: 1048576)", "Failed to create service: {}", ... The first use sweeps away
// segments whose creator process has died.
//
// Thread safety: every operation may run on any thread; the maps have their own lock (service
// map before channel map). Publishers and subscribers are used by one thread at a time.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "larkspindle/ipc/shm_channel.h"
#include "larkspindle/types/runtime_data.h"

namespace larkspindle::ipc {

inline constexpr const char* kIpcLogTarget = "larkspindle_core::multiprocess::ipc_channel";

std::string input_channel_name(std::string_view session_id, std::string_view node_id);
std::string output_channel_name(std::string_view session_id, std::string_view node_id);
std::string control_channel_name(std::string_view session_id, std::string_view node_id);

struct IpcChannel {
  std::string name;
  std::size_t capacity = 0;
  bool backpressure = false;
};

struct IpcPublisher {
  std::string channel;
  std::unique_ptr<ShmPublisher> publisher;
};
struct IpcSubscriber {
  std::string channel;
  std::unique_ptr<ShmSubscriber> subscriber;
};

class IpcChannelRegistry {
 public:
  static std::shared_ptr<IpcChannelRegistry> global();

  // Creates the channel's service afresh (an earlier segment of the name is unlinked, so no
  // stale message of an earlier session survives) and records it.
  // With `sealed`, the segment is sealed at its size and has no name (ShmService::create_sealed):
  // for a child started by this process, which finds it through sealed_table.
  Result<IpcChannel> create_channel(std::string_view name, std::size_t capacity, bool backpressure,
                                    bool sealed = false);
  // The LARKSPINDLE_IPC_SEGMENTS value for a child that opens the channels `names`.
  std::string sealed_table(std::span<const std::string> names) const;
  Result<IpcPublisher> create_publisher(std::string_view name);
  // With Pace::kHold, on a channel created with back-pressure, the subscriber holds the
  // channel's publisher back (ShmSubscriber); on one without, it reads at its own pace.
  Result<IpcSubscriber> create_subscriber(std::string_view name, Pace pace = Pace::kSkip);
  Result<IpcSubscriber> create_raw_subscriber(std::string_view name);
  static Result<void> publish_raw(IpcPublisher& publisher, std::span<const std::uint8_t> bytes);
  static std::optional<Bytes> receive_raw(IpcSubscriber& subscriber);
  // One message decoded as the MessagePack form of a value ("Failed to deserialize: {}").
  static Result<std::optional<types::RuntimeData>> receive(IpcSubscriber& subscriber);
  // Opens a subscriber and takes every pending message (wire frames or anything else), counting
  // them. Returns the count.
  Result<std::size_t> drain_channel(std::string_view name);
  // Forgets the channel and unlinks its segment (ends already open keep working).
  void destroy_channel(std::string_view name);
  bool has_channel(std::string_view name) const;

 private:
  Result<IpcSubscriber> open_subscriber(std::string_view name, bool raw, Pace pace);

  mutable std::shared_mutex services_mu_;
  std::map<std::string, std::shared_ptr<ShmService>, std::less<>> services_;
  mutable std::shared_mutex channels_mu_;
  std::map<std::string, IpcChannel, std::less<>> channels_;
};

}  // namespace larkspindle::ipc
