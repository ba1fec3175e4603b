#include "upstream/exchange.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include "net/http_head.hpp"
#include "net/socket_io.hpp"
#include "upstream/idle_pool.hpp"
#include "upstream/reply_io.hpp"

namespace vestibar::upstream {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A request of these methods without a body announces none, as clients send them.
bool bodyless_method(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "DELETE" || method == "OPTIONS" || method == "TRACE";
}

// Into `out`, which a connection keeps from one request to the next: its room is already there.
void write_request_head(std::string& out, const Target& t, const Request& r) {
    out.clear();
    HeadWriter head(out);
    if (r.target.empty()) head.request_line(r.method, t.origin);
    else head.request_line(r.method, origin_target(t, r.target));
    head.field("host", t.host_header);
    if (!r.content_type.empty()) head.field("content-type", r.content_type);
    if (!r.body.empty() || !bodyless_method(r.method))
        head.field("content-length", static_cast<std::uint64_t>(r.body.size()));
    for (const auto& [name, value] : r.headers) head.field(name, value);
    head.end();
}

using RequestBuffers = std::array<asio::const_buffer, 2>;

// What `write_now` left of a request on a plain socket (`sent` bytes went), or all of it on TLS.
asio::awaitable<boost::system::error_code> send_rest(Socket& s, const RequestBuffers& bufs, std::size_t sent) {
    return write_rest(s, bufs, sent);
}

asio::awaitable<boost::system::error_code> send_rest(beast::ssl_stream<Socket>& s, const RequestBuffers& bufs,
                                                     std::size_t) {
    auto [ec, n] = co_await asio::async_write(s, bufs, use_tuple);
    co_return ec;
}

// Sends head and body, on a plain socket first what it takes at once.
asio::awaitable<boost::system::error_code> send_request(Connection& c, const std::string& head,
                                                        const std::string& body) {
    const RequestBuffers bufs{asio::buffer(head), asio::buffer(body)};
    std::size_t sent = 0;
    if (!c.tls) {
        const auto ec = write_now(*c.plain, bufs, sent);
        if (!would_block(ec)) co_return ec;
    }
    co_return co_await with_stream(c, [&](auto& s) { return send_rest(s, bufs, sent); });
}

// A pooled connection when one is idle, else a new one.
asio::awaitable<Result<std::unique_ptr<Connection>, Failure>> acquire(Client::Impl& impl, const Target& t,
                                                                      std::string_view extra,
                                                                      Clock::time_point deadline, bool allow_pooled) {
    auto& pool = IdlePool::of(co_await asio::this_coro::executor);
    if (allow_pooled) {
        if (auto conn = pool.take(&impl, t.key)) co_return std::move(conn);
    }
    auto conn = co_await open_connection(t, extra, impl.settings, deadline);
    if (conn) (*conn)->home = &pool;
    co_return conn;
}

}  // namespace

void Client::Impl::checkin(std::shared_ptr<const Target> target, std::unique_ptr<Connection> conn) {
    auto& pool = *conn->home;
    pool.put(this, std::move(target), std::move(conn), settings.idle_timeout);
}

asio::awaitable<Result<Exchange, Failure>> open_exchange(Client::Impl& impl, const Request& request,
                                                         ReplyReader::Body body,
                                                         std::optional<std::uint64_t> body_limit) {
    auto target = cached_target(request.url);
    if (!target) co_return fail(Failure{Failure::Stage::Send, false, target.error()});
    Exchange x;
    x.target = std::move(*target);
    x.extra = request.target;
    const auto& t = *x.target;
    const std::string_view extra = x.extra;
    const auto deadline = Clock::now() + impl.settings.total_timeout;
    // A zero limit has passed before anything is sent; whether the connect would win is a race.
    if (impl.settings.total_timeout.count() <= 0) co_return fail(send_failure(t, extra, beast::error::timeout));
    const bool head_only = request.method == "HEAD";

    for (int attempt = 0;; ++attempt) {
        auto conn = co_await acquire(impl, t, extra, deadline, attempt == 0);
        if (!conn) co_return fail(std::move(conn).error());
        auto& c = **conn;
        auto& limit = *c.limit;
        limit.arm(deadline);

        write_request_head(c.request_head, t, request);
        auto sent = co_await send_request(c, c.request_head, request.body);
        sent = limit.explain(sent);
        if (sent) {
            if (stale_connection_error(c, sent)) continue;
            co_return fail(send_failure(t, extra, sent));
        }

        const auto hec = limit.explain(co_await read_final_head(c, body, body_limit, head_only));
        // A content-length past the body limit is a fault of the body, found with the head.
        if (hec == beast::http::error::body_limit) co_return fail(body_failure(t, extra, hec));
        if (hec) co_return fail(send_failure(t, extra, hec));
        x.conn = std::move(*conn);
        co_return std::move(x);
    }
}

}  // namespace vestibar::upstream
