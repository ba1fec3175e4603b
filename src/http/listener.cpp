#include "http/listener.hpp"

#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/connection.hpp"
#include "http/host_rule.hpp"
#include "http/loop_sessions.hpp"
#include "http/origin_rule.hpp"
#include "log/logging.hpp"

namespace vestibar {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Listener::Impl {
    // sessions[i] belongs to loops[i]; the first loop also accepts.
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<std::unique_ptr<LoopSessions>> sessions;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::shared_ptr<const RouteTable> routes;
    HostRule hosts;
    OriginRule origins;
    std::vector<std::thread> threads;
    boost::system::error_code failure;
    std::atomic<bool> drain_requested{false};
    std::optional<DrainReport> drained;

    std::size_t open_connections() const {
        std::size_t n = 0;
        for (const auto& s : sessions) n += s->open();
        return n;
    }

    void stop_loops() {
        for (auto& loop : loops) loop->stop();
    }

    void spawn_acceptor();
    asio::awaitable<void> accept_connections();
    asio::awaitable<void> drain_connections(std::chrono::milliseconds grace);

    void run_loop(asio::io_context& loop) {
        auto guard = asio::make_work_guard(loop);
        loop.run();
    }
};

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// How often a drain looks whether the connections have ended.
constexpr auto kDrainPoll = std::chrono::milliseconds(20);
// While accepting fails, at most one error line per this.
constexpr auto kAcceptErrorInterval = std::chrono::seconds(1);

bool out_of_descriptors(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory;
}

}  // namespace

// Hands each accepted connection to the next event loop in turn. Measured against every loop accepting on
// the listening socket for itself: that saves a hand-off per connection, but a burst of new connections
// then lands mostly on whichever loop woke first, and the first bytes of 200 streams opened at once came
// ten times later; turns keep the loops even. When descriptors run out, pauses
// briefly instead of spinning; existing connections keep being served. Ends without a failure when a
// drain closes the listening socket.
asio::awaitable<void> Listener::Impl::accept_connections() {
    std::size_t next = 0;
    asio::steady_timer pause(acceptor->get_executor());
    std::optional<Clock::time_point> last_error_line;
    for (;;) {
        const std::size_t i = next;
        next = (next + 1) % loops.size();
        Socket socket(loops[i]->get_executor());
        auto [ec] = co_await acceptor->async_accept(socket, use_tuple);
        if (!acceptor->is_open()) co_return;
        if (!ec) {
            asio::co_spawn(*loops[i], serve_connection(std::move(socket), routes, hosts, origins, *sessions[i]),
                           asio::detached);
            continue;
        }
        if (out_of_descriptors(ec) || ec == asio::error::connection_aborted) {
            const auto now = Clock::now();
            if (!last_error_line || now - *last_error_line >= kAcceptErrorInterval) {
                logging::server().error("Failed to accept a connection: {}", ec.message());
                last_error_line = now;
            }
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
            if (!acceptor->is_open()) co_return;
            continue;
        }
        failure = ec;
        co_return;
    }
}

// Runs on the first loop. Each loop begins and cuts its own connections; only their counts cross threads.
asio::awaitable<void> Listener::Impl::drain_connections(std::chrono::milliseconds grace) {
    boost::system::error_code ignored;
    acceptor->close(ignored);
    for (std::size_t i = 0; i < loops.size(); ++i)
        asio::post(*loops[i], [&table = *sessions[i]] { table.begin_drain(); });

    asio::steady_timer pause(co_await asio::this_coro::executor);
    const auto until = Clock::now() + grace;
    while (open_connections() > 0 && Clock::now() < until) {
        pause.expires_at(std::min(until, Clock::now() + kDrainPoll));
        co_await pause.async_wait(use_tuple);
    }

    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::uint64_t> streams{0};
    std::atomic<std::size_t> pending{0};
    if (open_connections() > 0) {
        pending = loops.size();
        for (std::size_t i = 0; i < loops.size(); ++i) {
            asio::post(*loops[i], [&, &table = *sessions[i]] {
                DrainReport cut;
                table.cut(cut);
                requests += cut.requests_cut;
                streams += cut.streams_cut;
                --pending;
            });
        }
    }
    while (pending > 0) {
        pause.expires_after(std::chrono::milliseconds(1));
        co_await pause.async_wait(use_tuple);
    }
    drained = DrainReport{requests.load(), streams.load()};
    stop_loops();
}

void Listener::Impl::spawn_acceptor() {
    asio::co_spawn(*loops[0], accept_connections(), [this](std::exception_ptr) {
        if (failure) stop_loops();
    });
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() {
    stop();
    // Connections still open are torn down with their loops, before the routes and the Host rule they point
    // to and the tables they are entered in.
    for (auto& sessions : impl_->sessions) sessions->stop_sweep();
    impl_->acceptor.reset();
    impl_->loops.clear();
    impl_->sessions.clear();
}

Result<std::unique_ptr<Listener>, boost::system::error_code> Listener::bind(
    const tcp::endpoint& address, unsigned loops, std::shared_ptr<const RouteTable> routes, ServerLimits limits) {
    auto impl = std::make_unique<Impl>();
    for (unsigned i = 0; i < std::max(1u, loops); ++i) {
        impl->loops.push_back(std::make_unique<asio::io_context>(1));
        impl->sessions.push_back(std::make_unique<LoopSessions>(impl->loops.back()->get_executor(), limits));
    }
    impl->routes = std::move(routes);
    impl->hosts = HostRule::for_bound_address(address.address(), limits.allowed_hosts);
    impl->origins = OriginRule(limits.allowed_origins);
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

asio::io_context::executor_type Listener::executor() const { return impl_->loops[0]->get_executor(); }

std::uint64_t Listener::open_connections() const { return impl_->open_connections(); }

Result<DrainReport, boost::system::error_code> Listener::run() {
    auto& impl = *impl_;
    impl.spawn_acceptor();
    for (std::size_t i = 1; i < impl.loops.size(); ++i)
        impl.threads.emplace_back([&impl, &loop = *impl.loops[i]] { impl.run_loop(loop); });
    impl.run_loop(*impl.loops[0]);
    stop();
    if (impl.failure || !impl.drained) return fail(impl.failure);
    return *impl.drained;
}

void Listener::start() {
    auto& impl = *impl_;
    impl.spawn_acceptor();
    for (auto& loop : impl.loops) impl.threads.emplace_back([&impl, &l = *loop] { impl.run_loop(l); });
}

void Listener::stop() {
    impl_->stop_loops();
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
    impl_->threads.clear();
}

void Listener::drain(std::chrono::milliseconds grace) {
    if (impl_->drain_requested.exchange(true)) return;
    asio::co_spawn(*impl_->loops[0], impl_->drain_connections(grace), asio::detached);
}

}  // namespace vestibar
