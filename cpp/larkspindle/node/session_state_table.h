#pragma once

// A node's state per session, keyed by session id: the one way nodes keep per-session state.
//
// SessionStateTable has a cap: a node normally serves one session, but a caller that invents a
// new session id per input must not grow it without bound. When the cap is reached the oldest
// session's state is forgotten, with a warning. (kNoSessionCap keeps every session, for state the
// node must never drop on its own.) Not synchronised: the owning node keeps the table behind its
// own lock, or holds a SharedSessionStates, the table behind one lock, shared by the node's
// copies.
//
// Calls without a session id keep their state under session_key(), "default".

#include <algorithm>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "larkspindle/base/log.h"

namespace larkspindle::node {

inline constexpr std::size_t kMaxSessionsPerNode = 1024;
// A cap no table reaches: every session's state is kept until the node forgets it.
inline constexpr std::size_t kNoSessionCap = std::numeric_limits<std::size_t>::max();

// The key a session's state is kept under: its id, or "default" for calls without one.
inline constexpr std::string_view kDefaultSessionKey = "default";
inline std::string session_key(std::optional<std::string_view> session_id) {
  return std::string(session_id ? *session_id : kDefaultSessionKey);
}

template <class T>
class SessionStateTable {
 public:
  // `node_type` and `log_target` name the owner in the eviction warning; both are static texts.
  // A cap of 0 counts as 1.
  SessionStateTable(std::string_view node_type, std::string_view log_target,
                    std::size_t cap = kMaxSessionsPerNode)
      : node_type_(node_type), log_target_(log_target), cap_(cap == 0 ? 1 : cap) {}

  // The state of `key`, made from `args` (default) on first use.
  template <class... Args>
  T& get(std::string_view key, Args&&... args) {
    auto it = map_.find(std::string(key));
    if (it != map_.end()) return it->second;
    if (map_.size() >= cap_) {
      LK_LOG(warn, log_target_,
             "{}: {} sessions held, the most one node keeps; forgetting the state of session '{}'",
             node_type_, cap_, order_.front());
      map_.erase(order_.front());
      order_.pop_front();
    }
    order_.emplace_back(key);
    return map_.try_emplace(std::string(key), std::forward<Args>(args)...).first->second;
  }
  // The state of `key`, or nullptr when the session has none.
  T* find(std::string_view key) {
    auto it = map_.find(std::string(key));
    return it == map_.end() ? nullptr : &it->second;
  }
  const T* find(std::string_view key) const {
    auto it = map_.find(std::string(key));
    return it == map_.end() ? nullptr : &it->second;
  }
  // Forgets the session's state, handing it out; none when the session has none.
  std::optional<T> take(std::string_view key) {
    auto it = map_.find(std::string(key));
    if (it == map_.end()) return std::nullopt;
    std::optional<T> state(std::move(it->second));
    map_.erase(it);
    std::erase(order_, key);
    return state;
  }
  std::size_t size() const { return map_.size(); }

 private:
  std::string_view node_type_;
  std::string_view log_target_;
  std::size_t cap_;
  std::unordered_map<std::string, T> map_;
  std::deque<std::string> order_;  // keys in creation order, oldest first
};

// A SessionStateTable behind one lock, shared (by shared_ptr) by a node and its copies, so every
// session sees the same state whichever copy serves it.
// Thread safety: lock() serialises every access. Unlock before calling out (callbacks, sends): an
// output callback may come back into the node.
template <class T>
class SharedSessionStates {
 public:
  // As SessionStateTable's; by default every session is kept.
  explicit SharedSessionStates(std::string_view node_type = {}, std::string_view log_target = {},
                               std::size_t cap = kNoSessionCap)
      : table_(node_type, log_target, cap) {}

  class Locked {
   public:
    // The session's state, made with T's defaults when the session is new.
    T& operator[](std::string_view key) { return owner_->table_.get(key); }
    // The session's state, made from `args` when the session is new.
    template <class... Args>
    T& try_emplace(std::string_view key, Args&&... args) {
      return owner_->table_.get(key, std::forward<Args>(args)...);
    }
    // The session's state, or nullptr for an unknown session.
    T* find(std::string_view key) { return owner_->table_.find(key); }
    std::optional<T> take(std::string_view key) { return owner_->table_.take(key); }
    void unlock() { lock_.unlock(); }

   private:
    friend class SharedSessionStates;
    explicit Locked(SharedSessionStates& owner) : owner_(&owner), lock_(owner.mu_) {}
    SharedSessionStates* owner_;
    std::unique_lock<std::mutex> lock_;
  };

  Locked lock() { return Locked(*this); }

 private:
  std::mutex mu_;
  SessionStateTable<T> table_;
};

}  // namespace larkspindle::node
