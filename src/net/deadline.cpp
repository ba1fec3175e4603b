#include "net/deadline.hpp"

#include <boost/beast/core/error.hpp>

namespace vestibar {

Deadline::Deadline(std::chrono::steady_clock::time_point at, Socket& socket)
    : state_(std::make_shared<State>(State{&socket, false})), timer_(socket.get_executor()) {
    timer_.expires_at(at);
    timer_.async_wait([state = state_](const boost::system::error_code& ec) {
        if (ec || !state->socket) return;
        state->fired = true;
        boost::system::error_code ignored;
        state->socket->cancel(ignored);
    });
}

void Deadline::disarm() {
    state_->socket = nullptr;
    timer_.cancel();
}

boost::system::error_code Deadline::explain(boost::system::error_code ec) const {
    return ec && state_->fired ? boost::system::error_code(boost::beast::error::timeout) : ec;
}

}  // namespace vestibar
