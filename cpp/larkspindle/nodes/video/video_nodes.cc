/*
 * Runs FFmpeg decoding, encoding, scaling and pixel format conversion as coroutine nodes. A call
 * moves its frame into a small job, run_locked runs that job on the node's locked codec object,
 * and the awaited answer is unwrapped in two layers: whether the job finished, then whether the
 * codec succeeded. The decoder and encoder carry state between calls, so a stream ends with flush
 * or drain to collect what they still hold. The decoder alone can turn codec errors into a log
 * line. The factories at the end read JSON params and wrap the nodes for the streaming interface.
 */
#include "larkspindle/nodes/video/video_nodes.h"

#include <fmt/format.h>

#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/node/shared_node_adapter.h"

namespace larkspindle::nodes::video {
namespace {

using types::Error;

// A cancelled job gets a fixed text, without reading its message; any other failure passes its own
// message on.
std::string job_failure_text(const base::JoinError& e) {
  if (e.is_cancelled()) return "task was cancelled";
  return e.message;
}

// The scaler's and the converter's road: `work` on the locked object, a failed job becomes
// "{task_failed}: {why}", and any error text fails the call with "{failed}: {text}".
template <class T, class F>
node::Task<types::Result<types::RuntimeData>> run_raw_frame_job(std::shared_ptr<Locked<T>> locked,
                                                                F work,
                                                                std::string_view task_failed,
                                                                std::string_view failed) {
  // The two text views are kept across the await, so the characters they point at must outlive the
  // coroutine. The callers here pass string literals, which last for the whole program.
  auto job = run_locked(std::move(locked), std::move(work));
  auto joined = co_await std::move(job);
  // An outer failure means the job itself did not finish, an inner one that the work reported an
  // error. Both end in the same variable, so a faulted scaler job carries two prefixes: "Video
  // scaling failed" around "Scaler task failed".
  types::Result<types::RuntimeData::Video> out =
      joined ? std::move(*joined)
             : std::unexpected(Error::execution(
                   fmt::format("{}: {}", task_failed, job_failure_text(joined.error()))));
  if (!out)
    co_return std::unexpected(Error::execution(fmt::format("{}: {}", failed, out.error().text())));
  co_return types::RuntimeData(std::move(*out));
}

// Hands each value to the callback; answers how many went.
types::Result<node::OutputCount> deliver_each(std::vector<types::RuntimeData>& values,
                                              node::OutputCallback& callback) {
  // Stops at the first callback that fails and returns its error. Values before it are already
  // delivered and cannot be taken back, and the error does not say how many there were.
  for (auto& v : values) {
    auto ok = callback(std::move(v));
    if (!ok) return std::unexpected(std::move(ok.error()));
  }
  return values.size();
}

std::vector<types::RuntimeData> as_values(std::vector<types::RuntimeData::Video> frames) {
  std::vector<types::RuntimeData> out;
  out.reserve(frames.size());
  for (auto& f : frames) out.emplace_back(std::move(f));
  return out;
}

}  // namespace

// ---- VideoDecoder -----------------------------------------------------------------------------

VideoDecoderNode::VideoDecoderNode(VideoDecoderConfig config)
    : config_(std::move(config)),
      decoder_(
          std::make_shared<Locked<FfmpegDecoder>>(config_.expected_codec, config_.output_format)) {}

// Shared by process and process_streaming, which differ in max, the most frames one call may take
// from the decoder. Success with no frames has two meanings for them: the packet completed no
// picture, or lenient mode dropped an error.
node::Task<types::Result<std::vector<types::RuntimeData::Video>>> VideoDecoderNode::run(
    types::RuntimeData input, std::size_t max) const {
  // The pointer looks into input, so it is used only for the checks before input is moved into the
  // job.
  const auto* video = input.get_if<types::RuntimeData::Video>();
  if (video == nullptr)
    co_return std::unexpected(Error::execution("Expected encoded video frame for decoding"));
  // This check and the one above return before the lenient branch, so wrong input fails in both
  // modes.
  if (!video->codec) {
    co_return std::unexpected(
        Error::execution("Expected encoded video frame for decoding (codec must be specified)"));
  }
  // Named locals, not temporaries inside the co_await expression (see base/task.h).
  auto work = [input = std::move(input), max](FfmpegDecoder& d) { return d.decode(input, max); };
  auto job = run_locked(decoder_, std::move(work));
  auto joined = co_await std::move(job);
  // A cancelled or faulted job becomes a codec error here, so it follows the strict or lenient
  // rule like bad data does: in lenient mode it too is only logged.
  CodecResult<std::vector<types::RuntimeData::Video>> decoded =
      joined ? std::move(*joined)
             : std::unexpected(VideoCodecError::decoding(job_failure_text(joined.error())));
  if (decoded) co_return std::move(*decoded);
  if (!lenient()) {
    co_return std::unexpected(
        Error::execution(fmt::format("Decoding failed: {}", decoded.error().to_string())));
  }
  LK_LOG(warn, kDecoderLogTarget, "Dropped corrupted frame: {}", decoded.error().to_string());
  co_return std::vector<types::RuntimeData::Video>{};
}

node::Task<types::Result<types::RuntimeData>> VideoDecoderNode::process(
    types::RuntimeData input) const {
  auto job = run(std::move(input), 1);
  auto frames = co_await std::move(job);
  if (!frames) co_return std::unexpected(std::move(frames.error()));
  // The return type holds exactly one value, so the empty frame, of width 0, stands for nothing
  // ready.
  if (frames->empty()) co_return types::RuntimeData(empty_video_frame());
  co_return types::RuntimeData(std::move(frames->front()));
}

node::Task<types::Result<node::OutputCount>> VideoDecoderNode::process_streaming(
    types::RuntimeData input, std::optional<std::string> session_id,
    node::OutputCallback callback) const {
  // The cast turns -1 into the largest size_t, which in effect means no limit.
  auto job = run(std::move(input), static_cast<std::size_t>(-1));
  auto frames = co_await std::move(job);
  if (!frames) co_return std::unexpected(std::move(frames.error()));
  // The placeholder is sent and counted like a picture, so a successful call never answers 0: no
  // frames gives one callback and 1, three frames give three callbacks and 3.
  if (frames->empty()) frames->push_back(empty_video_frame());
  node::OutputCount sent = 0;
  for (auto& frame : *frames) {
    auto ok = callback(types::RuntimeData(std::move(frame)));
    if (!ok) co_return std::unexpected(std::move(ok.error()));
    ++sent;
  }
  co_return sent;
}

// Unlike process, adds no empty frame when there is nothing left: the caller gets an empty vector,
// and flush then answers 0.
node::Task<types::Result<std::vector<types::RuntimeData>>> VideoDecoderNode::drain() const {
  auto work = [](FfmpegDecoder& d) { return d.drain(); };
  auto job = run_locked(decoder_, std::move(work));
  auto joined = co_await std::move(job);
  CodecResult<std::vector<types::RuntimeData::Video>> drained =
      joined ? std::move(*joined)
             : std::unexpected(VideoCodecError::decoding(job_failure_text(joined.error())));
  if (!drained) {
    if (!lenient()) {
      co_return std::unexpected(
          Error::execution(fmt::format("Decoding failed: {}", drained.error().to_string())));
    }
    LK_LOG(warn, kDecoderLogTarget, "Dropped corrupted frame: {}", drained.error().to_string());
    co_return std::vector<types::RuntimeData>{};
  }
  co_return as_values(std::move(*drained));
}

node::Task<types::Result<node::OutputCount>> VideoDecoderNode::flush(
    std::optional<std::string>, node::OutputCallback callback) const {
  auto job = drain();
  auto frames = co_await std::move(job);
  if (!frames) co_return std::unexpected(std::move(frames.error()));
  co_return deliver_each(*frames, callback);
}

// ---- VideoEncoder -----------------------------------------------------------------------------

VideoEncoderNode::VideoEncoderNode(VideoEncoderConfig config)
    : config_(std::move(config)), encoder_(std::make_shared<Locked<FfmpegEncoder>>(config_)) {}

node::Task<types::Result<types::RuntimeData>> VideoEncoderNode::process(
    types::RuntimeData input) const {
  const auto* video = input.get_if<types::RuntimeData::Video>();
  if (video == nullptr)
    co_return std::unexpected(Error::execution("Expected RuntimeData::Video for encoding"));
  if (video->codec) {
    co_return std::unexpected(Error::execution(
        "Expected raw video frame for encoding, but received already-encoded frame"));
  }
  // The lambda is mutable so that the captured frame can be moved out; in a const call operator
  // std::move would give a const value, which cannot give up its buffer. The job may therefore run
  // only once.
  auto work = [input = std::move(input)](FfmpegEncoder& e) mutable {
    return e.encode(std::move(input));
  };
  auto job = run_locked(encoder_, std::move(work));
  auto joined = co_await std::move(job);
  CodecResult<types::RuntimeData::Video> encoded =
      joined ? std::move(*joined)
             : std::unexpected(VideoCodecError::encoding(job_failure_text(joined.error())));
  if (!encoded) {
    co_return std::unexpected(
        Error::execution(fmt::format("Encoding failed: {}", encoded.error().to_string())));
  }
  co_return types::RuntimeData(std::move(*encoded));
}

// There is no lenient mode for the encoder: any codec error at the end of the stream is returned,
// and no packets with it.
node::Task<types::Result<std::vector<types::RuntimeData>>> VideoEncoderNode::drain() const {
  auto work = [](FfmpegEncoder& e) { return e.drain(); };
  auto job = run_locked(encoder_, std::move(work));
  auto joined = co_await std::move(job);
  CodecResult<std::vector<types::RuntimeData::Video>> drained =
      joined ? std::move(*joined)
             : std::unexpected(VideoCodecError::encoding(job_failure_text(joined.error())));
  if (!drained) {
    co_return std::unexpected(
        Error::execution(fmt::format("Encoding failed: {}", drained.error().to_string())));
  }
  co_return as_values(std::move(*drained));
}

node::Task<types::Result<node::OutputCount>> VideoEncoderNode::flush(
    std::optional<std::string>, node::OutputCallback callback) const {
  auto job = drain();
  auto packets = co_await std::move(job);
  if (!packets) co_return std::unexpected(std::move(packets.error()));
  co_return deliver_each(*packets, callback);
}

// ---- VideoScaler ------------------------------------------------------------------------------

VideoScalerNode::VideoScalerNode(VideoScalerConfig config)
    : config_(std::move(config)), scaler_(std::make_shared<Locked<FfmpegScaler>>(config_)) {
  // Set in the constructor, before process can submit a job. The initialisers above read config_
  // instead of the moved-from parameter, which works because config_ is declared before scaler_.
  scaler_->placement.start_inline();
}

// A constructor cannot return an error, so the size check sits here, and code that calls the
// public constructor directly skips it. One zero is allowed: a width of 0 with a height of 360
// passes, and the missing side follows from the frame being scaled.
types::Result<std::shared_ptr<VideoScalerNode>> VideoScalerNode::create(VideoScalerConfig config) {
  if (config.target_width == 0 && config.target_height == 0) {
    return std::unexpected(Error::execution(
        "Failed to create VideoScaler: At least one dimension (width or height) must be "
        "specified"));
  }
  return std::make_shared<VideoScalerNode>(std::move(config));
}

node::Task<types::Result<types::RuntimeData>> VideoScalerNode::process(
    types::RuntimeData input) const {
  auto work = [input = std::move(input)](FfmpegScaler& s) mutable {
    return s.scale(std::move(input));
  };
  auto job =
      run_raw_frame_job(scaler_, std::move(work), "Scaler task failed", "Video scaling failed");
  co_return co_await std::move(job);
}

// ---- VideoFormatConverter ---------------------------------------------------------------------

VideoFormatConverterNode::VideoFormatConverterNode(VideoFormatConverterConfig config)
    : config_(std::move(config)),
      converter_(std::make_shared<Locked<FfmpegFormatConverter>>(config_.target_format)) {
  converter_->placement.start_inline();
}

node::Task<types::Result<types::RuntimeData>> VideoFormatConverterNode::process(
    types::RuntimeData input) const {
  auto work = [input = std::move(input)](FfmpegFormatConverter& c) mutable {
    return c.convert(std::move(input));
  };
  auto job = run_raw_frame_job(converter_, std::move(work), "Converter task failed",
                               "Format conversion failed");
  co_return co_await std::move(job);
}

// ---- factories --------------------------------------------------------------------------------

types::Result<node::StreamingNodePtr> create_video_decoder(std::string node_id,
                                                           const nlohmann::json& params,
                                                           std::optional<std::string>) {
  return node::make_shared_node<VideoDecoderNode>(
      read_video_config<VideoDecoderConfig>(params, kVideoDecoderType, node_id));
}

types::Result<node::StreamingNodePtr> create_video_encoder(std::string node_id,
                                                           const nlohmann::json& params,
                                                           std::optional<std::string>) {
  return node::make_shared_node<VideoEncoderNode>(
      read_video_config<VideoEncoderConfig>(params, kVideoEncoderType, node_id));
}

types::Result<node::StreamingNodePtr> create_video_scaler(std::string node_id,
                                                          const nlohmann::json& params,
                                                          std::optional<std::string>) {
  // Goes through create, which may refuse the config, so the shared node is wrapped in its adapter
  // by hand instead of by make_shared_node as in the other factories.
  auto node = VideoScalerNode::create(
      read_video_config<VideoScalerConfig>(params, kVideoScalerType, node_id));
  if (!node) return std::unexpected(std::move(node.error()));
  return node::StreamingNodePtr(
      std::make_unique<node::SharedNodeAdapter<VideoScalerNode>>(std::move(*node)));
}

types::Result<node::StreamingNodePtr> create_video_format_converter(std::string node_id,
                                                                    const nlohmann::json& params,
                                                                    std::optional<std::string>) {
  return node::make_shared_node<VideoFormatConverterNode>(
      read_video_config<VideoFormatConverterConfig>(params, kVideoFormatConverterType, node_id));
}

}  // namespace larkspindle::nodes::video
