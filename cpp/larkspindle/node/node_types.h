#pragma once

// Argument and result types shared by the node interfaces and the node object.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "larkspindle/base/task.h"
#include "larkspindle/types/error.h"
#include "larkspindle/types/runtime_data.h"

namespace larkspindle::node {

using types::Error;
using types::Result;
using types::RuntimeData;
template <class T>
using Task = base::Task<T>;

// Named inputs of `process_multi`, moved into the call. Ordered by port name (byte order), so
// that whatever picks "the first input" picks the same port every time.
using InputMap = std::map<std::string, RuntimeData, std::less<>>;

// Hands out one output of a node. Callable many times while the node's operation runs and
// never after it finished. An Error means the output was not delivered (the forwarding side is
// gone): the node stops and returns that error. Move-only, so it may own what it forwards to.
using OutputCallback = std::move_only_function<Result<void>(RuntimeData)>;

// The number of outputs a streaming operation reports.
using OutputCount = std::size_t;

// Hands `outputs` to `callback` in order. The first error ends the delivery (the outputs not yet
// handed over are dropped) and is the result; otherwise the number of outputs.
inline Result<OutputCount> deliver_all(std::vector<RuntimeData>& outputs,
                                       OutputCallback& callback) {
  for (auto& value : outputs) {
    auto sent = callback(std::move(value));
    if (!sent) return std::unexpected(std::move(sent.error()));
  }
  return outputs.size();
}

// The session id as a node sees it: absent when the host's session id is the empty text.
inline std::optional<std::string> owned_session_id(std::string_view id) {
  if (id.empty()) return std::nullopt;
  return std::string(id);
}
inline std::optional<std::string_view> borrowed_session_id(std::string_view id) {
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace larkspindle::node
