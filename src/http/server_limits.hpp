// What the server holds a client to: how long it waits on it, the names it may use for the server, and the
// web pages that may read the server's own pages.
// The composition root sets them from the configuration.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vestibar {

struct ServerLimits {
    // A request head must be complete this long after the connection opens, or, on a kept-alive
    // connection, after its first byte.
    std::chrono::milliseconds header_timeout{std::chrono::seconds(60)};
    // The longest wait for the next piece of a request body.
    std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
    // The longest wait for the next request on a kept-alive connection.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
    // Names a request's Host may give besides the loopback ones, while the server is bound to a loopback
    // address (see HostRule).
    std::vector<std::string> allowed_hosts;
    // Origins of other web pages that may read the server's own pages (see OriginRule).
    std::vector<std::string> allowed_origins;
};

}  // namespace vestibar
