// The socket type of every connection: bound to its event loop's own executor type, so that reads and
// writes skip the type-erased executor's work tracking on every operation.
#pragma once

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vestibar {

using LoopExecutor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, LoopExecutor>;

}  // namespace vestibar
