#pragma once

// One benchmark run: inputs loaded, an optional prewarm through a warm pool, one streaming
// session for every utterance, and for each utterance the input sent (a text, a whole clip, or
// 10 ms chunks followed by 1 s of silence, optionally paced at real time) while a collector task
// time-stamps the first and last response output. Latencies run from the end of speech (EOS),
// on the monotonic clock, and never go below 0.
//
// Progress lines go to standard error, each beginning "[bench]".
//
// Thread safety: one run is one task; each utterance adds one collector task, which owns the
// session's output receivers (and the capture) until the loop joins it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "larkspindle/base/task.h"
#include "larkspindle/harness/bench.h"
#include "larkspindle/manifest/manifest.h"
#include "larkspindle/session/pipeline_executor.h"

namespace larkspindle::harness {

inline constexpr size_t kChunkSamples = 480;              // 10 ms at 48 kHz
inline constexpr size_t kTrailingSilenceSamples = 48000;  // 1 s
inline constexpr auto kSettleWindow = std::chrono::milliseconds(800);

// The run. Errors carry the messages of the run loop and of the leaf functions.
base::Task<BenchResult<BenchReport>> run_benchmark(
    BenchOptions options, std::shared_ptr<session::PipelineExecutor> executor,
    manifest::ManifestPtr manifest);

// Readies the run's executor before its first session (the Python binding binds inline async
// nodes to the caller's loop through it).
using PrepareExecutor = std::function<base::Task<void>(session::PipelineExecutor&)>;

// `benchmark_pipeline` without Python: options text, manifest text and input paths in, the
// rendered report out (written first to the options' output_path when it names one).
base::Task<BenchResult<std::string>> benchmark_pipeline_text(
    std::string manifest_json, std::vector<std::string> input_paths,
    std::optional<std::string> options_json, PrepareExecutor prepare = {});

}  // namespace larkspindle::harness
