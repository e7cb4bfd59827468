/*
 * Keeps the capabilities known for each node of a graph and reacts when a node reports what it
 * really supports. Declarations go in first as provisional state and edges are stored in both
 * directions; a report then replaces the state, queues copies of itself for neighbours that adapt,
 * and checks the edges on both sides. Updates wait in a map until a caller takes them by node id;
 * nothing here applies them to a node. Mismatches collect in one list for the resolver's lifetime,
 * so a report is judged by the entries it added.
 */
#include "larkspindle/caps/capability_resolver.h"

#include <fmt/format.h>

#include "larkspindle/base/log.h"

namespace larkspindle::caps {
namespace {

constexpr std::string_view kLogTarget = "larkspindle_core::capabilities::resolver";

const std::vector<std::string>& list_of(
    const std::map<std::string, std::vector<std::string>, std::less<>>& m, std::string_view id) {
  // A static empty list lets the function return a reference for a node without edges; a local one
  // would dangle.
  static const std::vector<std::string> kEmpty;
  auto it = m.find(id);
  return it == m.end() ? kEmpty : it->second;
}

std::string quoted_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + ids[i] + "\"";
  }
  return out + "]";
}

}  // namespace

CapabilityResolver CapabilityResolver::from_manifest(const manifest::Manifest& manifest,
                                                     const CapabilitySource& source) {
  CapabilityResolver r;
  for (const auto& node : manifest.nodes) {
    if (auto declared = source.media_capabilities(node.node_type, node.params)) {
      r.set_declared_capabilities(node.id, std::move(*declared));
    } else if (node.media_capabilities) {
      r.set_declared_capabilities(node.id, *node.media_capabilities);
    } else {
      // Empty capabilities still create a state entry. Without it a later report from this node
      // would fail as unknown, and its edges would go unchecked.
      r.set_declared_capabilities(node.id, MediaCapabilities{});
    }
  }
  // No behaviour is set here, so every manifest node counts as Passthrough until set_behavior is
  // called for it.
  for (const auto& c : manifest.connections) r.add_edge(c.from, c.to);
  return r;
}

// Both maps are written together because a report must reach the nodes downstream and also be
// checked against those upstream. The ends need no state yet; validate_edge skips an edge while
// either one lacks it.
void CapabilityResolver::add_edge(std::string_view from, std::string_view to) {
  auto d = downstream_.find(from);
  if (d == downstream_.end())
    d = downstream_.emplace(std::string(from), std::vector<std::string>{}).first;
  d->second.emplace_back(to);
  auto u = upstream_.find(to);
  if (u == upstream_.end())
    u = upstream_.emplace(std::string(to), std::vector<std::string>{}).first;
  u->second.emplace_back(from);
}

void CapabilityResolver::set_behavior(std::string_view node_id, CapabilityBehavior behavior) {
  behaviors_.insert_or_assign(std::string(node_id), behavior);
}

void CapabilityResolver::set_declared_capabilities(std::string_view node_id,
                                                   MediaCapabilities capabilities) {
  auto it = node_states_.find(node_id);
  // A provisional entry may be replaced, so the last declaration before a report wins.
  if (it != node_states_.end() && !it->second.provisional) return;  // a report stays
  node_states_.insert_or_assign(std::string(node_id),
                                NodeCapabilityState{std::move(capabilities), true});
}

CapabilityBehavior CapabilityResolver::behavior(std::string_view node_id) const {
  auto it = behaviors_.find(node_id);
  return it == behaviors_.end() ? CapabilityBehavior::kPassthrough : it->second;
}

// The pointer refers into the map: it stays valid while other nodes are added, and a later report
// for this node shows through it.
const NodeCapabilityState* CapabilityResolver::node_state(std::string_view node_id) const {
  auto it = node_states_.find(node_id);
  return it == node_states_.end() ? nullptr : &it->second;
}

