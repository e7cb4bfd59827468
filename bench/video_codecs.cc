// Video node throughput next to the ffmpeg command line doing the same work on the same frames:
// encode (VP8 via libvpx, H.264 via libx264, AV1 via libaom in real-time mode), decode and
// bicubic scale at 640x480 and 1280x720, one thread each, same codec settings (bit rate,
// key-frame distance, preset/tune/usage, time base).
//
// For every row three figures, in frames per second:
//   node    the node type called from one task on a worker, as a session's node task calls it
//           (blocking-pool hop, lock, value copy-out, and the end-of-stream drain)
//   direct  the same FFmpeg object called in a plain loop (what the node wraps), drained too
//   ffmpeg  the command line's own transcode time ("-benchmark" rtime, start-up excluded; it also
//           reads the frames from a file). Decode and scale rows write the raw frames out, as
//           the nodes hand out packed frames.
// The machine these run on is shared: every row is measured kRounds times, node and direct
// loops alternating which goes first, and printed as the median with min-max. Pin the process
// to one core (taskset -c N) to see the node path without thread migrations.
//
// A second table gives the CPU time per frame of the node and direct loops (the whole process's,
// so the node's lane thread, the worker and every hand-over between them count). On a loaded
// machine frames per second mostly measure the scheduler: a loop that sleeps and wakes once a
// frame (the node path waits for its lane) is favoured over one that never sleeps (the direct
// loop), so the node path can even come out ahead. CPU time shows the work each path does.

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The process CPU seconds of the latest seconds_of run.
double g_last_cpu_seconds = 0;

