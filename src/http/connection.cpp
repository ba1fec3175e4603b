#include "http/connection.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/ascii.hpp"
#include "http/request_head.hpp"
#include "net/deadline.hpp"
#include "net/http_head.hpp"
#include "net/socket_io.hpp"

namespace vestibar {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Clock = std::chrono::steady_clock;

// A client that does not read its reply cannot hold the connection past this. Reading a request has the
// client limits of ServerLimits, an endpoint at work its own limits, a stream the relay's limit.
constexpr auto kReplyLimit = std::chrono::seconds(300);
// Most bytes one read takes off the socket.
constexpr std::size_t kReadSize = 64 * 1024;
// Room a connection's buffer starts with, and the room a body is read with: reads the size of the
// room, where the parser would otherwise read a large body 512 bytes at a time.
constexpr std::size_t kHeadRoom = 4 * 1024;
constexpr std::size_t kBodyRoom = 16 * 1024;

// What the watch on the client socket found, and a way to wait for its end.
struct Watch {
    explicit Watch(const asio::any_io_executor& ex) : ended(ex, asio::steady_timer::time_point::max()) {}
    bool client_gone = false;
    bool done = false;
    asio::steady_timer ended;  // cancelled when the watch ends
};

struct Session {
    Session(Socket socket, std::shared_ptr<const RouteTable> table, const HostRule& host_rule,
            const OriginRule& origin_rule, LoopSessions& sessions)
        : stream(std::move(socket)), routes(std::move(table)), hosts(host_rule), origins(origin_rule),
          entry(sessions, stream) {}

    Socket stream;
    beast::flat_buffer buffer;
    std::string head_text;  // the current request's head, kept with its room from one request to the next
    std::string reply_text;  // the head of the reply being written, likewise
    std::shared_ptr<const RouteTable> routes;
    const HostRule& hosts;
    const OriginRule& origins;
    SessionEntry entry;
    const Clock::time_point opened = Clock::now();
    bool head_request = false;  // the reply to HEAD has a head only
    Readers readers;            // the pages of other origins that may read the current reply

    // Writes what the socket takes at once, and awaits room only for the rest (as do send and relay_body).
    asio::awaitable<bool> write(std::string_view bytes) {
        const auto buffer = asio::buffer(bytes.data(), bytes.size());
        std::size_t sent = 0;
        auto ec = write_now(stream, buffer, sent);
        if (would_block(ec)) ec = co_await write_rest(stream, buffer, sent);
        co_return !ec;
    }

    // Head and body go out in one gather write, so a large body is never copied. While the server drains,
    // the head tells the client that the connection ends with this reply.
    std::array<asio::const_buffer, 2> reply_parts(const Reply& reply) const {
        return {asio::buffer(reply_text), head_request ? asio::const_buffer() : asio::buffer(reply.body)};
    }

    // Writes what the socket takes of a reply now: would_block means that the rest, from byte `sent` of
    // reply_parts, waits for room (a reply the socket takes whole thus costs no coroutine frame).
    boost::system::error_code send_now(const Reply& reply, bool keep_alive, std::size_t& sent) {
        entry.enter(SessionPhase::replying, Clock::now() + kReplyLimit);
        write_reply_head(reply_text, reply, keep_alive && !entry.draining(), readers);
        return write_now(stream, reply_parts(reply), sent);
    }

    asio::awaitable<bool> send(const Reply& reply, bool keep_alive) {
        std::size_t sent = 0;
        auto ec = send_now(reply, keep_alive, sent);
        if (would_block(ec)) ec = co_await write_rest(stream, reply_parts(reply), sent);
        co_return !ec;
    }

    // Reads on the client socket while a stream is relayed: an end of file or an error means the
    // client is gone, and the body's read is aborted. Bytes of a pipelined request are kept; once they
    // fill the head limit, watching stops.
    asio::awaitable<void> watch_client(BodySource& body, Watch& watch) {
        while (buffer.size() < kHeaderLimit) {
            auto space = buffer.prepare(4096);
            auto [ec, n] = co_await stream.async_read_some(space, use_tuple);
            if (ec == asio::error::operation_aborted) co_return;
            if (ec) {
                watch.client_gone = true;
                body.cancel();
                co_return;
            }
            buffer.commit(n);
        }
    }

