/*
 * Hands body pieces to the client one at a time, showing each to the tap, if there is one, and
 * timing it on the way. An empty piece from the upstream marks the end of the body.
 */
#include "api/tapped_stream.hpp"

namespace vestibar {

TappedStream::~TappedStream() { finish(Clock::now()); }

void TappedStream::finish(Clock::time_point now) {
    if (tap_) trace_.set_usage(tap_->usage());
    trace_.finish(now);
}

boost::asio::awaitable<std::optional<std::string_view>> TappedStream::next() {
    // pass_on clears `first_piece_`, so the bytes read beforehand go out once.
    if (first_piece_ && !received_.empty()) co_return pass_on(received_, Clock::now());
    auto piece = co_await upstream_->next();
    const auto arrived = Clock::now();
    // Nothing is recorded on this path; the destructor does it.
    if (!piece) co_return std::nullopt;
    if (piece->empty()) {
        // Counted before the client has the end, so that what it reads next (/stats) holds this stream.
        trace_.stream_complete(arrived);
        finish(arrived);
        co_return *piece;
    }
    co_return pass_on(*piece, arrived);
}

std::optional<std::string_view> TappedStream::next_ready() {
    if (first_piece_ && !received_.empty()) return pass_on(received_, Clock::now());
    auto piece = upstream_->next_ready();
    if (!piece) return std::nullopt;
    return pass_on(*piece, Clock::now());
}

std::string_view TappedStream::pass_on(std::string_view piece, Clock::time_point arrived) {
    if (first_piece_) {
        first_piece_ = false;
        trace_.first_event(arrived);
    }
    // The tap reads the piece before the caller gets the view.
    if (tap_) tap_->on_chunk(piece);
    trace_.add_relay_time(Clock::now() - arrived);
    return piece;
}

}  // namespace vestibar
