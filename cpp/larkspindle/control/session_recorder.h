#pragma once

// SessionRecorder: writes one JSON line per node output of a session to
// {LARKSPINDLE_RECORD_DIR}/{session_id}-{process tag}.jsonl (see recording_file_name). Outputs are
// described (kind, sizes, timing; the full value for JSON and text), never stored as media. The
// recorder listens through the session's taps like any subscriber, so it never slows the pipeline:
// a tap that falls behind loses outputs and writes a "lag" line saying how many.
//
// One writer task owns the file (buffered, 8192 bytes; flushed when the buffer fills and at the
// end); one tap task per node turns outputs into events and queues them (capacity 4096). The
// writer ends, with a final flush, once every sending end is gone: the tap tasks end when the
// session's taps close, and the SessionRecorder's own sender goes when it is destroyed.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/base/channel.h"
#include "larkspindle/base/join_handle.h"
#include "larkspindle/control/session_control.h"

namespace larkspindle::control {

// One line of a recording: {"ts_ms","session_id","source","kind","payload"} in this order.
struct RecorderEvent {
  std::uint64_t ts_ms = 0;
  std::string session_id;
  std::string source;  // "{node}.out"
  std::string kind;    // the value's kind name, or "lag"
  nlohmann::json payload;

  // Audio: {"channels","duration_ms","sample_rate","samples","stream_id","timestamp_us"};
  // Json: the value; Text: the text; Binary: {"bytes"}; other kinds: null.
  static RecorderEvent from_output(std::uint64_t ts_ms, std::string session_id, std::string source,
                                   RuntimeData output);
  static RecorderEvent lag(std::uint64_t ts_ms, std::string session_id, std::string source,
                           std::uint64_t dropped);
  // The compact JSON text, without the line feed.
  std::string to_line() const;
};

// The recording file's name for a session: "{session_id}-{tag}.jsonl". Session ids count from
// 0 in every process, so several processes (or restarts) recording into one directory would
// otherwise truncate each other's files; the tag is 8 hex digits drawn at random once per
// process (drawn again in a forked child).
std::string recording_file_name(std::string_view session_id);

class SessionRecorder {
 public:
  static constexpr std::size_t kQueueCapacity = 4096;
  static constexpr std::size_t kBufferSize = 8192;
  static constexpr const char* kRecordDirEnv = "LARKSPINDLE_RECORD_DIR";

  // Attaches a recorder when LARKSPINDLE_RECORD_DIR is set (and valid UTF-8); none otherwise or
  // when attaching fails (logged; the session goes on without a recording).
  static Task<std::unique_ptr<SessionRecorder>> attach_from_env(
      std::string session_id, std::shared_ptr<SessionControl> control,
      std::vector<std::string> node_ids);
  // Attaches a recorder writing into `dir` (created with its parents; empty: the working
  // directory), one tap per node id in order.
  static Task<std::unique_ptr<SessionRecorder>> attach(std::string dir, std::string session_id,
                                                       std::shared_ptr<SessionControl> control,
                                                       std::vector<std::string> node_ids);

  SessionRecorder(const SessionRecorder&) = delete;
  SessionRecorder& operator=(const SessionRecorder&) = delete;
  ~SessionRecorder();

  const std::string& path() const { return path_; }
  std::size_t tap_count() const { return taps_.size(); }

  // Releases the recorder's own sender and waits until the writer has flushed and ended (which
  // also needs the taps to have ended, i.e. the session to be over).
  static Task<void> close(std::unique_ptr<SessionRecorder> recorder);

 private:
  SessionRecorder() = default;

  std::vector<base::JoinHandle<void>> taps_;
  std::string path_;
  base::Sender<RecorderEvent> events_;
  base::JoinHandle<void> writer_;
};

}  // namespace larkspindle::control