// The order matters: the state is stored before the edges are checked, so validation sees the new
// capabilities, and updates are queued before a mismatch can return an error. An unknown id
// returns before anything has changed.
types::Result<void> CapabilityResolver::apply_discovered_capabilities(
    std::string_view node_id, const MediaCapabilities& capabilities) {
  LK_LOG(info, kLogTarget, "[spec025] Starting capability re-propagation from node '{}'", node_id);
  auto state = node_states_.find(node_id);
  if (state == node_states_.end()) {
    LK_LOG(error, kLogTarget, "[spec025] Cannot revalidate unknown node: {}", node_id);
    return std::unexpected(
        types::Error::execution(fmt::format("Cannot revalidate unknown node: {}", node_id)));
  }
  state->second.capabilities = capabilities;
  state->second.provisional = false;
  LK_LOG(debug, kLogTarget, "[spec025] Updated '{}' capabilities: provisional=false", node_id);

  const std::vector<std::string> downstream = list_of(downstream_, node_id);
  LK_LOG(debug, kLogTarget, "[spec025] Node '{}' has {} downstream node(s): {}", node_id,
         downstream.size(), quoted_list(downstream));
  std::size_t queued = 0;
  for (const auto& d : downstream) {
    const CapabilityBehavior b = behavior(d);
    if (b == CapabilityBehavior::kPassthrough || b == CapabilityBehavior::kAdaptive) {
      // The key is the receiving node, so a node with two upstreams holds a single update: a
      // report from x followed by one from y leaves y's.
      pending_updates_.insert_or_assign(
          d, PendingCapabilityUpdate{d, std::string(node_id), capabilities});
      ++queued;
      LK_LOG(debug, kLogTarget,
             "[spec025] Created pending update for '{}' (behavior: {}) from '{}'", d,
             manifest::behavior_name(b), node_id);
    } else {
      LK_LOG(trace, kLogTarget, "[spec025] Skipping '{}' (behavior: {}) - does not propagate", d,
             manifest::behavior_name(b));
    }
  }
  LK_LOG(info, kLogTarget, "[spec025] Created {} pending update(s) for downstream nodes of '{}'",
         queued, node_id);

  // Earlier reports may have left mismatches, so the old size marks where this call's begin. With
  // 2 before and 3 after, just the third goes into the error.
  const std::size_t before = mismatches_.size();
  for (const auto& d : downstream) validate_edge(node_id, d);
  const std::vector<std::string> upstream = list_of(upstream_, node_id);
  // The neighbour is the source here and the reporter the target, the reverse of the loop above,
  // so mismatches keep the direction of the data.
  for (const auto& u : upstream) validate_edge(u, node_id);
  if (mismatches_.size() > before) {
    std::vector<CapabilityMismatch> fresh(mismatches_.begin() + static_cast<std::ptrdiff_t>(before),
                                          mismatches_.end());
    const std::string joined = join_mismatches(fresh);
    LK_LOG(error, kLogTarget, "[spec025] Re-validation failed for '{}': {}", node_id, joined);
    return std::unexpected(types::Error::execution(fmt::format(
        "Capability mismatch after '{}' discovered actual capabilities: {}", node_id, joined)));
  }
  LK_LOG(debug, kLogTarget,
         "[spec025] Re-propagation complete for '{}', {} pending update(s) queued", node_id,
         pending_updates_.size());
  return {};
}

// Compares the default port of each end. Checking the same mismatched edge twice appends its
// mismatch twice, as the list is not searched for duplicates.
void CapabilityResolver::validate_edge(std::string_view from, std::string_view to) {
  auto f = node_states_.find(from);
  auto t = node_states_.find(to);
  if (f == node_states_.end() || t == node_states_.end()) return;
  auto found =
      check_constraints_compatible(from, f->second.capabilities, to, t->second.capabilities,
                                   manifest::kDefaultPort, manifest::kDefaultPort);
  mismatches_.insert(mismatches_.end(), std::make_move_iterator(found.begin()),
                     std::make_move_iterator(found.end()));
}

std::vector<std::string> CapabilityResolver::pending_update_ids() const {
  std::vector<std::string> ids;
  ids.reserve(pending_updates_.size());
  for (const auto& [id, update] : pending_updates_) ids.push_back(id);
  return ids;
}

std::optional<PendingCapabilityUpdate> CapabilityResolver::take_pending_update(
    std::string_view node_id) {
  auto it = pending_updates_.find(node_id);
  if (it == pending_updates_.end()) return std::nullopt;
  // Move out before erasing, since the erase destroys the stored update. Another take for this id
  // yields none until a new report queues one.
  PendingCapabilityUpdate u = std::move(it->second);
  pending_updates_.erase(it);
  return u;
}

}  // namespace larkspindle::caps
