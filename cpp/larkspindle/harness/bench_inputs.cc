// Inputs, path components and the GPU probe of a benchmark run.

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "larkspindle/base/process.h"
#include "larkspindle/base/text.h"
#include "larkspindle/base/time.h"
#include "larkspindle/base/utf8.h"
#include "larkspindle/harness/bench.h"
#include "larkspindle/nodes/audio/offline_resample.h"
#include "larkspindle/types/error.h"
#include "larkspindle/types/wav.h"

namespace larkspindle::harness {

namespace {

// The extension of the last path component, lower-cased in ASCII; none for "name" and ".name".
std::optional<std::string> extension_of(std::string_view path) {
  // Cutting at the last slash first keeps a dot in a directory name out of it: "runs.v2/prompt"
  // has no extension and is therefore loaded as WAV.
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(last.substr(dot + 1));
  if (!base::is_valid_utf8(ext)) return std::nullopt;
  return base::ascii_lower(ext);
}

// The whole file, or the OS error text.
BenchResult<std::string> read_file(const std::string& path) {
  auto fail = [](int code) {
    return std::unexpected(BenchError::of(types::IoError::from_errno(code).to_string()));
  };
  // The OS would stop at a NUL and open another file than the one named.
  if (path.find('\0') != std::string::npos) return fail(EINVAL);
  std::error_code ec;
  // Opening a directory for reading can succeed on Linux and fail only at the first read, so it is
  // turned away here. With `ec` the check does not throw; a path it cannot examine falls through
  // to the open below.
  if (std::filesystem::is_directory(path, ec)) return fail(EISDIR);
  std::ifstream f(path, std::ios::binary);
  if (!f) return fail(errno);
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  if (f.bad()) return fail(EIO);
  return bytes;
}

BenchResult<BenchInput> load_text(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    return std::unexpected(
        std::move(bytes.error()).wrap(fmt::format("read text prompt: {}", path)));
  }
  // The raw bytes are checked before trimming, so one broken sequence anywhere refuses the whole
  // file.
  if (auto bad = base::utf8_check(*bytes)) {
    return std::unexpected(
        BenchError::of(bad->to_string()).wrap(fmt::format("read text prompt: {}", path)));
  }
  // A file of white space alone trims to nothing and is refused like an empty one, so a loaded
  // text input has at least one character to send.
  std::string text(base::trim_white_space(*bytes));
  if (text.empty())
    return std::unexpected(BenchError::of(fmt::format("text input is empty: {}", path)));
  BenchInput in;
  in.kind = BenchInput::Kind::kText;
  in.text = std::move(text);
  in.label = path;
  return in;
}

BenchResult<BenchInput> load_wav(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    return std::unexpected(std::move(bytes.error()).wrap(fmt::format("read wav: {}", path)));
  }
  auto wav = types::read_wav(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  if (!wav) {
    // The decoder's reason is part of the message: "Failed to read WAV header" alone would not
    // tell a user what is wrong with the file.
    return std::unexpected(
        BenchError::of(fmt::format("parse wav {}: {}", path, wav.error().to_string())));
  }
  // Downmixing comes before the rate conversion, so the converter gets a single channel. Samples
  // that are already mono are moved, not copied.
  std::vector<float> mono = wav->channels > 1
                                ? nodes::audio::downmix_to_mono(wav->samples, wav->channels)
                                : std::move(wav->samples);
  if (wav->sample_rate != kBenchSampleRate) {
    auto converted = nodes::audio::resample_input(mono, wav->sample_rate, kBenchSampleRate);
    if (!converted) {
      return std::unexpected(
          BenchError::of(converted.error().text())
              .wrap(fmt::format("resample {} -> {}", wav->sample_rate, kBenchSampleRate)));
    }
    mono = std::move(*converted);
  }
  BenchInput in;
  in.kind = BenchInput::Kind::kAudio;
  // Counted after conversion, so the divisor matches the samples: one second recorded at 16000 Hz
  // is about 48000 samples here and gives 1.0. The size must be read before `mono` is moved from
  // on the next line.
  in.duration_secs = static_cast<double>(mono.size()) / kBenchSampleRate;
  in.samples = std::move(mono);
  in.label = path;
  return in;
}

template <class T>
T number_or_zero(std::string_view piece) {
  // A leading "+" is dropped by hand because from_chars does not accept one. The digit test then
  // also turns away a lone "+", "+-5" and text such as "[N/A]", all of which give 0.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  T v{};
  if (piece.empty() || piece.front() < '0' || piece.front() > '9') return 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  // The number must fill the whole piece and fit T: "512" gives 512, while "512 MiB" or a value
  // too large for T gives 0.
  if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return v;
}

}  // namespace

