// What the local route must know of a Messages or Responses request before it decides where the request
// goes: its model, whether it may be routed at all, what its last user turn says, and whether that turn
// answers tool calls the local model made. Read from the client's body, which is kept parsed for the
// translation to a chat completion; the body that goes upstream is always the client's own bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "wire/agent_api.hpp"

namespace vestibar {

// What the tool results in the last user turn answer: none there; only calls the local model made (their
// ids are AnswerIds::tool_call's); or at least one call made elsewhere.
enum class TurnToolResults : std::uint8_t { none, local_calls, other_calls };

struct AgentRequest {
    AgentApi api = AgentApi::messages;
    boost::json::object body;  // the client's body, parsed
    std::string model;
    bool stream = false;
    // Why the request is never classified and goes upstream as sent, in a few words for the log ("a probe:
    // max_tokens 1", "tool_choice forces the hosted tool web_search", "a document block", "it continues a
    // stored response"); empty when it may be routed.
    std::string upstream_only;
    TurnToolResults tool_results = TurnToolResults::none;
    // The last user turn's text (Messages: the last `user` message's `text` blocks, or its string content;
    // Responses: `input` when it is a string, else the `input_text` parts and string contents of the items
    // after the last one the model produced), joined by one line feed.
    std::string turn_text;
};

// Nothing when the body is not a JSON object with a string `model`: such a body goes upstream as it came.
std::optional<AgentRequest> read_agent_request(AgentApi api, std::string_view body);

}  // namespace vestibar
