#include "upstream/http_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "net/deadline.hpp"
#include "net/http_head.hpp"
#include "net/socket_io.hpp"

namespace vestibar::upstream {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kPieceSize = 16 * 1024;
// Most bytes one read of a streamed body takes off the socket.
constexpr std::size_t kReadSize = 64 * 1024;
// Idle connections one event loop keeps; beyond, the longest idle is closed.
constexpr std::size_t kMaxIdlePerLoop = 64;

struct Target {
    bool tls = false;
    std::string host;
    std::string port;
    std::string path;         // as written in the URL, possibly empty
    std::optional<std::string> query;
    std::string host_header;  // host[:port] as sent in "host"
    std::string key;          // pool key: scheme, host and port
    std::string display;      // the URL without user information, for error texts
};

Result<Target, std::string> parse_target(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return fail(fmt::format("invalid URL: {}", parsed.error().message()));
    const auto& u = *parsed;
    Target t;
    const auto scheme = u.scheme();
    if (scheme == "https") t.tls = true;
    else if (scheme != "http") return fail(fmt::format("URL scheme is not allowed: {}", scheme));
    if (!u.has_authority() || u.encoded_host().empty()) return fail(std::string("URL has no host"));
    t.host = u.host_address();
    if (u.host_type() == boost::urls::host_type::ipv6) t.host = std::string(u.host_address());
    t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
    const std::string host_text(u.encoded_host_and_port());
    t.host_header = host_text;
    t.path = std::string(u.encoded_path());
    if (u.has_query()) t.query = std::string(u.encoded_query());
    t.key = fmt::format("{}://{}:{}", scheme, t.host, t.port);
    t.display = fmt::format("{}://{}{}", scheme, host_text, u.encoded_path());
    return t;
}

// The same few URLs come back on every request: each loop keeps what it parsed.
Result<std::shared_ptr<const Target>, std::string> cached_target(const std::string& url) {
    thread_local std::vector<std::pair<std::string, std::shared_ptr<const Target>>> cache;
    for (const auto& [known, target] : cache)
        if (known == url) return target;
    auto parsed = parse_target(url);
    if (!parsed) return fail("builder error: " + parsed.error());
    if (cache.size() >= 8) cache.erase(cache.begin());
    cache.emplace_back(url, std::make_shared<const Target>(std::move(*parsed)));
    return cache.back().second;
}

// The origin-form request target: the URL's path, then the request's own path; the URL's query, then the
// request's.
std::string origin_target(const Target& t, std::string_view extra) {
    const std::size_t mark = extra.find('?');
    std::string out = t.path;
    out.append(extra.substr(0, mark));
    if (out.empty()) out = "/";
    const bool extra_query = mark != std::string_view::npos;
    if (t.query || extra_query) out.push_back('?');
    if (t.query) out.append(*t.query);
    if (t.query && extra_query && !t.query->empty() && mark + 1 < extra.size()) out.push_back('&');
    if (extra_query) out.append(extra.substr(mark + 1));
    return out;
}

// The URL for error texts: the request's path after the URL's, without either query.
std::string display_url(const Target& t, std::string_view extra) {
    return t.display + std::string(extra.substr(0, extra.find('?')));
}

std::string describe(const boost::system::error_code& ec) {
    if (ec == beast::error::timeout) return "operation timed out";
    return ec.message();
}

struct Connection {
    std::unique_ptr<Socket> plain;
    std::unique_ptr<beast::ssl_stream<Socket>> tls;
    std::optional<Watchdog> limit;  // each request's time limit, once connected
    beast::flat_buffer buffer;
    Clock::time_point idle_since;
    bool reused = false;

