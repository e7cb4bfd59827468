// The harness's leaf functions: options, latency statistics, notes, GPU rows, path components,
// the report's text and the capture directory. The run loop itself is driven end to end from
// Python (tests/test_benchmark.py).

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "larkspindle/harness/bench.h"
#include "larkspindle/harness/capture.h"
#include "larkspindle/types/wav.h"

namespace larkspindle::harness {
namespace {

namespace fs = std::filesystem;
using types::RuntimeData;

// Binary mode keeps the bytes unchanged for exact comparison. A file that cannot be opened reads
// as an empty string, so a missing file shows up as a failed comparison, not as an exception.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

TEST(BenchOptions, ReadsDefaultsTypesAndKinds) {
  // Absent options, blank text (a no-break space included), an empty object, and an object with a
  // null value and an unknown key must all lead to the same defaults.
  for (std::optional<std::string> empty :
       {std::optional<std::string>(), std::optional<std::string>(" \n\t\u00a0"),
        std::optional<std::string>("{}"),
        std::optional<std::string>(R"({"warmup": null, "x": 1})")}) {
    auto ffi = parse_bench_options(empty);
    ASSERT_TRUE(ffi.has_value()) << *empty;
    auto o = bench_options_from(*ffi, {"a.wav"});
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->utterances, 10u);
    EXPECT_EQ(o->warmup, 1u);
    EXPECT_EQ(o->response_timeout_secs, 120u);
    EXPECT_EQ(o->output_kind, BenchOutputKind::kAudio);
    EXPECT_TRUE(o->prewarm);
    EXPECT_FALSE(o->capture_dir);
    EXPECT_EQ(o->manifest_label, "<ffi-manifest>");
  }
  // Options may also come as an array, matched by position: the label first, then 3 utterances and
  // 0 warmups, with prewarm last. "Text" selects the data kind despite its capital letter.
  auto arr = parse_bench_options(
      R"(["m.json", 3, 0, true, true, "Text", 5, "cap", "t", "out.json", false])");
  ASSERT_TRUE(arr.has_value());
  auto o = bench_options_from(*arr, {});
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->manifest_label, "m.json");
  EXPECT_EQ(o->utterances, 3u);
  EXPECT_EQ(o->warmup, 0u);
  EXPECT_EQ(o->output_kind, BenchOutputKind::kData);
  EXPECT_EQ(o->capture_tag, "t");
  EXPECT_FALSE(o->prewarm);

  // One message covers every parse failure: negative, fractional or quoted numbers, a number in
  // place of a boolean, a repeated key, cut-off text, and arrays with two items or with more than
  // the eleven used above.
  for (const char* bad : {R"({"utterances": -1})", R"({"utterances": 1.5})", R"({"warmup": "2"})",
                          R"({"prewarm": 1})", R"([null, null])", R"({"warmup": 1, "warmup": 2})",
                          "{", "[null,null,null,null,null,null,null,null,null,null,null,null]"}) {
    auto r = parse_bench_options(std::string(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message, "failed to parse benchmark options JSON") << bad;
  }
  // The kind is checked by bench_options_from and not by the parser, so the struct is filled in
  // directly. "AUDIO" fails although "Text" passed above, and a trailing space is not trimmed.
  for (const char* kind : {"AUDIO", "text ", "pcm"}) {
    FfiBenchOptions f;
    f.output_kind = kind;
    auto r = bench_options_from(f, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message,
              fmt::format("unsupported output_kind '{}', expected 'audio' or 'data'", kind));
  }
}

TEST(BenchOptions, ExecutorConfigCarriesPrefixAndSlowNodeTimeouts) {
  auto s = ffi_bench_executor_config(1234);
  // The prefix joins the process id with the number passed in, so the expected text has to be
  // built at run time.
  EXPECT_EQ(s.session_id_prefix, fmt::format("bench_{}_1234", ::getpid()));
  EXPECT_EQ(s.executor_config.node_timeouts_ms.size(), 8u);
  // The timeouts are in milliseconds: 300000 is five minutes and 30000 is thirty seconds. A
  // missing node makes at() throw, which fails the test.
  EXPECT_EQ(s.executor_config.node_timeouts_ms.at("llm"), 300000u);
  EXPECT_EQ(s.executor_config.node_timeouts_ms.at("cc_render"), 30000u);
}

TEST(BenchEnv, PerfTapCountsAsSetWithAnyText) {
  // Presence decides, not content: "0", "off" and even an empty value count as set. The byte 0xff
  // cannot occur in UTF-8, and such a value counts as unset.
  const struct {
    const char* value;  // nullptr: unset
    bool set;
  } cases[] = {{nullptr, false}, {"", true},  {"0", true},
               {"off", true},    {"1", true}, {"\xff", false}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv("LARKSPINDLE_PERF_TAP", c.value, 1);
    } else {
      unsetenv("LARKSPINDLE_PERF_TAP");
    }
    EXPECT_EQ(perf_tap_from_env(), c.set) << (c.value ? c.value : "<unset>");
  }
  // The environment belongs to the whole process, so the variable is removed again before other
  // tests run.
  unsetenv("LARKSPINDLE_PERF_TAP");
}

