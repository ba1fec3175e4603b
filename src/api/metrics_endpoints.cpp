/*
 * Turns the shared metrics into replies: as exposition text, or as a JSON snapshot for the
 * dashboard to poll. The dashboard's files come from memory, by a table of path, type and content.
 */
#include "api/metrics_endpoints.hpp"

#include "api/embedded_files.hpp"
#include "metrics/dashboard_data.hpp"

namespace vestibar {

boost::asio::awaitable<Answer> MetricsEndpoint::answer(Request) const {
    co_return Reply{200, "text/plain; version=0.0.4; charset=utf-8", state_->metrics->exposition(), {}};
}

boost::asio::awaitable<Answer> DashboardDataEndpoint::answer(Request) const {
    auto reply = json_reply(200, dashboard_data_body(state_->metrics->snapshot()));
    // The page polls this path, and a stored copy would show it old figures.
    reply.headers.emplace_back("cache-control", "no-store");
    co_return reply;
}

// The reply owns its body, so the built-in content is copied for each request. With nosniff the
// browser keeps to the declared type, so each entry of dashboard_files() needs the right one.
boost::asio::awaitable<Answer> DashboardFileEndpoint::answer(Request) const {
    Reply reply{200, content_type_, std::string(content_), {}};
    // The page loads only its own files; a model name shown on it stays text whatever it holds.
    reply.headers = {{"content-security-policy", "default-src 'self'; img-src 'self' data:"},
                     {"x-content-type-options", "nosniff"}};
    co_return reply;
}

// Built once, on the first call; the reference stays valid afterwards.
const std::vector<DashboardFile>& dashboard_files() {
    static const std::vector<DashboardFile> files{
        {"/dashboard", "text/html; charset=utf-8", embedded::dashboard_page},
        {"/dashboard/dashboard.js", "text/javascript; charset=utf-8", embedded::dashboard_script},
        {"/dashboard/dashboard.css", "text/css; charset=utf-8", embedded::dashboard_style},
        {"/dashboard/chart.min.js", "text/javascript; charset=utf-8", embedded::chart_library},
    };
    return files;
}

}  // namespace vestibar
