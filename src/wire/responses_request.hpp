// A Responses API request as the chat completion the local model is asked: `instructions` as a system
// message, `input` (a string, or its items in order: messages with `input_text` / `input_image` parts,
// `function_call` items as the assistant's tool_calls, `function_call_output` items as `tool` messages),
// function and custom tools as functions (a custom tool takes one string argument `input`), hosted tools
// left out, `tool_choice` and `parallel_tool_calls`, `max_output_tokens`, `temperature`, `top_p`; reasoning
// items and settings left out.
#pragma once

#include <string>

#include <boost/json/object.hpp>

#include "base/result.hpp"
#include "types/chat.hpp"

namespace vestibar {

// As chat_request_from_messages.
Result<ChatCompletionRequest, std::string> chat_request_from_responses(const boost::json::object& body);

}  // namespace vestibar
