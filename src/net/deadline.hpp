// A time limit on everything a connection does for one request or stream: one timer, instead of one
// armed and cancelled around every single read and write.
#pragma once

#include <chrono>
#include <memory>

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

}  // namespace vestibar
