#include <boost/json/serialize.hpp>

#include "base/utf8.hpp"
#include "fuzz_targets.hpp"
#include "wire/agent_request.hpp"

namespace {

using vestibar::AgentApi;
using vestibar::AgentRequest;

// The body itself is left out: Boost.JSON's number conversion may land a long number on another double when it
// is read again.
bool same_reading(const AgentRequest& a, const AgentRequest& b) {
    return a.model == b.model && a.stream == b.stream && a.upstream_only == b.upstream_only &&
           a.tool_results == b.tool_results && a.turn_text == b.turn_text;
}

}  // namespace

// A body as the local route reads it, through both APIs. The reading depends on the JSON value alone (the body
// written again reads the same), the turn's text is UTF-8 for the classifier, and a probe is relayed whatever
// else the body holds.
int vestibar::fuzz::agent_request(const std::uint8_t* data, std::size_t size) {
    const auto body = as_text(data, size);
    for (const auto api : {AgentApi::messages, AgentApi::responses}) {
        const auto request = read_agent_request(api, body);
        if (!request) continue;
        require(valid_utf8(request->turn_text), "the turn's text is UTF-8");
        const auto again = read_agent_request(api, boost::json::serialize(request->body));
        require(again && same_reading(*request, *again), "the body written again reads the same");

        const std::string_view limit = api == AgentApi::messages ? "max_tokens" : "max_output_tokens";
        auto probe = request->body;
        probe[limit] = 1;
        const auto probed = read_agent_request(api, boost::json::serialize(probe));
        require(probed && probed->upstream_only == "a probe: " + std::string(limit) + " 1" &&
                    probed->turn_text == request->turn_text && probed->tool_results == request->tool_results,
                "a probe is relayed, and its turn read as without the limit");
    }
    return 0;
}
