#include "api/status_endpoints.hpp"

#include "api/bodies.hpp"

namespace vestibar {

boost::asio::awaitable<Answer> HealthEndpoint::answer(Request) const { co_return json_reply(200, health_body()); }

boost::asio::awaitable<Answer> ModelsEndpoint::answer(Request) const {
    co_return json_reply(200, models_body(state_->config.llm.model));
}

boost::asio::awaitable<Answer> StatsEndpoint::answer(Request) const {
    // The request counter is read apart from, and before, the statistics: the two locks are never held together.
    const auto count = state_->request_count->get();
    auto body = state_->stats->read([&](const Stats& s) { return stats_body(s, count, state_->config); });
    co_return json_reply(200, std::move(body));
}

}  // namespace vestibar
