// Options, executor configuration, environment and host facts of a benchmark run.

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <thread>

#include "larkspindle/base/env.h"
#include "larkspindle/base/json_record.h"
#include "larkspindle/base/text.h"
#include "larkspindle/harness/bench.h"
#include "larkspindle/session/pipeline_executor.h"

namespace larkspindle::harness {

namespace {}  // namespace

// The pointer argument is unnamed and unused; it only selects this overload by type. The record is
// built once, on the first call, and shared after that. The order of the field calls is the order
// of the array form, so moving one changes which position fills which option.
const base::JsonRecord<FfiBenchOptions>& json_describe(FfiBenchOptions*) {
  // Every field is optional: a missing key or a null leaves it absent. In the array form all
  // eleven positions must be there.
  static const auto record =
      base::JsonRecord<FfiBenchOptions>("FfiBenchOptions")
          .field("manifest_path", &FfiBenchOptions::manifest_path)
          .field("utterances", &FfiBenchOptions::utterances)
          .field("warmup", &FfiBenchOptions::warmup)
          .field("realtime_pace", &FfiBenchOptions::realtime_pace)
          .field("single_shot", &FfiBenchOptions::single_shot)
          .field("output_kind", &FfiBenchOptions::output_kind)
          .field("response_timeout_secs", &FfiBenchOptions::response_timeout_secs)
          .field("capture_dir", &FfiBenchOptions::capture_dir)
          .field("capture_tag", &FfiBenchOptions::capture_tag)
          .field("output_path", &FfiBenchOptions::output_path)
          .field("prewarm", &FfiBenchOptions::prewarm);
  return record;
}

BenchError BenchError::wrap(std::string outer) && {
  // The old message becomes the first cause and the older causes follow, which keeps the list
  // outer to inner. Wrapping "no such file" in "read wav: a.wav" gives the message "read wav:
  // a.wav" with the cause "no such file". This error is moved from and should not be used
  // afterwards.
  BenchError e;
  e.message = std::move(outer);
  e.causes.reserve(causes.size() + 1);
  e.causes.push_back(std::move(message));
  for (auto& c : causes) e.causes.push_back(std::move(c));
  return e;
}

std::string BenchError::chain() const {
  std::string out = message;
  for (const auto& c : causes) {
    out += ": ";
    out += c;
  }
  return out;
}

std::string_view output_kind_name(BenchOutputKind kind) {
  return kind == BenchOutputKind::kAudio ? "audio" : "data";
}

BenchResult<FfiBenchOptions> parse_bench_options(const std::optional<std::string>& text) {
  // Blank text is caught before the JSON reader, which would see it as a syntax error.
  if (!text || base::trim_white_space(*text).empty()) return FfiBenchOptions{};
  auto read = base::read_json_text<FfiBenchOptions>(*text);
  if (!read) {
    return std::unexpected(
        BenchError::of(read.error().to_string()).wrap("failed to parse benchmark options JSON"));
  }
  return std::move(*read);
}

BenchResult<BenchOptions> bench_options_from(const FfiBenchOptions& ffi,
                                             std::vector<std::string> input_paths) {
  BenchOptions o;
  o.input_paths = std::move(input_paths);
  // Each present option replaces a default, even when its value is 0 or false. `output_path` has
  // no counterpart in BenchOptions and is not read here.
  if (ffi.manifest_path) o.manifest_label = *ffi.manifest_path;
  if (ffi.utterances) o.utterances = *ffi.utterances;
  if (ffi.warmup) o.warmup = *ffi.warmup;
  if (ffi.realtime_pace) o.realtime_pace = *ffi.realtime_pace;
  if (ffi.single_shot) o.single_shot = *ffi.single_shot;
  if (ffi.output_kind) {
    const std::string& k = *ffi.output_kind;
    // Only these exact spellings pass: "AUDIO" is refused. "text" is accepted as another word for
    // data, though the error message names just the two main ones.
    if (k == "audio" || k == "Audio") {
      o.output_kind = BenchOutputKind::kAudio;
    } else if (k == "data" || k == "Data" || k == "text" || k == "Text") {
      o.output_kind = BenchOutputKind::kData;
    } else {
      return std::unexpected(BenchError::of(
          fmt::format("unsupported output_kind '{}', expected 'audio' or 'data'", k)));
    }
  }
  if (ffi.response_timeout_secs) o.response_timeout_secs = *ffi.response_timeout_secs;
  if (ffi.capture_dir) o.capture_dir = *ffi.capture_dir;
  if (ffi.capture_tag) o.capture_tag = *ffi.capture_tag;
  if (ffi.prewarm) o.prewarm = *ffi.prewarm;
  return o;
}

session::PipelineExecutorSettings ffi_bench_executor_config(uint64_t start_ms) {
  session::PipelineExecutorSettings s = session::PipelineExecutorSettings::defaults();
  // The process id and start time keep the session ids of separate benchmark runs apart.
  s.session_id_prefix = fmt::format("bench_{}_{}", ::getpid(), start_ms);
  // Model nodes that load weights or think for a long time get room beyond the default.
  static constexpr std::pair<const char*, uint64_t> kSlowNodes[] = {
      {"llm", 300000},           {"stt_in", 60000},
      {"kokoro_tts", 120000},    {"audio2face_lipsync", 60000},
      {"vornel_motion", 300000}, {"cc_render", 30000},
      {"live2d_render", 30000},  {"lfm2_audio", 300000},
  };
  // The limits are in milliseconds, so 300000 is five minutes. emplace adds an entry only where
  // the key is missing, so a limit already in the defaults stays as it is.
  for (const auto& [node, ms] : kSlowNodes) s.executor_config.node_timeouts_ms.emplace(node, ms);
  return s;
}

bool perf_tap_from_env() {
  // Set means set: any text, the empty one included, as long as it is valid Unicode.
  return base::env_utf8("LARKSPINDLE_PERF_TAP").has_value();
}

uint32_t perf_window_ms_from(std::optional<std::string_view> text) {
  const auto v = base::parse_unsigned_setting(text);
  // The range is checked on the wider value before the cast; otherwise 4294967296 would wrap to 0
  // instead of falling back to 1000.
  if (!v || *v > std::numeric_limits<uint32_t>::max()) return 1000;
  return static_cast<uint32_t>(*v);
}

BenchHostInfo current_host() {
  BenchHostInfo h;
#if defined(__linux__)
  h.os = "linux";
#elif defined(__APPLE__)
  h.os = "macos";
#else
  h.os = "unknown";
#endif
#if defined(__x86_64__)
  h.arch = "x86_64";
#elif defined(__aarch64__)
  h.arch = "aarch64";
#else
  h.arch = "unknown";
#endif
  cpu_set_t set;
  CPU_ZERO(&set);
  // This counts the processors the calling thread may run on, not those in the machine: pinned to
  // 4 of 64, it reports 4. The call fails when the kernel's mask is larger than cpu_set_t, and the
  // fallback then answers; that one may return 0 when the number is unknown.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    h.cpu_logical = static_cast<uint64_t>(CPU_COUNT(&set));
  } else {
    h.cpu_logical = std::thread::hardware_concurrency();
  }
  return h;
}

uint64_t unix_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time.
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace larkspindle::harness
