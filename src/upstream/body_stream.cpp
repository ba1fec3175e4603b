#include "upstream/body_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

namespace vestibar::upstream {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kPieceSize = 16 * 1024;
// Most bytes one read of a streamed body takes off the socket.
constexpr std::size_t kReadSize = 64 * 1024;

class StreamingBody final : public BodyStream {
public:
    StreamingBody(std::shared_ptr<Client::Impl> impl, Exchange x)
        : impl_(std::move(impl)),
          target_(std::move(x.target)),
          extra_(std::move(x.extra)),
          conn_(std::move(x.conn)),
          head_(conn_->reader->take_head()) {}

    ~StreamingBody() override { release(); }

    const Head& head() const override { return head_; }

    // What was read with the last piece is parsed first; the socket is read only when that is not enough,
    // and what it brings is parsed the same way. A parser read of Beast's would post its ending through
    // the loop whenever it parsed bytes already here without reading, as it does for each event's data
    // after its chunk head.
    asio::awaitable<Result<std::string_view, Failure>> next() override {
        for (;;) {
            if (auto piece = next_ready()) co_return *piece;
            if (held_fault_) {
                const auto ec = *held_fault_;
                held_fault_.reset();
                release();
                co_return fail(body_failure(*target_, extra_, ec));
            }
            if (!conn_) co_return std::string_view();
            if (reader().is_done()) {
                finish();
                co_return std::string_view();
            }
            auto& c = *conn_;
            auto [ec, n] = co_await with_stream(c, [&](auto& s) {
                return s.async_read_some(c.buffer.prepare(beast::read_size(c.buffer, kReadSize)), use_tuple);
            });
            c.buffer.commit(n);
            // The end of the connection ends a body that runs until then, and cuts any other short.
            if (ec == asio::error::eof) {
                ec = {};
                reader().put_eof(ec);
            }
            if (ec) {
                ec = conn_->limit->explain(ec);
                release();
                co_return fail(body_failure(*target_, extra_, ec));
            }
        }
    }

    std::optional<std::string_view> next_ready() override {
        if (!conn_ || held_fault_ || reader().is_done()) return std::nullopt;
        auto& r = reader();
        r.give_piece(piece_, sizeof piece_);
        boost::system::error_code ec;
        while (conn_->buffer.size() > 0 && !r.is_done() && r.piece_left() == sizeof piece_) {
            const std::size_t used = r.put(conn_->buffer.data(), ec);
            conn_->buffer.consume(used);
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec || used == 0) break;
        }
        // A fault found here is the next read's to report.
        if (ec && ec != bhttp::error::need_more) held_fault_ = ec;
        const std::size_t got = sizeof piece_ - r.piece_left();
        if (got == 0) return std::nullopt;
        return std::string_view(piece_, got);
    }

    void cancel() override {
        if (conn_) conn_->tcp().cancel();
    }

    asio::awaitable<Result<std::string, Failure>> read_rest(std::uint64_t max_bytes) override {
        std::string out;
        for (;;) {
            auto piece = co_await next();
            if (!piece) co_return fail(std::move(piece).error());
            if (piece->empty()) co_return out;
            if (piece->size() > max_bytes - out.size()) {
                release();
                co_return fail(body_failure(*target_, extra_, bhttp::error::body_limit));
            }
            out.append(*piece);
        }
    }

    void set_time_limit(Clock::time_point until) override {
        if (conn_) conn_->limit->arm(until);
    }

private:
    ReplyReader& reader() { return *conn_->reader; }

    void finish() {
        if (conn_) conn_->limit->disarm();
        if (conn_ && reader().keep_alive() && conn_->buffer.size() == 0)
            impl_->checkin(target_, std::move(conn_));
        conn_.reset();
    }

    void release() { conn_.reset(); }

    std::shared_ptr<Client::Impl> impl_;
    std::shared_ptr<const Target> target_;
    std::string extra_;
    std::unique_ptr<Connection> conn_;
    Head head_;
    std::optional<boost::system::error_code> held_fault_;
    char piece_[kPieceSize];
};

}  // namespace

std::unique_ptr<BodyStream> stream_body(std::shared_ptr<Client::Impl> impl, Exchange x) {
    return std::make_unique<StreamingBody>(std::move(impl), std::move(x));
}

}  // namespace vestibar::upstream
