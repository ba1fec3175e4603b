// A listen address written as IP:port (IPv6 in square brackets); host names are not resolved.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"

namespace vestibar {

struct SocketAddress {
    boost::asio::ip::tcp::endpoint endpoint;
    std::string text;  // "127.0.0.1:8080", "[::1]:8080"
};

// The error is the reason, e.g. "invalid socket address syntax".
Result<SocketAddress, std::string> parse_socket_address(std::string_view text);

}  // namespace vestibar
