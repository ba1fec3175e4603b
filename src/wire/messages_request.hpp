// A Messages API request as the chat completion the local model is asked: `system` as a system message,
// text and image blocks as parts, `tool_use` blocks as the assistant's tool_calls, `tool_result` blocks as
// `tool` messages in their order, custom tools as functions (hosted ones left out), `tool_choice` and
// `disable_parallel_tool_use` mapped, `max_tokens`, `temperature`, `top_p`, `stop_sequences` as `stop`;
// `thinking` blocks and settings left out.
#pragma once

#include <string>

#include <boost/json/object.hpp>

#include "base/result.hpp"
#include "types/chat.hpp"

namespace vestibar {

// `model` of the result is the client's; the local route names the local model when it sends it. Fails, with
// a reason for the log, on a shape it cannot carry (the request then goes upstream as it came).
Result<ChatCompletionRequest, std::string> chat_request_from_messages(const boost::json::object& body);

}  // namespace vestibar
