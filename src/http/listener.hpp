// The listening socket and the event loops behind it: accepts connections and serves each on the next
// loop in turn, one loop per thread, until accepting fails or a drain ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "base/result.hpp"
#include "http/routes.hpp"
#include "http/server_limits.hpp"

namespace vestibar {

// What a drain ended by force once its grace had passed.
struct DrainReport {
    std::uint64_t requests_cut = 0;
    std::uint64_t streams_cut = 0;
};

class Listener {
public:
    // Binds `address` and prepares `loops` event loops; the error is the system's (address in use).
    static Result<std::unique_ptr<Listener>, boost::system::error_code> bind(
        const boost::asio::ip::tcp::endpoint& address, unsigned loops, std::shared_ptr<const RouteTable> routes,
        ServerLimits limits);
    // Stops serving and joins the threads; open connections end with their loops.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const;
    // The executor of the loop that accepts, for work that belongs beside it (signal handling).
    boost::asio::io_context::executor_type executor() const;
    // Client connections accepted and not yet closed.
    std::uint64_t open_connections() const;

    // Serves on this thread and one more per further loop until accepting fails (the error) or a drain
    // ends (what it cut).
    Result<DrainReport, boost::system::error_code> run();
    // Serves on threads of its own until stop(), a drain or destruction.
    void start();
    void stop();

    // From any thread; the first call counts. Closes the listening socket, so that new connections are
    // refused, closes the connections that wait for a request and ends the others after their current
    // reply or stream. Those still open once `grace` has passed are cut. Then serving ends.
    void drain(std::chrono::milliseconds grace);

private:
    struct Impl;
    explicit Listener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vestibar
