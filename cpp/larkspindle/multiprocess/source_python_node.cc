/*
 * Prepares a Python environment for a plugin, starts a runner process with its interpreter and
 * wraps that process as a streaming node. Creation blocks its caller: a separate thread provisions
 * the environment, then the runner is started, and only after both succeed does a node exist to
 * take them over. A data call encodes its input first, sends the frame to the runner and decodes
 * what comes back, either one answer or a stream of them. Calls share the node's runner, so one
 * that is torn down while it waits kills the runner for later calls too.
 */
#include "larkspindle/multiprocess/source_python_node.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "larkspindle/base/channel.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/text.h"
#include "larkspindle/base/utf8.h"
#include "larkspindle/multiprocess/python_ipc_runner.h"
#include "larkspindle/node/streaming_node.h"

namespace larkspindle::multiprocess {

using types::Error;
using types::Result;
using types::RuntimeData;

namespace {

// Blank text and non-string values count as absent. The text comes back untrimmed: " 3.11 " keeps
// its spaces, while the number 3.11 gives nothing.
std::optional<std::string> non_blank_string(const nlohmann::json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  std::string s = it->get<std::string>();
  if (base::trim_ascii(s).empty()) return std::nullopt;
  return s;
}

// ["a", "b"]: each entry quoted, quotes and backslashes escaped.
std::string list_notation(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : items[i]) {
      // The backslash goes in front of the character, so a"b is written as a\"b. Other characters,
      // line breaks included, are copied as they are; the result is only used inside an error
      // message.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// Kills the runner when a call ends before its answer was taken (the call was timed out or
// cancelled): a runner stuck in its node would pin the thread that waits for it, and each later
// call one more, until the shared pool stalls. The next call then fails with the runner's exit.
class KillUnlessAnswered {
 public:
  explicit KillUnlessAnswered(std::shared_ptr<PythonIpcRunner> runner)
      : runner_(std::move(runner)) {}
  // A copy would have its own answered_ flag and could kill the runner while the first guard's
  // call is still waiting.
  KillUnlessAnswered(const KillUnlessAnswered&) = delete;
  KillUnlessAnswered& operator=(const KillUnlessAnswered&) = delete;
  // Runs on every way out of the calling coroutine, including its destruction while suspended at a
  // co_await. That is how an abandoned call gets here, since no statement after the co_await runs
  // then.
  ~KillUnlessAnswered() {
    if (!answered_) {
      LK_LOG(warn, kSourcePythonTarget,
             "A call of a source-Python node ended before its answer: stopping the runner");
      runner_->kill();
    }
  }
  // To be called as soon as the wait is over, before the reply is looked at. An error reply counts
  // as an answer too, and the runner is then left running.
  void answered() { answered_ = true; }

 private:
  std::shared_ptr<PythonIpcRunner> runner_;
  bool answered_ = false;
};

// Its methods are const and keep no state between calls in the node itself; what lasts from one
// input to the next lives in the runner. The same session id goes into each frame.
class SourcePythonNode final : public node::StreamingNode {
 public:
  SourcePythonNode(std::string node_type, std::string node_id, std::string session_id,
                   std::shared_ptr<PythonIpcRunner> runner, pyenv::VenvInfo env)
      : node_type_(std::move(node_type)),
        node_id_(std::move(node_id)),
        session_id_(std::move(session_id)),
        runner_(std::move(runner)),
        env_(std::move(env)) {}

  std::string_view node_type() const override { return node_type_; }
  std::string_view node_id() const override { return node_id_; }

  node::Task<Result<RuntimeData>> process(RuntimeData input) const override {
    // Encoding comes before the guard exists, so an input that is refused returns its error
    // without killing the runner.
    auto frame = encode_source_python_input(input, session_id_);
    if (!frame) co_return std::unexpected(frame.error());
    KillUnlessAnswered guard(runner_);
    // The request runs as a task with its own reference to the runner, and the frame is moved into
    // it, so it borrows nothing from this coroutine.
    auto asking = base::spawn(ask_one(runner_, std::move(*frame)));
    auto reply = co_await asking.join();
    guard.answered();
    // There are two layers of result. The outer one fails when the task brought no reply ("ipc
    // reply recv"), the inner one when the request to the runner failed ("ipc reply").
    if (!reply) {
      co_return std::unexpected(
          Error::execution(fmt::format("ipc reply recv: {}", reply.error().message)));
    }
    if (!*reply) {
      co_return std::unexpected(
          Error::execution(fmt::format("ipc reply: {}", reply->error().text())));
    }
    co_return decode_source_python_output(**reply);
  }

  // Refused without a word to the runner, so the guard plays no part and the runner stays usable.
  node::Task<Result<RuntimeData>> process_multi(node::InputMap) const override {
    co_return std::unexpected(Error::execution(
        fmt::format("source-python plugin '{}' does not support multi-input nodes", node_type_)));
  }

  node::Task<Result<node::OutputCount>> process_streaming(
      RuntimeData input, const node::NodeSink&, node::OutputCallback callback) const override {
    auto frame = encode_source_python_input(input, session_id_);
    if (!frame) co_return std::unexpected(frame.error());
    auto streamed = stream_frame(std::move(*frame), std::move(callback));
    co_return co_await std::move(streamed);
  }

  // End of stream: the runner's node hands over what it holds (its optional flush()).
  node::Task<Result<node::OutputCount>> flush(const node::NodeSink&,
                                              node::OutputCallback callback) const override {
    // A flush frame carries no value, only the session id. What the node still holds comes back as
    // ordinary outputs through the same path as a data call's.
    auto streamed = stream_frame(ipc::encode_flush_frame(session_id_), std::move(callback));
    co_return co_await std::move(streamed);
  }

 private:
  // Sends one frame and hands every output to `callback` as it arrives, up to the end frame. An
  // output that does not decode, or a callback that fails, ends the call with that error; the
  // rest of this input's frames are dropped by the next call.
  node::Task<Result<node::OutputCount>> stream_frame(ipc::Bytes frame,
                                                     node::OutputCallback callback) const {
    KillUnlessAnswered guard(runner_);
    // The sink can only answer "go on" or "stop", so the reason for stopping is kept here for the
    // code after the stream.
    std::optional<Error> failed;
    // The captures refer to locals of this coroutine. The stream is therefore awaited directly
    // below and not spawned: as a detached task it could call the sink after `failed` and
    // `callback` are gone.
    FrameSink sink = [&](ipc::Bytes& bytes) -> base::Task<Result<bool>> {
      auto value = decode_source_python_output(bytes);
      if (!value) {
        failed = std::move(value.error());
        co_return false;
      }
      if (auto ok = callback(std::move(*value)); !ok) {
        failed = std::move(ok.error());
        co_return false;
      }
      co_return true;
    };
    auto streaming = stream(runner_, std::move(frame), std::move(sink));
    auto done = co_await std::move(streaming);
    guard.answered();
    // Looked at before `done`: when the sink stopped the stream, the decode or callback error is
    // the cause, whatever the stream itself reported.
    if (failed) co_return std::unexpected(std::move(*failed));
    if (!done)
      co_return std::unexpected(
          Error::execution(fmt::format("ipc reply: {}", done.error().text())));
    co_return *done;
  }

  // Each request is a task that owns a reference to the runner until the runner has answered.
  static base::Task<Result<ipc::Bytes>> ask_one(std::shared_ptr<PythonIpcRunner> runner,
                                                ipc::Bytes frame) {
    // `runner` is a by-value parameter, so the coroutine's frame holds the reference across the
    // wait. Being static, the method has no `this` that could dangle.
    auto reply = runner->send_and_receive_one(std::move(frame));
    co_return co_await std::move(reply);
  }
  static base::Task<Result<std::size_t>> stream(std::shared_ptr<PythonIpcRunner> runner,
                                                ipc::Bytes frame, FrameSink sink) {
    auto done = runner->send_and_stream(std::move(frame), std::move(sink));
    co_return co_await std::move(done);
  }

  std::string node_type_, node_id_, session_id_;
  std::shared_ptr<PythonIpcRunner> runner_;
  pyenv::VenvInfo env_;  // held for its lease: the environment stays while the node lives
};

}  // namespace

Result<ProvisionedSourcePythonEnv> provision_source_python_env(ProvisionRequest request) {
  std::unique_ptr<base::CurrentThreadRuntime> rt;
  // Only a failure to build the runtime becomes an error here. An exception that escapes later is
  // caught in the thread body of create_source_python_node.
  try {
    rt = std::make_unique<base::CurrentThreadRuntime>();
  } catch (const std::exception& e) {
    return std::unexpected(Error::execution(fmt::format("build provisioning rt: {}", e.what())));
  }
  // The lambda captures nothing and takes the request by value, because a coroutine's parameters
  // live in its frame while captures live in the lambda object. This keeps `s` valid across the
  // awaits; `spec` must not be null.
  auto run = [](ProvisionRequest req) -> base::Task<Result<ProvisionedSourcePythonEnv>> {
    const auto& s = *req.spec;
    auto manager = pyenv::PythonEnvManager::create(req.settings);
    if (!manager)
      co_return std::unexpected(
          Error::execution(fmt::format("PythonEnvManager::new: {}", manager.error().message())));
    // The manager puts its client requirement in front of these itself.
    auto ensuring = (*manager)->ensure_env(s.requires_, req.scope_context);
    auto env = co_await std::move(ensuring);
    if (!env) {
      co_return std::unexpected(
          Error::execution(fmt::format("PythonEnvManager::ensure_env({}): {}",
                                       list_notation(s.requires_), env.error().message())));
    }
    // The spec is shared and const, so its fields are copied, while the environment is moved out
    // together with its lease.
    co_return ProvisionedSourcePythonEnv{s.source_sha256, s.dir, s.requires_, std::move(*env)};
  };
  return rt->block_on(run(std::move(request)));
}

// An error at any step returns before a node exists. `spec` must not be null, as it is
// dereferenced without a check.
registry::Result<node::StreamingNodePtr> create_source_python_node(
    const std::shared_ptr<const session::SourcePythonNodeSpec>& spec, std::string node_id,
    const nlohmann::json& params, std::optional<std::string> session_id) {
  std::string params_text;
  // dump() throws on a string that is not valid UTF-8. The runner then starts with an empty object
  // as its parameters and creation goes on.
  try {
    params_text = params.dump();
  } catch (const nlohmann::json::exception&) {
    params_text = "{}";
  }
  pyenv::PythonEnvConfig settings = pyenv::PythonEnvConfig::from_env();
  // A version given in the node's parameters wins over the one from the process environment.
  if (auto v = non_blank_string(params, "__python_version__")) settings.python_version = *v;
  std::optional<std::string> scope;
  if (auto c = non_blank_string(params, "__python_env_scope_context__")) {
    // The source hash keeps plugins that share a context apart: context "prod" and hash "ab12"
    // give "prod;plugin:ab12". Without a context the scope stays unset.
    scope = fmt::format("{};plugin:{}", *c, spec->source_sha256);
  }

  std::optional<Result<ProvisionedSourcePythonEnv>> provisioned;
  // Both this flag and `provisioned` are written by the worker and read only after the join, which
  // orders the accesses, so they need no lock.
  bool panicked = false;
  {
    // The worker takes the request by reference and moves from it, so it has to stay in scope
    // until the join at the end of this block.
    ProvisionRequest request{std::move(settings), std::move(scope), spec};
    std::thread worker;
    try {
      worker = std::thread([&] {
        // An exception that leaves a thread's function ends the whole process, so it is turned
        // into a flag here.
        try {
          provisioned = provision_source_python_env(std::move(request));
        } catch (...) {
          panicked = true;
        }
      });
    } catch (const std::system_error&) {
      return std::unexpected(Error::execution("failed to spawn thread"));
    }
    // A worker of the main runtime keeps serving its other tasks while this one waits.
    base::block_in_place([&] { worker.join(); });
  }
  if (panicked || !provisioned) {
    return std::unexpected(Error::execution("source-python provisioning thread panicked"));
  }
  if (!*provisioned) {
    return std::unexpected(
        Error::execution(fmt::format("source-python plugin '{}' provisioning failed: {}",
                                     spec->node_type, provisioned->error().text())));
  }
  ProvisionedSourcePythonEnv env = std::move(**provisioned);

  std::string session;
  if (session_id && !session_id->empty()) {
    session = *session_id;
  } else {
    // A clock set before 1970 counts as 0. With process id 4242 and 1.5 seconds since the epoch,
    // the id is "lksrc-4242-1500000".
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const long long us = since.count() < 0
                             ? 0
                             : std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    session = fmt::format("lksrc-{}-{}", ::getpid(), us);
  }
  // Logged before the start, so a failed start still leaves the interpreter's path in the log.
  LK_LOG(info, kSourcePythonTarget, "Starting source-python runner",
         base::field("node_type", spec->node_type), base::field("node_id", node_id),
         base::field("python", env.env.python_exe.string()));
  auto argv = build_runner_argv(env.env.python_exe.string(), env.dir, spec->entry_module,
                                spec->node_type, node_id, session);
  // `session` and `node_id` are not moved here, because the node built below still takes them. The
  // runner and the node thus use the same session id.
  auto started = base::block_on(
      PythonIpcRunner::start(std::move(argv), session, node_id, std::move(params_text)));
  if (!started) {
    return std::unexpected(
        Error::execution(fmt::format("source-python plugin '{}' subprocess spawn failed: {}",
                                     spec->node_type, started.error().text())));
  }
  return std::make_unique<SourcePythonNode>(spec->node_type, std::move(node_id), std::move(session),
                                            std::shared_ptr<PythonIpcRunner>(std::move(*started)),
                                            std::move(env.env));
}

// Registers the maker only; environments and processes come into being when
// create_source_python_node is called.
void install_source_python_nodes() {
  session::set_source_python_node_maker(create_source_python_node);
}

// ---- frames ----------------------------------------------------------------------------------

Result<ipc::Bytes> encode_source_python_input(const RuntimeData& input,
                                              std::string_view session_id) {
  if (const auto* a = input.get_if<RuntimeData::Audio>()) {
    // Without this check the cast below would wrap: 70000 channels would go out as 4464.
    if (a->channels > 0xffff) {
      return std::unexpected(Error::execution(
          fmt::format("audio channels {} doesn't fit u16 (wire format limit)", a->channels)));
    }
    return ipc::encode_audio_frame(a->samples.as_slice(), a->sample_rate,
                                   static_cast<std::uint16_t>(a->channels), session_id)
        .to_bytes();
  }
  if (const auto* t = input.get_if<RuntimeData::Tensor>()) {
    std::vector<std::uint32_t> shape;
    // The sign check covers each dimension, though only the first 255 are kept: of 300 dimensions
    // 255 go out, and a negative one in place 280 is still refused.
    for (std::int32_t d : t->shape) {
      if (d < 0)
        return std::unexpected(Error::execution(fmt::format("negative tensor dim: {}", d)));
      if (shape.size() < 255) shape.push_back(static_cast<std::uint32_t>(d));
    }
    // The cast to one byte would otherwise turn 300 into 44.
    if (t->dtype < 0 || t->dtype > 0xff) {
      return std::unexpected(
          Error::execution(fmt::format("tensor dtype {} doesn't fit u8", t->dtype)));
    }
    return ipc::encode_tensor_frame(t->data, shape, static_cast<std::uint8_t>(t->dtype),
                                    t->metadata, session_id)
        .to_bytes();
  }
  if (const auto* j = input.get_if<RuntimeData::Json>()) {
    std::string text;
    // Text that is not valid UTF-8 makes dump() throw. Here that fails the call, unlike the node
    // parameters, which fall back to an empty object.
    try {
      text = j->value.dump();
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(Error::execution(fmt::format("encode Json input: {}", e.what())));
    }
    // The frame does not record that the text was a Json value, so decoding it gives Text.
    return ipc::encode_text_frame(text, session_id).to_bytes();
  }
  if (const auto* t = input.get_if<RuntimeData::Text>()) {
    return ipc::encode_text_frame(t->text, session_id).to_bytes();
  }
  if (const auto* c = input.get_if<RuntimeData::ControlMessage>()) {
    // The four keys are present in every message; a missing segment id is sent as null, not left
    // out.
    nlohmann::json o = {{"message_type", c->message_type.to_json()},
                        {"metadata", c->metadata},
                        {"segment_id", c->segment_id ? nlohmann::json(*c->segment_id) : nullptr},
                        {"timestamp_ms", c->timestamp_ms}};
    return ipc::encode_control_frame(o, session_id).to_bytes();
  }
  // The number is the value's index in the variant, so it follows the order in which the
  // alternatives are declared.
  return std::unexpected(Error::execution(fmt::format(
      "SourcePythonNode encodes only Text/Audio/Tensor/ControlMessage/Json input (got variant "
      "Discriminant({}))",
      input.index())));
}

Result<RuntimeData> decode_source_python_output(std::span<const std::uint8_t> bytes) {
  auto frame = ipc::decode_wire_frame(bytes);
  if (!frame)
    return std::unexpected(Error::execution(fmt::format("wire decode: {}", frame.error().text())));
  switch (frame->data_type) {
    case ipc::IpcDataType::kAudio: {
      auto a = ipc::decode_audio(*frame);
      if (!a)
        return std::unexpected(Error::execution(fmt::format("decode audio: {}", a.error().text())));
      RuntimeData::Audio out;
      out.samples = std::move(a->samples);
      out.sample_rate = a->sample_rate;
      out.channels = a->channels;
      // The time comes from the frame, not from the decoded audio. Encoding does not pass the
      // input's own timestamp_us on.
      out.timestamp_us = frame->timestamp;
      return RuntimeData(std::move(out));
    }
    case ipc::IpcDataType::kText:
      // This branch has no error path: the payload goes through utf8_lossy, so a badly encoded
      // text does not end the call.
      return RuntimeData::text(base::utf8_lossy(std::string_view(
          reinterpret_cast<const char*>(frame->payload.data()), frame->payload.size())));
    case ipc::IpcDataType::kTensor: {
      auto t = ipc::decode_tensor(*frame);
      if (!t)
        return std::unexpected(
            Error::execution(fmt::format("decode tensor: {}", t.error().text())));
      RuntimeData::Tensor out;
      out.data = std::move(t->data);
      for (auto d : t->shape) out.shape.push_back(static_cast<std::int32_t>(d));
      out.dtype = t->dtype;
      out.metadata = std::move(t->metadata);
      return RuntimeData(std::move(out));
    }
    // Control messages land here too: they can be sent to the runner but are not accepted as its
    // output.
    default:
      return std::unexpected(Error::execution(
          fmt::format("SourcePythonNode decodes only Text/Audio/Tensor output (got {})",
                      ipc::ipc_data_type_name(frame->data_type))));
  }
}

}  // namespace larkspindle::multiprocess