TEST(BenchEnv, PerfWindowAndNotes) {
  EXPECT_EQ(perf_window_ms_from(std::nullopt), 1000u);
  // A leading plus sign is accepted.
  EXPECT_EQ(perf_window_ms_from("+59999"), 59999u);
  // 4294967296 is 2^32, one more than a 32-bit unsigned value can hold, and it falls back to the
  // default of 1000 instead of wrapping to 0.
  EXPECT_EQ(perf_window_ms_from("4294967296"), 1000u);
  EXPECT_EQ(perf_window_ms_from("1e3"), 1000u);
  // With the tap off, the short window of 1000 adds no note of its own, so just the tap and warmup
  // notes appear, in this order.
  EXPECT_EQ(bench_notes(false, 1000, 0),
            (std::vector<std::string>{
                "LARKSPINDLE_PERF_TAP not set \u2014 per-node block is null",
                "warmup=0: first utterance includes cold-load cost; consider --warmup 1 or more"}));
  // 59999 is the last window that counts as short; 60000 below draws no note.
  ASSERT_EQ(bench_notes(true, 59999, 1).size(), 1u);
  EXPECT_EQ(bench_notes(true, 59999, 1)[0],
            "LARKSPINDLE_PERF_WINDOW_MS=59999 is short; per-node snapshot reflects only the "
            "most-recent window \u2014 set 600000 for whole-run merged histograms");
  EXPECT_TRUE(bench_notes(true, 60000, 1).empty());
}

