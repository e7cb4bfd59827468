#pragma once

// The transaction layer: the INVITE server transactions the gateway remembers, so that a
// retransmitted INVITE gets the answer already given (or 100 Trying while the call is being set
// up) instead of opening a second call, and a CANCEL finds the INVITE it cancels.
//
// Entries expire from a time-ordered queue (insertion order is time order), so expiry costs only
// the entries that are due; the table is bounded, so a flood of INVITEs cannot grow it, or the
// cost of each INVITE, without limit. Each entry counts against the address that sent its
// INVITE, and one address may hold only a share of the table, so a flood from one source cannot
// fill it for everyone else.
//
// Thread safety: none; the owner serialises access.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "larkspindle/base/time.h"
#include "larkspindle/telephony/sip.h"

namespace larkspindle::telephony {

struct InviteTransaction {
  std::optional<std::string> final_response;  // once answered
  bool cancelled = false;                     // a CANCEL came before the final answer
  std::string source;                         // the address (IP text) that sent the INVITE
};

class TransactionTable {
 public:
  // `per_source`: how many entries one source address may hold.
  TransactionTable(std::size_t capacity, std::size_t per_source, std::chrono::milliseconds lifetime)
      : capacity_(capacity), per_source_(per_source), lifetime_(lifetime) {}

  enum class Insert : std::uint8_t {
    kAdded,       // new, or already there (kept as it is)
    kFull,        // the table is full
    kSourceFull,  // the source holds its share of the table
  };

  // What matches a retransmission: Call-ID, CSeq and the top Via's branch.
  static std::string key(const SipMessage& m, std::string_view call_id);
  // The key of the INVITE a CANCEL names (same Call-ID, CSeq number and branch).
  static std::string cancel_key(const SipMessage& m, std::string_view call_id);

  InviteTransaction* find(std::string_view key);
  // Expires what is due at `now`, then adds an entry for `source` (an existing one is kept as it
  // is). Nothing is added when the table, or (when `bounded`) the source's share of it, is still
  // full; an unbounded source (a listed trunk) still counts in its share.
  Insert insert(std::string key, std::string_view source, base::MonoTime now, bool bounded = true);
  // Entries `source` holds now.
  std::size_t held_by(std::string_view source) const;
  void clear();
  std::size_t size() const { return entries_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  void expire(base::MonoTime now);

  std::size_t capacity_;
  std::size_t per_source_;
  std::chrono::milliseconds lifetime_;
  std::map<std::string, InviteTransaction, std::less<>> entries_;
  std::map<std::string, std::size_t, std::less<>> per_source_count_;
  std::deque<std::pair<base::MonoTime, std::string>> order_;  // oldest first
};

}  // namespace larkspindle::telephony
