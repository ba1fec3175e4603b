// One client connection: read requests, dispatch them, write replies or relay streams, until the client
// leaves or the connection cannot carry another request.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/app_state.hpp"
#include "server/socket.hpp"

namespace vestibar {

boost::asio::awaitable<void> serve_connection(Socket socket,
                                              std::shared_ptr<const AppState> state);

// Accepts on `acceptor` and serves each connection on the next event loop in turn; when descriptors run
// out it pauses briefly instead of spinning. Sets `failure` to the error that ended accepting.
boost::asio::awaitable<void> accept_connections(boost::asio::ip::tcp::acceptor& acceptor,
                                                std::vector<std::unique_ptr<boost::asio::io_context>>& loops,
                                                std::shared_ptr<const AppState> state,
                                                boost::system::error_code& failure);

}  // namespace vestibar