    // The relay runs alone in this coroutine, not in a group with the watch: in a group every write and
    // read would set up cancellation anew, once per piece.
    asio::awaitable<bool> relay_body(BodySource& body, bool chunked, const Deadline& relay_limit) {
        static constexpr std::string_view kCrlf = "\r\n";
        char size_line[kChunkSizeLineMax];
        for (;;) {
            auto piece = co_await body.next();
            if (!piece || relay_limit.fired()) co_return false;  // the client sees the reply end abruptly
            const std::string_view bytes = *piece;
            if (bytes.empty()) {
                if (!chunked) co_return false;
                co_return co_await write("0\r\n\r\n");
            }
            if (!chunked) {
                if (!co_await write(bytes)) co_return false;
                continue;
            }
            const std::size_t len = chunk_size_line(bytes.size(), size_line);
            std::array<asio::const_buffer, 3> parts{asio::buffer(size_line, len),
                                                    asio::buffer(bytes.data(), bytes.size()),
                                                    asio::buffer(kCrlf.data(), kCrlf.size())};
            std::size_t sent = 0;
            auto ec = write_now(stream, parts, sent);
            if (would_block(ec)) ec = co_await write_rest(stream, parts, sent);
            if (ec) co_return false;
        }
    }

    // Relays a streamed reply; true when the connection can carry another request.
    asio::awaitable<bool> relay(StreamedReply reply, bool keep_alive, unsigned http_version) {
        const bool chunked = http_version >= 11;
        if (!chunked || entry.draining()) keep_alive = false;
        entry.enter(SessionPhase::replying, Clock::now() + kReplyLimit);
        std::string& head = reply_text;
        if (head_request) {
            write_streamed_reply_head(head, reply, chunked, false, readers);
            co_await write(head);
            co_return false;
        }
        write_streamed_reply_head(head, reply, chunked, keep_alive, readers);
        // A first piece that came with the upstream's head goes out in the same write.
        if (auto first = reply.body->next_ready(); first && !first->empty()) {
            char size_line[kChunkSizeLineMax];
            if (chunked) head.append(size_line, chunk_size_line(first->size(), size_line));
            head += *first;
            if (chunked) head += "\r\n";
        }
        const bool sent = co_await write(head);
        // A large first piece does not stay with the connection for its life.
        if (head.capacity() > kHeadRoom) std::string().swap(head);
        if (!sent) co_return false;
        entry.enter(SessionPhase::streaming);
        // A client that stops reading cannot hold the connection past the body's own time limit (which
        // ends a silent upstream earlier).
        const Deadline relay_limit(std::chrono::steady_clock::now() + reply.time_limit + std::chrono::seconds(10),
                                   stream);
        Watch watch(stream.get_executor());
        asio::co_spawn(stream.get_executor(), watch_client(*reply.body, watch), [&watch](std::exception_ptr) {
            watch.done = true;
            watch.ended.cancel();
        });
        const bool complete = co_await relay_body(*reply.body, chunked, relay_limit);
        // The watch reads into this session's buffer: it is stopped, and its end awaited, before going on.
        if (!watch.done) {
            boost::system::error_code ignored;
            stream.cancel(ignored);
            co_await watch.ended.async_wait(use_tuple);
        }
        co_return complete && !watch.client_gone && keep_alive;
    }

    // Reads the rest of the body of a request whose head has been read, in the body phase; a reply when it
    // cannot be read.
    asio::awaitable<std::optional<Reply>> read_body(RequestParser& parser, std::optional<std::string_view> expect) {
        const auto wait = entry.limits().body_timeout;
        if (const auto length = parser.content_length(); length && *length > kBodyLimit)
            co_return text_reply(413, "Failed to buffer the request body: length limit exceeded");
        parser.body_limit(kBodyLimit);
        if (expect && ascii_iequals(*expect, "100-continue")) {
            if (!co_await write("HTTP/1.1 100 Continue\r\n\r\n"))
                co_return text_reply(400, "Failed to buffer the request body: connection closed");
        }
        // Read by pieces, so that the time limit runs from one read to the next, not over the whole body.
        parser.eager(true);
        if (buffer.capacity() < kBodyRoom) buffer.reserve(kBodyRoom);
        boost::system::error_code ec;
        while (!ec && !parser.is_done()) {
            bhttp::read_some(stream, buffer, parser, ec);
            if (would_block(ec)) {
                auto [aec, n] = co_await bhttp::async_read_some(stream, buffer, parser, use_tuple);
                ec = aec;
            }
            ec = entry.explain(ec);
            entry.extend(Clock::now() + wait);
        }
        if (!ec) co_return std::nullopt;
        if (ec == bhttp::error::body_limit)
            co_return text_reply(413, "Failed to buffer the request body: length limit exceeded");
        co_return text_reply(400, "Failed to buffer the request body: " + ec.message());
    }

    // A head that could not be read: nothing to answer when the client left or went quiet, else the
    // refusal of a broken or too large head.
    asio::awaitable<void> refuse_broken_head(const boost::system::error_code& ec) {
        if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout) co_return;
        if (ec == asio::error::connection_reset || ec == asio::error::operation_aborted) co_return;
        const Reply refusal =
            ec == bhttp::error::header_limit ? head_too_large_reply() : text_reply(400, "Bad Request");
        co_await send(refusal, false);
    }

