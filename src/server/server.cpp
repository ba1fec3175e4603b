/*
 * Assembles the shared state from the configuration and runs the accept loop with a group of event
 * loops, one thread each. Creation checks the address and builds the parts that can fail, so an
 * error there is returned before a socket is opened. Running opens the listening socket on the
 * first loop, starts accepting, and blocks. When accepting ends, all loops are stopped, the
 * threads are joined and the failure is returned.
 */
#include "server/server.hpp"

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "main/logging.hpp"
#include "server/app_state.hpp"
#include "server/connection.hpp"
#include "server/socket_address.hpp"

namespace vestibar {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct Server::Impl {
    std::shared_ptr<AppState> state;
    tcp::endpoint addr;
    std::string addr_text;
};

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Server::~Server() = default;

Expected<std::shared_ptr<AppState>> build_app_state(Config config) {
    auto pipeline = Pipeline::create(config);
    if (!pipeline) return fail(std::move(pipeline).error());

    http::ClientSettings settings;
    settings.total_timeout = std::chrono::seconds(config.server.upstream_timeout_secs);
    auto client = http::Client::create(settings);
    if (!client) return fail(Error::config(ConfigError::validation(client.error())));

    auto state = std::make_shared<AppState>();
    // The configuration is moved only now, after the pipeline and the client settings have read
    // from it.
    state->config = std::move(config);
    state->pipeline = std::move(*pipeline);
    state->http_client = std::move(*client);
    state->request_count = std::make_shared<SharedCounter>();
    state->stats = std::make_shared<SharedStats>();
    return state;
}

Expected<std::unique_ptr<Server>> Server::create(Config config) {
    // Parsed before `config` is moved into build_app_state; afterwards the bind text could not be
    // relied on.
    auto addr = parse_socket_address(config.server.bind);
    if (!addr) return fail(Error::config(ConfigError::validation("Invalid bind address: " + addr.error())));

    auto state = build_app_state(std::move(config));
    if (!state) return fail(std::move(state).error());

    std::unique_ptr<Server> server(new Server());
    server->impl_ = std::make_unique<Impl>(Impl{std::move(*state), addr->endpoint, addr->text});
    return server;
}

Error Server::run() {
    logging::server().info("Starting VESTIBAR proxy server on {}", impl_->addr_text);

    // hardware_concurrency may return 0 when the count is unknown; at least one loop is needed
    // because the acceptor uses loops[0].
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<asio::io_context>> loops;
    // The hint of 1 tells Asio that a single thread will run this loop, which holds below.
    for (unsigned i = 0; i < threads; ++i) loops.push_back(std::make_unique<asio::io_context>(1));

    tcp::acceptor acceptor(*loops[0]);
    boost::system::error_code ec;
    acceptor.open(impl_->addr.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    // Each step runs only if the ones before succeeded, so `ec` keeps the first error. This option
    // has to be set before bind.
    if (!ec && impl_->addr.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.bind(impl_->addr, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error::io(ec.value(), ec.message());

    boost::system::error_code failure;
    asio::co_spawn(*loops[0], accept_connections(acceptor, loops, impl_->state, failure), [&](std::exception_ptr) {
        for (auto& loop : loops) loop->stop();
    });

    std::vector<std::thread> workers;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    // A loop without work would return from run() at once; the guards keep the loops waiting for
    // connections until they are stopped.
    for (auto& loop : loops) guards.push_back(asio::make_work_guard(*loop));
    // Starts at 1 because the calling thread runs loop 0 itself: with 4 loops, 3 workers are
    // started.
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&, i] { loops[i]->run(); });
    loops[0]->run();
    for (auto& loop : loops) loop->stop();
    for (auto& w : workers) w.join();
    return Error::io_other("Server error: " + failure.message());
}

}  // namespace vestibar
