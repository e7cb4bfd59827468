// Video node throughput next to the ffmpeg command line doing the same work on the same frames:
// encode (VP8 via libvpx, H.264 via libx264), decode and bicubic scale at 640x480 and 1280x720,
// one thread each, same codec settings (bit rate, key-frame distance, preset/tune, time base).
//
// For every row three figures, in frames per second:
//   node    the node type through its streaming interface (blocking-pool hop, lock, value copy-out)
//   direct  the same FFmpeg object called in a plain loop (what the node wraps)
//   ffmpeg  the command line's own transcode time ("-benchmark" rtime, start-up excluded; it also
//           reads the frames from a file)
// and the node's own overhead per frame (node minus direct).

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "larkspindle/base/process.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/nodes/video/test_video_frames.h"
#include "larkspindle/nodes/video/video_nodes.h"

namespace {

using larkspindle::types::RuntimeData;
namespace lk = larkspindle;
namespace video = larkspindle::nodes::video;
using Clock = std::chrono::steady_clock;

constexpr int kFrames = 90;

double seconds_of(const std::function<void()>& fn) {
  const auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The "-benchmark" real time of an ffmpeg run, in seconds; negative when it failed.
double ffmpeg_rtime(std::vector<std::string> args) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-benchmark", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = lk::base::block_on(lk::base::run_process(lk::base::Command(std::move(argv))));
  if (!out || out->status.code != 0) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", out ? out->stderr_text.c_str() : "spawn error");
    return -1.0;
  }
  const auto at = out->stderr_text.rfind("rtime=");
  if (at == std::string::npos) return -1.0;
  return std::strtod(out->stderr_text.c_str() + at + 6, nullptr);
}

std::vector<std::string> raw_input(std::uint32_t w, std::uint32_t h, const std::string& path) {
  return {"-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", fmt::format("{}x{}", w, h),
          "-r", "30",       "-i",       path};
}

void row(const std::string& what, double node_s, double direct_s, double cli_s) {
  const double n = kFrames;
  std::printf("  %-28s %9.1f %9.1f %9.1f %8.1f%% %10.1f\n", what.c_str(), n / node_s, n / direct_s,
              cli_s > 0 ? n / cli_s : 0.0, cli_s > 0 ? 100.0 * (cli_s / node_s) : 0.0,
              1e6 * (node_s - direct_s) / n);
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / "lk_bench_video";
  std::filesystem::create_directories(dir);
  std::printf("== video nodes vs ffmpeg command line (%d frames, one thread each) ==\n", kFrames);
  std::printf("  %-28s %9s %9s %9s %9s %10s\n", "fps", "node", "direct", "ffmpeg", "node/cli",
              "overhead us");
  for (auto [w, h] : {std::pair{640u, 480u}, std::pair{1280u, 720u}}) {
    std::vector<RuntimeData::Video> frames;
    const auto raw = (dir / fmt::format("src_{}x{}.yuv", w, h)).string();
    {
      std::ofstream out(raw, std::ios::binary);
      for (int i = 0; i < kFrames; ++i) {
        frames.push_back(video::moving_gradient_i420(w, h, i));
        out.write(reinterpret_cast<const char*>(frames.back().pixel_data.data()),
                  static_cast<std::streamsize>(frames.back().pixel_data.size()));
      }
    }
    for (auto codec : {lk::types::VideoCodec::kVp8, lk::types::VideoCodec::kH264}) {
      const bool vp8 = codec == lk::types::VideoCodec::kVp8;
      video::VideoEncoderConfig config;
      config.codec = codec;
      config.hardware_accel = false;
      // ---- encode
      // The direct loop runs first so that neither side profits from the other's warm caches
      // in the same way on every row.
      video::FfmpegEncoder direct(config);
      const double direct_s = seconds_of([&] {
        for (const auto& f : frames) (void)direct.encode(RuntimeData(f));
      });
      std::vector<RuntimeData> packets;
      video::VideoEncoderNode node(config);
      const double node_s = seconds_of([&] {
        for (const auto& f : frames)
          packets.push_back(*lk::base::block_on(node.process(RuntimeData(f))));
      });
      std::vector<std::string> enc = raw_input(w, h, raw);
      if (vp8) {
        enc.insert(enc.end(), {"-c:v", "libvpx", "-b:v", "1000000", "-g", "60"});
      } else {
        enc.insert(enc.end(), {"-c:v", "libx264", "-b:v", "1000000", "-g", "60", "-preset",
                               "medium", "-tune", "zerolatency"});
      }
      enc.insert(enc.end(), {"-threads", "1", "-f", "null", "-"});
      row(fmt::format("encode {} {}x{}", vp8 ? "VP8" : "H.264", w, h), node_s, direct_s,
          ffmpeg_rtime(enc));

      // ---- decode (the packets just made; the command line reads them from a file)
      const auto stream = (dir / (vp8 ? "s.ivf" : "s.h264")).string();
      {
        std::ofstream out(stream, std::ios::binary);
        auto le = [&](std::uint64_t v, int n) {
          for (int i = 0; i < n; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xff));
        };
        if (vp8) {
          out.write("DKIF", 4);
          le(0, 2), le(32, 2), out.write("VP80", 4), le(w, 2), le(h, 2), le(30, 4), le(1, 4);
          le(packets.size(), 4), le(0, 4);
        }
        for (std::size_t i = 0; i < packets.size(); ++i) {
          const auto& p = packets[i].get_if<RuntimeData::Video>()->pixel_data;
          if (vp8) le(p.size(), 4), le(i, 8);
          out.write(reinterpret_cast<const char*>(p.data()),
                    static_cast<std::streamsize>(p.size()));
        }
      }
      video::VideoDecoderNode decoder(video::VideoDecoderConfig{});
      const double dnode_s = seconds_of([&] {
        for (const auto& p : packets) (void)lk::base::block_on(decoder.process(p));
      });
      video::FfmpegDecoder ddirect(codec, lk::types::PixelFormat::kYuv420p);
      const double ddirect_s = seconds_of([&] {
        for (const auto& p : packets) (void)ddirect.decode(p, 1);
      });
      row(fmt::format("decode {} {}x{}", vp8 ? "VP8" : "H.264", w, h), dnode_s, ddirect_s,
          ffmpeg_rtime({"-threads", "1", "-i", stream, "-f", "null", "-"}));
    }
    // ---- scale to half size, bicubic
    video::VideoScalerConfig sc{w / 2, h / 2, "bicubic", false};
    auto scaler = video::VideoScalerNode::create(sc);
    const double snode_s = seconds_of([&] {
      for (const auto& f : frames) (void)lk::base::block_on((*scaler)->process(RuntimeData(f)));
    });
    video::FfmpegScaler sdirect(sc);
    const double sdirect_s = seconds_of([&] {
      for (const auto& f : frames) (void)sdirect.scale(RuntimeData(f));
    });
    std::vector<std::string> scale = raw_input(w, h, raw);
    scale.insert(scale.end(), {"-filter_threads", "1", "-vf",
                               fmt::format("scale={}:{}:flags=bicubic", w / 2, h / 2), "-f",
                               "rawvideo", "-threads", "1", "/dev/null"});
    row(fmt::format("scale {}x{} -> {}x{}", w, h, w / 2, h / 2), snode_s, sdirect_s,
        ffmpeg_rtime(scale));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
