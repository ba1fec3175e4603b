// A time limit on everything a connection does for one request or stream: one timer, instead of one
// armed and cancelled around every single read and write.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/basic_waitable_timer.hpp>

#include "net/socket.hpp"

namespace vestibar {

class Deadline {
public:
    // From now until `disarm`, the socket's pending operations are cancelled when `at` passes.
    Deadline(std::chrono::steady_clock::time_point at, Socket& socket);
    ~Deadline() { disarm(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    void disarm();
    bool fired() const { return state_->fired; }
    // An operation aborted by the time limit reports the time limit.
    boost::system::error_code explain(boost::system::error_code ec) const;

private:
    // The timer's handler may run after this object is gone; it touches only this.
    struct State {
        Socket* socket;
        bool fired;
    };
    std::shared_ptr<State> state_;
    boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                      boost::asio::wait_traits<std::chrono::steady_clock>, LoopExecutor>
        timer_;
};

// A time limit that a long-lived connection sets anew for each request: one timer for the connection's
// life, left waiting between requests. A limit later than the wait in progress, and the end of one, only
// store a time; the timer, when it wakes, waits on to the limit in force, if any. A request that ends in
// time thus costs no timer operation, where a Deadline costs one to arm and one to cancel.
class Watchdog {
public:
    explicit Watchdog(Socket& socket);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // From now until `disarm` (or the next `arm`), the socket's pending operations are cancelled when
    // `at` passes.
    void arm(std::chrono::steady_clock::time_point at);
    void disarm();
    bool fired() const { return state_->fired; }
    // An operation aborted by the time limit reports the time limit.
    boost::system::error_code explain(boost::system::error_code ec) const;

private:
    struct State {
        Watchdog* owner;  // null once the watchdog is gone: a handler already queued then does nothing
        std::optional<std::chrono::steady_clock::time_point> limit;
        std::optional<std::chrono::steady_clock::time_point> waking;  // the wait in progress, if any
        bool fired = false;
    };
    void wait(std::chrono::steady_clock::time_point at);
    void woke();

    Socket& socket_;
    std::shared_ptr<State> state_;
    boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                      boost::asio::wait_traits<std::chrono::steady_clock>, LoopExecutor>
        timer_;
};

}  // namespace vestibar
