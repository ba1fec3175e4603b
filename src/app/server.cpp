#include "app/server.hpp"

#include <sched.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "api/chat_completions.hpp"
#include "api/counted_endpoint.hpp"
#include "api/metrics_endpoints.hpp"
#include "api/relay_endpoint.hpp"
#include "api/status_endpoints.hpp"
#include "api/usage_endpoint.hpp"
#include "http/listener.hpp"
#include "http/socket_address.hpp"
#include "log/logging.hpp"

namespace vestibar {

struct Server::Impl {
    std::shared_ptr<AppState> state;
    SocketAddress addr;
};

Server::~Server() = default;

namespace {

// The client for the upstream at `url`, which the configuration names under `field`. A URL the client
// could not send to stops start-up here rather than failing each request.
Expected<std::shared_ptr<upstream::Client>> upstream_client(const ServerConfig& server, std::string_view field,
                                                            std::string_view url) {
    if (auto fault = upstream::url_fault(url))
        return fail(Error::config(ConfigError::validation(fmt::format("{}: {}", field, *fault))));
    upstream::ClientSettings settings;
    settings.total_timeout = configured_seconds(server.upstream_timeout_secs);
    auto client = upstream::Client::create(settings);
    if (!client) return fail(Error::config(ConfigError::validation(client.error())));
    return std::move(*client);
}

// Where each relayed prefix goes: an entry that names its own upstream gets a client of its own.
Expected<std::vector<RelayUpstream>> relay_upstreams(const ServerConfig& server,
                                                     const std::shared_ptr<upstream::Client>& shared) {
    std::vector<RelayUpstream> out;
    for (const auto& entry : server.relay_paths) {
        if (!entry.upstream_url) {
            out.push_back({entry.path, server.upstream_url, shared});
            continue;
        }
        const auto field = fmt::format("server.relay-paths[{}].upstream-url", out.size());
        auto client = upstream_client(server, field, *entry.upstream_url);
        if (!client) return fail(std::move(client).error());
        out.push_back({entry.path, *entry.upstream_url, std::move(*client)});
    }
    return out;
}

}  // namespace

std::shared_ptr<Ledger> open_ledger(const LedgerConfig& config, PriceTable prices) {
    if (!config.enabled) return Ledger::disabled();
    auto path = ledger_file(config);
    if (!path) return Ledger::off("no ledger.path is set and no home directory was found");
    LedgerSettings settings;
    settings.path = std::move(*path);
    settings.retain_days = config.retain_days;
    settings.prices = std::move(prices);
    return Ledger::open(std::move(settings));
}

Expected<std::shared_ptr<AppState>> build_app_state(Config config) {
    auto pipeline = Pipeline::create(config);
    if (!pipeline) return fail(std::move(pipeline).error());
    auto prices = prices_in_force(config.ledger);
    if (!prices) return fail(Error::config(std::move(prices.error())));

    auto client = upstream_client(config.server, "server.upstream-url", config.server.upstream_url);
    if (!client) return fail(std::move(client).error());
    auto relays = relay_upstreams(config.server, *client);
    if (!relays) return fail(std::move(relays).error());
    auto local_model = LocalAnswerClient::create(config.llm);
    if (!local_model) return fail(std::move(local_model).error());

    auto state = std::make_shared<AppState>();
    state->config = std::move(config);
    state->pipeline = std::move(*pipeline);
    state->http_client = std::move(*client);
    state->relay_upstreams = std::move(*relays);
    state->local_model = std::make_shared<const LocalAnswerClient>(std::move(*local_model));
    state->request_count = std::make_shared<SharedCounter>();
    state->stats = std::make_shared<SharedStats>();
    state->metrics = std::make_shared<Metrics>(VESTIBAR_VERSION);
    state->ledger = open_ledger(state->config.ledger, std::move(*prices));
    state->metrics->watch_ledger([ledger = state->ledger] {
        return LedgerFigures{ledger->dropped_rows(), ledger->cost_by_model()};
    });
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
    counted("/usage", std::make_shared<UsageEndpoint>(state));
    for (const auto& file : dashboard_files()) {
        auto endpoint = std::make_shared<DashboardFileEndpoint>(std::string(file.content_type), file.content);
        counted(std::string(file.path), std::move(endpoint));
    }
    // What the user's spend and traffic show, kept from pages of other origins. The API paths above answer
    // every page: browser chat pages call them.
    for (const char* own : {"/usage", "/dashboard", "/metrics"}) routes->add_own_pages(own);
    // Relayed paths count their own requests too. The paths above are matched first.
    for (const auto& relay : state->relay_upstreams)
        routes->add_prefix(relay.prefix, std::make_shared<RelayEndpoint>(state, relay));
    return routes;
}

ServerLimits server_limits(const ServerConfig& server) {
    return ServerLimits{configured_seconds(server.client_header_timeout_secs),
                        configured_seconds(server.client_body_timeout_secs),
                        configured_seconds(server.client_idle_timeout_secs), server.allowed_hosts,
                        server.allowed_origins};
}

namespace {

const char* signal_name(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

// A second signal while draining: what is logged reaches the file, then the signal takes its default
// course, as if it had never been caught.
[[noreturn]] void exit_at_once(int signal) {
    logging::server().warn("Received {} while draining: exiting at once", signal_name(signal));
    // Every target writes to the same outputs: flushing one flushes the log file.
    logging::server().flush();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    std::_Exit(128 + signal);
}

void log_drain_end(const DrainReport& report, std::uint64_t grace_secs) {
    if (report.requests_cut == 0 && report.streams_cut == 0) {
        logging::server().info("Every request and stream in flight finished; nothing was cut");
        return;
    }
    logging::server().warn("Grace of {}s passed; cut in flight: {} requests, {} streams", grace_secs,
                           report.requests_cut, report.streams_cut);
}

// One event loop per CPU this process may run on: under taskset or a cgroup's cpuset, loops beyond the
// allowed CPUs would only take turns on them.
unsigned loop_count() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

Expected<std::unique_ptr<Server>> Server::create(Config config) {
    auto addr = parse_socket_address(config.server.bind);
    if (!addr) return fail(Error::config(ConfigError::validation("Invalid bind address: " + addr.error())));

    auto state = build_app_state(std::move(config));
    if (!state) return fail(std::move(state).error());

    std::unique_ptr<Server> server(new Server());
    server->impl_ = std::make_unique<Impl>(Impl{std::move(*state), std::move(*addr)});
    return server;
}

std::optional<Error> Server::run() {
    const auto& config = impl_->state->config.server;
    logging::server().info("Starting VESTIBAR proxy server on {}", impl_->addr.text);
    auto bound = Listener::bind(impl_->addr.endpoint, loop_count(), build_routes(impl_->state), server_limits(config));
    if (!bound) return Error::io(bound.error().value(), bound.error().message());
    auto& listener = **bound;
    impl_->state->metrics->watch_connections([&listener] { return listener.open_connections(); });

    const auto grace = configured_seconds(config.shutdown_grace_secs);
    const std::uint64_t grace_secs = std::chrono::duration_cast<std::chrono::seconds>(grace).count();
    boost::asio::signal_set signals(listener.executor(), SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        logging::server().info("Received {}: no longer accepting connections; requests and streams in flight "
                               "have {}s to finish", signal_name(signal), grace_secs);
        listener.drain(grace);
        signals.async_wait([](const boost::system::error_code& again, int second) {
            if (!again) exit_at_once(second);
        });
    });
    auto served = listener.run();
    // Rows of the requests and streams that finished during the drain are written before the process ends.
    impl_->state->ledger->drain();
    if (!served) return Error::io_other("Server error: " + served.error().message());
    log_drain_end(*served, grace_secs);
    return std::nullopt;
}

}  // namespace vestibar
