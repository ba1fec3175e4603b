// A relayed path (server.relay-paths): each request under it goes to the upstream as it came (any method,
// the path after "/v1", the query, the body byte for byte, the client's headers by the forwarding rules)
// and the reply comes back with its status, content type and body unchanged: an event stream piece by
// piece as it arrives, a JSON reply whole, any other body as it arrives. Nothing is cut; under
// routing.classify-relayed the agents' own APIs may be answered locally first (api/agent_route). Counted as the bypass is, under the model the body names. The upstream is
// server.upstream-url, or the entry's own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/app_state.hpp"
#include "http/endpoint.hpp"

namespace vestibar {

class RelayEndpoint final : public Endpoint {
public:
    // `upstream.prefix`: the configured entry this endpoint serves; the requests of a body without a model
    // are counted under it.
    RelayEndpoint(std::shared_ptr<const AppState> state, RelayUpstream upstream);

    // 400 for a target that cannot be passed on safely (relayed_target), before the body is read.
    std::optional<Reply> refuse_head(const Request& request) const override;
    bool needs_body() const override { return true; }
    boost::asio::awaitable<Answer> answer(Request request) const override;

private:
    std::shared_ptr<const AppState> state_;
    RelayUpstream upstream_;
    Metrics::EndpointRequests* relayed_;   // requests relayed, by their reply's status
    Metrics::EndpointRequests* refusals_;  // requests refused before they went upstream
};

}  // namespace vestibar
