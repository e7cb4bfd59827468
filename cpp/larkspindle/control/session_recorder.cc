// g++ 12 inlines asio's awaitable frame allocation and then mistakes its recycling operator
// delete for a mismatch with the global operator new (a false positive); set before the includes
// so it also covers the coroutine templates of base/ instantiated here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "larkspindle/control/session_recorder.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <system_error>
#include <utility>

#include "larkspindle/base/env.h"
#include "larkspindle/base/json_writer.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/control/log_targets.h"
#include "larkspindle/types/utf8.h"

namespace larkspindle::control {
namespace {

// The recording file behind an 8192-byte buffer; only the writer task touches it.
struct RecordingFile {
  std::FILE* file = nullptr;
  std::unique_ptr<char[]> buffer;
  // The destructor body runs before the members are destroyed, so buffer still exists while fclose
  // writes out what is left in it.
  ~RecordingFile() {
    if (file != nullptr) std::fclose(file);
  }
};

Task<void> writer_task(std::shared_ptr<RecordingFile> out, base::Receiver<RecorderEvent> events,
                       std::string path) {
  for (;;) {
    std::optional<RecorderEvent> event = co_await events.recv();
    if (!event) break;
    std::string line = event->to_line();
    line.push_back('\n');
    // With full buffering, a failure can show up here several events after the one whose bytes
    // were lost. Leaving the loop still reaches the flush and events.close() below.
    if (std::fwrite(line.data(), 1, line.size(), out->file) != line.size()) {
      LK_LOG(warn, kRecorderTarget, "[recorder] write failed for {}: {}", path,
             std::strerror(errno));
      break;
    }
  }
  // The destructor of RecordingFile ignores the result of fclose, so this explicit flush is where
  // an error in the last buffered bytes gets reported.
  if (std::fflush(out->file) != 0) {
    LK_LOG(warn, kRecorderTarget, "[recorder] final flush failed: {}", std::strerror(errno));
  }
  // Senders still waiting for room fail now, so the tap tasks end at their next send.
  events.close();
}

// Turns one subscription into queued events. While send waits for room the subscription isn't
// read, so a slow writer shows up here as lag.
Task<void> tap_task(std::string session_id, std::string source, base::Sender<RecorderEvent> tx,
                    base::BroadcastReceiver<RuntimeData> subscription, base::Clock& clock) {
  for (;;) {
    auto item = co_await subscription.recv();
    RecorderEvent event;
    if (!item) {
      if (item.error().is_closed()) co_return;
      const std::uint64_t dropped = item.error().lagged;
      LK_LOG(warn, kRecorderTarget, "[recorder] tap {} lagged, dropped {} frames", source, dropped);
      // The lag event takes the same queue as the outputs, so its line sits at the gap, ahead of
      // this tap's later outputs.
      event = RecorderEvent::lag(wall_ms(clock), session_id, source, dropped);
    } else {
      event = RecorderEvent::from_output(wall_ms(clock), session_id, source, std::move(*item));
    }
    if (!co_await tx.send(std::move(event))) co_return;  // the writer is gone
  }
}

}  // namespace

RecorderEvent RecorderEvent::from_output(std::uint64_t ts_ms, std::string session_id,
                                         std::string source, RuntimeData output) {
  // kind is copied out of output before a branch below moves its value away; payload starts as
  // JSON null and stays so for kinds without a branch.
  RecorderEvent e{ts_ms, std::move(session_id), std::move(source), std::string(output.data_type()),
                  nullptr};
  if (auto* a = output.get_if<RuntimeData::Audio>()) {
    const std::uint64_t samples = a->samples.len();
    // samples counts all channels together. 961 samples in 2 channels give 480 whole frames, and
    // 480 / 48000 * 1000 is 10 ms; the odd sample is dropped. A channel count of 0 is treated as 1
    // to avoid dividing by zero.
    const std::uint64_t frames = samples / std::max<std::uint32_t>(a->channels, 1);
    // A zero rate would make the quotient infinite or NaN, and converting that to an integer is
    // undefined. Fractions of a millisecond are cut off: 500 frames at 48000 give 10, not 10.4.
    const std::uint64_t duration_ms =
        a->sample_rate == 0
            ? 0
            : static_cast<std::uint64_t>(static_cast<double>(frames) /
                                         static_cast<double>(a->sample_rate) * 1000.0);
    e.payload = {
        {"samples", samples},
        {"sample_rate", a->sample_rate},
        {"channels", a->channels},
        {"duration_ms", duration_ms},
        {"stream_id", a->stream_id ? nlohmann::json(*a->stream_id) : nlohmann::json()},
        {"timestamp_us", a->timestamp_us ? nlohmann::json(*a->timestamp_us) : nlohmann::json()}};
  } else if (auto* j = output.get_if<RuntimeData::Json>()) {
    e.payload = std::move(j->value);
  } else if (auto* t = output.get_if<RuntimeData::Text>()) {
    e.payload = std::move(t->text);
  } else if (auto* b = output.get_if<RuntimeData::Binary>()) {
    e.payload = {{"bytes", b->data.size()}};
  }
  return e;
}

RecorderEvent RecorderEvent::lag(std::uint64_t ts_ms, std::string session_id, std::string source,
                                 std::uint64_t dropped) {
  return {ts_ms, std::move(session_id), std::move(source), "lag", {{"dropped", dropped}}};
}

std::string RecorderEvent::to_line() const {
  // The outer object is assembled by hand because nlohmann::json would sort its keys and lose the
  // order that starts with ts_ms. Doubled braces are fmt's escape for a literal one.
  std::string out = fmt::format("{{\"ts_ms\":{},\"session_id\":", ts_ms);
  base::json_append_quoted(out, session_id);
  out.append(",\"source\":");
  base::json_append_quoted(out, source);
  out.append(",\"kind\":");
  base::json_append_quoted(out, kind);
  out.append(",\"payload\":");
  out.append(base::json_to_string(payload));
  out.push_back('}');
  return out;
}

Task<std::unique_ptr<SessionRecorder>> SessionRecorder::attach_from_env(
    std::string session_id, std::shared_ptr<SessionControl> control,
    std::vector<std::string> node_ids) {
  std::optional<std::string> dir = base::env_utf8(kRecordDirEnv);
  if (!dir) co_return nullptr;
  std::string dir_text = std::move(*dir);
  co_return co_await attach(std::move(dir_text), std::move(session_id), std::move(control),
                            std::move(node_ids));
}

std::string recording_file_name(std::string_view session_id) {
  static std::mutex mu;
  static pid_t owner = 0;
  static std::string tag;
  std::lock_guard lock(mu);
  const pid_t pid = ::getpid();
  // owner starts at 0, which is no process's own pid, so the first call draws a tag. A forked
  // child inherits the parent's owner and tag, sees a different getpid() and draws again.
  if (owner != pid) {
    std::random_device device;
    tag = fmt::format("{:08x}", static_cast<std::uint32_t>(device()));
    // Set only after the tag exists: if random_device throws, the next call tries again.
    owner = pid;
  }
  return fmt::format("{}-{}.jsonl", session_id, tag);
}

Task<std::unique_ptr<SessionRecorder>> SessionRecorder::attach(
    std::string dir, std::string session_id, std::shared_ptr<SessionControl> control,
    std::vector<std::string> node_ids) {
  const std::filesystem::path path = std::filesystem::path(dir) / recording_file_name(session_id);
  // Directory creation and opening may block on the file system: the blocking pool does them.
  // The handle is a named local: g++ 12 destroys a temporary used in an awaited expression twice.
  auto opening = base::spawn_blocking([dir, path]() -> types::Result<std::FILE*> {
    auto fail = [](std::string text) {
      return std::unexpected(types::Error::execution(std::move(text)));
    };
    std::error_code ec;
    if (!dir.empty()) {
      std::filesystem::create_directories(dir, ec);
      if (ec) return fail(fmt::format("{} ({})", ec.message(), dir));
    }
    // O_TRUNC means that attaching the same session id twice in one process and directory starts
    // the file over. O_CLOEXEC keeps the descriptor from leaking into programs started by exec.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(fmt::format("{} ({})", std::strerror(errno), path.string()));
    std::FILE* f = ::fdopen(fd, "w");
    // fdopen takes over the descriptor only when it succeeds, so the failure path has to close it.
    if (f == nullptr) {
      ::close(fd);
      return fail(std::strerror(errno));
    }
    return f;
  });
  auto opened = co_await opening.join();
  types::Result<std::FILE*> file =
      opened ? std::move(*opened)
             : std::unexpected(types::Error::execution(opened.error().message));
  if (!file) {
    LK_LOG(warn, kRecorderTarget, "[recorder] attach failed: {}", file.error().text());
    co_return nullptr;
  }

  auto out = std::make_shared<RecordingFile>();
  out->file = *file;
  out->buffer = std::make_unique<char[]>(kBufferSize);
  // setvbuf has to come before the first write, and stdio neither copies nor frees the buffer,
  // which is why it lives next to the file it serves.
  std::setvbuf(out->file, out->buffer.get(), _IOFBF, kBufferSize);

  std::unique_ptr<SessionRecorder> recorder(new SessionRecorder());
  recorder->path_ = path.string();
  // No structured bindings in coroutines: g++ 12 mishandles them in the coroutine frame.
  auto queue = base::channel<RecorderEvent>(kQueueCapacity);
  // Each tap gets a copy of tx; the original moves into events_ after the loop. That last sender
  // keeps the queue open even if no subscription succeeds.
  base::Sender<RecorderEvent>& tx = queue.first;
  recorder->writer_ = base::spawn(writer_task(out, std::move(queue.second), recorder->path_));
  for (const std::string& node_id : node_ids) {
    // Subscribing happens here rather than inside tap_task, so outputs emitted before the task
    // first runs are already held for it.
    auto sub = control->subscribe(ControlAddress::out(node_id));
    if (!sub) {
      LK_LOG(warn, kRecorderTarget, "[recorder] could not subscribe to {}.out: {}", node_id,
             sub.error().message());
      continue;
    }
    recorder->taps_.push_back(base::spawn(tap_task(session_id, fmt::format("{}.out", node_id), tx,
                                                   std::move(*sub), control->clock())));
  }
  recorder->events_ = std::move(tx);
  LK_LOG(info, kRecorderTarget, "[recorder] capturing session {} to {} ({} taps)", session_id,
         recorder->path_, recorder->taps_.size());
  co_return recorder;
}

SessionRecorder::~SessionRecorder() {
  // Nothing is cancelled: the tasks end on their own once the session's taps close.
  for (auto& t : taps_) t.detach();
  writer_.detach();
}

Task<void> SessionRecorder::close(std::unique_ptr<SessionRecorder> recorder) {
  if (!recorder) co_return;
  // Taken out first because the destructor would detach the handle, leaving nothing to join.
  base::JoinHandle<void> writer = std::move(recorder->writer_);
  // Has to come before the join: the recorder's own sender would otherwise keep the queue open and
  // the writer waiting.
  recorder.reset();
  if (writer.valid()) (void)co_await writer.join();
}

}  // namespace larkspindle::control