TEST(LatencyStats, PercentilesMinMaxAndRatios) {
  std::vector<UtteranceRow> rows(4);
  // The values are deliberately unsorted, so the percentiles come out right only if the function
  // sorts them. Inputs are in seconds and results in milliseconds.
  const double firsts[] = {0.4, 0.1, 0.3, 0.2};
  for (size_t i = 0; i < 4; ++i) {
    rows[i].eos_to_first_emit_secs = firsts[i];
    rows[i].first_emit_kind = i == 3 ? "text" : "audio";
    rows[i].tts_audio_secs = 1.0;
    rows[i].audio_duration_secs = 0.5;
  }
  // Just one row has this value. The others must be left out of the statistic instead of counting
  // as 0.
  rows[0].eos_to_first_tts_secs = 2.0;
  // The pointers refer to elements of rows, so that vector must not grow or shrink while they are
  // in use.
  std::vector<const UtteranceRow*> ptrs;
  ptrs.reserve(rows.size());
  for (const auto& r : rows) ptrs.push_back(&r);
  const EndToEndStats s = compute_latency_stats(ptrs, 2.0);
  EXPECT_EQ(s.measured_utterances, 4u);
  EXPECT_DOUBLE_EQ(*s.first_emit_p50, 300.0);  // position round(1.5) = 2
  // The sorted values are 100, 200, 300 and 400. For p95 the position is round(0.95 * 3) =
  // round(2.85) = 3, the last one; p99 gives round(2.97) = 3 as well.
  EXPECT_DOUBLE_EQ(*s.first_emit_p95, 400.0);
  EXPECT_DOUBLE_EQ(*s.first_emit_p99, 400.0);
  EXPECT_DOUBLE_EQ(*s.first_emit_min, 100.0);
  EXPECT_DOUBLE_EQ(*s.first_emit_max, 400.0);
  EXPECT_DOUBLE_EQ(*s.first_tts_p50, 2000.0);  // one value: every result
  EXPECT_DOUBLE_EQ(*s.first_tts_min, 2000.0);
  // No row has this value, so the result is absent, not 0.
  EXPECT_FALSE(s.last_emit_p50);
  EXPECT_EQ(s.kind_audio, 3u);
  EXPECT_EQ(s.kind_text, 1u);
  EXPECT_EQ(s.kind_none, 0u);
  // Four rows of 1.0 second of response audio over 2.0 seconds of wall time give 2.0; four rows of
  // 0.5 second of input give 1.0.
  EXPECT_DOUBLE_EQ(*s.response_audio_per_wall, 2.0);
  EXPECT_DOUBLE_EQ(*s.audio_in_per_wall, 1.0);
  // Without rows and with a wall time of 0 the ratios are absent, so nothing is divided by zero.
  const EndToEndStats none = compute_latency_stats({}, 0.0);
  EXPECT_EQ(none.measured_utterances, 0u);
  EXPECT_FALSE(none.first_emit_p50);
  EXPECT_FALSE(none.response_audio_per_wall);
}

TEST(GpuRows, ParsesTheFourFields) {
  // The text mixes the cases a parser meets: a CRLF line end, a line with too few fields, a blank
  // line, and a row with a field too many.
  const auto g =
      parse_gpu_rows("NVIDIA A10, 24576, 1024, 37\r\nshort, 1, 2\nOther, N/A, +5, 101, extra\n\n");
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].name, "NVIDIA A10");
  EXPECT_EQ(g[0].memory_total_mib, 24576u);
  EXPECT_EQ(g[0].memory_used_mib, 1024u);
  EXPECT_EQ(g[0].utilization_pct, 37u);
  // The line "short, 1, 2" has three fields and is skipped, which makes "Other" the second row.
  // Its "N/A" reads as 0, "+5" as 5, and 101 is kept although it exceeds 100 percent.
  EXPECT_EQ(g[1].name, "Other");
  EXPECT_EQ(g[1].memory_total_mib, 0u);
  EXPECT_EQ(g[1].memory_used_mib, 5u);
  EXPECT_EQ(g[1].utilization_pct, 101u);
}

TEST(PathComponents, SanitizerAndTagKeepEveryNameInside) {
  // Replacement goes by character, not by byte: the accented letter takes two bytes in UTF-8 but
  // gives one underscore, and the dot before it gives the other.
  EXPECT_EQ(sanitize_path_component("run 1/tag.\u00e9"), "run_1_tag__");
  EXPECT_EQ(sanitize_path_component("mic/1"), "mic_1");
  EXPECT_EQ(sanitize_path_component("ok-_AZ09"), "ok-_AZ09");
  // Unlike the sanitizer, the tag keeps its spaces and slashes; only dot components and NUL
  // change.
  EXPECT_EQ(capture_tag_path("run A"), "run A");
  EXPECT_EQ(capture_tag_path("a/b"), "a/b");
  EXPECT_EQ(capture_tag_path("../../etc"), "__/__/etc");
  EXPECT_EQ(capture_tag_path("x/./.."), "x/_/__");
  // The explicit length 3 is needed, since a plain literal would end at the NUL and the test would
  // see just "a".
  EXPECT_EQ(capture_tag_path(std::string("a\0b", 3)), "a_b");
}

