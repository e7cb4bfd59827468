// A node library exercising every entry of the interface, one node type per behaviour.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "larkspindle/abi/plugin_sdk.h"

namespace sdk = larkspindle::abi::sdk;
using sdk::Bytes;
using sdk::Result;

namespace {

// The MessagePack form of a Text value: {"Text": text}.
Bytes text_value(std::string_view text) {
  Bytes b = {0x81, 0xA4, 'T', 'e', 'x', 't'};
  if (text.size() < 32) {
    b.push_back(static_cast<uint8_t>(0xA0 | text.size()));
  } else {
    b.push_back(0xDA);
    b.push_back(static_cast<uint8_t>(text.size() >> 8));
    b.push_back(static_cast<uint8_t>(text.size()));
  }
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

std::size_t param_number(std::string_view params, std::string_view key, std::size_t fallback) {
  std::string pat = "\"" + std::string(key) + "\":";
  auto pos = params.find(pat);
  if (pos == std::string_view::npos) return fallback;
  return std::stoul(std::string(params.substr(pos + pat.size())));
}

// process echoes; process_streaming pushes the input `repeat` times and answers 99 (the runtime
// counts what reached the callback, not this answer); initialize records what it was given.
struct Full {
  std::size_t repeat = 1;
  std::string params;
  std::string init_seen = "(not initialised)";
  Result<Bytes> process(Bytes in) { return in; }
  Result<std::vector<Bytes>> process_multi(Bytes in) {
    std::vector<Bytes> out;
    out.push_back(std::move(in));
    return out;
  }
  Result<uint64_t> process_streaming(Bytes in, sdk::Sink sink) {
    for (std::size_t i = 0; i < repeat; ++i) {
      if (auto r = sink.push(in); !r) return std::unexpected(r.error());
    }
    return 99;
  }
  Result<void> initialize(std::string session, std::string node) {
    init_seen = "init:" + session + "|" + node;
    return {};
  }
};

// Answers what it saw: the params text or the initialise arguments.
struct Probe {
  std::string params;
  std::string init_seen = "(not initialised)";
  bool report_init = false;
  Result<Bytes> process(const Bytes&) { return text_value(report_init ? init_seen : params); }
  Result<void> initialize(std::string session, std::string node) {
    init_seen = "init:" + session + "|" + node;
    return {};
  }
};

// No process_streaming: the runtime composes from process_multi.
struct Multi {
  std::size_t count = 3;
  Result<Bytes> process(Bytes in) { return in; }
  Result<std::vector<Bytes>> process_multi(const Bytes&) {
    std::vector<Bytes> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(text_value("out" + std::to_string(i)));
    return out;
  }
};

// Streams with failures: pushes `repeat` inputs then answers an error, or pushes a frame that
// is not a value between two good ones.
struct Failing {
  bool garbage = false;
  Result<Bytes> process(const Bytes&) { return std::unexpected(std::string("process refused")); }
  Result<uint64_t> process_streaming(Bytes in, sdk::Sink sink) {
    if (garbage) {
      (void)sink.push(in);
      Bytes bad = {0xC1};
      (void)sink.push(bad);
      (void)sink.push(in);
      return 3;
    }
    (void)sink.push(in);
    (void)sink.push(in);
    return std::unexpected(std::string("boom after two"));
  }
  Result<void> initialize(std::string, std::string) {
    return std::unexpected(std::string("init refused"));
  }
  // Pushes one value, then fails.
  Result<uint64_t> flush(sdk::Sink sink) {
    (void)sink.push(text_value("last words"));
    return std::unexpected(std::string("flush refused"));
  }
};

// Holds its inputs and pushes them in batches of `batch`; at the end of the stream it pushes
// what it still holds (the last, partial batch) and answers how many.
struct Batcher {
  std::size_t batch = 3;
  std::mutex mu;
  std::vector<Bytes> held;
  Result<Bytes> process(Bytes in) { return in; }
  Result<uint64_t> process_streaming(Bytes in, sdk::Sink sink) {
    std::vector<Bytes> full;
    {
      std::lock_guard lock(mu);
      held.push_back(std::move(in));
      if (held.size() >= batch) full.swap(held);
    }
    return push_all(full, sink);
  }
  Result<uint64_t> flush(sdk::Sink sink) {
    std::vector<Bytes> rest;
    {
      std::lock_guard lock(mu);
      rest.swap(held);
    }
    return push_all(rest, sink);
  }
  static Result<uint64_t> push_all(const std::vector<Bytes>& values, const sdk::Sink& sink) {
    for (const Bytes& v : values) {
      if (auto r = sink.push(v); !r) return std::unexpected(r.error());
    }
    return values.size();
  }
};

// Completes later, from its own thread, through the waker.
struct Slow {
  std::size_t pushes = 40;
  sdk::Async<Result<Bytes>> process(const Bytes& in) {
    auto [fut, done] = sdk::Async<Result<Bytes>>::pending();
    std::thread([done, in] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      done.complete(in);
    }).detach();
    return std::move(fut);
  }
  // Pushes more than the queue holds from a thread of its own, then completes.
  sdk::Async<Result<uint64_t>> process_streaming(Bytes in, sdk::Sink sink) {
    auto [fut, done] = sdk::Async<Result<uint64_t>>::pending();
    std::thread([done, in, n = pushes, s = std::move(sink)]() mutable {
      uint64_t ok = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (!s.push(in)) break;
        ++ok;
      }
      s.reset();
      done.complete(ok);
    }).detach();
    return std::move(fut);
  }
};

