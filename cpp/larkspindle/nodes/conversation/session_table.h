#pragma once

// Per-session state of a node, keyed by session id, with a cap: a node normally serves one
// session, but a caller that invents a new session id per input must not grow it without bound.
// When the cap is reached the oldest session's state is forgotten, with a warning.
//
// Not synchronised: the owning node keeps the table behind its own lock.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "larkspindle/base/log.h"

namespace larkspindle::nodes::conversation {

inline constexpr std::size_t kMaxSessionsPerNode = 1024;

template <class T>
class SessionTable {
 public:
  SessionTable(std::string_view node_type, std::string_view log_target,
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

}  // namespace larkspindle::nodes::conversation
