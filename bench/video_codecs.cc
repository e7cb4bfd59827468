// Video node throughput next to the ffmpeg command line doing the same work on the same frames:
// encode (VP8 via libvpx, H.264 via libx264, AV1 via libaom in real-time mode), decode and
// bicubic scale at 640x480 and 1280x720, one thread each, same codec settings (bit rate,
// key-frame distance, preset/tune/usage, time base).
//
// For every row three figures, in frames per second:
//   node    the node type called from one task on a worker, as a session's node task calls it
//           (the lock, the call inline on the worker or on the node's lane thread as the node's
//           rule picks, value copy-out, and the end-of-stream drain)
//   direct  the same FFmpeg object called in a plain loop (what the node wraps), drained too
//   ffmpeg  the command line's own transcode time ("-benchmark" rtime, start-up excluded; it also
//           reads the frames from a file). Decode and scale rows write the raw frames out, as
//           the nodes hand out packed frames.
// Both loops take input values made before their clock starts and moved in, as a pipeline hands
// a node the value it owns.
// The machine these run on is shared: every row is measured LK_BENCH_ROUNDS times (default 5),
// node and direct loops alternating which goes first, and printed as the median with min-max.
// LK_BENCH_VIDEO_ROWS=<part of a row name> ("decode", "720", "scale 640") runs only those rows.
//
// A second table gives the CPU time per frame of the node and direct loops (the whole process's,
// so the node's lane thread, the worker and every hand-over between them count). On a loaded
// machine frames per second mostly measure the scheduler: a loop that sleeps and wakes once a
// frame (the node path waits for its lane) is favoured over one that never sleeps (the direct
// loop), or held back when its wake-ups queue behind other work, so CPU time shows the work each
// path does. A third table says where the node path's time goes, per frame, from the kernel's
// per-thread counters: the lane thread's CPU time and its time runnable but waiting for a CPU,
// how often it left the CPU and moved to another, and the same for the workers (a node whose
// calls run inline does its codec work on the worker).
// LK_BENCH_VIDEO_PROBE=1 adds the hand-over probe (see Handover below) and a table of each
// codec thread's CPU time and minor page faults per frame.

#include <fmt/format.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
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

// What the scheduler did with the process's threads, by role: the codec's thread (the node's
// lane, or the main thread for the direct loop) and the runtime's workers.
struct ThreadTimes {
  double run_s = 0;       // on a CPU
  double wait_s = 0;      // runnable, waiting for a CPU
  double switches = 0;    // times it left the CPU
  double migrations = 0;  // times it moved to another CPU
  double minflt = 0;      // page faults served without I/O (fresh or reclaimed pages)
};
struct ProcessTimes {
  ThreadTimes codec, workers;
};

// Minor page faults of a thread so far (/proc/<tid>/stat, the 10th field; the name in
// parentheses may hold spaces, so fields are counted after its closing parenthesis).
double minor_faults(const std::filesystem::path& task) {
  std::ifstream in(task / "stat");
  std::string text;
  std::getline(in, text);
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  for (int i = 3; i < 10 && fields >> field; ++i) {
  }
  double minflt = 0;
  fields >> minflt;
  return minflt;
}

// Per-thread counters from /proc/self/task: tid -> (comm, counters).
std::map<long, std::pair<std::string, ThreadTimes>> thread_counters() {
  std::map<long, std::pair<std::string, ThreadTimes>> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const long tid = std::strtol(task.path().filename().c_str(), nullptr, 10);
    std::ifstream comm(task.path() / "comm"), stat(task.path() / "schedstat"),
        sched(task.path() / "sched");
    std::string name;
    std::getline(comm, name);
    ThreadTimes t;
    double run_ns = 0, wait_ns = 0;
    if (!(stat >> run_ns >> wait_ns >> t.switches)) continue;
    t.run_s = run_ns / 1e9;
    t.minflt = minor_faults(task.path());
    t.wait_s = wait_ns / 1e9;
    for (std::string line; std::getline(sched, line);) {
      if (line.starts_with("se.nr_migrations"))
        t.migrations = std::strtod(line.c_str() + line.find(':') + 1, nullptr);
    }
    out[tid] = {name, t};
  }
  return out;
}

