// Latency statistics and the report's JSON form.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "larkspindle/base/json_writer.h"
#include "larkspindle/harness/bench.h"
#include "larkspindle/types/error.h"
#include "larkspindle/types/wav.h"

namespace larkspindle::harness {

namespace {

using OJson = nlohmann::ordered_json;

// An absent value is written as null rather than left out, so the report's keys are the same
// whatever was measured.
OJson opt(const std::optional<double>& v) { return v ? OJson(*v) : OJson(nullptr); }
OJson opt(const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); }

// A value of the system's JSON model (keys in byte order) inside an ordered document.
OJson to_ordered(const nlohmann::json& v) {
  // Objects and arrays are rebuilt level by level. The ordered document keeps insertion order, so
  // copying in iteration order preserves the source's key order.
  if (v.is_object()) {
    OJson o = OJson::object();
    for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = to_ordered(it.value());
    return o;
  }
  if (v.is_array()) {
    OJson a = OJson::array();
    for (const auto& e : v) a.push_back(to_ordered(e));
    return a;
  }
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>();
    // Signed and unsigned integers are read separately, so a count above the int64_t maximum does
    // not come out negative.
    case nlohmann::json::value_t::number_integer:
      return v.get<int64_t>();
    case nlohmann::json::value_t::number_unsigned:
      return v.get<uint64_t>();
    case nlohmann::json::value_t::number_float:
      return v.get<double>();
    default:
      // Null ends up here, which is how an absent per-node block stays null in the report. Binary
      // values have no case of their own and become null too.
      return nullptr;
  }
}

// Holds times in seconds in ascending order, as gather leaves them. `at` picks by position and
// does not sort, so values filled in another way must be sorted first.
struct Sorted {
  std::vector<double> values;
  std::optional<double> at(double p) const {
    // This has to come first: with no values, size() - 1 would wrap around to a huge position.
    if (values.empty()) return std::nullopt;
    // The nearest position is taken, with no interpolation. For 10 values, p = 0.5 gives 4.5,
    // rounded to position 5, the sixth value; p = 0.95 gives 8.55, rounded to 9, the largest. With
    // few utterances p95 and p99 are therefore often just the maximum. `p` must lie within 0 and 1
    // to stay inside the vector.
    const auto pos = static_cast<size_t>(std::round(static_cast<double>(values.size() - 1) * p));
    // Rows hold seconds and the statistics milliseconds; the conversion happens here and nowhere
    // else, so 0.25 comes out as 250.
    return values[pos] * 1000.0;
  }
  std::optional<double> min() const { return at(0.0); }
  std::optional<double> max() const { return at(1.0); }
};

// The member pointer lets one function serve each latency column. Rows without the value are left
// out rather than counted as 0: with 10 rows of which 2 lack it, the percentiles are taken over 8.
Sorted gather(const std::vector<const UtteranceRow*>& rows,
              std::optional<double> UtteranceRow::*field) {
  Sorted s;
  for (const UtteranceRow* r : rows)
    if (r->*field) s.values.push_back(*(r->*field));
  std::sort(s.values.begin(), s.values.end());
  return s;
}

OJson row_json(const UtteranceRow& r) {
  // Keys appear in the order they are assigned, so moving a line changes the written report. Times
  // stay in seconds here, unlike in the end-to-end block.
  OJson o = OJson::object();
  o["idx"] = r.idx;
  o["is_warmup"] = r.is_warmup;
  o["source_wav"] = r.source_wav;
  o["audio_duration_secs"] = r.audio_duration_secs;
  o["push_secs"] = r.push_secs;
  o["eos_to_first_emit_secs"] = opt(r.eos_to_first_emit_secs);
  o["eos_to_last_emit_secs"] = opt(r.eos_to_last_emit_secs);
  o["first_emit_kind"] = opt(r.first_emit_kind);
  o["eos_to_first_audio_emit_secs"] = opt(r.eos_to_first_audio_emit_secs);
  o["eos_to_first_text_emit_secs"] = opt(r.eos_to_first_text_emit_secs);
  o["eos_to_first_tts_secs"] = opt(r.eos_to_first_tts_secs);
  o["eos_to_last_tts_secs"] = opt(r.eos_to_last_tts_secs);
  o["tts_audio_secs"] = r.tts_audio_secs;
  o["tts_frames"] = r.tts_frames;
  o["text_frames"] = r.text_frames;
  o["text_chars"] = r.text_chars;
  o["text_first_payload"] = opt(r.text_first_payload);
  o["timed_out"] = r.timed_out;
  return o;
}

