// How long the server waits on a client. The composition root sets them from the configuration.
#pragma once

#include <chrono>

namespace vestibar {

struct ServerLimits {
    // A request head must be complete this long after the connection opens, or, on a kept-alive
    // connection, after its first byte.
    std::chrono::milliseconds header_timeout{std::chrono::seconds(60)};
    // The longest wait for the next piece of a request body.
    std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
    // The longest wait for the next request on a kept-alive connection.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
};

}  // namespace vestibar
