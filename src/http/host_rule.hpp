// Which `Host` a server bound to a loopback address answers. A web page whose own name its owner rebinds to
// 127.0.0.1 reaches the port as a same-origin page, but its requests still carry that name as `Host`: only
// names that can never be rebound (loopback names and addresses) and the names the configuration adds are
// answered. Bound to any other address the server is meant to be reached by other names, and answers all.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "http/endpoint.hpp"
#include "http/reply.hpp"

namespace vestibar {

class HostRule {
public:
    // Answers every Host (a server bound to a non-loopback address).
    HostRule() = default;
    // Answers loopback names and addresses and `allowed_names` (without port, any case). Loopback names are
    // `localhost` and the names under `.localhost` (browsers and resolvers keep those on the machine), the
    // addresses of 127.0.0.0/8 and `[::1]` (or its IPv4-mapped form).
    explicit HostRule(std::vector<std::string> allowed_names);
    // The rule for a server bound to `bound`: the loopback rule with `allowed_names` on a loopback address,
    // else none.
    static HostRule for_bound_address(const boost::asio::ip::address& bound, std::vector<std::string> allowed_names);

    // A request with no `Host` is answered, as HTTP/1.0 clients send none; with several, each must pass.
    bool allows(const Request& request) const;
    // One `Host` value: a name or address with an optional port.
    bool allows_host(std::string_view host) const;

private:
    bool loopback_only_ = false;
    std::vector<std::string> allowed_names_;
};

// 403 for a refused Host; it carries nothing from any endpoint.
Reply host_refused_reply();

}  // namespace vestibar
