/*
 * Runs warm-up and measured utterances one after another through a single streaming session and
 * turns the instants of their outputs into latency rows and a report. run_benchmark loads the
 * inputs, prewarms a pool if asked, acquires the session, takes its output receivers once and then
 * awaits run_utterance in a loop. In each turn the receivers move into a spawned collector and
 * come back with its response, so they have one owner at a time. push_input fixes the EOS instant
 * from which make_row measures. The per-node snapshot is taken before the session closes, and
 * describe_run comes last because it consumes the options and the rows. benchmark_pipeline_text
 * wraps all this with parsing, executor creation and rendering.
 */
#include "larkspindle/harness/run_loop.h"

#include <cstdio>
#include <cstdlib>

#include "larkspindle/base/env.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/select.h"
#include "larkspindle/base/text.h"
#include "larkspindle/base/time.h"
#include "larkspindle/control/perf_aggregator.h"
#include "larkspindle/harness/capture.h"
#include "larkspindle/manifest/manifest_json.h"
#include "larkspindle/session/warm_session_pool.h"

namespace larkspindle::harness {

namespace {

using base::MonoTime;
using types::RuntimeData;

constexpr std::string_view kLogTarget = "larkspindle_ffi::bench";

template <class... Args>
void progress(fmt::format_string<Args...> f, Args&&... args) {
  const std::string line = fmt::format(f, std::forward<Args>(args)...);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Converts to seconds with negatives clamped to 0.0. For example 2,500,000,000 ns splits into 2
// and 500,000,000 and gives 2.5.
double secs(base::Duration d) {
  if (d.count() < 0) return 0.0;  // an output before EOS counts as 0
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // Whole seconds and the rest apart, so large counts keep their nanoseconds in the double.
  // NOLINTNEXTLINE(bugprone-integer-division)
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

// An instant that was not recorded stays nullopt, which keeps a missing output distinct from one
// that came before EOS and yields 0.0.
std::optional<double> since(const std::optional<MonoTime>& t, MonoTime eos) {
  if (!t) return std::nullopt;
  return secs(*t - eos);
}

// What one collector brings back. The audio and text tallies grow whichever output kind is
// benchmarked; first_emit and last_counted follow the requested kind alone.
struct CollectedResponse {
  // Set by the same value that first sets last_counted, so the two are both empty or both present.
  // Empty is what make_row reports as timed out.
  std::optional<std::pair<MonoTime, std::string>> first_emit;
  std::optional<MonoTime> first_audio;
  std::optional<MonoTime> first_text;
  // Moves forward with each value of the requested kind and so restarts the settle window. Other
  // values do not extend it.
  std::optional<MonoTime> last_counted;
  uint64_t audio_samples = 0;
  // Counts received audio values, not samples; the row shows it as tts_frames.
  uint64_t audio_values = 0;
  uint64_t text_values = 0;
  uint64_t text_chars = 0;
  // Stays 0 until audio arrives, which make_row tests before dividing by it.
  uint32_t last_sample_rate = 0;
  std::optional<std::string> first_text_payload;
  std::optional<UtteranceCapture> capture;
  // Returned to the loop because the next utterance listens on the same channels.
  session::OutputReceivers receivers;
};

// Gathers one utterance's outputs until 800 ms after the last counted one, the response timeout,
// or the closing of any output channel (after taking what the others still hold). Receivers are
// checked audio, data, video, in that order.
base::Task<CollectedResponse> collect_utterance_response(session::OutputReceivers receivers,
                                                         uint64_t timeout_secs,
                                                         BenchOutputKind kind,
                                                         std::optional<UtteranceCapture> capture) {
  base::Clock& clock = base::system_clock();
  CollectedResponse r;
  // One Notify serves all three channels, so a single wait covers them. Receivers that come back
  // from an earlier collector still carry it and skip the registration.
  if (!receivers.ready) {
    receivers.ready = std::make_shared<base::Notify>();
    for (auto* rx : {&receivers.audio, &receivers.data, &receivers.video})
      if (rx->valid()) rx->notify_on_ready(receivers.ready);
  }
  // Caps the timeout at 365 days, that is 31,536,000 s. A timeout of 0 puts the deadline at the
  // present, and the loop then ends at its first check with nothing received.
  const auto timeout = std::chrono::seconds(
      std::min<uint64_t>(timeout_secs, uint64_t{365} * 24 * 3600));  // no overflowing deadline
  const MonoTime deadline = clock.now() + timeout;
  std::array<base::Receiver<RuntimeData>*, 3> order{&receivers.audio, &receivers.data,
                                                    &receivers.video};
  for (;;) {
    // Before the first counted value only the deadline applies. With a deadline at 30 s, a last
    // counted value at 3.0 s gives a wake at 3.8 s, while one at 29.5 s leaves the deadline in
    // force.
    const MonoTime wake =
        r.last_counted ? std::min(deadline, *r.last_counted + kSettleWindow) : deadline;
    base::Notify::Waiter armed(*receivers.ready);  // from here on no value or end is missed
    // Checked before polling, so a value still queued when the wake instant has passed is not
    // taken here. If another utterance follows, its opening drain discards that value.
    if (clock.now() >= wake) break;
    std::optional<RuntimeData> got;
    size_t from = 0;
    bool closed = false;
    // Stops at the first value found, and the next pass starts again at audio, so waiting audio is
    // taken ahead of data and video. A channel that was not reached leaves `closed` untouched,
    // which is harmless because the flag matters only when nothing was got.
    for (size_t i = 0; i < order.size() && !got; ++i) {
      // A receiver that is not valid counts as a closed channel, so it ends the response as soon
      // as the others have nothing left.
      if (!order[i]->valid()) {
        closed = true;
        continue;
      }
      auto v = order[i]->try_recv();
      if (v) {
        got = std::move(*v);
        from = i;
      } else if (v.error() == base::TryRecvError::kDisconnected) {
        closed = true;
      }
    }
    // A closed channel ends the response once nothing is left to take: the session is over,
    // but what it produced before (the last utterance's flushed rest) is still in the others.
    if (!got && closed) break;
    if (!got) {
      // Wakes on channel activity or at the wake instant, whichever is first. Neither outcome is
      // inspected: the next pass polls the channels and checks the clock again.
      auto waiting = base::select(armed.wait(), clock.sleep_until(wake));
      co_await std::move(waiting);
      continue;
    }
    // The clock is read once per value, when it is taken from its channel, so first_emit and
    // first_audio set by the same value are equal.
    const MonoTime now = clock.now();
    // The index refers to `order`: 0 is audio, 1 is data. Video matches neither branch, and
    // neither it nor an unexpected type on the first two channels changes a time or a tally.
    if (from == 0) {
      if (const auto* a = got->get_if<RuntimeData::Audio>()) {
        if (!r.first_audio) r.first_audio = now;
        r.audio_samples += a->samples.as_slice().size();
        ++r.audio_values;
        r.last_sample_rate = a->sample_rate;
        if (kind == BenchOutputKind::kAudio) {
          if (!r.first_emit) r.first_emit.emplace(now, "audio");
          r.last_counted = now;
        }
      }
    } else if (from == 1) {
      if (const auto* t = got->get_if<RuntimeData::Text>()) {
        if (!r.first_text) r.first_text = now;
        if (!r.first_text_payload) r.first_text_payload = t->text;
        ++r.text_values;
        r.text_chars += base::code_point_count(t->text);
        if (kind == BenchOutputKind::kData) {
          if (!r.first_emit) r.first_emit.emplace(now, "text");
          r.last_counted = now;
        }
      }
    }
    // Runs for each value taken, including video and the kinds that are not counted above, so a
    // capture can hold more than the row's figures show.
    if (capture) capture->record(*got);
  }
  r.capture = std::move(capture);
  r.receivers = std::move(receivers);
  co_return r;
}

// Discards whatever is queued, until each channel reports empty or disconnected. Without it, late
// output of the previous utterance would be stamped as the first emit of the next one.
void drain(session::OutputReceivers& rx) {
  for (auto* r : {&rx.audio, &rx.video, &rx.data}) {
    if (!r->valid()) continue;
    while (r->try_recv()) {
    }
  }
}

// Labels the samples as mono at kBenchSampleRate without converting them, so callers must pass
// samples already in that form.
RuntimeData audio_value(std::vector<float> samples, std::optional<uint64_t> timestamp_us) {
  RuntimeData::Audio a;
  a.samples = types::AudioSamples(std::move(samples));
  a.sample_rate = kBenchSampleRate;
  a.channels = 1;
  a.timestamp_us = timestamp_us;
  return a;
}

std::string debug_tag(const std::optional<std::string>& tag) {
  return tag ? fmt::format("Some(\"{}\")", *tag) : std::string("None");
}

// Shared by reference between run_utterance, which sets `start`, and push_input, which fills
// `eos`. Read `eos` only after the push has been awaited.
struct Push {
  MonoTime start;
  std::optional<MonoTime> eos;
};

// Sends one input in its mode; notes the EOS instant in `push`.
base::Task<BenchResult<void>> push_input(session::StreamSessionHandle& session,
                                         const BenchInput& input, const BenchOptions& o,
                                         Push& push) {
  base::Clock& clock = base::system_clock();
  auto send = [&](RuntimeData v) {
    return session.send_input(session::TransportData::create(std::move(v)));
  };
  if (input.kind == BenchInput::Kind::kText) {
    auto sending = send(RuntimeData::text(input.text));
    auto sent = co_await std::move(sending);
    if (!sent)
      co_return std::unexpected(
          BenchError::of(fmt::format("send_input(text): {}", sent.error().message())));
    // Read after the send has completed, so time spent in send_input is not part of the latency.
    // An output that arrives during the send comes out as 0 through secs.
    push.eos = clock.now();
    co_return BenchResult<void>{};
  }
  if (o.single_shot) {
    // The whole clip goes as one value with timestamp 0 and no trailing silence. EOS is therefore
    // noted when this send completes, as for text.
    auto sending = send(audio_value(input.samples, 0));
    auto sent = co_await std::move(sending);
    if (!sent) {
      co_return std::unexpected(
          BenchError::of(fmt::format("send_input(single_shot): {}", sent.error().message())));
    }
    push.eos = clock.now();
    co_return BenchResult<void>{};
  }
  // Chunks run over the clip and the silence as one stretch. A clip of 1000 samples gives a total
  // of 49000 and 103 chunks: chunk 2 holds the last 40 real samples plus 440 zeros, and chunk 102
  // has only 40 samples.
  const size_t clip = input.samples.size();
  const size_t total = clip + kTrailingSilenceSamples;
  for (size_t k = 0; kChunkSamples * k < total; ++k) {
    const size_t begin = kChunkSamples * k;
    const size_t end = std::min(begin + kChunkSamples, total);
    // EOS is the moment before the first chunk made of silence alone is sent; with 1000 clip
    // samples that is chunk 3, which begins at 1440. The silence spans 100 chunks' worth of
    // samples, so such a chunk always exists and a completed push leaves `eos` set.
    if (!push.eos && begin >= clip) push.eos = clock.now();
    // Starting from zeros means that copying the real samples is enough: the rest of a partly
    // filled chunk, and all of a later one, is already silence.
    std::vector<float> chunk(end - begin, 0.0f);
    if (begin < clip) {
      const size_t real = std::min(end, clip) - begin;
      std::copy_n(input.samples.data() + begin, real, chunk.data());
    }
    // Timestamps are in microseconds and follow the chunk index, not the clock: chunk 3 carries
    // 30,000 even when it is sent unpaced.
    auto sending = send(audio_value(std::move(chunk), 10000 * static_cast<uint64_t>(k)));
    auto sent = co_await std::move(sending);
    if (!sent)
      co_return std::unexpected(
          BenchError::of(fmt::format("send_input: {}", sent.error().message())));
    if (o.realtime_pace) {
      // Absolute deadlines from the push start: a late send does not shift the later ones.
      const MonoTime due = push.start + std::chrono::milliseconds(10) * (k + 1);
      if (clock.now() < due) {
        auto sleeping = clock.sleep_until(due);
        co_await std::move(sleeping);
      }
    }
  }
  co_return BenchResult<void>{};
}

// Pure conversion of a response into a row. The optional times stay empty when their output did
// not occur, so they are not mistaken for a latency of 0.
UtteranceRow make_row(uint64_t i, bool warmup, const BenchInput& input, double push_secs,
                      MonoTime eos, const CollectedResponse& r) {
  UtteranceRow row;
  row.idx = i;
  row.is_warmup = warmup;
  row.source_wav = input.label;
  row.audio_duration_secs = input.duration_secs;
  row.push_secs = push_secs;
  if (r.first_emit) {
    row.eos_to_first_emit_secs = secs(r.first_emit->first - eos);
    row.first_emit_kind = r.first_emit->second;
  }
  row.eos_to_last_emit_secs = since(r.last_counted, eos);
  row.eos_to_first_audio_emit_secs = since(r.first_audio, eos);
  row.eos_to_first_text_emit_secs = since(r.first_text, eos);
  // The TTS times are copies of the emit times, filled in only when audio is the benchmarked kind.
  // In a text run they stay empty even if audio arrived.
  if (row.first_emit_kind == "audio") {
    row.eos_to_first_tts_secs = row.eos_to_first_emit_secs;
    row.eos_to_last_tts_secs = row.eos_to_last_emit_secs;
  }
  // 72,000 samples at a rate of 24,000 give 3.0 s. A rate of 0, as when no audio came, gives 0.0
  // instead of a division by zero.
  row.tts_audio_secs = r.last_sample_rate == 0 ? 0.0
                                               : static_cast<double>(r.audio_samples) /
                                                     static_cast<double>(r.last_sample_rate);
  row.tts_frames = r.audio_values;
  row.text_frames = r.text_values;
  row.text_chars = r.text_chars;
  row.text_first_payload = r.first_text_payload;
  // True whenever no value of the requested kind arrived. That includes a response ended by a
  // closed channel, and one that produced only the other kind.
  row.timed_out = !r.first_emit;
  return row;
}

// Closes the session when the run ends early: a dropped handle would leave it running.
struct SessionCloser {
  session::StreamSessionHandlePtr session;
  ~SessionCloser() {
    // Empty before the session is acquired and again after the normal close, and then there is
    // nothing to do.
    if (!session) return;
    // A destructor cannot await, so ownership passes through a raw pointer to a spawned task.
    // Nothing else owns the session between this release and the new handle built in the call
    // below.
    auto* raw = session.release();
    // The lambda captures nothing and takes the handle as a parameter. Parameters live in the
    // coroutine frame, whereas captures would die with this temporary lambda while the close is
    // still pending.
    base::spawn([](session::StreamSessionHandlePtr s) -> base::Task<void> {
      auto closing = s->close();
      // The run has already failed or ended; a close that fails as well has no caller left to
      // tell, and the session is released either way.
      (void)co_await std::move(closing);
    }(session::StreamSessionHandlePtr(raw)));
  }
};

// What the run notes about itself before the first utterance.
struct RunStart {
  bool perf_tap = false;
  uint32_t perf_window = 0;
  uint64_t started_at = 0;
  std::vector<std::string> node_order;
};

RunStart start_run(const BenchOptions& o, const manifest::Manifest& manifest) {
  RunStart run;
  // The environment settings are read here once, so the notes and the config in the report
  // describe the same values.
  run.perf_tap = perf_tap_from_env();
  const std::optional<std::string> window_env = base::env_text("LARKSPINDLE_PERF_WINDOW_MS");
  run.perf_window = perf_window_ms_from(window_env);
  if (!run.perf_tap) {
    progress(
        "[bench] WARNING: LARKSPINDLE_PERF_TAP is not set \u2014 per-node percentiles will not be "
        "collected. Set it (plus a long LARKSPINDLE_PERF_WINDOW_MS like 600000) for full "
        "breakdown.\n");
  }
  run.started_at = unix_ms_now();
  for (const auto& n : manifest.nodes) run.node_order.push_back(n.id);
  progress("[bench] manifest: {} ({} nodes, {} connections)\n", o.manifest_label,
           manifest.nodes.size(), manifest.connections.size());
  return run;
}

// The warm pool the session comes from when the options ask for one; none otherwise. The
// executor holds its default pool weakly: the caller keeps the pool for the run.
base::Task<BenchResult<std::shared_ptr<session::WarmSessionPool>>> prewarm_pool(
    const BenchOptions& o, session::PipelineExecutor& executor, manifest::ManifestPtr manifest) {
  // A null pool is a success, not an error: the caller goes on to create its session without one.
  if (!o.prewarm) co_return nullptr;
  base::Clock& clock = base::system_clock();
  progress(
      "[bench] prewarming pipeline (loads models \u2014 may take 30-60s for cold caches)...\n");
  const MonoTime t0 = clock.now();
  std::shared_ptr<session::WarmSessionPool> pool =
      session::WarmSessionPool::create(executor.pool_builder());
  auto prewarming = pool->prewarm(session::PipelineExecutor::pool_manifest(std::move(manifest)));
  auto prewarmed = co_await std::move(prewarming);
  if (!prewarmed) {
    progress("[bench] ERROR during prewarm: {}\n", prewarmed.error().message());
    co_return std::unexpected(BenchError::of(
        fmt::format("WarmSessionPool::prewarm failed: {}", prewarmed.error().message())));
  }
  // Installed only after prewarming has succeeded, and before acquire_session asks the executor
  // for a session.
  executor.set_default_pool(pool);
  progress("[bench] prewarm complete in {:.2f}s\n", static_cast<float>(secs(clock.now() - t0)));
  co_return pool;
}

// Turns a create_session failure into a BenchError. On success the handle moves to the caller,
// which must put it under a SessionCloser at once so that later early returns still close it.
base::Task<BenchResult<session::StreamSessionHandlePtr>> acquire_session(
    session::PipelineExecutor& executor, manifest::ManifestPtr manifest) {
  base::Clock& clock = base::system_clock();
  const MonoTime t_acquire = clock.now();
  auto creating = executor.create_session(std::move(manifest));
  auto created = co_await std::move(creating);
  if (!created) {
    co_return std::unexpected(
        BenchError::of(fmt::format("create_session failed: {}", created.error().message())));
  }
  progress("[bench] session acquired (warm) in {:.2f}s (id={})\n",
           static_cast<float>(secs(clock.now() - t_acquire)), (*created)->session_id());
  co_return std::move(*created);
}

// The capture root when the options name a capture directory; none otherwise.
BenchResult<std::optional<CaptureRoot>> open_capture_root(const BenchOptions& o) {
  // An empty optional inside a successful result means capturing is off, which run_utterance tests
  // for each utterance.
  if (!o.capture_dir) return std::optional<CaptureRoot>();
  // Failing to create the root ends the run, while the result of write_run_json is discarded and
  // cannot stop it.
  auto root = CaptureRoot::create(*o.capture_dir, o.capture_tag);
  if (!root) return std::unexpected(std::move(root.error()).wrap("initialize capture root"));
  (void)root->write_run_json(o.manifest_label);
  progress("[bench] capturing per-utterance output to {} (tag={})\n", root->dir(),
           debug_tag(o.capture_tag));
  return std::optional<CaptureRoot>(std::move(*root));
}

// A capture that cannot be finished is only reported on standard error; the utterance's row has
// already been built and is kept. Numbers are printed from 1, so index 0 shows as utterance 1.
void report_capture(uint64_t i, UtteranceCapture capture) {
  auto finished = std::move(capture).finish();
  if (finished) {
    const CaptureSummary& s = *finished;
    progress(
        "[bench] utt {:>3} captured: audio_streams={} text_chunks={} json={} video={} "
        "images={} tensors={} bins={} -> {}\n",
        i + 1, s.audio_streams.size(), s.text_chunks, s.json_events, s.video_frames, s.images,
        s.tensors, s.binaries, s.utt_dir);
  } else {
    progress("[bench] utt {:>3} capture finish failed: {}\n", i + 1, finished.error().chain());
  }
}

// Utterance `i` of `total`: pushes the input, collects the response, and writes its capture.
// The last utterance ends the session's input. `receivers` are handed to the collector and
// come back with its response.
base::Task<BenchResult<UtteranceRow>> run_utterance(
    session::StreamSessionHandle& sess, session::OutputReceivers& receivers, const BenchOptions& o,
    const BenchInput& input, uint64_t i, uint64_t total,
    const std::optional<CaptureRoot>& capture_root) {
  base::Clock& clock = base::system_clock();
  // The first o.warmup indices are warm-up: with 2 warm-up and 3 measured utterances, 0 and 1 are
  // warm-up and 2 to 4 are measured.
  const bool warmup = i < o.warmup;
  progress("[bench] utt {:>3}/{} {} src={} dur={:.2f}s\n", i + 1, total,
           warmup ? "warmup" : "measure", input.label, input.duration_secs);
  drain(receivers);
  std::optional<UtteranceCapture> capture;
  if (capture_root) {
    auto made = UtteranceCapture::create(*capture_root, i, warmup);
    if (!made) co_return std::unexpected(std::move(made.error()).wrap("create utterance capture"));
    capture.emplace(std::move(*made));
  }
  // The start is read after the drain and the capture setup, so neither counts towards push_secs
  // or delays the pacing schedule.
  Push push{clock.now(), std::nullopt};
  // Spawned before the push so that outputs arriving while input is still being sent get their
  // true times. It takes its arguments by value because it may outlive this call when the push
  // fails. The response timeout runs from the collector's start, not from EOS: a 10 s clip sent at
  // real-time pace uses about 11 s of it.
  auto collector = base::spawn(collect_utterance_response(
      std::move(receivers), o.response_timeout_secs, o.output_kind, std::move(capture)));
  auto pushing = push_input(sess, input, o, push);
  auto pushed = co_await std::move(pushing);
  // The receivers are still with the collector here, so the caller cannot start another utterance
  // after this error and must end the run.
  if (!pushed) co_return std::unexpected(std::move(pushed.error()));
  // Covers the trailing silence and the pacing too: a paced clip of 1000 samples takes about 1.03
  // s for its 103 chunks.
  const double push_secs = secs(clock.now() - push.start);
  const MonoTime eos = push.eos.value_or(clock.now());
  if (i + 1 == total) {
    // The last utterance ends the input: the nodes hand over what they still hold (a chunk's
    // rest, a pending sentence, a filter tail), which belongs to this utterance's response;
    // the outputs then end, and the collector with them.
    auto ending = sess.end_input();
    co_await std::move(ending);
  }
  auto joining = collector.join();
  auto joined = co_await std::move(joining);
  if (!joined) {
    co_return std::unexpected(
        BenchError::of(fmt::format("recv task join failed: {}",
                                   joined.error().is_cancelled() ? std::string("task was cancelled")
                                                                 : joined.error().message)));
  }
  CollectedResponse& r = *joined;
  // Must happen before the next utterance, whose drain and collector use these receivers.
  receivers = std::move(r.receivers);
  UtteranceRow row = make_row(i, warmup, input, push_secs, eos, r);
  if (row.eos_to_first_emit_secs) {
    progress(
        "[bench]   utt {:>3} first_emit={} ttfx={:.0f}ms response_dur={:.2f}s audio={:.2f}s/{}f "
        "text={}c/{}f\n",
        i + 1, *row.first_emit_kind, *row.eos_to_first_emit_secs * 1000.0,
        row.eos_to_last_emit_secs.value_or(0.0), row.tts_audio_secs, row.tts_frames, row.text_chars,
        row.text_frames);
  } else {
    progress("[bench]   utt {:>3} TIMEOUT (>{:.0f}s)\n", i + 1,
             static_cast<double>(o.response_timeout_secs));
  }
  // The capture is finished for timed-out utterances as well, since it may hold outputs that were
  // not counted.
  if (r.capture) report_capture(i, std::move(*r.capture));
  co_return row;
}

// The figures of the measured utterances (not warm-up, not timed out) and the per-node
// snapshot; taken before the session closes.
void summarise_utterances(BenchReport& report, const std::vector<UtteranceRow>& rows, double wall,
                          control::PerfAggregator* perf) {
  // Without an aggregator the field becomes a JSON null.
  report.per_node = perf ? perf->snapshot().to_json() : nlohmann::json(nullptr);
  // Holds pointers into `rows`, so `rows` must not change until the statistics are computed. It is
  // empty when every measured utterance timed out.
  std::vector<const UtteranceRow*> measured;
  for (const UtteranceRow& row : rows)
    if (!row.is_warmup && !row.timed_out) measured.push_back(&row);
  report.end_to_end = compute_latency_stats(measured, wall);
}

// What the report says about the run itself: its options, settings, host and rows.
void describe_run(BenchReport& report, BenchOptions o, RunStart run, double wall,
                  const manifest::Manifest& manifest, std::vector<UtteranceRow> rows) {
  report.notes = bench_notes(run.perf_tap, run.perf_window, o.warmup);
  report.started_at_unix_ms = run.started_at;
  report.wall_clock_secs = wall;
  report.manifest_path = o.manifest_label;
  report.manifest_metadata_name = manifest.metadata.name;
  // Filled by position, so the order here must follow the config's own declaration. The paths are
  // moved out of the options, which this function owns as a copy or moved value.
  report.config = BenchRunConfig{o.utterances,
                                 o.warmup,
                                 o.realtime_pace,
                                 o.single_shot,
                                 o.output_kind,
                                 o.response_timeout_secs,
                                 std::move(o.input_paths),
                                 run.perf_tap,
                                 run.perf_window};
  report.host = current_host();
  report.utterances = std::move(rows);
  report.node_order = std::move(run.node_order);
}

}  // namespace

base::Task<BenchResult<BenchReport>> run_benchmark(
    BenchOptions o, std::shared_ptr<session::PipelineExecutor> executor,
    manifest::ManifestPtr manifest) {
  base::Clock& clock = base::system_clock();
  RunStart run = start_run(o, *manifest);
  // Loaded before prewarming and session creation, so an input that fails to load ends the run
  // before those slower steps.
  auto inputs = load_bench_inputs(o.input_paths);
  if (!inputs) co_return std::unexpected(std::move(inputs.error()));

  // Declared ahead of the guard and therefore destroyed after it, on early returns too.
  std::shared_ptr<session::WarmSessionPool> pool;  // held for the run (see prewarm_pool)
  {
    manifest::ManifestPtr arg = manifest;
    auto prewarming = prewarm_pool(o, *executor, std::move(arg));
    auto prewarmed = co_await std::move(prewarming);
    if (!prewarmed) co_return std::unexpected(std::move(prewarmed.error()));
    pool = std::move(*prewarmed);
  }
  // From the moment it holds the session, any co_return below closes the session through this
  // guard.
  SessionCloser guard;
  {
    manifest::ManifestPtr arg = manifest;
    auto acquiring = acquire_session(*executor, std::move(arg));
    auto acquired = co_await std::move(acquiring);
    if (!acquired) co_return std::unexpected(std::move(acquired.error()));
    guard.session = std::move(*acquired);
  }
  // Refers to the handle inside the guard and is valid only until the guard is reset near the end.
  session::StreamSessionHandle& sess = *guard.session;
  std::shared_ptr<control::PerfAggregator> perf = sess.perf();
  // The receivers can be taken once per session, which is why the loop passes the same set from
  // one utterance to the next.
  auto taken = sess.take_output_receivers();
  if (!taken) co_return std::unexpected(BenchError::of("output receivers already taken"));
  session::OutputReceivers receivers = std::move(*taken);
  auto capture_root = open_capture_root(o);
  if (!capture_root) co_return std::unexpected(std::move(capture_root.error()));

  const uint64_t total = o.warmup + o.utterances;
  std::vector<UtteranceRow> rows;
  // The reservation stops at 1,048,576 rows so that a huge utterance count does not claim its
  // memory up front; the vector still grows beyond that.
  rows.reserve(static_cast<size_t>(std::min<uint64_t>(total, 1u << 20)));
  const MonoTime run_start = clock.now();
  for (uint64_t i = 0; i < total; ++i) {
    // Inputs are reused in turn: with 3 inputs, 5 utterances use 0, 1, 2, 0, 1. The remainder
    // needs at least one loaded input.
    const BenchInput& input = (*inputs)[i % inputs->size()];
    // run_utterance takes references to these locals, which is sound because it is awaited to its
    // end before they can change or go away.
    auto running = run_utterance(sess, receivers, o, input, i, total, *capture_root);
    auto row = co_await std::move(running);
    if (!row) co_return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  // Spans all utterances including warm-up, but not prewarming, session creation, the GPU probe or
  // the close.
  const double wall = secs(clock.now() - run_start);

  BenchReport report;
  summarise_utterances(report, rows, wall, perf.get());
  auto probing = probe_gpu();
  report.gpu = co_await std::move(probing);
  {
    // The close result is discarded because the figures have already been collected and a failed
    // close does not change them.
    auto closing = sess.close();
    (void)co_await std::move(closing);
    guard.session.reset();  // closed already: nothing left for the guard to do
  }
  // Last use of the options, run data and rows, all of which are moved away here.
  describe_run(report, std::move(o), std::move(run), wall, *manifest, std::move(rows));
  co_return report;
}

base::Task<BenchResult<std::string>> benchmark_pipeline_text(
    std::string manifest_json, std::vector<std::string> input_paths,
    std::optional<std::string> options_json, PrepareExecutor prepare) {
  // The options are parsed first, so malformed ones are reported before the manifest is looked at.
  auto ffi = parse_bench_options(options_json);
  if (!ffi) co_return std::unexpected(std::move(ffi.error()));
  const uint64_t start_ms = unix_ms_now();
  auto parsed = manifest::read_manifest_text(manifest_json);
  if (!parsed) {
    co_return std::unexpected(
        BenchError::of(parsed.error().to_string()).wrap("failed to parse manifest JSON"));
  }
  manifest::ManifestPtr manifest = std::make_shared<const manifest::Manifest>(std::move(*parsed));
  auto options = bench_options_from(*ffi, std::move(input_paths));
  if (!options) co_return std::unexpected(std::move(options.error()));
  std::shared_ptr<session::PipelineExecutor> executor =
      session::PipelineExecutor::create(ffi_bench_executor_config(start_ms));
  // An empty function tests false and is skipped. Otherwise it must finish before run_benchmark,
  // which creates the session on this executor.
  if (prepare) co_await prepare(*executor);
  auto running = run_benchmark(std::move(*options), executor, manifest);
  auto report = co_await std::move(running);
  if (!report) {
    LK_LOG(debug, kLogTarget, "benchmark failed: {}", report.error().chain());
    co_return std::unexpected(std::move(report.error()));
  }
  if (ffi->output_path) {
    // If writing fails, the caller gets that error in place of the rendered report, although the
    // benchmark itself succeeded.
    auto written = write_report(*ffi->output_path, *report);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
  co_return render_report(*report);
}

}  // namespace larkspindle::harness
