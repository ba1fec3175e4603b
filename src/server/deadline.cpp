/*
 * Limits a stream with one timer whose handler shares a small state block with the object, so a
 * handler that runs after disarm finds the stream pointer cleared and does nothing.
 */
#include "server/deadline.hpp"

#include <boost/beast/core/error.hpp>

namespace vestibar {

Deadline::Deadline(const boost::asio::any_io_executor& ex, std::chrono::steady_clock::time_point at,
                   boost::beast::tcp_stream& stream)
    : state_(std::make_shared<State>(State{&stream, false})), timer_(ex) {
    stream.expires_never();
    timer_.expires_at(at);
    timer_.async_wait([state = state_](const boost::system::error_code& ec) {
        if (ec || !state->stream) return;
        state->fired = true;
        state->stream->cancel();
    });
}

void Deadline::disarm() {
    state_->stream = nullptr;
    timer_.cancel();
}

boost::system::error_code Deadline::explain(boost::system::error_code ec) const {
    // Success stays success even if the limit fired; only an error is turned into a timeout.
    return ec && state_->fired ? boost::system::error_code(boost::beast::error::timeout) : ec;
}

}  // namespace vestibar
