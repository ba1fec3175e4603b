#include "server/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "main/logging.hpp"
#include "server/chat_completions.hpp"
#include "server/deadline.hpp"
#include "server/replies.hpp"
#include "server/request_head.hpp"

namespace vestibar {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A client may keep an idle connection or send slowly, but not hold a connection forever: reading,
// handling and answering one request must end within this (streams have their own limit).
constexpr auto kRequestLimit = std::chrono::seconds(300);

struct Session {
    Socket stream;
    beast::flat_buffer buffer;
    std::shared_ptr<const AppState> state;
    std::optional<Deadline> limit;
    bool head_request = false;  // the reply to HEAD has a head only

    asio::awaitable<bool> write(const std::string& bytes) {
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), use_tuple);
        co_return !ec;
    }

    // Head and body go out in one gather write, so a large body is never copied.
    asio::awaitable<bool> send(const Reply& reply, bool keep_alive) {
        if (limit && limit->fired()) co_return false;
        const std::string head = reply_head(reply, keep_alive);
        std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(reply.body)};
        if (head_request) parts[1] = asio::const_buffer();
        auto [ec, n] = co_await asio::async_write(stream, parts, use_tuple);
        co_return !ec;
    }

    // What the watch on the client socket found, and a way to wait for its end.
    struct Watch {
        explicit Watch(const asio::any_io_executor& ex) : ended(ex, asio::steady_timer::time_point::max()) {}
        bool client_gone = false;
        bool done = false;
        asio::steady_timer ended;  // cancelled when the watch ends
    };

    // Reads on the client socket while a stream is relayed: an end of file or an error means the
    // client is gone, and the upstream read is aborted. Bytes of a pipelined request are kept; once they
    // fill the head limit, watching stops.
    asio::awaitable<void> watch_client(http::BodyStream& upstream, Watch& watch) {
        while (buffer.size() < kHeaderLimit) {
            auto space = buffer.prepare(4096);
            auto [ec, n] = co_await stream.async_read_some(space, use_tuple);
            if (ec == asio::error::operation_aborted) co_return;
            if (ec) {
                watch.client_gone = true;
                upstream.cancel();
                co_return;
            }
            buffer.commit(n);
        }
    }

    // The relay runs alone in this coroutine, not in a group with the watch: in a group every write and
    // read would set up cancellation anew, once per event.
    asio::awaitable<bool> relay_body(StreamReply& s, bool chunked, const Deadline& limit) {
        static constexpr std::string_view kCrlf = "\r\n";
        char size_line[24];
        for (;;) {
            auto piece = co_await s.body->next();
            if (!piece || limit.fired()) co_return false;  // the client sees the reply end abruptly
            const std::string_view bytes = *piece;
            if (bytes.empty()) {
                if (!chunked) co_return false;
                auto [ec, n] = co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), use_tuple);
                co_return !ec;
            }
            s.tap->on_chunk(bytes);
            if (!chunked) {
                auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), use_tuple);
                if (ec) co_return false;
                continue;
            }
            const int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", bytes.size());
            std::array<asio::const_buffer, 3> parts{asio::buffer(size_line, static_cast<std::size_t>(len)),
                                                    asio::buffer(bytes.data(), bytes.size()),
                                                    asio::buffer(kCrlf.data(), kCrlf.size())};
            auto [ec, n] = co_await asio::async_write(stream, parts, use_tuple);
            if (ec) co_return false;
        }
    }

    // Relays an upstream event stream; true when the connection can carry another request.
    asio::awaitable<bool> relay(StreamReply s, bool keep_alive, unsigned http_version) {
        const bool chunked = http_version >= 11;
        if (!chunked) keep_alive = false;
        if (head_request) {
            co_await write(event_stream_head(s.status, chunked, false));
            co_return false;
        }
        if (!co_await write(event_stream_head(s.status, chunked, keep_alive))) co_return false;
        limit.reset();
        // A client that stops reading cannot hold the connection past the upstream's own time limit
        // (which ends a silent upstream earlier).
        const Deadline relay_limit(std::chrono::steady_clock::now() +
                                       std::chrono::milliseconds(state->http_client->settings().total_timeout) +
                                       std::chrono::seconds(10),
                                   stream);
        Watch watch(stream.get_executor());
        asio::co_spawn(stream.get_executor(), watch_client(*s.body, watch), [&watch](std::exception_ptr) {
            watch.done = true;
            watch.ended.cancel();
        });
        const bool complete = co_await relay_body(s, chunked, relay_limit);
        // The watch reads into this session's buffer: it is stopped, and its end awaited, before going on.
        if (!watch.done) {
            boost::system::error_code ignored;
            stream.cancel(ignored);
            co_await watch.ended.async_wait(use_tuple);
        }
        co_return complete && !watch.client_gone && keep_alive;
    }

    asio::awaitable<Reply> handle_simple(Endpoint endpoint) {
        switch (endpoint) {
            case Endpoint::health: co_return json_reply(200, health_body());
            case Endpoint::models: co_return json_reply(200, models_body(state->config.llm.model));
            case Endpoint::stats: {
                const auto count = state->request_count->get();
                auto body = state->stats->read([&](const Stats& s) { return stats_body(s, count, state->config); });
                co_return json_reply(200, std::move(body));
            }
            default: co_return empty_reply(404);
        }
    }

    // Reads the body of a request whose head has been read; a reply when it cannot be read.
    asio::awaitable<std::optional<Reply>> read_body(RequestParser& parser, std::optional<std::string_view> expect) {
        if (parser.is_done()) co_return std::nullopt;
        if (const auto length = parser.content_length(); length && *length > kBodyLimit)
            co_return text_reply(413, "Failed to buffer the request body: length limit exceeded");
        parser.body_limit(kBodyLimit);
        if (expect && beast::iequals(*expect, "100-continue")) {
            if (!co_await write("HTTP/1.1 100 Continue\r\n\r\n"))
                co_return text_reply(400, "Failed to buffer the request body: connection closed");
        }
        auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
        ec = limit->explain(ec);
        if (!ec) co_return std::nullopt;
        if (ec == bhttp::error::body_limit)
            co_return text_reply(413, "Failed to buffer the request body: length limit exceeded");
        co_return text_reply(400, "Failed to buffer the request body: " + ec.message());
    }

    // One request; true when the connection can carry another.
    asio::awaitable<bool> serve_one() {
        RequestParser parser;
        prepare_head_parser(parser);
        head_request = false;
        limit.emplace(std::chrono::steady_clock::now() + kRequestLimit, stream);
        auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
        ec = limit->explain(ec);
        if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout) co_return false;
        if (ec == bhttp::error::header_limit) {
            const Reply too_large = head_too_large_reply();
            co_await send(too_large, false);
            co_return false;
        }
        if (ec) {
            if (ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
                const Reply bad = text_reply(400, "Bad Request");
                co_await send(bad, false);
            }
            co_return false;
        }

        const auto& head = parser.get().base();
        head_request = head.method() == bhttp::verb::head;
        if (auto rejected = reject_head(parser, n)) {
            co_await send(*rejected, false);
            co_return false;
        }
        const bool keep_alive = parser.keep_alive();
        const RequestFields fields = request_fields(head);
        const auto endpoint = endpoint_for(std::string_view(head.target().data(), head.target().size()));

        if (head.method() == bhttp::verb::options || endpoint != Endpoint::chat_completions) {
            if (auto rejected = co_await read_body(parser, fields.expect)) {
                // The body was not consumed, so the connection cannot carry another request.
                Reply reply = preflight_reply();
                if (head.method() != bhttp::verb::options) reply = co_await handle_simple(endpoint);
                co_await send(reply, false);
                co_return false;
            }
            // Named first: g++ 12 mishandles temporaries in an expression that awaits.
            Reply reply = preflight_reply();
            if (head.method() != bhttp::verb::options) reply = co_await handle_simple(endpoint);
            co_return co_await send(reply, keep_alive) && keep_alive;
        }

        if (auto rejected = reject_content_type(fields.content_type)) {
            co_await send(*rejected, false);
            co_return false;
        }
        if (auto rejected = co_await read_body(parser, fields.expect)) {
            co_await send(*rejected, false);
            co_return false;
        }
        const unsigned version = head.version();
        auto decoded = decode_chat_body(parser.get().body());
        if (auto* reply = std::get_if<Reply>(&decoded)) co_return co_await send(*reply, keep_alive) && keep_alive;

        auto outcome = co_await chat_completions_handler(*state, fields.authorization, fields.bypass,
                                                         std::move(std::get<ChatCompletionRequest>(decoded)));
        if (auto* reply = std::get_if<Reply>(&outcome)) co_return co_await send(*reply, keep_alive) && keep_alive;
        co_return co_await relay(std::move(std::get<StreamReply>(outcome)), keep_alive, version);
    }
};

bool out_of_descriptors(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory;
}

}  // namespace

// Hands each accepted connection to the next event loop in turn. When descriptors run out, pauses
// briefly instead of spinning; existing connections keep being served.
asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, std::vector<std::unique_ptr<asio::io_context>>& loops,
                                  std::shared_ptr<const AppState> state, boost::system::error_code& failure) {
    std::size_t next = 0;
    asio::steady_timer pause(acceptor.get_executor());
    for (;;) {
        auto& loop = *loops[next];
        next = (next + 1) % loops.size();
        Socket socket(loop.get_executor());
        auto [ec] = co_await acceptor.async_accept(socket, use_tuple);
        if (!ec) {
            asio::co_spawn(loop, serve_connection(std::move(socket), state), asio::detached);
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

asio::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const AppState> state) {
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    Session session{std::move(socket), beast::flat_buffer(), std::move(state), {}};
    while (co_await session.serve_one()) {
    }
    session.stream.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    session.stream.close(ignored);
}

}  // namespace vestibar