OJson stats_json(const EndToEndStats& s) {
  OJson o = OJson::object();
  o["measured_utterances"] = s.measured_utterances;
  // The values are already in milliseconds, as the key suffix says, and must not be scaled again.
  o["eos_to_first_emit_p50_ms"] = opt(s.first_emit_p50);
  o["eos_to_first_emit_p95_ms"] = opt(s.first_emit_p95);
  o["eos_to_first_emit_p99_ms"] = opt(s.first_emit_p99);
  o["eos_to_first_emit_min_ms"] = opt(s.first_emit_min);
  o["eos_to_first_emit_max_ms"] = opt(s.first_emit_max);
  o["eos_to_last_emit_p50_ms"] = opt(s.last_emit_p50);
  o["eos_to_last_emit_p95_ms"] = opt(s.last_emit_p95);
  o["first_emit_kind_audio"] = s.kind_audio;
  o["first_emit_kind_text"] = s.kind_text;
  o["first_emit_kind_none"] = s.kind_none;
  o["eos_to_first_audio_p50_ms"] = opt(s.first_audio_p50);
  o["eos_to_first_audio_p95_ms"] = opt(s.first_audio_p95);
  o["eos_to_first_audio_p99_ms"] = opt(s.first_audio_p99);
  o["eos_to_first_text_p50_ms"] = opt(s.first_text_p50);
  o["eos_to_first_text_p95_ms"] = opt(s.first_text_p95);
  o["eos_to_first_text_p99_ms"] = opt(s.first_text_p99);
  o["eos_to_first_tts_p50_ms"] = opt(s.first_tts_p50);
  o["eos_to_first_tts_p95_ms"] = opt(s.first_tts_p95);
  o["eos_to_first_tts_p99_ms"] = opt(s.first_tts_p99);
  o["eos_to_first_tts_min_ms"] = opt(s.first_tts_min);
  o["eos_to_first_tts_max_ms"] = opt(s.first_tts_max);
  o["eos_to_last_tts_p50_ms"] = opt(s.last_tts_p50);
  o["eos_to_last_tts_p95_ms"] = opt(s.last_tts_p95);
  o["response_audio_secs_per_wall_clock"] = opt(s.response_audio_per_wall);
  o["audio_in_secs_per_wall_clock"] = opt(s.audio_in_per_wall);
  return o;
}

OJson report_json(const BenchReport& r) {
  OJson o = OJson::object();
  o["schema_version"] = r.schema_version;
  o["started_at_unix_ms"] = r.started_at_unix_ms;
  o["wall_clock_secs"] = r.wall_clock_secs;
  o["manifest_path"] = r.manifest_path;
  o["manifest_metadata_name"] = opt(r.manifest_metadata_name);
  OJson config = OJson::object();
  config["utterances"] = r.config.utterances;
  config["warmup"] = r.config.warmup;
  config["realtime_pace"] = r.config.realtime_pace;
  config["single_shot"] = r.config.single_shot;
  config["output_kind"] = output_kind_name(r.config.output_kind);
  config["response_timeout_secs"] = r.config.response_timeout_secs;
  config["inputs"] = r.config.inputs;
  config["perf_tap_enabled"] = r.config.perf_tap_enabled;
  config["perf_window_ms"] = r.config.perf_window_ms;
  o["config"] = std::move(config);
  OJson host = OJson::object();
  host["os"] = r.host.os;
  host["arch"] = r.host.arch;
  host["cpu_logical"] = r.host.cpu_logical;
  o["host"] = std::move(host);
  OJson gpus = OJson::array();
  // The key order differs from the field order of BenchGpuInfo: utilization is written before used
  // memory.
  for (const BenchGpuInfo& g : r.gpu) {
    OJson e = OJson::object();
    e["name"] = g.name;
    e["memory_total_mib"] = g.memory_total_mib;
    e["utilization_pct"] = g.utilization_pct;
    e["memory_used_mib"] = g.memory_used_mib;
    gpus.push_back(std::move(e));
  }
  o["gpu"] = std::move(gpus);
  OJson rows = OJson::array();
  for (const UtteranceRow& row : r.utterances) rows.push_back(row_json(row));
  o["utterances"] = std::move(rows);
  o["end_to_end"] = stats_json(r.end_to_end);
  o["node_order"] = r.node_order;
  o["per_node"] = to_ordered(r.per_node);
  o["notes"] = r.notes;
  // No field of BenchReport feeds this key; it is written as null in every report.
  o["conversational"] = nullptr;
  return o;
}

}  // namespace