    Socket& tcp() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
};

// Runs `f` on whichever stream the connection carries.
template <typename F>
auto with_stream(Connection& c, F&& f) {
    if (c.tls) return f(*c.tls);
    return f(*c.plain);
}

void set_socket_options(Socket& s, std::chrono::seconds keepalive) {
    boost::system::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    s.set_option(asio::socket_base::keep_alive(true), ignored);
    const int secs = static_cast<int>(keepalive.count());
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

Failure send_failure(const Target& t, std::string_view extra, const boost::system::error_code& ec) {
    return Failure{Failure::Stage::Send, ec == beast::error::timeout,
                   fmt::format("error sending request for url ({}): {}", display_url(t, extra), describe(ec))};
}

Failure body_failure(const Target& t, std::string_view extra, const boost::system::error_code& ec) {
    return Failure{Failure::Stage::Body, ec == beast::error::timeout,
                   fmt::format("error decoding response body from url ({}): {}", display_url(t, extra), describe(ec))};
}

// Writing the request failed on a connection taken from the pool: the server closed it just before and
// read none of it, so one more try on a fresh connection is safe. Once the request is written, the
// server may have acted on it (and billed it): a failure after that is never retried.
bool stale_connection_error(const Connection& c, const boost::system::error_code& ec) {
    return c.reused && ec != beast::error::timeout &&
           (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
            ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated);
}

// Among the names Beast does not know (those it knows are matched by number).
bool relayed_to_client(std::string_view name) {
    return ascii_iequals(name, "retry-after-ms") || ascii_istarts_with(name, "x-ratelimit-") ||
           ascii_istarts_with(name, "openai-");
}

// The first content type and request id, and the fields relayed to the client, in one pass.
Head head_of(const bhttp::response_header<>& h) {
    static constexpr std::string_view kRequestId = "x-request-id";
    Head head;
    head.status = h.result_int();
    head.reason = std::string(reason_phrase(head.status));
    for (const auto& field : h) {
        const std::string_view name(field.name_string().data(), field.name_string().size());
        const std::string_view value(field.value().data(), field.value().size());
        bool relay = false;
        if (field.name() == bhttp::field::content_type) {
            if (!head.content_type) head.content_type = std::string(value);
        } else if (field.name() == bhttp::field::retry_after) {
            relay = true;
        } else if (field.name() == bhttp::field::unknown) {
            const bool request_id = ascii_iequals(name, kRequestId);
            if (request_id && !head.request_id) head.request_id = std::string(value);
            relay = request_id || relayed_to_client(name);
        }
        if (relay && is_safe_field_value(value)) head.relayed.emplace_back(name, value);
    }
    return head;
}

// A request of these methods without a body announces none, as clients send them.
bool bodyless_method(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "DELETE" || method == "OPTIONS" || method == "TRACE";
}

std::string request_head(const Target& t, const Request& r) {
    std::string out;
    out.reserve(256);
    HeadWriter head(out);
    head.request_line(r.method, origin_target(t, r.target));
    head.field("host", t.host_header);
    if (!r.content_type.empty()) head.field("content-type", r.content_type);
    if (!r.body.empty() || !bodyless_method(r.method))
        head.field("content-length", static_cast<std::uint64_t>(r.body.size()));
    for (const auto& [name, value] : r.headers) head.field(name, value);
    head.end();
    return out;
}

// An idle connection can carry a request while the server has neither closed it nor sent anything on
// it (a TLS close alert included); a look at the socket, without waiting, tells.
bool still_open(Connection& c) {
    char byte;
    const ssize_t n = ::recv(c.tcp().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Idle keep-alive connections of one event loop, reachable only from that loop's thread; closed when
// they have been idle too long, when more than kMaxIdlePerLoop wait (the oldest first), or when the loop
// shuts down.
class IdlePool : public asio::execution_context::service {
public:
    using key_type = IdlePool;
    static inline asio::execution_context::id id;

    explicit IdlePool(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    // The most recently used idle connection that is within its idle limit and that the server has not
    // closed meanwhile; those passed over for either reason are dropped. Only the entries looked at are
    // checked: with a thousand idle connections, scanning all of them on every request would cost more
    // than the request. The reaper clears the rest.
    std::unique_ptr<Connection> take(const void* client, const std::string& key) {
        const auto now = Clock::now();
        for (std::size_t i = idle_.size(); i-- > 0;) {
            if (idle_[i].client != client || idle_[i].key != key) continue;
            auto conn = std::move(idle_[i].conn);
            const bool expired = now - conn->idle_since >= idle_[i].max_idle;
            idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
            if (expired || !still_open(*conn)) continue;
            conn->reused = true;
            return conn;
        }
        return nullptr;
    }

    void put(const void* client, std::string key, std::unique_ptr<Connection> conn, Clock::duration max_idle) {
        conn->idle_since = Clock::now();
        idle_.push_back({client, std::move(key), std::move(conn), max_idle});
        if (idle_.size() > kMaxIdlePerLoop) idle_.erase(idle_.begin());
        if (!reaper_) start_reaper(conn_executor(*idle_.back().conn));
    }

    void shutdown() override {
        idle_.clear();
        if (reaper_) reaper_->cancel();
        reaper_.reset();
    }

private:
    struct Idle {
        const void* client;
        std::string key;
        std::unique_ptr<Connection> conn;
        Clock::duration max_idle;
    };

    static asio::any_io_executor conn_executor(Connection& c) { return c.tcp().get_executor(); }

    void purge() {
        const auto now = Clock::now();
        std::erase_if(idle_, [&](const Idle& i) { return now - i.conn->idle_since >= i.max_idle; });
    }

    // Closes connections once they pass their idle limit, even when no new request comes.
    void start_reaper(asio::any_io_executor ex) {
        reaper_ = std::make_unique<asio::steady_timer>(ex);
        arm();
    }

    void arm() {
        reaper_->expires_after(std::chrono::seconds(1));
        reaper_->async_wait([this](const boost::system::error_code& ec) {
            if (ec) return;
            purge();
            if (idle_.empty()) {
                reaper_.reset();
                return;
            }
            arm();
        });
    }

    std::vector<Idle> idle_;
    std::unique_ptr<asio::steady_timer> reaper_;
};

}  // namespace

std::string Head::status_text() const { return fmt::format("{} {}", status, reason); }

// One TLS context for the process, built on first use: loading the system's trusted certificates takes
// tens of milliseconds, which start-up should not pay for a plain-http upstream.
Result<ssl::context*, std::string> shared_tls_context() {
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
    return static_cast<asio::io_context&>(asio::query(ex, asio::execution::context)).get_executor();
}

// A numeric host needs no lookup; the resolver would run it on a helper thread and hop back.
asio::awaitable<Result<std::vector<tcp::endpoint>, boost::system::error_code>> resolve(const Target& t) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(t.host, ec);
    unsigned port = 0;
    const auto [end, perr] = std::from_chars(t.port.data(), t.port.data() + t.port.size(), port);
    if (!ec && perr == std::errc() && end == t.port.data() + t.port.size() && port <= 65535)
        co_return std::vector<tcp::endpoint>{tcp::endpoint(address, static_cast<unsigned short>(port))};
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [rec, results] = co_await resolver.async_resolve(t.host, t.port, use_tuple);
    if (rec) co_return fail(rec);
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    co_return endpoints;
}

// Tries each address in turn until one connects or the time limit passes.
asio::awaitable<boost::system::error_code> connect_any(Socket& socket, const std::vector<tcp::endpoint>& endpoints,
                                                       Clock::time_point until) {
    boost::system::error_code ec = asio::error::host_not_found;
    Deadline limit(until, socket);
    for (const auto& endpoint : endpoints) {
        if (limit.fired()) break;
        boost::system::error_code ignored;
        socket.close(ignored);
        auto [cec] = co_await socket.async_connect(endpoint, use_tuple);
        ec = limit.explain(cec);
        if (!ec) break;
    }
    co_return ec;
}

struct Client::Impl {
    ClientSettings settings;

    static IdlePool& pool(const asio::any_io_executor& ex) {
        return asio::use_service<IdlePool>(asio::query(ex, asio::execution::context));
    }

    void checkin(const asio::any_io_executor& ex, std::string key, std::unique_ptr<Connection> conn) {
        pool(ex).put(this, std::move(key), std::move(conn), settings.idle_timeout);
    }

    // `extra`: the request's own target, for error texts.
    asio::awaitable<Result<std::unique_ptr<Connection>, Failure>> connect(const Target& t, std::string_view extra,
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

        auto cec = co_await connect_any(conn->tcp(), *endpoints, std::min(Clock::now() + settings.connect_timeout, deadline));
        if (cec) co_return fail(send_failure(t, extra, cec));
        conn->limit.emplace(conn->tcp());
        set_socket_options(conn->tcp(), settings.tcp_keepalive);
        if (!t.tls) make_nonblocking(conn->tcp());

        if (t.tls) {
            if (!SSL_set_tlsext_host_name(conn->tls->native_handle(), t.host.c_str()))
                co_return fail(Failure{Failure::Stage::Send, false, "error setting TLS server name"});
            conn->tls->set_verify_callback(ssl::host_name_verification(t.host));
            Deadline limit(deadline, conn->tcp());
            auto [hec] = co_await conn->tls->async_handshake(ssl::stream_base::client, use_tuple);
            if (hec) co_return fail(send_failure(t, extra, limit.explain(hec)));
        }
        co_return std::move(conn);
    }

    // A pooled connection when one is idle, else a new one.
    asio::awaitable<Result<std::unique_ptr<Connection>, Failure>> acquire(const Target& t, std::string_view extra,
                                                                          Clock::time_point deadline,
                                                                          bool allow_pooled) {
        if (allow_pooled) {
            auto ex = co_await asio::this_coro::executor;
            if (auto conn = pool(ex).take(this, t.key)) co_return std::move(conn);
        }
        co_return co_await connect(t, extra, deadline);
    }
};

namespace {

template <typename Stream>
constexpr bool kPlain = std::is_same_v<Stream, Socket>;

using RequestBuffers = std::array<asio::const_buffer, 2>;

// What `write_now` left of a request on a plain socket (`sent` bytes went), or all of it on TLS.
template <typename Stream>
asio::awaitable<boost::system::error_code> send_rest(Stream& s, const RequestBuffers& bufs, std::size_t sent) {
    if constexpr (kPlain<Stream>) {
        co_return co_await write_rest(s, bufs, sent);
    } else {
        auto [ec, n] = co_await asio::async_write(s, bufs, use_tuple);
        co_return ec;
    }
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

// A parser read tried at once, on a plain socket with bytes already read; false when it has to go
// through the loop (nothing is here yet, or TLS), and then `ec` is not set.
template <typename Stream, typename Read>
bool read_at_once(Stream& s, bool bytes_here, Read read, boost::system::error_code& ec) {
    if constexpr (kPlain<Stream>) {
        if (!bytes_here) return false;
        read(s, ec);
        return !would_block(ec);
    }
    return false;
}

// Reads the head of the final reply into a fresh parser. Interim replies (100 Continue, 103 Early Hints)
// may come first, unasked, and are skipped; 101 is final, as nothing here asks to switch protocols.
// The body limit is set before the head is read: the parser checks a content-length against it there.
// The reply to HEAD has no body, whatever its fields announce.
template <typename Parser, typename Stream>
asio::awaitable<boost::system::error_code> read_final_head(Stream& s, beast::flat_buffer& buffer,
                                                           std::unique_ptr<Parser>& parser,
                                                           std::optional<std::uint64_t> body_limit, bool head_only) {
    for (;;) {
        parser = std::make_unique<Parser>();
        parser->header_limit(kHeaderLimit);
        parser->skip(head_only);
        if (body_limit) parser->body_limit(*body_limit);
        else parser->body_limit(boost::none);
        boost::system::error_code ec;
        if (!read_at_once(s, buffer.size() > 0, [&](auto& plain, auto& e) { bhttp::read_header(plain, buffer, *parser, e); },
                          ec)) {
            auto [aec, n] = co_await bhttp::async_read_header(s, buffer, *parser, use_tuple);
            ec = aec;
        }
        if (ec) co_return ec;
        const unsigned status = parser->get().result_int();
        if (status < 100 || status > 199 || status == 101) co_return ec;
    }
}

using StringParser = bhttp::response_parser<bhttp::string_body>;
using BufferParser = bhttp::response_parser<bhttp::buffer_body>;

// A request sent and its final reply head read: the connection, whose time limit goes on covering the
// body, and the parser holding the head.
template <typename Parser>
struct Exchange {
    std::shared_ptr<const Target> target;
    std::string extra;  // the request's own target
    asio::any_io_executor loop;
    std::unique_ptr<Connection> conn;
    std::unique_ptr<Parser> parser;
};

template <typename Parser>
asio::awaitable<Result<Exchange<Parser>, Failure>> open_exchange(Client::Impl& impl, const Request& request,
                                                                 std::optional<std::uint64_t> body_limit) {
    auto target = cached_target(request.url);
    if (!target) co_return fail(Failure{Failure::Stage::Send, false, target.error()});
    Exchange<Parser> x;
    x.target = std::move(*target);
    x.extra = request.target;
    const auto& t = *x.target;
    const std::string_view extra = x.extra;
    const auto deadline = Clock::now() + impl.settings.total_timeout;
    // A zero limit has passed before anything is sent; whether the connect would win is a race.
    if (impl.settings.total_timeout.count() <= 0) co_return fail(send_failure(t, extra, beast::error::timeout));
    x.loop = co_await asio::this_coro::executor;
    const std::string head = request_head(t, request);
    const bool head_only = request.method == "HEAD";

    for (int attempt = 0;; ++attempt) {
        auto conn = co_await impl.acquire(t, extra, deadline, attempt == 0);
        if (!conn) co_return fail(std::move(conn).error());
        auto& c = **conn;
        auto& limit = *c.limit;
        limit.arm(deadline);

        auto sent = co_await send_request(c, head, request.body);
        sent = limit.explain(sent);
        if (sent) {
            if (stale_connection_error(c, sent)) continue;
            co_return fail(send_failure(t, extra, sent));
        }

        std::unique_ptr<Parser> parser;
        auto hec = limit.explain(co_await with_stream(
            c, [&](auto& s) { return read_final_head(s, c.buffer, parser, body_limit, head_only); }));
        // A content-length past the body limit is a fault of the body, found with the head.
        if (hec == bhttp::error::body_limit) co_return fail(body_failure(t, extra, hec));
        if (hec) co_return fail(send_failure(t, extra, hec));
        x.conn = std::move(*conn);
        x.parser = std::move(parser);
        co_return std::move(x);
    }
}

class StreamingBody final : public BodyStream {
public:
    StreamingBody(std::shared_ptr<Client::Impl> impl, Exchange<BufferParser> x)
        : impl_(std::move(impl)),
          target_(std::move(x.target)),
          extra_(std::move(x.extra)),
          loop_(std::move(x.loop)),
          conn_(std::move(x.conn)),
          parser_(std::move(x.parser)),
          head_(head_of(parser_->get().base())) {}

    ~StreamingBody() override { release(); }

    const Head& head() const override { return head_; }

    // What was read with the last piece is parsed first; the socket is read only when that is not enough,
    // and what it brings is parsed the same way. A parser read of Beast's would post its ending through
    // the loop whenever it parsed bytes already here without reading, as it does for each event's data
    // after its chunk head.
    asio::awaitable<Result<std::string_view, Failure>> next() override {
        for (;;) {
            if (auto piece = next_ready()) co_return *piece;
            if (held_fault_) {
                const auto ec = *held_fault_;
                held_fault_.reset();
                release();
                co_return fail(body_failure(*target_, extra_, ec));
            }
            if (!conn_) co_return std::string_view();
            if (parser_->is_done()) {
                finish();
                co_return std::string_view();
            }
            auto& c = *conn_;
            auto [ec, n] = co_await with_stream(c, [&](auto& s) {
                return s.async_read_some(c.buffer.prepare(beast::read_size(c.buffer, kReadSize)), use_tuple);
            });
            c.buffer.commit(n);
            // The end of the connection ends a body that runs until then, and cuts any other short.
            if (ec == asio::error::eof) {
                ec = {};
                parser_->put_eof(ec);
            }
            if (ec) {
                ec = conn_->limit->explain(ec);
                release();
                co_return fail(body_failure(*target_, extra_, ec));
            }
        }
    }

    std::optional<std::string_view> next_ready() override {
        if (!conn_ || held_fault_ || parser_->is_done()) return std::nullopt;
        auto& body = parser_->get().body();
        body.data = piece_;
        body.size = sizeof piece_;
        boost::system::error_code ec;
        while (conn_->buffer.size() > 0 && !parser_->is_done() && body.size == sizeof piece_) {
            const std::size_t used = parser_->put(conn_->buffer.data(), ec);
            conn_->buffer.consume(used);
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec || used == 0) break;
        }
        // A fault found here is the next read's to report.
        if (ec && ec != bhttp::error::need_more) held_fault_ = ec;
        const std::size_t got = sizeof piece_ - body.size;
        if (got == 0) return std::nullopt;
        return std::string_view(piece_, got);
    }

    void cancel() override {
        if (conn_) conn_->tcp().cancel();
    }

    asio::awaitable<Result<std::string, Failure>> read_rest(std::uint64_t max_bytes) override {
        std::string out;
        for (;;) {
            auto piece = co_await next();
            if (!piece) co_return fail(std::move(piece).error());
            if (piece->empty()) co_return out;
            if (piece->size() > max_bytes - out.size()) {
                release();
                co_return fail(body_failure(*target_, extra_, bhttp::error::body_limit));
            }
            out.append(*piece);
        }
    }

    void set_time_limit(Clock::time_point until) override {
        if (conn_) conn_->limit->arm(until);
    }

private:
    void finish() {
        if (conn_) conn_->limit->disarm();
        if (conn_ && parser_->keep_alive() && conn_->buffer.size() == 0)
            impl_->checkin(loop_, target_->key, std::move(conn_));
        conn_.reset();
    }

    void release() { conn_.reset(); }

    std::shared_ptr<Client::Impl> impl_;
    std::shared_ptr<const Target> target_;
    std::string extra_;
    asio::any_io_executor loop_;
    std::unique_ptr<Connection> conn_;
    std::unique_ptr<BufferParser> parser_;
    Head head_;
    std::optional<boost::system::error_code> held_fault_;
    char piece_[kPieceSize];
};

}  // namespace

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

std::optional<std::string> url_fault(std::string_view url) {
    auto parsed = parse_target(url);
    if (!parsed) return std::move(parsed).error();
    return std::nullopt;
}

Result<std::shared_ptr<Client>, std::string> Client::create(ClientSettings settings) {
    auto impl = std::make_shared<Impl>();
    impl->settings = settings;
    return std::shared_ptr<Client>(new Client(std::move(impl)));
}

const ClientSettings& Client::settings() const { return impl_->settings; }

asio::awaitable<Result<Response, Failure>> Client::post(Request request) {
    const std::optional<std::uint64_t> body_limit = impl_->settings.max_body_bytes;
    auto x = co_await open_exchange<StringParser>(*impl_, request, body_limit);
    if (!x) co_return fail(std::move(x).error());
    const auto head_at = Clock::now();
    auto& c = *x->conn;
    boost::system::error_code ec;
    const bool at_once = with_stream(c, [&](auto& s) {
        return read_at_once(s, c.buffer.size() > 0,
                            [&](auto& plain, auto& e) { bhttp::read(plain, c.buffer, *x->parser, e); }, ec);
    });
    if (!at_once) {
        auto [aec, n] = co_await with_stream(
            c, [&](auto& s) { return bhttp::async_read(s, c.buffer, *x->parser, use_tuple); });
        ec = aec;
    }
    ec = c.limit->explain(ec);
    if (ec) co_return fail(body_failure(*x->target, x->extra, ec));
    c.limit->disarm();

    Response response{head_of(x->parser->get().base()), std::move(x->parser->get().body()), head_at};
    if (x->parser->keep_alive() && c.buffer.size() == 0) impl_->checkin(x->loop, x->target->key, std::move(x->conn));
    co_return response;
}

asio::awaitable<Result<std::unique_ptr<BodyStream>, Failure>> Client::post_streaming(Request request) {
    auto x = co_await open_exchange<BufferParser>(*impl_, request, std::nullopt);
    if (!x) co_return fail(std::move(x).error());
    co_return std::unique_ptr<BodyStream>(std::make_unique<StreamingBody>(impl_, std::move(*x)));
}

}  // namespace vestibar::upstream
