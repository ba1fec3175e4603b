// Reading a reply off a connection: the head of the final reply, then its body whole. Bytes already in
// the connection's buffer are parsed at once on a plain socket; the event loop is used only to wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "upstream/connection.hpp"
#include "upstream/reply_reader.hpp"

namespace vestibar::upstream {

// Reads the head of the final reply into a new `c.reader`, skipping interim replies. The body limit is
// set before the head is read: the reader checks a content-length against it there.
boost::asio::awaitable<boost::system::error_code> read_final_head(Connection& c, ReplyReader::Body body,
                                                                  std::optional<std::uint64_t> body_limit,
                                                                  bool head_only);

// The rest of the reply `c.reader` has the head of, its body kept whole, read without the loop when its
// bytes are here on a plain socket: false when it has to wait, and then `read_whole_body` goes on.
// Apart, so that a reply read at once costs no coroutine frame.
bool read_whole_body_now(Connection& c, boost::system::error_code& ec);
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_whole_body(Connection& c);

}  // namespace vestibar::upstream