TEST(Report, RendersDeclaredKeyOrderNullsAndFloats) {
  BenchReport r;
  r.started_at_unix_ms = 5;
  r.wall_clock_secs = 2.0;
  r.manifest_path = "<ffi-manifest>";
  r.manifest_metadata_name = "";
  // Quotes, a line break, a backslash and a non-ASCII letter go in here and in the row below to
  // test escaping.
  r.config.inputs = {"a \"q\"\n.wav"};
  r.host = {"linux", "x86_64", 8};
  r.gpu.push_back(BenchGpuInfo{"G", 10, 2, 3});
  UtteranceRow row;
  row.source_wav = "\u00e9\\";
  // JSON has no notation for NaN, so the report must show null.
  row.eos_to_first_emit_secs = std::numeric_limits<double>::quiet_NaN();
  row.timed_out = true;
  r.utterances.push_back(row);
  r.per_node = nlohmann::json{{"z", 1}, {"a", {{"y", 2.5}, {"b", nullptr}}}};
  const std::string text = render_report(r);
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.back(), '}');
  // Finds the first place where the quoted key occurs, at whatever depth it stands.
  auto pos = [&](std::string_view key) { return text.find(fmt::format("\"{}\":", key)); };
  const char* top[] = {"schema_version",
                       "started_at_unix_ms",
                       "wall_clock_secs",
                       "manifest_path",
                       "manifest_metadata_name",
                       "config",
                       "host",
                       "gpu",
                       "utterances",
                       "end_to_end",
                       "node_order",
                       "per_node",
                       "notes",
                       "conversational"};
  // Top-level members stand at two spaces of indentation, in declared order.
  size_t at = 0;
  // Each search starts at the previous hit, so a key that is present but out of order is not found
  // and the test names it.
  for (const char* key : top) {
    at = text.find(fmt::format("\n  \"{}\":", key), at);
    EXPECT_NE(at, std::string::npos) << key;
  }
  EXPECT_LT(pos("memory_total_mib"), pos("utilization_pct"));
  EXPECT_LT(pos("utilization_pct"), pos("memory_used_mib"));
  // A whole number held as a double keeps its ".0", so readers still see a floating-point value.
  EXPECT_NE(text.find("\"wall_clock_secs\": 2.0,"), std::string::npos);
  EXPECT_NE(text.find("\"eos_to_first_emit_secs\": null,"), std::string::npos);
  // The accented letter stays as plain UTF-8, while the backslash is doubled.
  EXPECT_NE(text.find("\"source_wav\": \"\u00e9\\\\\","), std::string::npos);
  EXPECT_NE(text.find("\"a \\\"q\\\"\\n.wav\""), std::string::npos);
  EXPECT_NE(text.find("\"node_order\": [],"), std::string::npos);
  // The closing brace directly after it shows that this is the last member and that no newline
  // follows a comma.
  EXPECT_NE(text.find("\"conversational\": null\n}"), std::string::npos);
  EXPECT_LT(text.find("\"a\": {"), text.find("\"z\": 1"));  // per_node keeps byte order
}

