// What the server shows of itself beyond "/stats": "/metrics" for Prometheus, and the dashboard, a page
// served from the binary that polls "/dashboard/data". Each answers every method.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/app_state.hpp"
#include "http/endpoint.hpp"

namespace vestibar {

// The Prometheus text exposition format, version 0.0.4.
class MetricsEndpoint final : public Endpoint {
public:
    explicit MetricsEndpoint(std::shared_ptr<const AppState> state) : state_(std::move(state)) {}
    boost::asio::awaitable<Answer> answer(Request request) const override;

private:
    std::shared_ptr<const AppState> state_;
};

class DashboardDataEndpoint final : public Endpoint {
public:
    explicit DashboardDataEndpoint(std::shared_ptr<const AppState> state) : state_(std::move(state)) {}
    boost::asio::awaitable<Answer> answer(Request request) const override;

private:
    std::shared_ptr<const AppState> state_;
};

// One file of the dashboard, as built into the executable.
class DashboardFileEndpoint final : public Endpoint {
public:
    DashboardFileEndpoint(std::string content_type, std::string_view content)
        : content_type_(std::move(content_type)), content_(content) {}
    boost::asio::awaitable<Answer> answer(Request request) const override;

private:
    std::string content_type_;
    std::string_view content_;
};

// The dashboard's files by path: the page at "/dashboard" and what it loads.
struct DashboardFile {
    std::string_view path;
    std::string_view content_type;
    std::string_view content;
};
const std::vector<DashboardFile>& dashboard_files();

}  // namespace vestibar
