// Reads and writes that try the socket at once and go through the event loop only when it is not ready.
// A write the socket takes whole, and a read of bytes already there, then end within the call: an
// asynchronous operation would end the same way but resume its coroutine through the loop's queue, and
// each such trip also costs the loop a poll of its descriptors. A read that has to wait is left to the
// asynchronous operation, which the loop completes as the bytes come: the caller tries the synchronous
// read and, on `would_block`, awaits the asynchronous one, which goes on where the attempt stopped (a
// parser and its buffer keep what was taken). The helpers are plain functions, so that the common case
// costs no coroutine frame. The socket must be in non-blocking mode (`make_nonblocking`).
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

// Writes what of `buffers` the socket takes now. would_block means that some is left, `sent` bytes having
// gone: `write_rest` writes the rest. A write the socket takes whole thus ends without a coroutine frame.
template <typename ConstBuffers>
boost::system::error_code write_now(Socket& socket, const ConstBuffers& buffers, std::size_t& sent) {
    boost::system::error_code ec;
    sent = boost::asio::write(socket, buffers, ec);
    return ec;
}

// Writes the rest of `buffers`, from byte `sent` on, as the socket makes room.
template <typename ConstBuffers>
boost::asio::awaitable<boost::system::error_code> write_rest(Socket& socket, const ConstBuffers& buffers,
                                                             std::size_t sent) {
    boost::beast::buffers_suffix<ConstBuffers> rest(buffers);
    rest.consume(sent);
    auto [ec, n] = co_await boost::asio::async_write(socket, rest, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
}

}  // namespace vestibar