// The change between two snapshots, summed by role. Threads that started in between count from
// zero; the codec's thread is the lane when the run had one, else the main thread.
ProcessTimes times_between(const std::map<long, std::pair<std::string, ThreadTimes>>& before,
                           const std::map<long, std::pair<std::string, ThreadTimes>>& after) {
  ProcessTimes lane, main_thread;
  bool had_lane = false;
  for (const auto& [tid, entry] : after) {
    const auto& [name, now] = entry;
    ThreadTimes was;
    if (auto it = before.find(tid); it != before.end()) was = it->second.second;
    ThreadTimes* into = nullptr;
    if (name == "lk-lane" || name == "lk-handover") {
      into = &lane.codec;
      // A lane thread of an earlier run that has not exited yet does not make this run's.
      had_lane = had_lane || now.run_s > was.run_s;
    } else if (name.starts_with("lk-worker")) {
      into = &lane.workers;
    } else if (tid == static_cast<long>(::getpid())) {
      into = &main_thread.codec;
    }
    if (into == nullptr) continue;
    into->run_s += now.run_s - was.run_s;
    into->wait_s += now.wait_s - was.wait_s;
    into->switches += now.switches - was.switches;
    into->migrations += now.migrations - was.migrations;
    into->minflt += now.minflt - was.minflt;
  }
  if (had_lane) return lane;
  main_thread.workers = lane.workers;
  return main_thread;
}

// The process CPU seconds and the threads' times of the latest seconds_of run.
double g_last_cpu_seconds = 0;
ProcessTimes g_last_times;

double seconds_of(const std::function<void()>& fn) {
  // The counters are read outside the measured span: reading them costs CPU time too.
  const auto threads0 = thread_counters();
  const double cpu0 = process_cpu_seconds();
  const auto t0 = Clock::now();
  fn();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  g_last_cpu_seconds = process_cpu_seconds() - cpu0;
  g_last_times = times_between(threads0, thread_counters());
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

// Whether the row is measured: LK_BENCH_VIDEO_ROWS, when set, is a piece of the names of the
// rows to run ("decode", "720", "encode VP8").
bool wanted(const std::string& row) {
  const char* only = std::getenv("LK_BENCH_VIDEO_ROWS");
  return only == nullptr || row.find(only) != std::string::npos;
}

// The 1-, 5- and 15-minute load averages.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  in >> a >> b >> c;
  return fmt::format("{:.1f} {:.1f} {:.1f}", a, b, c);
}

// LK_BENCH_ROUNDS, default 5.
int bench_rounds() {
  const char* v = std::getenv("LK_BENCH_ROUNDS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 5;
}

// The node called as a session's node task calls it: from one task on a worker, one value after
// the other, each moved in as a pipeline hands a node the value it owns, then its end-of-stream
// drain when it has one. Every output is kept when `out` is given.
template <class Node>
lk::base::Task<void> feed(const Node& node, std::vector<RuntimeData> inputs,
                          std::vector<RuntimeData>* out) {
  for (auto& input : inputs) {
    auto got = co_await node.process(std::move(input));
    if (out != nullptr && got) out->push_back(std::move(*got));
  }
  if constexpr (requires { node.drain(); }) {
    auto rest = co_await node.drain();
    if (out != nullptr && rest)
      for (auto& v : *rest) out->push_back(std::move(v));
  }
}

// The inputs of one run, made before its clock starts: both loops take values they own and
// neither pays for making them.
template <class T>
std::vector<RuntimeData> values_of(const std::vector<T>& items) {
  std::vector<RuntimeData> out;
  out.reserve(items.size());
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

// LK_BENCH_VIDEO_PROBE=1 adds a fourth variant to every row: the direct loop's codec object
// driven from a second thread, one call at a time, handed over and back through a condition
// variable (as the node's worker hands frames to its lane, without the runtime), with each
// output freed on the calling thread as a pipeline frees what a node handed out.
bool probing() { return std::getenv("LK_BENCH_VIDEO_PROBE") != nullptr; }

class Handover {
 public:
  Handover() : thread_([this] { serve(); }) {}
  ~Handover() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;

  // Runs `fn` on the thread; returns once it ended.
  void run(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    job_ = std::move(fn);
    done_ = false;
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_; });
  }

 private:
  void serve() {
    pthread_setname_np(pthread_self(), "lk-handover");
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || job_ != nullptr; });
      if (job_ == nullptr) return;
      auto fn = std::move(job_);
      job_ = nullptr;
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      done_ = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool done_ = false, stop_ = false;
  std::thread thread_;
};

