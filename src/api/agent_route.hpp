// The local route for the agents' own APIs (routing.classify-relayed): a POST to /v1/messages or
// /v1/responses is read and decided, and answered by the local route in the client's API when it routes
// there. The order of decision: requests only the upstream can answer (probes, forced hosted tools, parts the
// local model cannot take, bodies that are not such a request); a turn of tool results goes where its calls
// were made; routing.model-routes; then classification of the last user turn. Whatever is not answered
// locally goes upstream as the client sent it, byte for byte, by the relay.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/app_state.hpp"
#include "api/chat_trace.hpp"
#include "http/endpoint.hpp"
#include "wire/agent_api.hpp"

namespace vestibar {

// The API whose answered path a request to `path` (its query cut off) with `method` is, when the setting
// is on; nothing for any other request.
std::optional<AgentApi> routed_agent_api(const AppState& state, std::string_view method, std::string_view path);

// The local route's answer, or nothing: the relay sends `body` upstream as it came. The trace says how the
// request was routed (a local answer that failed before its first byte: `local_fallback`, with one WARN
// line that says why).
boost::asio::awaitable<std::optional<Answer>> answer_agent_request(const AppState& state, AgentApi api,
                                                                   std::string_view body, ChatTrace& trace);

}  // namespace vestibar
