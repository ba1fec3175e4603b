// The listening socket and the event loops behind it: accepts connections and serves each on the next
// loop in turn, one loop per thread.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "base/result.hpp"
#include "http/routes.hpp"

namespace vestibar {

class Listener {
public:
    // Binds `address` and prepares `loops` event loops; the error is the system's (address in use).
    static Result<std::unique_ptr<Listener>, boost::system::error_code> bind(
        const boost::asio::ip::tcp::endpoint& address, unsigned loops, std::shared_ptr<const RouteTable> routes);
    // Stops serving and joins the threads; open connections end with their loops.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const;
    // Client connections accepted and not yet closed.
    std::uint64_t open_connections() const;

    // Serves on this thread and one more per further loop until accepting fails; returns why.
    boost::system::error_code run();
    // Serves on threads of its own until stop() or destruction.
    void start();
    void stop();

private:
    struct Impl;
    explicit Listener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vestibar