// Keeps the sink after answering; the next `process` pushes through it, releases it and
// answers what the push got.
std::mutex g_kept_mu;
std::optional<sdk::Sink> g_kept;

struct KeepsSink {
  Result<Bytes> process(Bytes in) {
    std::lock_guard lock(g_kept_mu);
    if (!g_kept) return text_value("(no sink kept)");
    auto r = g_kept->push(in);
    g_kept.reset();
    return text_value(r ? "late push accepted" : "late push: " + r.error());
  }
  Result<uint64_t> process_streaming(Bytes in, sdk::Sink sink) {
    (void)sink.push(in);
    std::lock_guard lock(g_kept_mu);
    g_kept.emplace(std::move(sink));
    return 1;
  }
};

// Answers at once, then pushes `pushes` values from a thread of its own after a short pause
// and only then releases the sink (a library finishing its output after its call answered).
struct LatePusher {
  std::size_t pushes = 5;
  Result<Bytes> process(Bytes in) { return in; }
  Result<uint64_t> process_streaming(Bytes in, sdk::Sink sink) {
    std::thread([in, n = pushes, s = std::move(sink)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      for (std::size_t i = 0; i < n; ++i) {
        if (!s.push(in)) break;
      }
      s.reset();
    }).detach();
    return 0;
  }
};

// Panics: process throws; process_streaming pushes once and then its future panics.
struct Panicking {
  Result<Bytes> process(const Bytes&) { throw std::runtime_error("kaboom"); }
  sdk::Async<Result<uint64_t>> process_streaming(Bytes in, sdk::Sink sink) {
    (void)sink.push(in);
    return sdk::Async<Result<uint64_t>>::panicked();
  }
};

template <class N>
sdk::FactoryDef simple(std::string name,
                       const std::function<void(N&, std::string_view)>& setup = {}) {
  return sdk::node_factory<N>(name, [setup](std::string_view params) {
    auto n = std::make_unique<N>();
    if (setup) setup(*n, params);
    return Result<std::unique_ptr<N>>(std::move(n));
  });
}

std::vector<sdk::FactoryDef> factories() {
  std::vector<sdk::FactoryDef> f;
  f.push_back(simple<Full>(
      "full_echo", [](Full& n, std::string_view p) { n.repeat = param_number(p, "repeat", 1); }));
  f.push_back(simple<Probe>("params_probe", [](Probe& n, std::string_view p) { n.params = p; }));
  f.push_back(
      simple<Probe>("init_probe", [](Probe& n, std::string_view) { n.report_init = true; }));
  f.push_back(simple<Multi>(
      "multi_only", [](Multi& n, std::string_view p) { n.count = param_number(p, "count", 3); }));
  f.push_back(simple<Failing>("failing", [](Failing& n, std::string_view p) {
    n.garbage = p.find("garbage") != std::string_view::npos;
  }));
  f.push_back(sdk::node_factory<Failing>("refuses_create", [](std::string_view p) {
    return Result<std::unique_ptr<Failing>>(std::unexpected("no node for " + std::string(p)));
  }));
  f.push_back(simple<Slow>(
      "slow", [](Slow& n, std::string_view p) { n.pushes = param_number(p, "pushes", 40); }));
  f.push_back(simple<KeepsSink>("keeps_sink"));
  f.push_back(simple<Panicking>("panicking"));
  f.push_back(simple<LatePusher>("late_pusher", [](LatePusher& n, std::string_view p) {
    n.pushes = param_number(p, "pushes", 5);
  }));
  f.push_back(simple<Batcher>(
      "batcher", [](Batcher& n, std::string_view p) { n.batch = param_number(p, "batch", 3); }));
  return f;
}

}  // namespace

LK_DEFINE_NODE_PLUGIN(factories)