BenchResult<std::vector<BenchInput>> load_bench_inputs(const std::vector<std::string>& paths) {
  if (paths.empty()) {
    return std::unexpected(BenchError::of("at least one --input (.wav or .txt) is required"));
  }
  std::vector<BenchInput> inputs;
  inputs.reserve(paths.size());
  for (const std::string& path : paths) {
    // The extension alone picks the loader; the content is not looked at. A path without an
    // extension goes to load_wav and fails there if it is not WAV.
    const auto ext = extension_of(path);
    const bool text = ext && (*ext == "txt" || *ext == "md" || *ext == "prompt");
    auto in = text ? load_text(path) : load_wav(path);
    // The first input that fails ends the load, and those already read are dropped; the caller
    // gets every input, in the order given, or an error.
    if (!in) return std::unexpected(std::move(in.error()));
    inputs.push_back(std::move(*in));
  }
  return inputs;
}

std::string sanitize_path_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    // The lead byte of a multi-byte character is outside these ranges, so the character turns into
    // "_" here and its remaining bytes are skipped below: "a/é b" becomes "a___b".
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    out.push_back(keep ? c : '_');
    // One "_" per character: skip the rest of a multi-byte sequence (a broken byte counts alone).
    const size_t len = base::utf8_sequence_length(text, i);
    i += len == 0 ? 1 : len;
  }
  return out;
}

std::vector<BenchGpuInfo> parse_gpu_rows(std::string_view stdout_text) {
  // The line and piece views below point into this copy, so it has to outlive the loop; the name
  // is copied into its own string before the function returns.
  const std::string text = base::utf8_lossy(stdout_text);
  std::vector<BenchGpuInfo> gpus;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A final line break leaves `rest` empty and ends the loop, so it adds no extra line.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> pieces;
    for (;;) {
      const size_t comma = line.find(',');
      pieces.push_back(base::trim_white_space(line.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
    // Blank and short lines are skipped, and pieces after the fourth are ignored. "GPU A, 24576,
    // 1024, 37" gives a total of 24576, 1024 used and 37 percent; an unreadable number becomes 0
    // but keeps the row.
    if (pieces.size() < 4) continue;
    BenchGpuInfo g;
    g.name = std::string(pieces[0]);
    g.memory_total_mib = number_or_zero<uint64_t>(pieces[1]);
    g.memory_used_mib = number_or_zero<uint64_t>(pieces[2]);
    g.utilization_pct = number_or_zero<uint32_t>(pieces[3]);
    gpus.push_back(std::move(g));
  }
  return gpus;
}

base::Task<std::vector<BenchGpuInfo>> probe_gpu() {
  base::Command cmd({"nvidia-smi", "--query-gpu=name,memory.total,memory.used,utilization.gpu",
                     "--format=csv,noheader,nounits"});
  // A wedged driver can keep the tool from answering; the report must still come out.
  auto ran = co_await base::timeout(std::chrono::seconds(10), base::run_process(std::move(cmd)));
  // Checked from the outside in: the time limit, then whether the process ran, then its exit
  // status. Each failure gives the same empty list, so a machine without the tool still gets its
  // report.
  if (!ran || !*ran || !(*ran)->status.success()) co_return std::vector<BenchGpuInfo>{};
  co_return parse_gpu_rows((*ran)->stdout_text);
}

}  // namespace larkspindle::harness
