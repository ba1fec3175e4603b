/*
 * Passes calls to the wrapped endpoint and counts the status of what comes back. A request let
 * through by refuse_head is counted by answer alone, so not twice.
 */
#include "api/counted_endpoint.hpp"

namespace vestibar {

std::optional<Reply> CountedEndpoint::refuse_head(const Request& request) const {
    auto refusal = inner_->refuse_head(request);
    if (refusal) requests_->count(refusal->status);
    return refusal;
}

boost::asio::awaitable<Answer> CountedEndpoint::answer(Request request) const {
    auto answer = co_await inner_->answer(std::move(request));
    requests_->count(std::visit([](const auto& reply) { return reply.status; }, answer));
    co_return answer;
}

}  // namespace vestibar
