#pragma once

// A node's state per session, keyed by session id, with a cap: a node normally serves one
// session, but a caller that invents a new session id per input must not grow it without bound.
// When the cap is reached the oldest session's state is forgotten, with a warning.
//
// Calls without a session id keep their state under session_key(), "default".
//
// Not synchronised: the owning node keeps the table behind its own lock.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "larkspindle/base/log.h"

namespace larkspindle::node {

inline constexpr std::size_t kMaxSessionsPerNode = 1024;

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

  // The state of `key`, created (default) on first use.
  T& get(std::string_view key) {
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
    return map_[std::string(key)];
  }
  // The state of `key`, or nullptr when the session has none.
  T* find(std::string_view key) {
    auto it = map_.find(std::string(key));
    return it == map_.end() ? nullptr : &it->second;
  }
  std::size_t size() const { return map_.size(); }

 private:
  std::string_view node_type_;
  std::string_view log_target_;
  std::size_t cap_;
  std::unordered_map<std::string, T> map_;
  std::deque<std::string> order_;  // keys in creation order, oldest first
};

}  // namespace larkspindle::node
