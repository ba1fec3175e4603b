// A time limit on everything a connection does for one request or stream: one timer, instead of the
// one Beast arms and cancels around every single read and write.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace vestibar {

class Deadline {
public:
    // From now until `disarm`, the stream's pending operation is cancelled when `at` passes.
    Deadline(const boost::asio::any_io_executor& ex, std::chrono::steady_clock::time_point at,
             boost::beast::tcp_stream& stream);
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
        boost::beast::tcp_stream* stream;
        bool fired;
    };
    std::shared_ptr<State> state_;
    boost::asio::steady_timer timer_;
};

}  // namespace vestibar
