// Idle keep-alive connections of one event loop, reachable only from that loop's thread; closed when
// they have been idle too long, when more than kMaxIdlePerLoop wait (the oldest first), or when the loop
// shuts down.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "upstream/connection.hpp"
#include "upstream/target.hpp"

namespace vestibar::upstream {

// Idle connections one event loop keeps; beyond, the longest idle is closed.
inline constexpr std::size_t kMaxIdlePerLoop = 64;

class IdlePool : public boost::asio::execution_context::service {
public:
    using key_type = IdlePool;
    static inline boost::asio::execution_context::id id;

    explicit IdlePool(boost::asio::execution_context& ctx) : boost::asio::execution_context::service(ctx) {}

    // The pool of the loop `ex` runs on.
    static IdlePool& of(const boost::asio::any_io_executor& ex);

    // The most recently used idle connection to `key` that `client` put back, within its idle limit and
    // not closed by the server meanwhile; those passed over for either reason are dropped. Only the
    // entries looked at are checked: with a thousand idle connections, scanning all of them on every
    // request would cost more than the request. The reaper clears the rest.
    std::unique_ptr<Connection> take(const void* client, const std::string& key);

    // The target is shared rather than its key copied: a connection returns on every request.
    void put(const void* client, std::shared_ptr<const Target> target, std::unique_ptr<Connection> conn,
             std::chrono::steady_clock::duration max_idle);

    void shutdown() override;

private:
    struct Idle {
        const void* client;
        std::shared_ptr<const Target> target;
        std::unique_ptr<Connection> conn;
        std::chrono::steady_clock::duration max_idle;
    };

    void purge();
    // Closes connections once they pass their idle limit, even when no new request comes.
    void start_reaper(boost::asio::any_io_executor ex);
    void arm();

    std::vector<Idle> idle_;
    std::unique_ptr<boost::asio::steady_timer> reaper_;
};

}  // namespace vestibar::upstream
