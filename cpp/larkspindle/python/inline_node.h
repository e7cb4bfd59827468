#pragma once
// InlinePythonNode: a registered inline Python class run as a pipeline node inside the caller's
// interpreter. Synchronous `process` results are used at once; coroutines and async-generator
// steps run on the asyncio loop of the call that started the session: the entry that builds the
// executor binds its task locals to the executor's inline factories (or, for nodes made outside
// an executor, to the session id through SessionTaskLocalsBinding), so two sessions started from
// two loops each keep their own loop.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "larkspindle/node/streaming_node.h"
#include "larkspindle/python/boundary.h"
#include "larkspindle/python/node_registries.h"

namespace larkspindle::python {

types::Result<node::StreamingNodePtr> make_inline_python_node(const InlineNodeSpec& spec,
                                                              std::string node_id,
                                                              const nlohmann::json& params,
                                                              std::optional<std::string> session_id,
                                                              std::optional<TaskLocals> locals);

// Binds the caller's task locals to a session for as long as the guard lives.
class SessionTaskLocalsBinding {
 public:
  SessionTaskLocalsBinding(std::string session_id, TaskLocals locals);
  ~SessionTaskLocalsBinding();
  SessionTaskLocalsBinding(const SessionTaskLocalsBinding&) = delete;
  SessionTaskLocalsBinding& operator=(const SessionTaskLocalsBinding&) = delete;

 private:
  std::string session_id_;
};
std::optional<TaskLocals> session_task_locals(const std::string& session_id);

}  // namespace larkspindle::python
