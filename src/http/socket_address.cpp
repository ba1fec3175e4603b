/*
 * Turns an IP:port text into an endpoint and a uniform spelling of it. The text is first split
 * into host and port by its shape, then both halves are parsed strictly and the address family
 * must match that shape. Each refusal gives the same message.
 */
#include "http/socket_address.hpp"

#include <charconv>

namespace vestibar {

Result<SocketAddress, std::string> parse_socket_address(std::string_view text) {
    const std::string syntax = "invalid socket address syntax";
    std::string_view host;
    std::string_view port;
    bool v6 = false;
    if (!text.empty() && text.front() == '[') {
        // For "[::1]:8080" close is 4, so the host is "::1" and the port starts at 6.
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return fail(syntax);
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        v6 = true;
    } else {
        // Splitting at the last colon makes "::1:80" a host "::1", which the family check below
        // refuses for want of brackets.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return fail(syntax);
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    unsigned short port_number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
    // from_chars stops quietly at a non-digit, so "80x" is caught by the end test and 65536 by ec.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size()) return fail(syntax);

    boost::system::error_code bad;
    const auto address = boost::asio::ip::make_address(std::string(host), bad);
    if (bad || address.is_v6() != v6) return fail(syntax);
    // Only the dotted-quad form of IPv4 is an address here, not "127.1" or "0x7f.0.0.1".
    if (!v6 && address.to_string() != host) return fail(syntax);

    SocketAddress out;
    out.endpoint = boost::asio::ip::tcp::endpoint(address, port_number);
    out.text = v6 ? "[" + address.to_string() + "]:" + std::to_string(port_number)
                  : address.to_string() + ":" + std::to_string(port_number);
    return out;
}

}  // namespace vestibar
