/*
 * Plays recorded poses from a file and holds chosen envelopes back until an opening signal
 * arrives. The player parses and filters its file through load(), then feeds its own copy of the
 * poses to the callback, spaced by frame rate. The gate sends gated input either into its buffer
 * or through pace() to the callback, depending on open_; the open kind sets that flag and drains
 * the buffer in sorted order. With pacing on, drained and live envelopes share one anchor that
 * ties the first timed envelope to the clock. Both nodes stop at the first callback error and
 * return it.
 */
#include "larkspindle/nodes/avatar/motion_nodes.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/text.h"
#include "larkspindle/base/utf8.h"
#include "larkspindle/node/shared_node_adapter.h"
#include "larkspindle/nodes/avatar/envelope.h"

namespace larkspindle::nodes::avatar {
namespace {

using types::Error;
using types::RuntimeData;

// The whole file as text, or Execution "MotionPlayerNode: read {path}: {why}" with the
// system's error text.
types::Result<std::string> read_text_file(const std::string& path) {
  auto refused = [&](std::string_view why) {
    return std::unexpected(
        Error::execution(fmt::format("MotionPlayerNode: read {}: {}", path, why)));
  };
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return refused(types::IoError::from_errno(errno).to_string());
  std::string text;
  char buf[65536];
  for (;;) {
    // A short count means end of file or an error, and ferror tells them apart after the loop. A
    // file of exactly 65536 bytes takes a second read that returns 0.
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    text.append(buf, n);
    if (n < sizeof buf) break;
  }
  const bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may overwrite errno.
  const int code = errno;
  std::fclose(f);
  if (failed) return refused(types::IoError::from_errno(code).to_string());
  // One bad byte refuses the whole file, whereas load() merely skips a line that is valid text but
  // malformed JSON.
  if (!base::is_valid_utf8(text)) return refused("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

// ---- MotionPlayerNode -------------------------------------------------------------------------

const base::JsonRecord<MotionPlayerConfig>& json_describe(MotionPlayerConfig*) {
  // Built on the first call and shared afterwards, so returning a reference is fine. The unnamed
  // pointer parameter only selects the overload by config type.
  static const auto record =
      base::JsonRecord<MotionPlayerConfig>("MotionPlayerConfig")
          .field("jsonlPath", &MotionPlayerConfig::jsonl_path, base::JsonPresence::kRequired)
          .field("fps", &MotionPlayerConfig::fps, base::JsonPresence::kDefault)
          .field("loopForever", &MotionPlayerConfig::loop_forever, base::JsonPresence::kDefault)
          .field("paceRealtime", &MotionPlayerConfig::pace_realtime, base::JsonPresence::kDefault);
  return record;
}

// Returns a copy made under the lock, so playback never touches poses_. Concurrent first callers
// wait here while one of them reads the file. A read error leaves loaded_ false, which is what
// lets the next call try again.
types::Result<std::vector<nlohmann::json>> MotionPlayerNode::load() const {
  std::lock_guard lock(mu_);
  if (loaded_) return poses_;
  auto text = read_text_file(config_.jsonl_path);
  if (!text) return std::unexpected(std::move(text.error()));
  std::vector<nlohmann::json> poses;
  std::string_view rest(*text);
  std::size_t line_no = 0;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    // Without a newline nl is npos, and substr then takes everything left, so a last line without
    // a line end still counts.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Counted before blank lines are skipped, so the numbers in the warnings match the file as an
    // editor shows it.
    ++line_no;
    // Also strips the carriage return that a CRLF line end leaves behind.
    line = base::trim_ascii(line);
    if (line.empty()) continue;
    auto parsed = base::parse_json(line);
    if (!parsed) {
      LK_LOG(warn, kMotionPlayerLogTarget, "skipping malformed JSONL line {} ({}): {}", line_no,
             config_.jsonl_path, parsed.error().to_string());
      continue;
    }
    const auto* kind = base::json_key(*parsed, "kind");
    if (kind == nullptr || !kind->is_string() ||
        kind->get_ref<const std::string&>() != "skeletal_pose") {
      LK_LOG(warn, kMotionPlayerLogTarget, "skipping line {} — kind != skeletal_pose", line_no);
      continue;
    }
    poses.push_back(std::move(*parsed));
  }
  LK_LOG(info, kMotionPlayerLogTarget, "loaded {} poses from {} (fps={}, loop={})", poses.size(),
         config_.jsonl_path, config_.fps, config_.loop_forever);
  poses_ = std::move(poses);
  // Set even when no line qualified: an empty result is remembered too, and the file is not read
  // again.
  loaded_ = true;
  return poses_;
}

node::Task<types::Result<node::OutputCount>> MotionPlayerNode::process_streaming(
    RuntimeData, std::optional<std::string>, node::OutputCallback callback) const {
  auto loaded = load();
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const std::vector<nlohmann::json> poses = std::move(*loaded);
  // Needed for looping as well: with no poses the do loop below would spin for ever without
  // sending anything or returning.
  if (poses.empty()) co_return 0;
  // Raises 0 to 1 so the division below is defined. The interval is rounded to whole nanoseconds:
  // 10 fps gives 100000000, 30 fps gives 33333333.
  const auto fps = std::max<std::uint32_t>(config_.fps, 1);
  const auto interval = std::chrono::nanoseconds(
      static_cast<std::int64_t>(std::llround(1e9 / static_cast<double>(fps))));
  base::MonoTime deadline = clock_.now();
  node::OutputCount emitted = 0;
  do {
    for (const nlohmann::json& pose : poses) {
      if (config_.pace_realtime) {
        // The deadline starts at the current time, so the first pose goes out without a wait.
        if (clock_.now() < deadline) co_await clock_.sleep_until(deadline);
        // Advances from the previous deadline, not from the current time, so a slow callback does
        // not shift the later poses. After a delay, poses already due follow without sleeping
        // until playback has caught up.
        deadline += std::chrono::duration_cast<base::Duration>(interval);
      }
      auto pts = base::json_as_u64(base::json_key(pose, "pts_ms"));
      trace_motion_player_emit(pts ? static_cast<std::int64_t>(*pts) : -1);
      auto sent = callback(RuntimeData::json(pose));
      if (!sent) co_return std::unexpected(std::move(sent.error()));
      ++emitted;
    }
  } while (config_.loop_forever);
  co_return emitted;
}

// ---- RenderReadyGateNode ----------------------------------------------------------------------

const base::JsonRecord<RenderReadyGateConfig>& json_describe(RenderReadyGateConfig*) {
  static const auto record =
      base::JsonRecord<RenderReadyGateConfig>("RenderReadyGateConfig")
          .field("gatedKinds", &RenderReadyGateConfig::gated_kinds, base::JsonPresence::kDefault)
          .field("openKind", &RenderReadyGateConfig::open_kind, base::JsonPresence::kDefault)
          .field("paceRealtime", &RenderReadyGateConfig::pace_realtime,
                 base::JsonPresence::kDefault)
          .field("bufferCapacity", &RenderReadyGateConfig::buffer_capacity,
                 base::JsonPresence::kDefault);
  return record;
}

std::size_t RenderReadyGateNode::buffered() const {
  std::lock_guard lock(buffer_mu_);
  return buffer_.size();
}

bool RenderReadyGateNode::is_gated(std::string_view kind) const {
  for (const auto& k : config_.gated_kinds)
    if (k == kind) return true;
  return false;
}

// Returns at once for an envelope without a time, and before touching the anchor, so such an
// envelope can never become the reference for the others.
node::Task<void> RenderReadyGateNode::pace(const RuntimeData& envelope) const {
  if (!config_.pace_realtime) co_return;
  const auto pts = envelope_pts_ms(envelope);
  if (!pts) co_return;
  const base::MonoTime now = clock_.now();
  base::MonoTime t0;
  std::uint64_t p0 = 0;
  {
    std::lock_guard lock(anchor_mu_);
    // Only the first timed envelope sets the anchor, and nothing resets it. That envelope has
    // ahead_ms 0 and therefore goes out immediately.
    if (!anchor_) {
      LK_LOG(info, kRenderReadyGateLogTarget, "pacing anchor set at pts_ms={}", *pts);
      anchor_.emplace(now, *pts);
    }
    t0 = anchor_->first;
    p0 = anchor_->second;
  }
  // A time at or before the anchor's counts as 0 ahead; a plain unsigned subtraction would wrap to
  // a huge wait.
  const std::uint64_t ahead_ms = *pts > p0 ? *pts - p0 : 0;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - t0).count();
  // Another caller may set the anchor after this one has read the clock, which makes the elapsed
  // time negative; it is treated as 0.
  const std::uint64_t elapsed_ms = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
  if (ahead_ms <= elapsed_ms) co_return;
  // Compares the remaining wait, not the distance from the anchor. With the anchor at 1000 and no
  // time elapsed, 5900 waits 4900 ms, while 6001 would need 5001 ms and is sent at once.
  if (ahead_ms - elapsed_ms > kMaxPaceAheadMs) {
    LK_LOG(warn, kRenderReadyGateLogTarget,
           "pts_ms={} lies {} ms ahead of the pacing clock (more than {} ms); sent unpaced", *pts,
           ahead_ms - elapsed_ms, kMaxPaceAheadMs);
    co_return;
  }
  // ahead_ms is now bounded by the elapsed time plus the limit: the sum cannot overflow.
  const base::MonoTime due = t0 + std::chrono::milliseconds(static_cast<std::int64_t>(ahead_ms));
  if (due > now) co_await clock_.sleep_until(due);
}

node::Task<types::Result<node::OutputCount>> RenderReadyGateNode::process_streaming(
    RuntimeData input, std::optional<std::string>, node::OutputCallback callback) const {
  const std::optional<std::string_view> kind_view = envelope_kind(input);
  // An owned copy, because the view points into input, which is moved away further down.
  const std::optional<std::string> kind =
      kind_view ? std::optional<std::string>(std::string(*kind_view)) : std::nullopt;
  trace_gate_recv(trace_pts_ms(input), trace_kind_label(input, "video"), open_.load());

  // Tested before the gated kinds, so a kind configured as both opens the gate and is not
  // buffered. The opening envelope itself is consumed and does not reach the callback.
  if (kind && *kind == config_.open_kind) {
    // The swap returns the old state: only the caller that finds false goes on to drain, and later
    // open envelopes yield 0 outputs.
    if (open_.exchange(true)) co_return 0;
    std::vector<RuntimeData> drained;
    {
      std::lock_guard lock(buffer_mu_);
      // Empties the shared buffer in one step, so the lock is released before the drain sleeps or
      // calls back.
      drained.swap(buffer_);
    }
    sort_by_pts(drained);
    LK_LOG(info, kRenderReadyGateLogTarget,
           "open: draining {} buffered envelopes (pace_realtime={}, sorted_by_pts)", drained.size(),
           config_.pace_realtime);
    node::OutputCount sent = 0;
    for (RuntimeData& envelope : drained) {
      co_await pace(envelope);
      // Traced after the wait, so the event marks the actual sending, and before the callback,
      // because the move takes the envelope's contents away.
      trace_gate_emit(trace_pts_ms(envelope), trace_kind_label(envelope), "drain");
      auto ok = callback(std::move(envelope));
      if (!ok) co_return std::unexpected(std::move(ok.error()));
      ++sent;
    }
    co_return sent;
  }

  if (kind && is_gated(*kind)) {
    if (open_.load()) {
      co_await pace(input);
      trace_gate_emit(trace_pts_ms(input), trace_kind_label(input), "live");
      auto ok = callback(std::move(input));
      if (!ok) co_return std::unexpected(std::move(ok.error()));
      co_return 1;
    }
    std::lock_guard lock(buffer_mu_);
    // A zero capacity holds nothing: the envelope is dropped like one pushed out of a full
    // buffer.
    if (config_.buffer_capacity == 0) co_return 0;
    // Drops the earliest arrival, not the lowest presentation time; sorting happens only at the
    // drain.
    if (buffer_.size() >= config_.buffer_capacity) buffer_.erase(buffer_.begin());
    buffer_.push_back(std::move(input));
    co_return 0;
  }

  // Ungated values, including those that are not Json or have no text kind, go out unpaced whether
  // the gate is open or closed.
  trace_gate_emit(trace_pts_ms(input), trace_kind_label(input), "passthrough");
  auto ok = callback(std::move(input));
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return 1;
}

// ---- factories --------------------------------------------------------------------------------

types::Result<node::StreamingNodePtr> create_motion_player(std::string node_id,
                                                           const nlohmann::json& params,
                                                           std::optional<std::string>) {
  // The node id serves only the error text; the node is built from the config alone.
  auto config = base::read_json_value<MotionPlayerConfig>(params);
  if (!config) {
    return std::unexpected(Error::invalid_data(
        fmt::format("MotionPlayerNode '{}' params invalid: {} (need jsonl_path)", node_id,
                    config.error().to_string())));
  }
  return node::make_shared_node<MotionPlayerNode>(std::move(*config));
}

types::Result<node::StreamingNodePtr> create_render_ready_gate(std::string node_id,
                                                               const nlohmann::json& params,
                                                               std::optional<std::string>) {
  auto config = base::read_json_value<RenderReadyGateConfig>(params);
  if (!config) {
    return std::unexpected(Error::invalid_data(fmt::format(
        "RenderReadyGateNode '{}' params invalid: {}", node_id, config.error().to_string())));
  }
  // No clock is passed, so nodes made by the factories run on the system clock; an injected clock
  // needs the constructor.
  return node::make_shared_node<RenderReadyGateNode>(std::move(*config));
}

}  // namespace larkspindle::nodes::avatar
