#include "app/server.hpp"

#include <thread>

#include "api/chat_completions.hpp"
#include "api/counted_endpoint.hpp"
#include "api/metrics_endpoints.hpp"
#include "api/status_endpoints.hpp"
#include "http/listener.hpp"
#include "http/socket_address.hpp"
#include "log/logging.hpp"

namespace vestibar {

struct Server::Impl {
    std::shared_ptr<AppState> state;
    SocketAddress addr;
};

Server::~Server() = default;

Expected<std::shared_ptr<AppState>> build_app_state(Config config) {
    auto pipeline = Pipeline::create(config);
    if (!pipeline) return fail(std::move(pipeline).error());

    upstream::ClientSettings settings;
    settings.total_timeout = std::chrono::seconds(config.server.upstream_timeout_secs);
    auto client = upstream::Client::create(settings);
    if (!client) return fail(Error::config(ConfigError::validation(client.error())));

    auto state = std::make_shared<AppState>();
    state->config = std::move(config);
    state->pipeline = std::move(*pipeline);
    state->http_client = std::move(*client);
    state->request_count = std::make_shared<SharedCounter>();
    state->stats = std::make_shared<SharedStats>();
    state->metrics = std::make_shared<Metrics>(VESTIBAR_VERSION);
    return state;
}

std::shared_ptr<const RouteTable> build_routes(std::shared_ptr<const AppState> state) {
    auto routes = std::make_shared<RouteTable>();
    // Chat completions count their own requests, with the route each took.
    routes->add("/v1/chat/completions", std::make_shared<ChatCompletionsEndpoint>(state));
    const auto counted = [&](std::string path, std::shared_ptr<const Endpoint> endpoint) {
        auto& requests = state->metrics->endpoint(path);
        routes->add(std::move(path), std::make_shared<CountedEndpoint>(std::move(endpoint), requests));
    };
    counted("/v1/models", std::make_shared<ModelsEndpoint>(state));
    counted("/health", std::make_shared<HealthEndpoint>());
    counted("/stats", std::make_shared<StatsEndpoint>(state));
    counted("/metrics", std::make_shared<MetricsEndpoint>(state));
    counted("/dashboard/data", std::make_shared<DashboardDataEndpoint>(state));
    for (const auto& file : dashboard_files()) {
        auto endpoint = std::make_shared<DashboardFileEndpoint>(std::string(file.content_type), file.content);
        counted(std::string(file.path), std::move(endpoint));
    }
    return routes;
}

Expected<std::unique_ptr<Server>> Server::create(Config config) {
    auto addr = parse_socket_address(config.server.bind);
    if (!addr) return fail(Error::config(ConfigError::validation("Invalid bind address: " + addr.error())));

    auto state = build_app_state(std::move(config));
    if (!state) return fail(std::move(state).error());

    std::unique_ptr<Server> server(new Server());
    server->impl_ = std::make_unique<Impl>(Impl{std::move(*state), std::move(*addr)});
    return server;
}

Error Server::run() {
    logging::server().info("Starting VESTIBAR proxy server on {}", impl_->addr.text);
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    auto listener = Listener::bind(impl_->addr.endpoint, threads, build_routes(impl_->state));
    if (!listener) return Error::io(listener.error().value(), listener.error().message());
    impl_->state->metrics->watch_connections([&l = **listener] { return l.open_connections(); });
    const auto failure = (*listener)->run();
    return Error::io_other("Server error: " + failure.message());
}

}  // namespace vestibar
