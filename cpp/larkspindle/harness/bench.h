#pragma once

// The benchmark harness behind `benchmark_pipeline`: a manifest's streaming session replays
// input files (WAV or text) utterance after utterance; the time from each utterance's end of
// speech to the first and last response output is measured and reported as JSON.
//
// This header holds the run's records and its leaf functions: options, inputs, latency
// statistics, the GPU probe, the report's JSON form. The run itself is in run_loop.h, the
// capture directory in capture.h.
//
// Errors are chains: the outermost message is what the caller of `benchmark_pipeline` sees
// ("Benchmark failed: {outermost}"); the causes behind it are kept for logs.
//
// Thread safety: plain functions and values without shared state.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/base/task.h"
#include "larkspindle/session/executor_config.h"

namespace larkspindle::harness {

// ---- errors -----------------------------------------------------------------------------------

struct BenchError {
  std::string message;              // the outermost message
  std::vector<std::string> causes;  // outer to inner

  static BenchError of(std::string message) { return BenchError{std::move(message), {}}; }
  // This error behind a new outermost message.
  BenchError wrap(std::string outer) &&;
  // "outer: cause: ...".
  std::string chain() const;
};
template <class T>
using BenchResult = std::expected<T, BenchError>;

// ---- options ----------------------------------------------------------------------------------

enum class BenchOutputKind { kAudio, kData };
// "audio" or "data".
std::string_view output_kind_name(BenchOutputKind kind);

// The options as they arrive from Python: every field optional (missing or null: absent).
struct FfiBenchOptions {
  std::optional<std::string> manifest_path;
  std::optional<uint64_t> utterances;
  std::optional<uint64_t> warmup;
  std::optional<bool> realtime_pace;
  std::optional<bool> single_shot;
  std::optional<std::string> output_kind;
  std::optional<uint64_t> response_timeout_secs;
  std::optional<std::string> capture_dir;
  std::optional<std::string> capture_tag;
  std::optional<std::string> output_path;
  std::optional<bool> prewarm;
};

// The run's settings.
struct BenchOptions {
  std::string manifest_label = "<ffi-manifest>";
  std::vector<std::string> input_paths;
  std::optional<std::string> capture_dir;
  std::optional<std::string> capture_tag;
  uint64_t utterances = 10;
  uint64_t warmup = 1;
  uint64_t response_timeout_secs = 120;
  bool realtime_pace = false;
  bool single_shot = false;
  BenchOutputKind output_kind = BenchOutputKind::kAudio;
  bool prewarm = true;
};

// None, an empty or all-white-space text: every option absent. Otherwise the text is read as an
// object (exact keys, unknown keys ignored) or an array of exactly 11 values in field order.
// Error: "failed to parse benchmark options JSON".
BenchResult<FfiBenchOptions> parse_bench_options(const std::optional<std::string>& text);
// The defaults with each present option in place. Error: "unsupported output_kind '{}',
// expected 'audio' or 'data'".
BenchResult<BenchOptions> bench_options_from(const FfiBenchOptions& ffi,
                                             std::vector<std::string> input_paths);

// The benchmark executor's configuration: the default executor settings with the session-id
// prefix "bench_{pid}_{start_ms}" and long time-outs for known slow model nodes.
session::PipelineExecutorSettings ffi_bench_executor_config(uint64_t start_ms);

// ---- inputs -----------------------------------------------------------------------------------

inline constexpr uint32_t kBenchSampleRate = 48000;

struct BenchInput {
  enum class Kind { kAudio, kText };
  Kind kind = Kind::kAudio;
  std::vector<float> samples;  // audio: mono at 48000 Hz
  std::string text;            // text: the file's content, trimmed
  std::string label;           // the path as given
  double duration_secs = 0.0;  // audio: samples / 48000; text: 0
};

// Text for the extensions txt, md and prompt (any case), WAV for every other path; WAV audio is
// downmixed to mono and brought to 48000 Hz with the audio nodes' converter.
BenchResult<std::vector<BenchInput>> load_bench_inputs(const std::vector<std::string>& paths);

// ASCII letters, digits, "_" and "-" kept; every other character (per character, not per byte)
// becomes "_".
std::string sanitize_path_component(std::string_view text);

// ---- environment ------------------------------------------------------------------------------

// Whether LARKSPINDLE_PERF_TAP is set: any valid Unicode text counts, the empty text and "0"
// included; its value is not inspected.
bool perf_tap_from_env();
// LARKSPINDLE_PERF_WINDOW_MS as an unsigned 32-bit decimal ("+" allowed); 1000 otherwise.
uint32_t perf_window_ms_from(std::optional<std::string_view> text);

// ---- GPU probe --------------------------------------------------------------------------------

struct BenchGpuInfo {
  std::string name;
  uint64_t memory_total_mib = 0;
  uint64_t memory_used_mib = 0;
  uint32_t utilization_pct = 0;
};

// The rows of `nvidia-smi --query-gpu=name,memory.total,memory.used,utilization.gpu
// --format=csv,noheader,nounits` output.
std::vector<BenchGpuInfo> parse_gpu_rows(std::string_view stdout_text);
// Runs nvidia-smi from PATH; an empty list when it cannot start, fails or does not end within
// 10 seconds. Never fails.
base::Task<std::vector<BenchGpuInfo>> probe_gpu();

// ---- report -----------------------------------------------------------------------------------

struct UtteranceRow {
  uint64_t idx = 0;
  bool is_warmup = false;
  std::string source_wav;
  double audio_duration_secs = 0.0;
  double push_secs = 0.0;
  std::optional<double> eos_to_first_emit_secs;
  std::optional<double> eos_to_last_emit_secs;
  std::optional<std::string> first_emit_kind;
  std::optional<double> eos_to_first_audio_emit_secs;
  std::optional<double> eos_to_first_text_emit_secs;
  std::optional<double> eos_to_first_tts_secs;
  std::optional<double> eos_to_last_tts_secs;
  double tts_audio_secs = 0.0;
  uint64_t tts_frames = 0;
  uint64_t text_frames = 0;
  uint64_t text_chars = 0;
  std::optional<std::string> text_first_payload;
  bool timed_out = false;
};

struct EndToEndStats {
  uint64_t measured_utterances = 0;
  std::optional<double> first_emit_p50, first_emit_p95, first_emit_p99, first_emit_min,
      first_emit_max;
  std::optional<double> last_emit_p50, last_emit_p95;
  uint64_t kind_audio = 0, kind_text = 0, kind_none = 0;
  std::optional<double> first_audio_p50, first_audio_p95, first_audio_p99;
  std::optional<double> first_text_p50, first_text_p95, first_text_p99;
  std::optional<double> first_tts_p50, first_tts_p95, first_tts_p99, first_tts_min, first_tts_max;
  std::optional<double> last_tts_p50, last_tts_p95;
  std::optional<double> response_audio_per_wall, audio_in_per_wall;
};

// Percentiles (position round((n-1) p), halves away from zero), minima and maxima in ms over the
// rows handed in; throughput ratios over `wall_clock_secs` when it is above 0 and some row was
// handed in.
EndToEndStats compute_latency_stats(const std::vector<const UtteranceRow*>& rows,
                                    double wall_clock_secs);

struct BenchRunConfig {
  uint64_t utterances = 0;
  uint64_t warmup = 0;
  bool realtime_pace = false;
  bool single_shot = false;
  BenchOutputKind output_kind = BenchOutputKind::kAudio;
  uint64_t response_timeout_secs = 0;
  std::vector<std::string> inputs;
  bool perf_tap_enabled = false;
  uint32_t perf_window_ms = 1000;
};

struct BenchHostInfo {
  std::string os;
  std::string arch;
  uint64_t cpu_logical = 0;
};
// The names the program was built for and the logical processors available now.
BenchHostInfo current_host();

struct BenchReport {
  uint32_t schema_version = 1;
  uint64_t started_at_unix_ms = 0;
  double wall_clock_secs = 0.0;
  std::string manifest_path;
  std::optional<std::string> manifest_metadata_name;
  BenchRunConfig config;
  BenchHostInfo host;
  std::vector<BenchGpuInfo> gpu;
  std::vector<UtteranceRow> utterances;
  EndToEndStats end_to_end;
  std::vector<std::string> node_order;
  nlohmann::json per_node;  // null when absent
  std::vector<std::string> notes;
};

// The notes that apply, in their fixed order.
std::vector<std::string> bench_notes(bool perf_tap, uint32_t perf_window_ms, uint64_t warmup);

// The report in its declared key order, pretty-printed with two-space indentation and no final
// line break.
std::string render_report(const BenchReport& report);
// Writes render_report's text to `path` (created or truncated). Error: "Failed to write report:
// {path}" with the OS error as cause.
BenchResult<void> write_report(const std::string& path, const BenchReport& report);

// Milliseconds since the Unix epoch (0 before it).
uint64_t unix_ms_now();

}  // namespace larkspindle::harness
