/*
 * Collects the outputs of a benchmark utterance in memory and then writes them to a directory of
 * their own. CaptureRoot::create makes the shared root, and UtteranceCapture::create derives a
 * subdirectory from it. From then on record sorts values into per-kind buffers without touching
 * the disk, and finish runs the write phases over those buffers. The phases fill in one
 * CaptureSummary, which is rendered last as manifest.json, so the manifest is written only after
 * every phase has succeeded. The file helpers return plain errno values with 0 for success, and
 * fs_error turns a failure into a BenchError.
 */
#include "larkspindle/harness/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "larkspindle/base/json_writer.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/text.h"
#include "larkspindle/types/error.h"
#include "larkspindle/types/wav.h"

namespace larkspindle::harness {

namespace {

constexpr std::string_view kCaptureLogTarget = "larkspindle_ffi::bench";

using OJson = nlohmann::ordered_json;
namespace fs = std::filesystem;
using types::RuntimeData;

std::string io_text(int code) { return types::IoError::from_errno(code).to_string(); }

// Creates or truncates `path` and writes all of `data`; the errno on failure (0 on success).
int write_whole(const fs::path& path, std::string_view data) {
  // O_TRUNC makes a second run into the same directory replace a file instead of leaving the tail
  // of a longer old one. O_CLOEXEC keeps the descriptor out of programs started by exec meanwhile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  const int e =
      types::write_all_fd(fd, reinterpret_cast<const uint8_t*>(data.data()), data.size()).second;
  // The close runs even after a failed write, so the descriptor is not leaked. Its own result
  // counts too, because some file systems report a write error only at this point.
  const int c = ::close(fd) != 0 ? errno : 0;
  // The write error came first and is the cause, so it wins over an error from close.
  return e != 0 ? e : c;
}
// Views the bytes as characters without copying them; the data must outlive the call, which it
// does because the write finishes before returning.
int write_whole(const fs::path& path, const types::Bytes& data) {
  return write_whole(path,
                     std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// Every value ends with a newline, the last one included, so the line count equals the number of
// values. An empty list gives an empty string.
std::string jsonl(const std::vector<nlohmann::json>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += base::json_to_string(l);
    out += '\n';
  }
  return out;
}

// A failure with a context message ("write {}") or, with an empty context, the bare OS error.
BenchError fs_error(int code, std::string context = {}) {
  // The OS text becomes the error's message first; wrapping then puts the context in front, so
  // callers see the context as the message.
  BenchError e = BenchError::of(io_text(code));
  return context.empty() ? e : std::move(e).wrap(std::move(context));
}

// Creates `dir` with its parents; the errno on failure (0 on success).
int make_dirs(const fs::path& dir) {
  std::error_code ec;
  // The bool result is ignored because it is also false when the directory already exists, which
  // is no failure here. Only the error code tells the two apart.
  fs::create_directories(dir, ec);
  return ec ? ec.value() : 0;
}

std::string stream_name(const std::optional<std::string>& id) { return id ? *id : "default"; }

// The code is an index into the table, so the order of the names matters and the bound 7 must
// equal their count. Code 2 gives "int64"; -1 and 7 both give "unknown".
std::string dtype_name(int32_t code) {
  static constexpr const char* kNames[] = {"float32", "int32",   "int64",  "uint8",
                                           "int16",   "float16", "float64"};
  return code >= 0 && code < 7 ? kNames[code] : "unknown";
}

// The format is lowercased first, so "JPEG" gives "jpg" and "PNG" gives "png". A format outside
// the list, such as "gif", falls back to "bin".
std::string image_extension(std::string format) {
  format = base::ascii_lower(format);
  if (format == "jpeg") return "jpg";
  if (format == "png" || format == "webp") return format;
  return "bin";
}

}  // namespace

// Walks the tag one "/"-separated component at a time and copies the slashes unchanged.
// Replacements are one character for one, so the result is as long as the tag and the reserve is
// exact: "x/./.." becomes "x/_/__".
std::string capture_tag_path(std::string_view tag) {
  std::string out;
  out.reserve(tag.size());
  size_t start = 0;
  for (;;) {
    const size_t slash = tag.find('/', start);
    std::string part(tag.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    // Only a component that consists entirely of one or two dots has a special meaning in a path.
    // Names such as "..." or "a.." are ordinary and stay as they are.
    if (part == "." || part == "..") part.assign(part.size(), '_');
    // A NUL would end the C string handed to the OS, cutting the path short at that point.
    for (char& c : part)
      if (c == '\0') c = '_';
    out += part;
    // Leaving before the slash is appended keeps the separators exact: "a/" yields the parts "a"
    // and "" and comes back as "a/".
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

BenchResult<CaptureRoot> CaptureRoot::create(std::string root, std::optional<std::string> tag) {
  std::error_code ec;
  // A NUL would make the OS see a shorter path and create some other directory, so it is refused
  // up front. The generic errc value is an errno number, which fs_error expects.
  if (root.find('\0') != std::string::npos) ec = std::make_error_code(std::errc::invalid_argument);
  // Runs only without an earlier error, since the call would otherwise overwrite the code set
  // above.
  if (!ec) fs::create_directories(root, ec);
  if (ec) {
    return std::unexpected(fs_error(ec.value(), fmt::format("create capture dir {}", root)));
  }
  return CaptureRoot(std::move(root), std::move(tag));
}

BenchResult<void> CaptureRoot::write_run_json(const std::string& manifest_label) const {
  OJson o = OJson::object();
  o["manifest"] = manifest_label;
  o["schema"] = kCaptureSchema;
  // A missing tag is written as null, so the key is present in every run.json.
  o["tag"] = tag_ ? OJson(*tag_) : OJson(nullptr);
  if (int e = write_whole(fs::path(root_) / "run.json", base::json_to_string_pretty(o)); e != 0) {
    return std::unexpected(fs_error(e));
  }
  return {};
}

BenchResult<UtteranceCapture> UtteranceCapture::create(const CaptureRoot& root, uint64_t index,
                                                       bool is_warmup) {
  const char* phase = is_warmup ? "warmup" : "measure";
  // The width 3 is a minimum: index 2 gives "utt-003" and index 999 gives "utt-1000". A slash in
  // the tag splits the name into nested directories, so "a/b" at index 0 ends in
  // "utt-001-measure-a/b".
  std::string name =
      root.tag() ? fmt::format("utt-{:03}-{}-{}", index + 1, phase, capture_tag_path(*root.tag()))
                 : fmt::format("utt-{:03}-{}", index + 1, phase);
  // The name starts with "utt-" and is therefore relative. Joining an absolute path here would
  // discard the root, which is why a tag beginning with "/" does no harm after the prefix.
  fs::path dir = fs::path(root.dir()) / name;
  if (int e = make_dirs(dir); e != 0) {
    return std::unexpected(fs_error(e, fmt::format("create utt capture dir {}", dir.string())));
  }
  return UtteranceCapture(std::move(dir));
}

// Values keep their arrival order within a buffer, and that order later supplies the file indices.
// A kind that no branch matches is dropped without an error.
void UtteranceCapture::record(const RuntimeData& value) {
  if (const auto* a = value.get_if<RuntimeData::Audio>()) {
    auto [it, fresh] = audio_.try_emplace(a->stream_id);
    AudioBuffer& b = it->second;
    const auto s = a->samples.as_slice();
    b.samples.insert(b.samples.end(), s.begin(), s.end());
    ++b.frames;
    // The first non-zero rate and channel count describe the whole stream. Later chunks are
    // appended without resampling: a chunk at 16000 followed by one at 48000 stays a 16000 stream.
    if (b.sample_rate == 0) b.sample_rate = a->sample_rate;
    if (b.channels == 0) b.channels = a->channels;
  } else if (const auto* v = value.get_if<RuntimeData::Video>()) {
    VideoFrame f;
    f.bytes = v->pixel_data;
    f.format = std::string(types::name(v->format));
    if (v->codec) f.codec = std::string(types::name(*v->codec));
    f.width = v->width;
    f.height = v->height;
    f.frame_number = v->frame_number;
    f.timestamp_us = v->timestamp_us;
    f.keyframe = v->is_keyframe;
    video_[v->stream_id].push_back(std::move(f));
  } else if (const auto* im = value.get_if<RuntimeData::Image>()) {
    images_.push_back(Image{im->timestamp_us, im->data, im->format.debug(), im->width, im->height});
  } else if (const auto* t = value.get_if<RuntimeData::Tensor>()) {
    tensors_.push_back(Tensor{t->data, std::vector<int64_t>(t->shape.begin(), t->shape.end()),
                              dtype_name(t->dtype)});
  } else if (const auto* n = value.get_if<RuntimeData::Numpy>()) {
    // The dimensions are converted to signed values so that both array kinds share one buffer and
    // one index sequence in write_tensors.
    std::vector<int64_t> shape;
    shape.reserve(n->shape.size());
    for (uint64_t d : n->shape) shape.push_back(static_cast<int64_t>(d));
    tensors_.push_back(Tensor{n->data, std::move(shape), n->dtype});
  } else if (const auto* j = value.get_if<RuntimeData::Json>()) {
    json_.push_back(j->value);
  } else if (const auto* tx = value.get_if<RuntimeData::Text>()) {
    texts_.push_back(tx->text);
  } else if (const auto* b = value.get_if<RuntimeData::Binary>()) {
    binaries_.push_back(b->data);
  } else if (const auto* c = value.get_if<RuntimeData::ControlMessage>()) {
    // Control messages are turned into JSON right away, so write_event_lines can treat them like
    // file references.
    nlohmann::json line = nlohmann::json::object();
    line["message_type"] = c->message_type.debug();
    line["segment_id"] = c->segment_id ? nlohmann::json(*c->segment_id) : nlohmann::json(nullptr);
    line["timestamp_ms"] = c->timestamp_ms;
    line["metadata"] = c->metadata;
    control_.push_back(std::move(line));
  } else if (const auto* file = value.get_if<RuntimeData::File>()) {
    files_.push_back(nlohmann::json{{"path", file->path}});
  }
}

BenchResult<CaptureSummary> UtteranceCapture::finish() && {
  CaptureSummary s;
  s.utt_dir = dir_.string();
  // Each phase fills its own summary fields, so the order decides only which files exist after a
  // failure. Files written before the failure stay on disk.
  for (auto phase : {&UtteranceCapture::write_audio, &UtteranceCapture::write_text,
                     &UtteranceCapture::write_json, &UtteranceCapture::write_video,
                     &UtteranceCapture::write_images, &UtteranceCapture::write_tensors,
                     &UtteranceCapture::write_binaries, &UtteranceCapture::write_event_lines}) {
    if (auto written = (this->*phase)(s); !written)
      return std::unexpected(std::move(written).error());
  }
  if (int e = write_whole(dir_ / "manifest.json", render_capture_summary(s)); e != 0) {
    return std::unexpected(fs_error(e));
  }
  return s;
}

BenchResult<void> UtteranceCapture::write_audio(CaptureSummary& s) const {
  for (const auto& [id, buf] : audio_) {
    const std::string name = stream_name(id);
    const fs::path path = dir_ / fmt::format("audio-{}.wav", sanitize_path_component(name));
    // A stream that reported no channels is written as mono, since a WAV header needs at least
    // one. The summary below still shows the recorded 0.
    const uint32_t channels = std::max<uint32_t>(buf.channels, 1);
    bool wav_written = false;
    if (auto bad = types::wav_f32_format_problem(buf.sample_rate, channels)) {
      // One stream a WAV header cannot describe (a sample rate of 0, say) loses its file, not the
      // rest of the utterance's capture: it is listed without a wav_path.
      LK_LOG(warn, kCaptureLogTarget, "capture: audio stream '{}' not written to {}: {}", name,
             path.string(), *bad);
    } else {
      auto written = types::write_wav_f32(path.string(), buf.samples, buf.sample_rate,
                                          static_cast<uint16_t>(channels));
      if (!written) {
        BenchError e = BenchError::of(written.error().message);
        if (!written.error().cause.empty()) e.causes.push_back(written.error().cause);
        return std::unexpected(std::move(e));
      }
      wav_written = true;
    }
    AudioStreamCapture a;
    a.stream_id = name;
    a.samples = buf.samples.size();
    a.sample_rate = buf.sample_rate;
    a.channels = buf.channels;
    // Samples are counted across all channels, so 48000 samples in stereo at 24000 last 48000 / (2
    // * 24000) = 1 second. With either factor 0 the length stays 0.0 instead of dividing by zero.
    if (buf.channels != 0 && buf.sample_rate != 0) {
      a.seconds = static_cast<double>(a.samples) /
                  (static_cast<double>(buf.channels) * static_cast<double>(buf.sample_rate));
    }
    a.frames = buf.frames;
    if (wav_written) a.wav_path = path.string();
    s.audio_streams.push_back(std::move(a));
  }
  return {};
}

BenchResult<void> UtteranceCapture::write_text(CaptureSummary& s) const {
  if (texts_.empty()) return {};
  std::string joined;
  // Chunks are joined without a separator, because they are pieces of one running text: "he" and
  // "llo" give "hello", 5 bytes in 2 chunks.
  for (const auto& t : texts_) joined += t;
  const fs::path path = dir_ / "text.txt";
  if (int e = write_whole(path, joined); e != 0) {
    return std::unexpected(fs_error(e, fmt::format("write {}", path.string())));
  }
  s.text_bytes = joined.size();
  s.text_chunks = texts_.size();
  return {};
}

BenchResult<void> UtteranceCapture::write_json(CaptureSummary& s) const {
  if (json_.empty()) return {};
  const fs::path path = dir_ / "json.jsonl";
  if (int e = write_whole(path, jsonl(json_)); e != 0) {
    return std::unexpected(fs_error(e, fmt::format("create {}", path.string())));
  }
  s.json_events = json_.size();
  return {};
}

BenchResult<void> UtteranceCapture::write_video(CaptureSummary& s) const {
  for (const auto& [id, frames] : video_) {
    const std::string name = stream_name(id);
    const std::string safe = sanitize_path_component(name);
    const fs::path meta_path = dir_ / fmt::format("video-{}-meta.jsonl", safe);
    std::vector<nlohmann::json> meta;
    for (size_t i = 0; i < frames.size(); ++i) {
      const VideoFrame& f = frames[i];
      // The index is the frame's position within its stream, not the source's frame_number, so
      // gaps or repeats there cannot make two frames share a file.
      const std::string file = fmt::format("video-{}-{:06}.bin", safe, i);
      if (int e = write_whole(dir_ / file, f.bytes); e != 0) {
        return std::unexpected(fs_error(e, fmt::format("write {}", (dir_ / file).string())));
      }
      meta.push_back(
          nlohmann::json{{"bytes", f.bytes.size()},
                         {"codec", f.codec ? nlohmann::json(*f.codec) : nlohmann::json(nullptr)},
                         {"file", file},
                         {"format", f.format},
                         {"frame_number", f.frame_number},
                         {"height", f.height},
                         {"index", i},
                         {"is_keyframe", f.keyframe},
                         {"timestamp_us", f.timestamp_us},
                         {"width", f.width}});
    }
    // Written after the stream's frames, so each line refers to a file that was already written in
    // full.
    if (int e = write_whole(meta_path, jsonl(meta)); e != 0) {
      return std::unexpected(fs_error(e, fmt::format("create {}", meta_path.string())));
    }
    // The count adds up over the streams. The summary keeps the original stream name, while the
    // file names use the sanitized one.
    s.video_frames += frames.size();
    s.video_streams.push_back(name);
  }
  return {};
}

BenchResult<void> UtteranceCapture::write_images(CaptureSummary& s) const {
  if (images_.empty()) return {};
  const fs::path dir = dir_ / "images";
  if (int e = make_dirs(dir); e != 0) {
    return std::unexpected(fs_error(e, fmt::format("create {}", dir.string())));
  }
  std::vector<nlohmann::json> lines;
  for (size_t i = 0; i < images_.size(); ++i) {
    const Image& im = images_[i];
    const std::string file = fmt::format("img-{:03}.{}", i, image_extension(im.format));
    if (int e = write_whole(dir / file, im.bytes); e != 0) return std::unexpected(fs_error(e));
    // The "file" entry is relative to the images directory, where this manifest also lies.
    lines.push_back(
        nlohmann::json{{"bytes", im.bytes.size()},
                       {"file", file},
                       {"format", im.format},
                       {"height", im.height},
                       {"index", i},
                       {"timestamp_us", im.timestamp_us ? nlohmann::json(*im.timestamp_us)
                                                        : nlohmann::json(nullptr)},
                       {"width", im.width}});
  }
  if (int e = write_whole(dir / "manifest.jsonl", jsonl(lines)); e != 0) {
    return std::unexpected(fs_error(e));
  }
  s.images = images_.size();
  return {};
}

BenchResult<void> UtteranceCapture::write_tensors(CaptureSummary& s) const {
  if (tensors_.empty()) return {};
  const fs::path dir = dir_ / "tensors";
  if (int e = make_dirs(dir); e != 0) return std::unexpected(fs_error(e));
  std::vector<nlohmann::json> lines;
  for (size_t i = 0; i < tensors_.size(); ++i) {
    const std::string file = fmt::format("{:03}.bin", i);
    if (int e = write_whole(dir / file, tensors_[i].bytes); e != 0) {
      return std::unexpected(fs_error(e));
    }
    // The listing lies beside the tensors directory, not in it, so "file" carries the directory
    // prefix.
    lines.push_back(nlohmann::json{{"bytes", tensors_[i].bytes.size()},
                                   {"dtype", tensors_[i].dtype},
                                   {"file", "tensors/" + file},
                                   {"index", i},
                                   {"shape", tensors_[i].shape}});
  }
  if (int e = write_whole(dir_ / "tensors.jsonl", jsonl(lines)); e != 0) {
    return std::unexpected(fs_error(e));
  }
  s.tensors = tensors_.size();
  return {};
}

BenchResult<void> UtteranceCapture::write_binaries(CaptureSummary& s) const {
  if (binaries_.empty()) return {};
  const fs::path dir = dir_ / "binaries";
  if (int e = make_dirs(dir); e != 0) return std::unexpected(fs_error(e));
  for (size_t i = 0; i < binaries_.size(); ++i) {
    if (int e = write_whole(dir / fmt::format("{:03}.bin", i), binaries_[i]); e != 0) {
      return std::unexpected(fs_error(e));
    }
  }
  s.binaries = binaries_.size();
  return {};
}

BenchResult<void> UtteranceCapture::write_event_lines(CaptureSummary& s) const {
  // The tuples hold pointers, so copying them into the loop variables copies no lines, and the
  // count written at the end reaches the summary.
  for (auto [lines, file, count] : {std::tuple(&control_, "control.jsonl", &s.control_messages),
                                    std::tuple(&files_, "files.jsonl", &s.file_refs)}) {
    if (lines->empty()) continue;
    if (int e = write_whole(dir_ / file, jsonl(*lines)); e != 0)
      return std::unexpected(fs_error(e));
    *count = lines->size();
  }
  return {};
}

std::string render_capture_summary(const CaptureSummary& s) {
  // The ordered JSON type keeps insertion order, so the sequence of assignments below is the key
  // order of manifest.json.
  OJson o = OJson::object();
  o["utt_dir"] = s.utt_dir;
  OJson streams = OJson::array();
  for (const AudioStreamCapture& a : s.audio_streams) {
    OJson e = OJson::object();
    e["stream_id"] = a.stream_id;
    e["samples"] = a.samples;
    e["sample_rate"] = a.sample_rate;
    e["channels"] = a.channels;
    e["seconds"] = a.seconds;
    e["frames"] = a.frames;
    e["wav_path"] = a.wav_path;
    streams.push_back(std::move(e));
  }
  o["audio_streams"] = std::move(streams);
  o["text_bytes"] = s.text_bytes;
  o["text_chunks"] = s.text_chunks;
  o["json_events"] = s.json_events;
  o["video_frames"] = s.video_frames;
  o["video_streams"] = s.video_streams;
  o["images"] = s.images;
  o["tensors"] = s.tensors;
  o["binaries"] = s.binaries;
  o["control_messages"] = s.control_messages;
  o["file_refs"] = s.file_refs;
  return base::json_to_string_pretty(o);
}

}  // namespace larkspindle::harness
