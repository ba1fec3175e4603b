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

Watchdog::Watchdog(Socket& socket)
    : socket_(socket), state_(std::make_shared<State>(State{this, std::nullopt, std::nullopt, false})),
      timer_(socket.get_executor()) {}

Watchdog::~Watchdog() { state_->owner = nullptr; }

void Watchdog::arm(std::chrono::steady_clock::time_point at) {
    state_->limit = at;
    state_->fired = false;
    // A wait that wakes no later than the new limit waits on from there.
    if (state_->waking && *state_->waking <= at) return;
    wait(at);
}

void Watchdog::disarm() { state_->limit.reset(); }

boost::system::error_code Watchdog::explain(boost::system::error_code ec) const {
    return ec && state_->fired ? boost::system::error_code(boost::beast::error::timeout) : ec;
}

// Setting the expiry cancels a wait in progress: its handler sees the abort and leaves the state alone.
void Watchdog::wait(std::chrono::steady_clock::time_point at) {
    state_->waking = at;
    timer_.expires_at(at);
    timer_.async_wait([state = state_](const boost::system::error_code& ec) {
        if (ec || !state->owner) return;
        state->owner->woke();
    });
}

void Watchdog::woke() {
    auto& s = *state_;
    s.waking.reset();
    if (!s.limit) return;  // between requests: nothing to watch until the next arm
    if (std::chrono::steady_clock::now() < *s.limit) {
        wait(*s.limit);
        return;
    }
    s.fired = true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
}

}  // namespace vestibar