EndToEndStats compute_latency_stats(const std::vector<const UtteranceRow*>& rows,
                                    double wall_clock_secs) {
  EndToEndStats s;
  // All rows handed in are counted, including those without any output, so this can be larger than
  // the number of values behind a percentile. Warm-up rows are not filtered here; the caller
  // decides which rows to pass.
  s.measured_utterances = rows.size();
  // Each column is gathered and sorted by itself, so the same position in two columns may come
  // from different utterances.
  const Sorted first = gather(rows, &UtteranceRow::eos_to_first_emit_secs);
  s.first_emit_p50 = first.at(0.5);
  s.first_emit_p95 = first.at(0.95);
  s.first_emit_p99 = first.at(0.99);
  s.first_emit_min = first.min();
  s.first_emit_max = first.max();
  const Sorted last = gather(rows, &UtteranceRow::eos_to_last_emit_secs);
  s.last_emit_p50 = last.at(0.5);
  s.last_emit_p95 = last.at(0.95);
  const Sorted audio = gather(rows, &UtteranceRow::eos_to_first_audio_emit_secs);
  s.first_audio_p50 = audio.at(0.5);
  s.first_audio_p95 = audio.at(0.95);
  s.first_audio_p99 = audio.at(0.99);
  const Sorted text = gather(rows, &UtteranceRow::eos_to_first_text_emit_secs);
  s.first_text_p50 = text.at(0.5);
  s.first_text_p95 = text.at(0.95);
  s.first_text_p99 = text.at(0.99);
  const Sorted tts = gather(rows, &UtteranceRow::eos_to_first_tts_secs);
  s.first_tts_p50 = tts.at(0.5);
  s.first_tts_p95 = tts.at(0.95);
  s.first_tts_p99 = tts.at(0.99);
  s.first_tts_min = tts.min();
  s.first_tts_max = tts.max();
  const Sorted last_tts = gather(rows, &UtteranceRow::eos_to_last_tts_secs);
  s.last_tts_p50 = last_tts.at(0.5);
  s.last_tts_p95 = last_tts.at(0.95);
  double response_audio = 0.0;
  double audio_in = 0.0;
  for (const UtteranceRow* r : rows) {
    // An absent optional equals neither text, so a row without output counts as none, as would a
    // kind other than these two. The three counters therefore add up to measured_utterances.
    if (r->first_emit_kind == "audio") {
      ++s.kind_audio;
    } else if (r->first_emit_kind == "text") {
      ++s.kind_text;
    } else {
      ++s.kind_none;
    }
    response_audio += r->tts_audio_secs;
    audio_in += r->audio_duration_secs;
  }
  // No qualifying row: nothing was measured, so no throughput either (not a ratio of 0).
  if (wall_clock_secs > 0.0 && !rows.empty()) {
    // Seconds of audio per second of run time: 30 s of response audio in a 20 s run gives 1.5. The
    // sums cover only the rows handed in, while the divisor is whatever wall time the caller
    // measured.
    s.response_audio_per_wall = response_audio / wall_clock_secs;
    s.audio_in_per_wall = audio_in / wall_clock_secs;
  }
  return s;
}

std::vector<std::string> bench_notes(bool perf_tap, uint32_t perf_window_ms, uint64_t warmup) {
  std::vector<std::string> notes;
  // The window length matters only when the tap is on, so at most one of these two notes appears.
  // The default window of 1000 ms draws the second note; exactly 60000 does not.
  if (!perf_tap) {
    notes.emplace_back("LARKSPINDLE_PERF_TAP not set \u2014 per-node block is null");
  } else if (perf_window_ms < 60000) {
    notes.push_back(fmt::format(
        "LARKSPINDLE_PERF_WINDOW_MS={} is short; per-node snapshot reflects only the most-recent "
        "window \u2014 set 600000 for whole-run merged histograms",
        perf_window_ms));
  }
  if (warmup == 0) {
    notes.emplace_back(
        "warmup=0: first utterance includes cold-load cost; consider --warmup 1 or more");
  }
  return notes;
}

std::string render_report(const BenchReport& report) {
  return base::json_to_string_pretty(report_json(report));
}

BenchResult<void> write_report(const std::string& path, const BenchReport& report) {
  // Rendered before the file is opened, so an existing report is not truncated until the new text
  // is complete.
  const std::string text = render_report(report);
  auto fail = [&](int code) {
    return std::unexpected(BenchError::of(types::IoError::from_errno(code).to_string())
                               .wrap(fmt::format("Failed to write report: {}", path)));
  };
  // A path with a problem is refused before the open, so nothing is created or truncated for it;
  // whatever the problem, the cause is reported as EINVAL.
  if (types::output_path_problem(path)) return fail(EINVAL);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno);
  // Only the error code of the pair is kept, with 0 for success. It is stored before close runs,
  // since close may overwrite errno.
  const int e =
      types::write_all_fd(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size()).second;
  // The descriptor is closed even after a failed write, and the write's error is then the one
  // reported. A failing close counts as well, because some file systems report a lost write only
  // at that point.
  if (::close(fd) != 0 && e == 0) return fail(errno);
  if (e != 0) return fail(e);
  return {};
}

}  // namespace larkspindle::harness
