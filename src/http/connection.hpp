// One client connection: read requests, hand each to its endpoint, write the reply or relay the stream,
// until the client leaves, a wait on it runs out of time, or the connection cannot carry another request.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/host_rule.hpp"
#include "http/loop_sessions.hpp"
#include "http/origin_rule.hpp"
#include "http/routes.hpp"
#include "net/socket.hpp"

namespace vestibar {

// `sessions` is the table of the loop the socket belongs to; `hosts` and `origins` outlive the connection.
boost::asio::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const RouteTable> routes,
                                              const HostRule& hosts, const OriginRule& origins,
                                              LoopSessions& sessions);

}  // namespace vestibar