double seconds_of(const std::function<void()>& fn) {
  const double cpu0 = process_cpu_seconds();
  const auto t0 = Clock::now();
  fn();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  g_last_cpu_seconds = process_cpu_seconds() - cpu0;
  return wall;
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

constexpr int kRounds = 5;

// The node called as a session's node task calls it: from one task on a worker, one frame after
// the other, then its end-of-stream drain when it has one. Every output is kept when `out` is
// given. The frames are copied into values inside the loop, as the direct loops do.
template <class Node>
lk::base::Task<void> feed(const Node& node, const std::vector<RuntimeData::Video>* frames,
                          const std::vector<RuntimeData>* values, std::vector<RuntimeData>* out) {
  const std::size_t n = frames != nullptr ? frames->size() : values->size();
  for (std::size_t i = 0; i < n; ++i) {
    RuntimeData input = frames != nullptr ? RuntimeData((*frames)[i]) : (*values)[i];
    auto got = co_await node.process(std::move(input));
    if (out != nullptr && got) out->push_back(std::move(*got));
  }
  if constexpr (requires { node.drain(); }) {
    auto rest = co_await node.drain();
    if (out != nullptr && rest)
      for (auto& v : *rest) out->push_back(std::move(v));
  }
}

// Seconds per run of one row's three variants, over the rounds.
struct Samples {
  std::vector<double> node, direct, cli;
  std::vector<double> node_cpu, direct_cpu;  // process CPU seconds of the same runs
};

struct Stat {
  double median, min, max;
};

// Frames per second of the runs: median and range.
Stat fps(std::vector<double> seconds) {
  std::vector<double> v;
  for (double s : seconds)
    if (s > 0) v.push_back(kFrames / s);
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

void print_row(const std::string& what, const Samples& s) {
  const Stat node = fps(s.node), direct = fps(s.direct), cli = fps(s.cli);
  auto cell = [](const Stat& st) {
    return fmt::format("{:7.1f} [{:6.1f}-{:6.1f}]", st.median, st.min, st.max);
  };
  // Overhead per frame from the medians.
  const double overhead_us =
      node.median > 0 && direct.median > 0 ? 1e6 / node.median - 1e6 / direct.median : 0;
  std::printf("  %-26s %s %s %s %6.1f%% %6.1f%% %8.1f\n", what.c_str(), cell(node).c_str(),
              cell(direct).c_str(), cell(cli).c_str(),
              direct.median > 0 ? 100.0 * node.median / direct.median : 0.0,
              cli.median > 0 ? 100.0 * node.median / cli.median : 0.0, overhead_us);
}

// CPU microseconds per frame of the runs: median and range.
Stat cpu_us(std::vector<double> seconds) {
  std::vector<double> v;
  for (double s : seconds) v.push_back(s * 1e6 / kFrames);
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

void print_cpu_row(const std::string& what, const Samples& s) {
  const Stat node = cpu_us(s.node_cpu), direct = cpu_us(s.direct_cpu);
  auto cell = [](const Stat& st) {
    return fmt::format("{:8.1f} [{:8.1f}-{:8.1f}]", st.median, st.min, st.max);
  };
  // Work per frame of the direct loop as a share of the node path's: 100% is no overhead.
  std::printf("  %-26s %s %s %6.1f%% %8.1f\n", what.c_str(), cell(node).c_str(),
              cell(direct).c_str(), node.median > 0 ? 100.0 * direct.median / node.median : 0.0,
              node.median - direct.median);
}

// Writes the packets as a stream the command line reads: IVF for VP8 and AV1, Annex B for H.264.
void write_stream(const std::string& path, lk::types::VideoCodec codec, std::uint32_t w,
                  std::uint32_t h, const std::vector<RuntimeData>& packets) {
  const bool ivf = codec != lk::types::VideoCodec::kH264;
  std::ofstream out(path, std::ios::binary);
  auto le = [&](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  if (ivf) {
    out.write("DKIF", 4);
    le(0, 2), le(32, 2), out.write(codec == lk::types::VideoCodec::kVp8 ? "VP80" : "AV01", 4);
    le(w, 2), le(h, 2), le(30, 4), le(1, 4), le(packets.size(), 4), le(0, 4);
  }
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto& p = packets[i].get_if<RuntimeData::Video>()->pixel_data;
    if (ivf) le(p.size(), 4), le(i, 8);
    out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
  }
}

std::vector<std::string> encoder_args(lk::types::VideoCodec codec) {
  switch (codec) {
    case lk::types::VideoCodec::kVp8:
      return {"-c:v", "libvpx", "-b:v", "1000000", "-g", "60"};
    case lk::types::VideoCodec::kH264:
      return {"-c:v", "libx264", "-b:v",   "1000000", "-g",
              "60",   "-preset", "medium", "-tune",   "zerolatency"};
    case lk::types::VideoCodec::kAv1:
      return {"-c:v",   "libaom-av1", "-b:v",           "1000000", "-g",        "60",
              "-usage", "realtime",   "-lag-in-frames", "0",       "-cpu-used", "8"};
  }
  return {};
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("lk_bench_video_{}", static_cast<long>(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::string> order;
  std::map<std::string, Samples> rows;
  auto sample = [&](const std::string& name) -> Samples& {
    if (!rows.contains(name)) order.push_back(name);
    return rows[name];
  };
  // Node and direct loops of one row, in the round's order.
  auto pair_run = [](int round, const std::function<double()>& node,
                     const std::function<double()>& direct, Samples& s) {
    auto run_direct = [&] {
      s.direct.push_back(direct());
      s.direct_cpu.push_back(g_last_cpu_seconds);
    };
    auto run_node = [&] {
      s.node.push_back(node());
      s.node_cpu.push_back(g_last_cpu_seconds);
    };
    if (round % 2 == 0) {
      run_direct();
      run_node();
    } else {
      run_node();
      run_direct();
    }
  };

  struct Size {
    std::uint32_t w, h;
    std::vector<lk::types::VideoCodec> codecs;
  };
  using enum lk::types::VideoCodec;
  const std::vector<Size> sizes = {
      {320, 240, {kAv1}}, {640, 480, {kVp8, kH264}}, {1280, 720, {kVp8, kH264}}};
  for (int round = 0; round < kRounds; ++round) {
    std::fprintf(stderr, "[bench] round %d of %d\n", round + 1, kRounds);
    for (const auto& size : sizes) {
      const auto [w, h] = std::pair{size.w, size.h};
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
      for (auto codec : size.codecs) {
        const std::string cname = codec == kVp8 ? "VP8" : codec == kH264 ? "H.264" : "AV1";
        video::VideoEncoderConfig config;
        config.codec = codec;
        config.hardware_accel = false;
        config.threads = 1;  // libx264 would otherwise take one thread per core
        // ---- encode (every packet, the drained ones included)
        std::vector<RuntimeData> packets;
        Samples& enc = sample(fmt::format("encode {} {}x{}", cname, w, h));
        pair_run(
            round,
            [&] {
              packets.clear();
              video::VideoEncoderNode node(config);
              return seconds_of(
                  [&] { lk::base::block_on(feed(node, &frames, nullptr, &packets)); });
            },
            [&] {
              video::FfmpegEncoder direct(config);
              return seconds_of([&] {
                for (const auto& f : frames) (void)direct.encode(RuntimeData(f));
                (void)direct.drain();
              });
            },
            enc);
        std::vector<std::string> args = raw_input(w, h, raw);
        for (auto& a : encoder_args(codec)) args.push_back(a);
        args.insert(args.end(), {"-threads", "1", "-f", "null", "-"});
        enc.cli.push_back(ffmpeg_rtime(args));
        if (codec == kAv1) continue;

        // ---- decode (the packets just made; the command line reads them from a file)
        std::erase_if(packets, [](const RuntimeData& p) {
          return p.get_if<RuntimeData::Video>()->pixel_data.empty();
        });
        const auto stream = (dir / (codec == kH264 ? "s.h264" : "s.ivf")).string();
        write_stream(stream, codec, w, h, packets);
        Samples& dec = sample(fmt::format("decode {} {}x{}", cname, w, h));
        pair_run(
            round,
            [&] {
              video::VideoDecoderNode decoder(video::VideoDecoderConfig{});
              return seconds_of(
                  [&] { lk::base::block_on(feed(decoder, nullptr, &packets, nullptr)); });
            },
            [&] {
              video::FfmpegDecoder direct(codec, lk::types::PixelFormat::kYuv420p);
              return seconds_of([&] {
                for (const auto& p : packets) (void)direct.decode(p, 1);
                (void)direct.drain();
              });
            },
            dec);
        dec.cli.push_back(ffmpeg_rtime(
            {"-threads", "1", "-i", stream, "-f", "rawvideo", "-pix_fmt", "yuv420p", "/dev/null"}));
      }
      if (w < 640) continue;
      // ---- scale to half size, bicubic
      video::VideoScalerConfig sc{w / 2, h / 2, "bicubic", false};
      Samples& sca = sample(fmt::format("scale {}x{} -> {}x{}", w, h, w / 2, h / 2));
      pair_run(
          round,
          [&] {
            auto scaler = video::VideoScalerNode::create(sc);
            return seconds_of(
                [&] { lk::base::block_on(feed(**scaler, &frames, nullptr, nullptr)); });
          },
          [&] {
            video::FfmpegScaler direct(sc);
            return seconds_of([&] {
              for (const auto& f : frames) (void)direct.scale(RuntimeData(f));
            });
          },
          sca);
      std::vector<std::string> scale = raw_input(w, h, raw);
      scale.insert(scale.end(), {"-filter_threads", "1", "-vf",
                                 fmt::format("scale={}:{}:flags=bicubic", w / 2, h / 2), "-f",
                                 "rawvideo", "-threads", "1", "/dev/null"});
      sca.cli.push_back(ffmpeg_rtime(scale));
    }
  }
  std::printf("== video nodes vs ffmpeg command line (%d frames, one thread each, %d rounds) ==\n",
              kFrames, kRounds);
  std::printf("  %-26s %-24s %-24s %-24s %7s %7s %8s\n", "fps: median [min-max]", "node", "direct",
              "ffmpeg", "n/dir", "n/cli", "extra us");
  for (const auto& name : order) print_row(name, rows[name]);
  std::printf("== CPU time per frame, whole process (same runs) ==\n");
  std::printf("  %-26s %-28s %-28s %7s %8s\n", "us/frame: median [min-max]", "node", "direct",
              "dir/n", "extra us");
  for (const auto& name : order) print_cpu_row(name, rows[name]);
  std::filesystem::remove_all(dir);
  return 0;
}
