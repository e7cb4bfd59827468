/*
 * Keeps three structures in step: the entry map, the per-source counts and the age queue. An
 * insertion adds to all of them and expiry takes back from all. Expiry runs only when something is
 * inserted, so an overdue entry can still be found until then.
 */
#include "larkspindle/telephony/transaction.h"

#include <fmt/format.h>

#include "larkspindle/base/text.h"

namespace larkspindle::telephony {

std::string TransactionTable::key(const SipMessage& m, std::string_view call_id) {
  return fmt::format("{}\n{}\n{}", call_id, m.header("cseq").value_or(""), m.top_branch());
}

// "7 CANCEL" becomes "7 INVITE", the CSeq text key() took from the INVITE.
std::string TransactionTable::cancel_key(const SipMessage& m, std::string_view call_id) {
  const std::string cseq = m.header("cseq").value_or("");
  auto toks = base::split_white_space(cseq);
  const std::string_view number = toks.empty() ? std::string_view() : toks[0];
  return fmt::format("{}\n{} INVITE\n{}", call_id, number, m.top_branch());
}

// The pointer goes stale once its entry is erased, which a later insert() may do through expire().
InviteTransaction* TransactionTable::find(std::string_view key) {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

void TransactionTable::expire(base::MonoTime now) {
  while (!order_.empty() && now - order_.front().first >= lifetime_) {
    if (auto it = entries_.find(order_.front().second); it != entries_.end()) {
      // Needs the entry's source, so it comes before the erase; a count reaching zero is removed,
      // leaving only sources that hold entries.
      if (auto c = per_source_count_.find(it->second.source);
          c != per_source_count_.end() && --c->second == 0) {
        per_source_count_.erase(c);
      }
      entries_.erase(it);
    }
    order_.pop_front();
  }
}

TransactionTable::Insert TransactionTable::insert(std::string key, std::string_view source,
                                                  base::MonoTime now, bool bounded) {
  expire(now);
  // Checked before the limits, so a known key succeeds even in a full table; its age is not
  // renewed.
  if (entries_.contains(key)) return Insert::kAdded;
  if (entries_.size() >= capacity_) return Insert::kFull;
  if (bounded && held_by(source) >= per_source_) return Insert::kSourceFull;
  InviteTransaction txn;
  txn.source = std::string(source);
  entries_.emplace(key, std::move(txn));
  if (auto c = per_source_count_.find(source); c != per_source_count_.end()) {
    ++c->second;
  } else {
    per_source_count_.emplace(std::string(source), 1);
  }
  order_.emplace_back(now, std::move(key));
  return Insert::kAdded;
}

std::size_t TransactionTable::held_by(std::string_view source) const {
  auto it = per_source_count_.find(source);
  return it == per_source_count_.end() ? 0 : it->second;
}

void TransactionTable::clear() {
  entries_.clear();
  order_.clear();
  per_source_count_.clear();
}

}  // namespace larkspindle::telephony
