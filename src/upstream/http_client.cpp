/*
 * Sends one request through open_exchange and gives the reply back whole or as a stream. The two
 * calls differ in who reads the body: post reads it here and then may return the connection for
 * reuse, while post_streaming hands the entire exchange to stream_body. Failures come back as
 * values that carry the stage they belong to.
 */
#include "upstream/http_client.hpp"

#include <fmt/format.h>

#include "upstream/body_stream.hpp"
#include "upstream/exchange.hpp"
#include "upstream/reply_io.hpp"
#include "upstream/target.hpp"

namespace vestibar::upstream {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::string Head::status_text() const { return fmt::format("{} {}", status, reason); }

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

std::optional<std::string> url_fault(std::string_view url) {
    auto parsed = parse_target(url);
    if (!parsed) return std::move(parsed).error();
    return std::nullopt;
}

Result<std::shared_ptr<Client>, std::string> Client::create(ClientSettings settings) {
    auto impl = std::make_shared<Impl>();
    impl->settings = settings;
    return std::shared_ptr<Client>(new Client(std::move(impl)));
}

const ClientSettings& Client::settings() const { return impl_->settings; }

asio::awaitable<Result<Response, Failure>> Client::post(Request request) {
    auto x = co_await open_exchange(*impl_, request, ReplyReader::Body::Whole, impl_->settings.max_body_bytes);
    if (!x) co_return fail(std::move(x).error());
    const auto head_at = Clock::now();
    auto& c = *x->conn;
    boost::system::error_code ec;
    if (!read_whole_body_now(c, ec)) {
        auto [aec, n] = co_await read_whole_body(c);
        ec = aec;
    }
    // body_failure sets timed_out only for Beast's timeout code, so the limit gets to explain the
    // error before it is classified.
    ec = c.limit->explain(ec);
    if (ec) co_return fail(body_failure(*x->target, x->extra, ec));
    c.limit->disarm();

    auto& reader = *c.reader;
    Response response{reader.take_head(), std::move(reader.body()), head_at};
    // Bytes left in the buffer would be taken for the start of the next reply, so such a
    // connection is dropped with the exchange. The head and body must be moved out before this, as
    // the reader goes with the connection.
    if (reader.keep_alive() && c.buffer.size() == 0) impl_->checkin(std::move(x->target), std::move(x->conn));
    co_return response;
}

asio::awaitable<Result<std::unique_ptr<BodyStream>, Failure>> Client::post_streaming(Request request) {
    auto x = co_await open_exchange(*impl_, request, ReplyReader::Body::Pieces, std::nullopt);
    if (!x) co_return fail(std::move(x).error());
    co_return stream_body(impl_, std::move(*x));
}

}  // namespace vestibar::upstream
