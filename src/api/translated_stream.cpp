/*
 * Pulls pieces from the local model's stream, has them translated into a buffer and hands that
 * buffer to the client. A failure of the source or of the translation adds a closing message to
 * the same buffer and stops the pulling.
 */
#include "api/translated_stream.hpp"

#include "log/logging.hpp"

namespace vestibar {
namespace {

// What the client is told when the local stream fails after its first event: nothing of the answer.
constexpr std::string_view kBrokenStream = "The local model's answer broke off.";

}  // namespace

TranslatedStream::~TranslatedStream() { finish(Clock::now()); }

void TranslatedStream::finish(Clock::time_point now) {
    // next() calls this at the end of the stream and the destructor calls it again, so the flag
    // keeps the record single.
    if (finished_) return;
    finished_ = true;
    const auto tokens = events_->tokens();
    TokenUsage usage;
    usage.input = tokens.input;
    usage.output = tokens.output;
    trace_.set_usage(usage);
    trace_.finish(now);
}

void TranslatedStream::translate(const Result<std::string_view, upstream::Failure>& piece) {
    if (!piece) {
        logging::server().warn("Local model stream broke off after its first event");
        events_->fail(kBrokenStream, out_);
        ended_ = true;
        return;
    }
    const bool end = piece->empty();
    auto translated = end ? events_->finish(out_) : events_->feed(*piece, out_);
    if (end) ended_ = true;
    if (translated) return;
    logging::server().warn("Local model stream cannot be answered on: {}", translated.error());
    events_->fail(kBrokenStream, out_);
    ended_ = true;
}

boost::asio::awaitable<std::optional<std::string_view>> TranslatedStream::next() {
    // A piece may translate to nothing yet. An empty view would tell the client the body is over,
    // so the loop reads on until there is output or the end.
    while (out_.empty() && !ended_) {
        auto piece = co_await local_->next();
        const auto arrived = Clock::now();
        translate(piece);
        trace_.add_relay_time(Clock::now() - arrived);
    }
    // Reached only once the stream has ended and its last output was handed out by an earlier
    // call.
    if (out_.empty()) {
        const auto now = Clock::now();
        trace_.stream_complete(now);
        finish(now);
        co_return std::string_view{};
    }
    if (first_piece_) {
        first_piece_ = false;
        trace_.first_event(Clock::now());
    }
    // The view handed out stays valid until the next call.
    sending_.swap(out_);
    // After the swap this buffer holds the text sent last time, which must not be sent again.
    out_.clear();
    co_return std::string_view(sending_);
}

}  // namespace vestibar
