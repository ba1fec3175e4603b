/*
 * Opens connections to upstream servers and judges which write failures allow another try. An open
 * runs as one coroutine: the host becomes a list of endpoints, the first that accepts gets the
 * socket options, and a TLS target then goes through its handshake. Each step hands its error back
 * as a value, and the half-built connection is owned locally, so an early return closes the
 * socket. The only state shared between connections is the TLS context.
 */
#include "upstream/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

namespace vestibar::upstream {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Puts the error code into the awaited result, so a failed operation doesn't throw.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

void set_socket_options(Socket& s, std::chrono::seconds keepalive) {
    boost::system::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    s.set_option(asio::socket_base::keep_alive(true), ignored);
    // One value serves as both idle time and probe interval: with 30, the first probe goes out
    // after 30 idle seconds and unanswered ones repeat every 30.
    const int secs = static_cast<int>(keepalive.count());
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// One TLS context for the process, built on first use: loading the system's trusted certificates takes
// tens of milliseconds, which start-up should not pay for a plain-http upstream.
Result<ssl::context*, std::string> shared_tls_context() {
    // The result is kept, failure included: if the certificates can't be loaded on first use,
    // every later call returns that same error. The context is static too, so the pointer stays
    // valid.
    static Result<ssl::context*, std::string> ctx = []() -> Result<ssl::context*, std::string> {
        static ssl::context c(ssl::context::tls_client);
        boost::system::error_code ec;
        c.set_default_verify_paths(ec);
        if (ec) return fail("failed to load the system's trusted certificates: " + ec.message());
        c.set_verify_mode(ssl::verify_peer);
        c.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        return &c;
    }();
    return ctx;
}

// Every loop is an io_context; sockets take its own executor type.
LoopExecutor loop_executor(const asio::any_io_executor& ex) {
    // The cast is unchecked, so an executor of any other context, such as a thread pool, would be
    // undefined behaviour here.
    return static_cast<asio::io_context&>(asio::query(ex, asio::execution::context)).get_executor();
}

// A numeric host needs no lookup; the resolver would run it on a helper thread and hop back.
asio::awaitable<Result<std::vector<tcp::endpoint>, boost::system::error_code>> resolve(const Target& t) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(t.host, ec);
    unsigned port = 0;
    const auto [end, perr] = std::from_chars(t.port.data(), t.port.data() + t.port.size(), port);
    // The whole port must be a number in range: "443" qualifies, while "80x" stops early and
    // "70000" is too large, so both go to the resolver.
    if (!ec && perr == std::errc() && end == t.port.data() + t.port.size() && port <= 65535)
        co_return std::vector<tcp::endpoint>{tcp::endpoint(address, static_cast<unsigned short>(port))};
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [rec, results] = co_await resolver.async_resolve(t.host, t.port, use_tuple);
    if (rec) co_return fail(rec);
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    co_return endpoints;
}

// Tries each address in turn until one connects or the time limit passes. The socket is made non-blocking
// before it connects: the reads and writes tried at once need it, and the connect then skips setting it
// a second time (one system call fewer per connection).
asio::awaitable<boost::system::error_code> connect_any(Socket& socket, const std::vector<tcp::endpoint>& endpoints,
                                                       Clock::time_point until) {
    // Returned as it stands when the list is empty; otherwise the last attempt's error replaces
    // it.
    boost::system::error_code ec = asio::error::host_not_found;
    Deadline limit(until, socket);
    for (const auto& endpoint : endpoints) {
        if (limit.fired()) break;
        boost::system::error_code ignored;
        // A failed attempt leaves the socket open, and opening it again would fail; the next
        // address may also be of another family.
        socket.close(ignored);
        socket.open(endpoint.protocol(), ec);
        if (!ec) socket.non_blocking(true, ec);
        if (ec) continue;
        auto [cec] = co_await socket.async_connect(endpoint, use_tuple);
        ec = limit.explain(cec);
        if (!ec) break;
    }
    co_return ec;
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<Connection>, Failure>> open_connection(const Target& t, std::string_view extra,
                                                                              const ClientSettings& settings,
                                                                              Clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    auto endpoints = co_await resolve(t);
    if (!endpoints) co_return fail(send_failure(t, extra, endpoints.error()));

    const auto loop = loop_executor(ex);
    auto conn = std::make_unique<Connection>();
    if (t.tls) {
        auto tls = shared_tls_context();
        if (!tls) co_return fail(Failure{Failure::Stage::Send, false, tls.error()});
        conn->tls = std::make_unique<beast::ssl_stream<Socket>>(loop, **tls);
    }
    else conn->plain = std::make_unique<Socket>(loop);
    conn->buffer.reserve(4096);

    // Whichever comes first: with a 10 s connect timeout and 4 s left until the deadline,
    // connecting gets 4 s.
    auto cec = co_await connect_any(conn->tcp(), *endpoints, std::min(Clock::now() + settings.connect_timeout, deadline));
    if (cec) co_return fail(send_failure(t, extra, cec));
    // Must be set before the connection is handed out: `open_exchange` arms it without checking.
    conn->limit.emplace(conn->tcp());
    set_socket_options(conn->tcp(), settings.tcp_keepalive);

    if (t.tls) {
        // The name travels in the client's first handshake message, so it has to be set before the
        // handshake starts.
        if (!SSL_set_tlsext_host_name(conn->tls->native_handle(), t.host.c_str()))
            co_return fail(Failure{Failure::Stage::Send, false, "error setting TLS server name"});
        // `verify_peer` checks only the certificate chain; this ties the certificate to the host.
        conn->tls->set_verify_callback(ssl::host_name_verification(t.host));
        Deadline limit(deadline, conn->tcp());
        auto [hec] = co_await conn->tls->async_handshake(ssl::stream_base::client, use_tuple);
        if (hec) co_return fail(send_failure(t, extra, limit.explain(hec)));
    }
    co_return std::move(conn);
}

// False for a fresh connection whatever the error, which ends the retry loop in `open_exchange`:
// its second attempt bypasses the pool.
bool stale_connection_error(const Connection& c, const boost::system::error_code& ec) {
    return c.reused && ec != beast::error::timeout &&
           (ec == beast::http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
            ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated);
}

}  // namespace vestibar::upstream
