// The read-only endpoints: "/health", "/v1/models" and "/stats". Each answers every method.
#pragma once

#include <memory>

#include "api/app_state.hpp"
#include "http/endpoint.hpp"

namespace vestibar {

class HealthEndpoint final : public Endpoint {
public:
    boost::asio::awaitable<Answer> answer(Request request) const override;
};

// Lists the local model only; the upstream's models are not asked for.
class ModelsEndpoint final : public Endpoint {
public:
    explicit ModelsEndpoint(std::shared_ptr<const AppState> state) : state_(std::move(state)) {}
    boost::asio::awaitable<Answer> answer(Request request) const override;

private:
    std::shared_ptr<const AppState> state_;
};

class StatsEndpoint final : public Endpoint {
public:
    explicit StatsEndpoint(std::shared_ptr<const AppState> state) : state_(std::move(state)) {}
    boost::asio::awaitable<Answer> answer(Request request) const override;

private:
    std::shared_ptr<const AppState> state_;
};

}  // namespace vestibar
