/*
 * Reads a reply through the reader and buffer kept in the connection, trying a synchronous read
 * first and suspending only when that cannot finish. read_final_head has to come first, as it
 * creates the reader that the body functions continue with.
 */
#include "upstream/reply_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>

#include "net/socket_io.hpp"

namespace vestibar::upstream {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
// Errors arrive as the first element of the awaited tuple instead of being thrown.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A reader's read tried at once, on a plain socket with bytes already read; false when it has to go
// through the loop (nothing is here yet, or TLS), and then `ec` is not set.
template <typename Read>
bool read_at_once(Connection& c, Read read, boost::system::error_code& ec) {
    if (c.tls || c.buffer.size() == 0) return false;
    read(*c.plain, ec);
    // A real failure also counts as finished, so true means only that ec holds the outcome; the
    // caller still has to test it.
    return !would_block(ec);
}

template <typename Stream>
asio::awaitable<boost::system::error_code> read_final_head_on(Stream& s, Connection& c, ReplyReader::Body body,
                                                              std::optional<std::uint64_t> body_limit,
                                                              bool head_only) {
    for (;;) {
        // When a 100 is followed by a 200, the first pass discards the 100 and loops. Bytes of the
        // 200 that came along stay in the buffer, so the next pass may parse them without waiting.
        c.reader.emplace(body, body_limit, head_only);
        boost::system::error_code ec;
        if (!read_at_once(c, [&](Socket& plain, auto& e) { bhttp::read_header(plain, c.buffer, *c.reader, e); }, ec)) {
            auto [aec, n] = co_await bhttp::async_read_header(s, c.buffer, *c.reader, use_tuple);
            ec = aec;
        }
        if (ec || !is_interim(c.reader->head().status)) co_return ec;
    }
}

}  // namespace

asio::awaitable<boost::system::error_code> read_final_head(Connection& c, ReplyReader::Body body,
                                                           std::optional<std::uint64_t> body_limit, bool head_only) {
    return with_stream(c, [&](auto& s) { return read_final_head_on(s, c, body, body_limit, head_only); });
}

bool read_whole_body_now(Connection& c, boost::system::error_code& ec) {
    return read_at_once(c, [&](Socket& plain, auto& e) { bhttp::read(plain, c.buffer, *c.reader, e); }, ec);
}

// Parse progress lives in the reader and unread bytes in the buffer, so this picks up where an
// unfinished read_whole_body_now stopped, with no body bytes lost.
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_whole_body(Connection& c) {
    return with_stream(c, [&](auto& s) { return bhttp::async_read(s, c.buffer, *c.reader, use_tuple); });
}

}  // namespace vestibar::upstream
