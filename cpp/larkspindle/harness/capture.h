#pragma once

// The capture directory of a benchmark run: run.json at the root and one directory per utterance
// ("utt-{:03}-{warmup|measure}[-{tag}]") holding every output the session sent back, as WAV,
// text, JSON lines and raw files, plus a manifest.json summary.
//
// No name that comes from the pipeline or the caller's tag leads outside the root: stream ids
// pass through sanitize_path_component, and "." and ".." components of the tag are replaced (a
// tag may still nest directories with "/").
//
// Thread safety: a CaptureRoot is immutable; an UtteranceCapture has one owner at a time.

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "larkspindle/harness/bench.h"
#include "larkspindle/types/runtime_data.h"

namespace larkspindle::harness {

inline constexpr std::string_view kCaptureSchema = "larkspindle-bench-capture/v1";

class CaptureRoot {
 public:
  // Creates the directory and its missing parents. Error: "create capture dir {}".
  static BenchResult<CaptureRoot> create(std::string root, std::optional<std::string> tag);
  // Writes run.json ({"manifest", "schema", "tag"}). Error: the bare OS error.
  BenchResult<void> write_run_json(const std::string& manifest_label) const;

  const std::string& dir() const { return root_; }
  const std::optional<std::string>& tag() const { return tag_; }

 private:
  CaptureRoot(std::string root, std::optional<std::string> tag)
      : root_(std::move(root)), tag_(std::move(tag)) {}
  std::string root_;
  std::optional<std::string> tag_;
};

struct AudioStreamCapture {
  std::string stream_id;
  uint64_t samples = 0;
  uint32_t sample_rate = 0;
  uint32_t channels = 0;
  double seconds = 0.0;
  uint64_t frames = 0;
  std::string wav_path;  // empty when the stream's format cannot be written as a WAV file
};

struct CaptureSummary {
  std::string utt_dir;
  std::vector<AudioStreamCapture> audio_streams;
  uint64_t text_bytes = 0;
  uint64_t text_chunks = 0;
  uint64_t json_events = 0;
  uint64_t video_frames = 0;
  std::vector<std::string> video_streams;
  uint64_t images = 0;
  uint64_t tensors = 0;
  uint64_t binaries = 0;
  uint64_t control_messages = 0;
  uint64_t file_refs = 0;
};
// The summary in its declared key order, pretty-printed (the content of manifest.json).
std::string render_capture_summary(const CaptureSummary& summary);

class UtteranceCapture {
 public:
  // The utterance's directory (index from 0, shown from 1), created with its parents.
  // Error: "create utt capture dir {}".
  static BenchResult<UtteranceCapture> create(const CaptureRoot& root, uint64_t index,
                                              bool is_warmup);
  // Keeps one output value in memory.
  void record(const types::RuntimeData& value);
  // Writes every file and manifest.json; the first failure ends it.
  BenchResult<CaptureSummary> finish() &&;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  struct AudioBuffer {
    std::vector<float> samples;
    uint64_t frames = 0;
    uint32_t sample_rate = 0;
    uint32_t channels = 0;
  };
  struct VideoFrame {
    types::Bytes bytes;
    std::string format;
    std::optional<std::string> codec;
    uint32_t width = 0, height = 0;
    uint64_t frame_number = 0, timestamp_us = 0;
    bool keyframe = false;
  };
  struct Image {
    std::optional<uint64_t> timestamp_us;
    types::Bytes bytes;
    std::string format;
    uint32_t width = 0, height = 0;
  };
  struct Tensor {
    types::Bytes bytes;
    std::vector<int64_t> shape;
    std::string dtype;
  };

  explicit UtteranceCapture(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // The phases of finish, in its order: each writes the files of one kind of value and notes
  // them in the summary.
  BenchResult<void> write_audio(CaptureSummary& s) const;
  BenchResult<void> write_text(CaptureSummary& s) const;
  BenchResult<void> write_json(CaptureSummary& s) const;
  BenchResult<void> write_video(CaptureSummary& s) const;
  BenchResult<void> write_images(CaptureSummary& s) const;
  BenchResult<void> write_tensors(CaptureSummary& s) const;
  BenchResult<void> write_binaries(CaptureSummary& s) const;
  // Control messages and file references, one JSON line each.
  BenchResult<void> write_event_lines(CaptureSummary& s) const;

  std::filesystem::path dir_;
  std::vector<std::string> texts_;
  std::vector<nlohmann::json> json_;
  std::map<std::optional<std::string>, AudioBuffer> audio_;
  std::map<std::optional<std::string>, std::vector<VideoFrame>> video_;
  std::vector<Image> images_;
  std::vector<Tensor> tensors_;
  std::vector<types::Bytes> binaries_;
  std::vector<nlohmann::json> control_;
  std::vector<nlohmann::json> files_;
};

// The tag as used in directory names: "." and ".." components replaced by "_" / "__", NUL by "_".
std::string capture_tag_path(std::string_view tag);

}  // namespace larkspindle::harness
