// One connection to an upstream server, plain or TLS, and how one is opened: the host resolved (a numeric
// one without a lookup), each address tried until the connect time limit, the socket options set, and for
// https the TLS handshake with the certificate and host name verified.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "base/result.hpp"
#include "net/deadline.hpp"
#include "net/socket.hpp"
#include "upstream/http_client.hpp"
#include "upstream/reply_reader.hpp"
#include "upstream/target.hpp"

namespace vestibar::upstream {

class IdlePool;

struct Connection {
    std::unique_ptr<Socket> plain;
    std::unique_ptr<boost::beast::ssl_stream<Socket>> tls;
    std::optional<Watchdog> limit;  // each request's time limit, once connected
    boost::beast::flat_buffer buffer;
    std::optional<ReplyReader> reader;  // the reply being read
    std::string request_head;  // the request being sent: its text, kept for the next one's
    IdlePool* home = nullptr;  // the pool of the connection's loop, where it goes back when idle
    std::chrono::steady_clock::time_point idle_since;
    bool reused = false;  // taken from the idle pool

    Socket& tcp() { return tls ? boost::beast::get_lowest_layer(*tls) : *plain; }
};

// Runs `f` on whichever stream the connection carries.
template <typename F>
auto with_stream(Connection& c, F&& f) {
    if (c.tls) return f(*c.tls);
    return f(*c.plain);
}

// A connection to `t`, connected within `connect_timeout` and ready by `deadline`; `extra` (the request's
// own target) only names the URL in failures.
boost::asio::awaitable<Result<std::unique_ptr<Connection>, Failure>> open_connection(
    const Target& t, std::string_view extra, const ClientSettings& settings,
    std::chrono::steady_clock::time_point deadline);

// Writing the request failed on a connection taken from the pool: the server closed it just before and
// read none of it, so one more try on a fresh connection is safe. Once the request is written, the
// server may have acted on it (and billed it): a failure after that is never retried.
bool stale_connection_error(const Connection& c, const boost::system::error_code& ec);

}  // namespace vestibar::upstream
