#pragma once

// Small pieces every audio node type shares: the texts the contract's default operations answer
// with, and the table that keeps a node's state per session.

#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "larkspindle/node/session_state_table.h"
#include "larkspindle/types/error.h"

namespace larkspindle::nodes::audio {

inline constexpr std::string_view kNoInputDataProvided = "No input data provided";

// The widest audio layout a node that keeps audio sizes its buffers for. A frame's rate and
// channel count come from outside (a client, a peer, a Python node) and a buffer cap computed
// from an absurd rate is no cap at all, so such nodes refuse frames beyond these.
inline constexpr uint32_t kMaxBufferedSampleRate = 768000;
inline constexpr uint32_t kMaxBufferedChannels = 64;

// Why a frame of this layout cannot be buffered ("sample rate 0 Hz is out of range (1 to 768000
// Hz)", "0 channels is out of range (1 to 64)"), or nothing.
inline std::optional<std::string> buffered_layout_problem(uint32_t sample_rate, uint32_t channels) {
  if (sample_rate == 0 || sample_rate > kMaxBufferedSampleRate) {
    return fmt::format("sample rate {} Hz is out of range (1 to {} Hz)", sample_rate,
                       kMaxBufferedSampleRate);
  }
  if (channels == 0 || channels > kMaxBufferedChannels) {
    return fmt::format("{} channels is out of range (1 to {})", channels, kMaxBufferedChannels);
  }
  return std::nullopt;
}

// The key a session's state is kept under: its id, or "default" for calls without one.
using node::kDefaultSessionKey;
using node::session_key;

// "<node type> requires streaming mode - callers must use process_streaming() (the router does
// this automatically when the factory declares is_multi_output_streaming=true)": the Execution
// text a multi-output node's single-value entry points answer with (node::SyncStreamingOnlyNode).
inline std::string requires_streaming_mode(std::string_view node_type) {
  return fmt::format(
      "{} requires streaming mode - callers must use process_streaming() (the router does this "
      "automatically when the factory declares is_multi_output_streaming=true)",
      node_type);
}

// A node's state per session, keyed by session_key(). The node and its copies share one table
// (hold it by shared_ptr), so every session sees the same state whichever copy serves it.
// Thread safety: lock() serialises every access. Unlock before calling out (callbacks, sends):
// an output callback may come back into the node.
template <class State>
class SessionStates {
 public:
  class Locked {
   public:
    // The session's state, made with State's defaults when the session is new.
    State& operator[](std::string_view key) { return table_->by_key_[std::string(key)]; }
    // The session's state, made from `args` when the session is new.
    template <class... Args>
    State& try_emplace(std::string_view key, Args&&... args) {
      return table_->by_key_.try_emplace(std::string(key), std::forward<Args>(args)...)
          .first->second;
    }
    // The session's state, or nullptr for an unknown session.
    State* find(std::string_view key) {
      auto it = table_->by_key_.find(std::string(key));
      return it == table_->by_key_.end() ? nullptr : &it->second;
    }
    void unlock() { lock_.unlock(); }

   private:
    friend class SessionStates;
    explicit Locked(SessionStates& table) : table_(&table), lock_(table.mu_) {}
    SessionStates* table_;
    std::unique_lock<std::mutex> lock_;
  };

  Locked lock() { return Locked(*this); }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, State> by_key_;
};

}  // namespace larkspindle::nodes::audio