// Gives each test a scratch directory named after the process id and the test, so tests running in
// parallel do not share files. SetUp clears what an earlier process with the same id may have
// left; removing a path that does not exist is no error.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("lk_capture_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(CaptureTest, WritesEveryKindAndTheSummary) {
  auto root = CaptureRoot::create((dir_ / "cap").string(), "run A");
  ASSERT_TRUE(root.has_value());
  ASSERT_TRUE(root->write_run_json("<ffi-manifest>").has_value());
  // The comparison is exact, so it also fixes the two-space indentation and the absence of a final
  // newline.
  EXPECT_EQ(slurp(dir_ / "cap" / "run.json"),
            "{\n  \"manifest\": \"<ffi-manifest>\",\n  \"schema\": "
            "\"larkspindle-bench-capture/v1\",\n  \"tag\": \"run A\"\n}");
  // Index 2 is shown as 003 because directory names count from 1.
  auto utt = UtteranceCapture::create(*root, 2, false);
  ASSERT_TRUE(utt.has_value());
  EXPECT_EQ(utt->dir(), dir_ / "cap" / "utt-003-measure-run A");

  // Both values lack a stream id and so share one buffer, although their rates differ. The third
  // has a slash in its id and no channels, to test the file name and the mono fallback.
  auto a1 = RuntimeData::audio(types::AudioSamples(std::vector<float>{0.5f, -0.5f}), 16000, 1);
  auto a2 = RuntimeData::audio(types::AudioSamples(std::vector<float>{0.25f}), 48000, 1);
  auto mic = RuntimeData::audio(types::AudioSamples(std::vector<float>{1.f, 2.f}), 8000, 0);
  mic.get_if<RuntimeData::Audio>()->stream_id = "mic/1";
  RuntimeData::ControlMessage cm;
  cm.message_type = types::ControlMessageType::BatchHint{4};
  cm.timestamp_ms = 7;
  for (const RuntimeData& v :
       {a1, a2, mic, RuntimeData::text("he"), RuntimeData::text("llo"),
        RuntimeData(RuntimeData::Json{nlohmann::json{{"b", 1}, {"a", true}}}),
        RuntimeData(RuntimeData::Binary{{1, 2, 3}}), RuntimeData(cm),
        RuntimeData(RuntimeData::File{"/x/y.bin"})}) {
    utt->record(v);
  }
  // The path is copied before finish, because utt is given up as an rvalue there and should not be
  // read afterwards.
  const fs::path d = utt->dir();
  auto summary = std::move(*utt).finish();
  ASSERT_TRUE(summary.has_value()) << summary.error().chain();
  ASSERT_EQ(summary->audio_streams.size(), 2u);
  EXPECT_EQ(summary->audio_streams[0].stream_id, "default");  // the absent id first
  EXPECT_EQ(summary->audio_streams[0].sample_rate, 16000u);   // kept from the first value
  EXPECT_EQ(summary->audio_streams[1].wav_path, (d / "audio-mic_1.wav").string());
  EXPECT_EQ(summary->audio_streams[1].channels, 0u);
  // With 0 channels the duration cannot be computed and stays 0.0, even though the WAV file was
  // written as mono.
  EXPECT_EQ(summary->audio_streams[1].seconds, 0.0);
  const std::string wav = slurp(d / "audio-default.wav");
  auto back = types::read_wav(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(wav.data()), wav.size()));
  ASSERT_TRUE(back.has_value());
  // The 0.25 from the 48000 chunk follows the first two samples unchanged, under the first chunk's
  // rate.
  EXPECT_EQ(back->samples, (std::vector<float>{0.5f, -0.5f, 0.25f}));
  EXPECT_EQ(back->sample_rate, 16000u);
  EXPECT_EQ(slurp(d / "text.txt"), "hello");
  // The keys went in as b, a and come out sorted, since nlohmann::json orders object keys by
  // default.
  EXPECT_EQ(slurp(d / "json.jsonl"), "{\"a\":true,\"b\":1}\n");
  EXPECT_EQ(slurp(d / "binaries" / "000.bin"), "\x01\x02\x03");
  EXPECT_EQ(slurp(d / "control.jsonl"),
            "{\"message_type\":\"BatchHint { suggested_batch_size: 4 }\",\"metadata\":null,"
            "\"segment_id\":null,\"timestamp_ms\":7}\n");
  EXPECT_EQ(slurp(d / "files.jsonl"), "{\"path\":\"/x/y.bin\"}\n");
  const std::string manifest = slurp(d / "manifest.json");
  EXPECT_EQ(manifest, render_capture_summary(*summary));
  // Searching backwards from position 0 can match only at the very start, so this is a "starts
  // with" test.
  EXPECT_EQ(manifest.rfind("{\n  \"utt_dir\": ", 0), 0u);
  EXPECT_NE(manifest.find("\"text_bytes\": 5,\n  \"text_chunks\": 2,"), std::string::npos);
}

