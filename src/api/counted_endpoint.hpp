// An endpoint whose requests are counted in the metrics by status class, around the endpoint it wraps.
#pragma once

#include <memory>
#include <optional>

#include "http/endpoint.hpp"
#include "metrics/metrics.hpp"

namespace vestibar {

class CountedEndpoint final : public Endpoint {
public:
    // `requests` must outlive this.
    CountedEndpoint(std::shared_ptr<const Endpoint> inner, Metrics::EndpointRequests& requests)
        : inner_(std::move(inner)), requests_(&requests) {}

    std::optional<Reply> refuse_head(const Request& request) const override;
    bool needs_body() const override { return inner_->needs_body(); }
    boost::asio::awaitable<Answer> answer(Request request) const override;

private:
    std::shared_ptr<const Endpoint> inner_;
    Metrics::EndpointRequests* requests_;
};

}  // namespace vestibar
