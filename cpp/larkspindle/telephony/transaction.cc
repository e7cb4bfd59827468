#include "larkspindle/telephony/transaction.h"

#include <fmt/format.h>

#include "larkspindle/base/text.h"

namespace larkspindle::telephony {

std::string TransactionTable::key(const SipMessage& m, std::string_view call_id) {
  return fmt::format("{}\n{}\n{}", call_id, m.header("cseq").value_or(""), m.top_branch());
}

std::string TransactionTable::cancel_key(const SipMessage& m, std::string_view call_id) {
  const std::string cseq = m.header("cseq").value_or("");
  auto toks = base::split_white_space(cseq);
  const std::string_view number = toks.empty() ? std::string_view() : toks[0];
  return fmt::format("{}\n{} INVITE\n{}", call_id, number, m.top_branch());
}

InviteTransaction* TransactionTable::find(std::string_view key) {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

void TransactionTable::expire(base::MonoTime now) {
  while (!order_.empty() && now - order_.front().first >= lifetime_) {
    entries_.erase(order_.front().second);
    order_.pop_front();
  }
}

bool TransactionTable::insert(std::string key, base::MonoTime now) {
  expire(now);
  if (entries_.contains(key)) return true;
  if (entries_.size() >= capacity_) return false;
  entries_.emplace(key, InviteTransaction{});
  order_.emplace_back(now, std::move(key));
  return true;
}

void TransactionTable::clear() {
  entries_.clear();
  order_.clear();
}

}  // namespace larkspindle::telephony
