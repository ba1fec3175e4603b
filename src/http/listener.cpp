#include "http/listener.hpp"

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/connection.hpp"
#include "log/logging.hpp"

namespace vestibar {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool out_of_descriptors(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory;
}

using Loops = std::vector<std::unique_ptr<asio::io_context>>;

// Hands each accepted connection to the next event loop in turn. When descriptors run out, pauses
// briefly instead of spinning; existing connections keep being served.
asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, Loops& loops,
                                         std::shared_ptr<const RouteTable> routes, std::atomic<std::uint64_t>& open,
                                         boost::system::error_code& failure) {
    std::size_t next = 0;
    asio::steady_timer pause(acceptor.get_executor());
    for (;;) {
        auto& loop = *loops[next];
        next = (next + 1) % loops.size();
        Socket socket(loop.get_executor());
        auto [ec] = co_await acceptor.async_accept(socket, use_tuple);
        if (!ec) {
            open.fetch_add(1, std::memory_order_relaxed);
            asio::co_spawn(loop, serve_connection(std::move(socket), routes),
                           [&open](std::exception_ptr) { open.fetch_sub(1, std::memory_order_relaxed); });
            continue;
        }
        if (out_of_descriptors(ec) || ec == asio::error::connection_aborted) {
            logging::server().error("Failed to accept a connection: {}", ec.message());
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        failure = ec;
        co_return;
    }
}

}  // namespace

struct Listener::Impl {
    Loops loops;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::shared_ptr<const RouteTable> routes;
    std::vector<std::thread> threads;
    boost::system::error_code failure;
    std::atomic<std::uint64_t> open_connections{0};

    void spawn_acceptor() {
        auto accepting = accept_connections(*acceptor, loops, routes, open_connections, failure);
        asio::co_spawn(*loops[0], std::move(accepting), [this](std::exception_ptr) {
            for (auto& loop : loops) loop->stop();
        });
    }

    void run_loop(asio::io_context& loop) {
        auto guard = asio::make_work_guard(loop);
        loop.run();
    }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() {
    stop();
    // Connections still open are torn down with their loops, before the routes they point to.
    impl_->acceptor.reset();
    impl_->loops.clear();
}

Result<std::unique_ptr<Listener>, boost::system::error_code> Listener::bind(
    const tcp::endpoint& address, unsigned loops, std::shared_ptr<const RouteTable> routes) {
    auto impl = std::make_unique<Impl>();
    for (unsigned i = 0; i < std::max(1u, loops); ++i) impl->loops.push_back(std::make_unique<asio::io_context>(1));
    impl->routes = std::move(routes);
    impl->acceptor = std::make_unique<tcp::acceptor>(*impl->loops[0]);
    auto& acceptor = *impl->acceptor;
    boost::system::error_code ec;
    acceptor.open(address.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && address.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.bind(address, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec);
    return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

std::uint16_t Listener::port() const { return impl_->acceptor->local_endpoint().port(); }

std::uint64_t Listener::open_connections() const { return impl_->open_connections.load(std::memory_order_relaxed); }

boost::system::error_code Listener::run() {
    auto& impl = *impl_;
    impl.spawn_acceptor();
    for (std::size_t i = 1; i < impl.loops.size(); ++i)
        impl.threads.emplace_back([&impl, &loop = *impl.loops[i]] { impl.run_loop(loop); });
    impl.run_loop(*impl.loops[0]);
    stop();
    return impl.failure;
}

void Listener::start() {
    auto& impl = *impl_;
    impl.spawn_acceptor();
    for (auto& loop : impl.loops) impl.threads.emplace_back([&impl, &l = *loop] { impl.run_loop(l); });
}

void Listener::stop() {
    for (auto& loop : impl_->loops) loop->stop();
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
    impl_->threads.clear();
}

}  // namespace vestibar
