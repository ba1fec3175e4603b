// Reads and writes that try the socket at once and go through the event loop only when it is not ready.
// A write the socket takes whole, and a read of bytes already there, then end within the call: an
// asynchronous operation would end the same way but resume its coroutine through the loop's queue, and
// each such trip also costs the loop a poll of its descriptors. A read that has to wait is left to the
// asynchronous operation, which the loop completes as the bytes come. The socket must be in non-blocking
// mode (`make_nonblocking`).
#pragma once

#include <cstddef>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include "net/socket.hpp"

namespace vestibar {

// Non-blocking for the synchronous calls below; asynchronous operations work as before.
inline void make_nonblocking(Socket& socket) {
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
}

inline bool would_block(const boost::system::error_code& ec) {
    return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

// Runs `attempt(ec)`, a synchronous read, and only when it would block `later()`, the same read done
// asynchronously. The read keeps what the attempt took (a parser and its buffer do), so that the
// asynchronous one goes on where the attempt stopped.
template <typename Attempt, typename Later>
boost::asio::awaitable<boost::system::error_code> read_now_or_later(Attempt attempt, Later later) {
    boost::system::error_code ec;
    attempt(ec);
    if (!would_block(ec)) co_return ec;
    co_return co_await later();
}

// Writes all of `buffers`: what the socket takes now, the rest as it makes room.
template <typename ConstBuffers>
boost::asio::awaitable<boost::system::error_code> write_all(Socket& socket, const ConstBuffers& buffers) {
    boost::system::error_code ec;
    const std::size_t sent = boost::asio::write(socket, buffers, ec);
    if (!ec || !would_block(ec)) co_return ec;
    boost::beast::buffers_suffix<ConstBuffers> rest(buffers);
    rest.consume(sent);
    auto [wec, n] = co_await boost::asio::async_write(socket, rest, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return wec;
}

}  // namespace vestibar