// Seconds per run of one row's three variants, over the rounds.
struct Samples {
  std::vector<double> handover, handover_cpu;  // LK_BENCH_VIDEO_PROBE
  std::vector<ProcessTimes> handover_times;
  std::vector<double> node, direct, cli;
  std::vector<double> node_cpu, direct_cpu;            // process CPU seconds of the same runs
  std::vector<ProcessTimes> node_times, direct_times;  // the threads' share of the same runs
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

// Median and range of plain values.
Stat stat_of(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

// Ratios within each round (the node run beside the direct and command-line runs of the same
// round), in percent: node/direct and node/cli frame rates, and direct/node CPU time per frame
// (100% is no overhead).
void print_ratio_row(const std::string& what, const Samples& s) {
  std::vector<double> dir, cli, cpu;
  for (std::size_t i = 0; i < s.node.size(); ++i) {
    if (s.node[i] <= 0) continue;
    if (i < s.direct.size() && s.direct[i] > 0) dir.push_back(100.0 * s.direct[i] / s.node[i]);
    if (i < s.cli.size() && s.cli[i] > 0) cli.push_back(100.0 * s.cli[i] / s.node[i]);
    if (i < s.node_cpu.size() && i < s.direct_cpu.size() && s.node_cpu[i] > 0)
      cpu.push_back(100.0 * s.direct_cpu[i] / s.node_cpu[i]);
  }
  auto cell = [](const Stat& st) {
    return fmt::format("{:5.1f}% [{:5.1f}-{:5.1f}]", st.median, st.min, st.max);
  };
  std::printf("  %-26s %s %s %s\n", what.c_str(), cell(stat_of(dir)).c_str(),
              cell(stat_of(cli)).c_str(), cell(stat_of(cpu)).c_str());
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

// Per frame, medians over the rounds: the codec thread's CPU and run-queue time, how often it
// left its CPU and moved to another, and the workers' CPU.
void print_thread_row(const std::string& what, const Samples& s) {
  auto med = [](const std::vector<ProcessTimes>& runs, auto field) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(field(r) / kFrames);
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  auto cells = [&](const std::vector<ProcessTimes>& runs) {
    return fmt::format("{:7.1f} {:7.1f} {:5.2f} {:5.2f} {:6.1f} {:6.1f} {:5.2f}",
                       med(runs, [](const ProcessTimes& t) { return t.codec.run_s * 1e6; }),
                       med(runs, [](const ProcessTimes& t) { return t.codec.wait_s * 1e6; }),
                       med(runs, [](const ProcessTimes& t) { return t.codec.switches; }),
                       med(runs, [](const ProcessTimes& t) { return t.codec.migrations; }),
                       med(runs, [](const ProcessTimes& t) { return t.workers.run_s * 1e6; }),
                       med(runs, [](const ProcessTimes& t) { return t.workers.wait_s * 1e6; }),
                       med(runs, [](const ProcessTimes& t) { return t.workers.switches; }));
  };
  std::printf("  %-26s %s | %s\n", what.c_str(), cells(s.node_times).c_str(),
              cells(s.direct_times).c_str());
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
                     const std::function<double()>& direct, Samples& s,
                     const std::function<double()>& handover) {
    auto run_direct = [&] {
      s.direct.push_back(direct());
      s.direct_cpu.push_back(g_last_cpu_seconds);
      s.direct_times.push_back(g_last_times);
    };
    auto run_node = [&] {
      s.node.push_back(node());
      s.node_cpu.push_back(g_last_cpu_seconds);
      s.node_times.push_back(g_last_times);
    };
    if (round % 2 == 0) {
      run_direct();
      run_node();
    } else {
      run_node();
      run_direct();
    }
    if (probing()) {
      s.handover.push_back(handover());
      s.handover_cpu.push_back(g_last_cpu_seconds);
      s.handover_times.push_back(g_last_times);
    }
  };

  struct Size {
    std::uint32_t w, h;
    std::vector<lk::types::VideoCodec> codecs;
  };
  using enum lk::types::VideoCodec;
  const std::vector<Size> sizes = {
      {320, 240, {kAv1}}, {640, 480, {kVp8, kH264}}, {1280, 720, {kVp8, kH264}}};
  const int rounds = bench_rounds();
  const std::string load_before = load_average();
  for (int round = 0; round < rounds; ++round) {
    std::fprintf(stderr, "[bench] round %d of %d\n", round + 1, rounds);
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
        const std::string enc_name = fmt::format("encode {} {}x{}", cname, w, h);
        const std::string dec_name = fmt::format("decode {} {}x{}", cname, w, h);
        const bool decoding = codec != kAv1 && wanted(dec_name);
        if (wanted(enc_name)) {
          Samples& enc = sample(enc_name);
          pair_run(
              round,
              [&] {
                packets.clear();
                video::VideoEncoderNode node(config);
                auto inputs = values_of(frames);
                return seconds_of(
                    [&] { lk::base::block_on(feed(node, std::move(inputs), &packets)); });
              },
              [&] {
                video::FfmpegEncoder direct(config);
                auto inputs = values_of(frames);
                return seconds_of([&] {
                  for (auto& input : inputs) (void)direct.encode(std::move(input));
                  (void)direct.drain();
                });
              },
              enc,
              [&] {
                video::FfmpegEncoder direct(config);
                auto inputs = values_of(frames);
                Handover lane;
                return seconds_of([&] {
                  for (auto& input : inputs) {
                    std::optional<video::CodecResult<RuntimeData::Video>> out;
                    lane.run([&] { out.emplace(direct.encode(std::move(input))); });
                  }
                  lane.run([&] { (void)direct.drain(); });
                });
              });
          std::vector<std::string> args = raw_input(w, h, raw);
          for (auto& a : encoder_args(codec)) args.push_back(a);
          args.insert(args.end(), {"-threads", "1", "-f", "null", "-"});
          enc.cli.push_back(ffmpeg_rtime(args));
        } else if (decoding) {
          // The decode row alone: its packets, untimed.
          lk::base::block_on(feed(video::VideoEncoderNode(config), values_of(frames), &packets));
        }
        if (!decoding) continue;

        // ---- decode (the packets just made; the command line reads them from a file)
        std::erase_if(packets, [](const RuntimeData& p) {
          return p.get_if<RuntimeData::Video>()->pixel_data.empty();
        });
        const auto stream = (dir / (codec == kH264 ? "s.h264" : "s.ivf")).string();
        write_stream(stream, codec, w, h, packets);
        Samples& dec = sample(dec_name);
        pair_run(
            round,
            [&] {
              video::VideoDecoderNode decoder(video::VideoDecoderConfig{});
              auto inputs = values_of(packets);
              return seconds_of(
                  [&] { lk::base::block_on(feed(decoder, std::move(inputs), nullptr)); });
            },
            [&] {
              video::FfmpegDecoder direct(codec, lk::types::PixelFormat::kYuv420p);
              auto inputs = values_of(packets);
              return seconds_of([&] {
                for (const auto& p : inputs) (void)direct.decode(p, 1);
                (void)direct.drain();
              });
            },
            dec,
            [&] {
              video::FfmpegDecoder direct(codec, lk::types::PixelFormat::kYuv420p);
              auto inputs = values_of(packets);
              Handover lane;
              return seconds_of([&] {
                for (auto& p : inputs) {
                  std::optional<video::CodecResult<std::vector<RuntimeData::Video>>> out;
                  lane.run([&] {
                    RuntimeData packet = std::move(p);
                    out.emplace(direct.decode(packet, 1));
                  });
                }
                lane.run([&] { (void)direct.drain(); });
              });
            });
        dec.cli.push_back(ffmpeg_rtime(
            {"-threads", "1", "-i", stream, "-f", "rawvideo", "-pix_fmt", "yuv420p", "/dev/null"}));
      }
      const std::string scale_name = fmt::format("scale {}x{} -> {}x{}", w, h, w / 2, h / 2);
      if (w < 640 || !wanted(scale_name)) continue;
      // ---- scale to half size, bicubic
      video::VideoScalerConfig sc{w / 2, h / 2, "bicubic", false};
      Samples& sca = sample(scale_name);
      pair_run(
          round,
          [&] {
            auto scaler = video::VideoScalerNode::create(sc);
            auto inputs = values_of(frames);
            return seconds_of(
                [&] { lk::base::block_on(feed(**scaler, std::move(inputs), nullptr)); });
          },
          [&] {
            video::FfmpegScaler direct(sc);
            auto inputs = values_of(frames);
            return seconds_of([&] {
              for (auto& input : inputs) (void)direct.scale(std::move(input));
            });
          },
          sca,
          [&] {
            video::FfmpegScaler direct(sc);
            auto inputs = values_of(frames);
            Handover lane;
            return seconds_of([&] {
              for (auto& input : inputs) {
                std::optional<decltype(direct.scale(RuntimeData()))> out;
                lane.run([&] { out.emplace(direct.scale(std::move(input))); });
              }
            });
          });
      std::vector<std::string> scale = raw_input(w, h, raw);
      scale.insert(scale.end(), {"-filter_threads", "1", "-vf",
                                 fmt::format("scale={}:{}:flags=bicubic", w / 2, h / 2), "-f",
                                 "rawvideo", "-threads", "1", "/dev/null"});
      sca.cli.push_back(ffmpeg_rtime(scale));
    }
  }
  std::printf("== video nodes vs ffmpeg command line (%d frames, one thread each, %d rounds) ==\n",
              kFrames, rounds);
  std::printf("  load average before: %s, after: %s (%u CPUs)\n", load_before.c_str(),
              load_average().c_str(), std::thread::hardware_concurrency());
  std::printf("  %-26s %-24s %-24s %-24s %7s %7s %8s\n", "fps: median [min-max]", "node", "direct",
              "ffmpeg", "n/dir", "n/cli", "extra us");
  for (const auto& name : order) print_row(name, rows[name]);
  std::printf("== CPU time per frame, whole process (same runs) ==\n");
  std::printf("  %-26s %-28s %-28s %7s %8s\n", "us/frame: median [min-max]", "node", "direct",
              "dir/n", "extra us");
  for (const auto& name : order) print_cpu_row(name, rows[name]);
  std::printf("== per round, node beside the others of the same round: median [min-max] ==\n");
  std::printf("  %-26s %-22s %-22s %-22s\n", "", "fps node/direct", "fps node/cli",
              "cpu direct/node");
  for (const auto& name : order) print_ratio_row(name, rows[name]);
  std::printf("== per frame: lane thread (direct: the main thread), workers ==\n");
  std::printf("  %-26s %-50s | %-50s\n", "median over the rounds", "node", "direct");
  std::printf("  %-26s %7s %7s %5s %5s %6s %6s %5s | %7s %7s %5s %5s %6s %6s %5s\n", "", "cpu us",
              "wait us", "sw", "migr", "wrk us", "wrk wt", "wrk sw", "cpu us", "wait us", "sw",
              "migr", "wrk us", "wrk wt", "wrk sw");
  for (const auto& name : order) print_thread_row(name, rows[name]);
  if (probing()) {
    std::printf(
        "== probe, per frame, medians: codec thread cpu us / minor faults; node lane, direct "
        "main, handover thread; handover fps / direct fps ==\n");
    for (const auto& name : order) {
      const Samples& s = rows[name];
      auto med = [](const std::vector<ProcessTimes>& runs, auto field) {
        std::vector<double> v;
        for (const auto& r : runs) v.push_back(field(r) / kFrames);
        return stat_of(v).median;
      };
      auto cpu = [](const ProcessTimes& t) { return t.codec.run_s * 1e6; };
      auto flt = [](const ProcessTimes& t) { return t.codec.minflt; };
      auto wflt = [](const ProcessTimes& t) { return t.workers.minflt; };
      std::vector<double> ratio;
      for (std::size_t i = 0; i < s.handover.size() && i < s.direct.size(); ++i)
        if (s.handover[i] > 0) ratio.push_back(100.0 * s.direct[i] / s.handover[i]);
      std::printf(
          "  %-26s lane %7.1f/%6.1f (wrk flt %6.1f)  direct %7.1f/%6.1f  handover %7.1f/%6.1f  "
          "fps ho/dir %5.1f%%\n",
          name.c_str(), med(s.node_times, cpu), med(s.node_times, flt), med(s.node_times, wflt),
          med(s.direct_times, cpu), med(s.direct_times, flt), med(s.handover_times, cpu),
          med(s.handover_times, flt), stat_of(ratio).median);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