TEST_F(CaptureTest, NamesAndFailures) {
  auto root = CaptureRoot::create((dir_ / "cap").string(), std::nullopt);
  ASSERT_TRUE(root.has_value());
  auto first = UtteranceCapture::create(*root, 0, true);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->dir().filename(), "utt-001-warmup");
  EXPECT_EQ(UtteranceCapture::create(*root, 999, false)->dir().filename(), "utt-1000-measure");
  auto empty = std::move(*first).finish();
  ASSERT_TRUE(empty.has_value());
  // Nothing was recorded, so the write phases created no files or directories and the manifest is
  // the sole entry to find.
  EXPECT_EQ(fs::directory_iterator(dir_ / "cap" / "utt-001-warmup")->path().filename(),
            "manifest.json");

  // A tag cannot lead out of the root.
  auto escaping = CaptureRoot::create((dir_ / "cap").string(), "/../../escape");
  // Left as given, the tag would form "utt-001-measure-/../../escape": the first ".." cancels that
  // directory, the second leaves "cap", and the result is "escape" beside it. Both become "__"
  // instead.
  auto inside = UtteranceCapture::create(*escaping, 0, false);
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(fs::weakly_canonical(inside->dir()).string().rfind((dir_ / "cap").string(), 0), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "escape"));

  // A stream whose WAV header cannot be written (sample rate 0) is skipped, with a warning; the
  // rest of the utterance is still captured.
  auto zero = UtteranceCapture::create(*root, 5, false);
  ASSERT_TRUE(zero.has_value());
  const fs::path zd = zero->dir();
  zero->record(RuntimeData::audio(types::AudioSamples(std::vector<float>{0.5f}), 0, 1));
  auto fine = RuntimeData::audio(types::AudioSamples(std::vector<float>{0.25f}), 16000, 1);
  fine.get_if<RuntimeData::Audio>()->stream_id = "tts";
  zero->record(fine);
  zero->record(RuntimeData::text("still here"));
  zero->record(RuntimeData(RuntimeData::Json{nlohmann::json{{"k", 1}}}));
  auto partial = std::move(*zero).finish();
  ASSERT_TRUE(partial.has_value()) << partial.error().chain();
  ASSERT_EQ(partial->audio_streams.size(), 2u);
  EXPECT_EQ(partial->audio_streams[0].wav_path, "");
  EXPECT_FALSE(fs::exists(zd / "audio-default.wav"));
  EXPECT_EQ(partial->audio_streams[1].wav_path, (zd / "audio-tts.wav").string());
  // Text and JSON are written by phases that run after audio, so these files show that the skipped
  // stream did not end finish.
  EXPECT_EQ(slurp(zd / "text.txt"), "still here");
  EXPECT_EQ(slurp(zd / "json.jsonl"), "{\"k\":1}\n");
  EXPECT_EQ(slurp(zd / "manifest.json"), render_capture_summary(*partial));

  // A regular file where a parent directory is needed makes creation fail whatever the user's
  // permissions, so the test also works when run as root.
  std::ofstream(dir_ / "file").put('x');
  auto blocked = CaptureRoot::create((dir_ / "file" / "sub").string(), std::nullopt);
  ASSERT_FALSE(blocked.has_value());
  // The message holds just the context with the path; the OS error text is not part of it.
  EXPECT_EQ(blocked.error().message, "create capture dir " + (dir_ / "file" / "sub").string());
}

}  // namespace
}  // namespace larkspindle::harness