    // Requests one after the other until the connection can carry no more. One coroutine frame serves the
    // connection's life: the common steps (a head already read, a reply the socket takes whole) run without
    // a coroutine call of their own, and only waits on the socket go through the loop.
    asio::awaitable<void> serve() {
        const auto& limits = entry.limits();
        for (bool first_request = true;; first_request = false) {
            // The first byte of the next request: on a new connection for as long as its whole head may
            // take, on a kept-alive one for the idle limit. None comes, or the server drains: the end.
            if (entry.draining()) co_return;
            if (buffer.size() == 0) {
                entry.enter(SessionPhase::waiting,
                            first_request ? opened + limits.header_timeout : Clock::now() + limits.idle_timeout);
                auto [ec, n] = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, kReadSize)),
                                                               use_tuple);
                if (ec) co_return;
                buffer.commit(n);
            }
            entry.enter(SessionPhase::head, (first_request ? opened : Clock::now()) + limits.header_timeout);

            readers = Readers{};  // before the parser empties the head its origin points into
            RequestParser parser(head_text);
            head_request = false;
            boost::system::error_code ec;
            std::size_t head_bytes = bhttp::read_header(stream, buffer, parser, ec);
            if (would_block(ec)) {
                auto [aec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
                head_bytes += n;
                ec = aec;
            }
            if ((ec = entry.explain(ec))) {
                co_await refuse_broken_head(ec);
                co_return;
            }
            head_request = parser.method() == bhttp::verb::head;
            if (auto rejected = reject_head(parser, head_bytes)) {
                co_await send(*rejected, false);
                co_return;
            }
            Request request = parser.request();
            // Before anything else, the preflight included: a page that reached the port under a rebound
            // name learns nothing. Its body is not read, so the connection ends with the refusal.
            if (!hosts.allows(request)) {
                const Reply refusal = host_refused_reply();
                co_await send(refusal, false);
                co_return;
            }
            // OPTIONS is a preflight on every path: no endpoint sees it.
            const bool preflight = parser.method() == bhttp::verb::options;
            // The server's own pages are for its own origin and the listed ones: another page gets nothing,
            // and the connection ends as for a refused Host. Their preflights allow nothing to anyone.
            const bool own_page = routes->own_page(request.target);
            if (own_page) {
                const auto admitted = origins.admit(request);
                readers = preflight || !admitted ? Readers{Readers::Kind::same_origin, {}} : *admitted;
                if (!admitted) {
                    const Reply refusal = origin_refused_reply();
                    co_await send(refusal, false);
                    co_return;
                }
            }
            const Endpoint* endpoint = preflight ? nullptr : routes->find(request.target);
            if (endpoint) {
                if (auto refused = endpoint->refuse_head(request)) {
                    co_await send(*refused, false);
                    co_return;
                }
            }
            entry.enter(SessionPhase::body, Clock::now() + limits.body_timeout);
            std::optional<Reply> body_fault;
            if (!parser.is_done()) body_fault = co_await read_body(parser, request.field("expect"));
            // A client too slow with its body gets no reply.
            if (body_fault && entry.timed_out()) co_return;
            if (body_fault && endpoint && endpoint->needs_body()) {
                co_await send(*body_fault, false);
                co_return;
            }
            // A body left unread cannot be told from the next request: the connection ends after this reply.
            const bool keep_alive = parser.keep_alive() && !body_fault;
            const unsigned version = parser.version();
            request.body = std::move(parser.body());

            // Without an endpoint, the preflight's answer or 404; else the endpoint's.
            Answer answer = !preflight ? empty_reply(404) : own_page ? empty_reply(200) : preflight_reply();
            if (endpoint) {
                entry.enter(SessionPhase::handling);
                answer = co_await endpoint->answer(std::move(request));
            }
            if (auto* reply = std::get_if<Reply>(&answer)) {
                std::size_t sent = 0;
                ec = send_now(*reply, keep_alive, sent);
                if (would_block(ec)) ec = co_await write_rest(stream, reply_parts(*reply), sent);
                if (ec || !keep_alive) co_return;
                continue;
            }
            if (!co_await relay(std::move(std::get<StreamedReply>(answer)), keep_alive, version)) co_return;
        }
    }
};

}  // namespace

asio::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const RouteTable> routes,
                                      const HostRule& hosts, const OriginRule& origins, LoopSessions& sessions) {
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    make_nonblocking(socket);
    Session session(std::move(socket), std::move(routes), hosts, origins, sessions);
    session.buffer.reserve(kHeadRoom);
    co_await session.serve();
    session.stream.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    session.stream.close(ignored);
}

}  // namespace vestibar
