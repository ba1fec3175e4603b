#include "http/listener.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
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
#include "log/logging.hpp"

namespace vestibar {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Listener::Impl {
    // sessions[i] and acceptors[i] belong to loops[i]. Every loop accepts on the one listening socket (each
    // through a descriptor of its own) and serves what it accepted: no connection crosses threads.
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<std::unique_ptr<LoopSessions>> sessions;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::shared_ptr<const RouteTable> routes;
    HostRule hosts;
    std::vector<std::thread> threads;
    // While accepting fails, the loops together write one error line per kAcceptErrorInterval at most.
    std::atomic<Clock::rep> next_error_line{0};
    std::mutex failure_mutex;
    boost::system::error_code failure;  // the first accept that failed for good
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

    void spawn_acceptors();
    asio::awaitable<void> accept_connections(std::size_t loop);
    void fail(const boost::system::error_code& ec) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = ec;
    }
    bool failed() {
        std::lock_guard lock(failure_mutex);
        return static_cast<bool>(failure);
    }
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

// Accepts on one loop's descriptor of the listening socket and serves each connection on that loop. When
// descriptors run out, pauses briefly instead of spinning; existing connections keep being served. Ends
// without a failure when a drain closes the descriptor.
asio::awaitable<void> Listener::Impl::accept_connections(std::size_t loop) {
    auto& acceptor = *acceptors[loop];
    asio::steady_timer pause(acceptor.get_executor());
    for (;;) {
        Socket socket(loops[loop]->get_executor());
        auto [ec] = co_await acceptor.async_accept(socket, use_tuple);
        if (!acceptor.is_open()) co_return;
        if (!ec) {
            asio::co_spawn(*loops[loop], serve_connection(std::move(socket), routes, hosts, *sessions[loop]),
                           asio::detached);
            continue;
        }
        if (out_of_descriptors(ec) || ec == asio::error::connection_aborted) {
            const auto now = Clock::now().time_since_epoch().count();
            auto next = next_error_line.load(std::memory_order_relaxed);
            if (now >= next && next_error_line.compare_exchange_strong(
                                   next, now + Clock::duration(kAcceptErrorInterval).count(), std::memory_order_relaxed))
                logging::server().error("Failed to accept a connection: {}", ec.message());
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
            if (!acceptor.is_open()) co_return;
            continue;
        }
        fail(ec);
        co_return;
    }
}

// Runs on the first loop. Each loop begins and cuts its own connections; only their counts cross threads.
asio::awaitable<void> Listener::Impl::drain_connections(std::chrono::milliseconds grace) {
    for (std::size_t i = 0; i < loops.size(); ++i) {
        asio::post(*loops[i], [&acceptor = *acceptors[i], &table = *sessions[i]] {
            boost::system::error_code ignored;
            acceptor.close(ignored);
            table.begin_drain();
        });
    }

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

void Listener::Impl::spawn_acceptors() {
    for (std::size_t i = 0; i < loops.size(); ++i) {
        asio::co_spawn(*loops[i], accept_connections(i), [this](std::exception_ptr) {
            if (failed()) stop_loops();
        });
    }
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() {
    stop();
    // Connections still open are torn down with their loops, before the routes and the Host rule they point
    // to and the tables they are entered in.
    for (auto& sessions : impl_->sessions) sessions->stop_sweep();
    impl_->acceptors.clear();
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
    impl->acceptors.push_back(std::make_unique<tcp::acceptor>(*impl->loops[0]));
    auto& acceptor = *impl->acceptors[0];
    boost::system::error_code ec;
    acceptor.open(address.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && address.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.bind(address, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    for (std::size_t i = 1; !ec && i < impl->loops.size(); ++i) {
        const int fd = ::dup(acceptor.native_handle());
        if (fd < 0) {
            ec.assign(errno, boost::system::system_category());
            break;
        }
        impl->acceptors.push_back(std::make_unique<tcp::acceptor>(*impl->loops[i]));
        impl->acceptors.back()->assign(address.protocol(), fd, ec);
        if (ec) ::close(fd);
    }
    if (ec) return vestibar::fail(ec);
    return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

std::uint16_t Listener::port() const { return impl_->acceptors[0]->local_endpoint().port(); }

asio::io_context::executor_type Listener::executor() const { return impl_->loops[0]->get_executor(); }

std::uint64_t Listener::open_connections() const { return impl_->open_connections(); }

Result<DrainReport, boost::system::error_code> Listener::run() {
    auto& impl = *impl_;
    impl.spawn_acceptors();
    for (std::size_t i = 1; i < impl.loops.size(); ++i)
        impl.threads.emplace_back([&impl, &loop = *impl.loops[i]] { impl.run_loop(loop); });
    impl.run_loop(*impl.loops[0]);
    stop();
    if (impl.failed() || !impl.drained) return vestibar::fail(impl.failure);
    return *impl.drained;
}

void Listener::start() {
    auto& impl = *impl_;
    impl.spawn_acceptors();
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
