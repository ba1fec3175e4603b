// One client connection: read requests, hand each to its endpoint, write the reply or relay the stream,
// until the client leaves or the connection cannot carry another request.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/routes.hpp"
#include "net/socket.hpp"

namespace vestibar {

boost::asio::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const RouteTable> routes);

}  // namespace vestibar
