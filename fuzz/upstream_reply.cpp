#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "base/ascii.hpp"
#include "fuzz_targets.hpp"
#include "upstream/reply_reader.hpp"

namespace {

using namespace vestibar;
using namespace vestibar::upstream;
using vestibar::fuzz::require;
namespace bhttp = boost::beast::http;
using boost::beast::error_code;

// Bytes as they come off a connection: in reads of the sizes `state` draws (all at once when it is
// nothing). What the reader did not take stays ahead of the next read, as in the connection's buffer.
class Arrivals {
public:
    Arrivals(std::string_view bytes, std::optional<std::uint32_t> state, std::size_t longest)
        : rest_(bytes), state_(state), longest_(longest) {}

    // False at the end of the connection.
    bool read() {
        if (rest_.empty()) return false;
        std::size_t n = rest_.size();
        if (state_) {
            *state_ = *state_ * 1103515245u + 12345u;
            n = 1 + (*state_ >> 16) % longest_;
        }
        const auto got = rest_.substr(0, n);
        buffer_.append(got);
        rest_.remove_prefix(got.size());
        return true;
    }
    std::string& buffer() { return buffer_; }

private:
    std::string_view rest_;
    std::optional<std::uint32_t> state_;
    std::size_t longest_;
    std::string buffer_;
};

// What the client makes of a reply.
struct Reading {
    error_code fault;
    unsigned status = 0;
    std::optional<std::string> content_type, request_id;
    std::vector<std::pair<std::string, std::string>> relayed;
    std::string body;

    // Fields of one name come together, as a table of fields kept them.
    bool grouped() const {
        for (std::size_t i = 1; i < relayed.size(); ++i)
            for (std::size_t j = 0; j + 1 < i; ++j)
                if (ascii_iequals(relayed[j].first, relayed[i].first) &&
                    !ascii_iequals(relayed[i - 1].first, relayed[i].first))
                    return false;
        return true;
    }

    bool same_reply(const Reading& o) const {
        return status == o.status && content_type == o.content_type && request_id == o.request_id &&
               relayed == o.relayed && body == o.body;
    }
};

// Puts what is buffered until `enough` holds, reading when the reader needs more; at the end of the
// connection, tells the reader so. False once the reader fails.
template <typename Enough>
bool feed(ReplyReader& reader, Arrivals& in, Enough enough, error_code& ec) {
    while (!enough()) {
        auto& buffer = in.buffer();
        std::size_t used = 0;
        if (!buffer.empty()) {
            used = reader.put(boost::asio::buffer(buffer), ec);
            buffer.erase(0, used);
            if (ec == bhttp::error::need_buffer) return true;
            if (ec == bhttp::error::need_more) ec = {};
            if (ec) return false;
        }
        if (used > 0 && !buffer.empty()) continue;
        if (!in.read()) {
            reader.put_eof(ec);
            return !ec;
        }
    }
    return true;
}

struct Setup {
    ReplyReader::Body body;
    std::optional<std::uint64_t> body_limit;
    bool head_only;
    std::size_t piece;  // Body::Pieces: the size of the caller's piece buffer
};

// As the client reads it: interim replies skipped, then the body whole or piece by piece.
Reading read_reply(const Setup& setup, Arrivals in) {
    Reading out;
    auto& ec = out.fault;
    std::optional<ReplyReader> reader;
    do {
        reader.emplace(setup.body, setup.body_limit, setup.head_only);
        if (!feed(*reader, in, [&] { return reader->is_header_done(); }, ec)) return out;
    } while (is_interim(reader->head().status));
    const Head head = reader->take_head();
    out.status = head.status;
    out.content_type = head.content_type;
    out.request_id = head.request_id;
    out.relayed = head.relayed;
    if (setup.body == ReplyReader::Body::Whole) {
        if (feed(*reader, in, [&] { return reader->is_done(); }, ec)) out.body = std::move(reader->body());
        return out;
    }
    std::string piece(setup.piece, '\0');
    while (!reader->is_done()) {
        reader->give_piece(piece.data(), piece.size());
        const bool ok = feed(*reader, in, [&] { return reader->is_done() || reader->piece_left() == 0; }, ec);
        const std::size_t got = piece.size() - reader->piece_left();
        require(got <= piece.size(), "a piece holds no more than its buffer");
        out.body.append(piece.data(), got);
        if (!ok) return out;
        require(got > 0 || reader->is_done(), "a piece is only given back empty at the end of the body");
        ec = {};  // need_buffer: the piece is full
    }
    return out;
}

}  // namespace

// Four bytes choose how the reply is read (the reply to HEAD or not, the piece size, the body limit and
// how its bytes arrive); the rest is what the server sent. However the bytes arrive and whichever way the
// body is taken, the reply reads the same, and a whole body stays within its limit.
int vestibar::fuzz::upstream_reply(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const bool head_only = data[0] & 1;
    const std::size_t piece = 1 + data[1] % 64;
    const std::uint64_t limit = data[2] * 8u;
    const std::uint32_t seed = data[3] * 2654435761u + 1;
    const std::size_t longest = 1 + (data[0] >> 1) % 32;
    const auto bytes = as_text(data + 4, size - 4);
    // The reader's head limit counts what it has not taken yet, which depends on where reads end.
    if (bytes.size() >= kReplyHeaderLimit) return 0;

    const Setup whole{ReplyReader::Body::Whole, limit, head_only, 0};
    const Setup pieces{ReplyReader::Body::Pieces, std::nullopt, head_only, piece};
    const auto at_once = read_reply(whole, Arrivals(bytes, std::nullopt, 0));
    const auto split = read_reply(whole, Arrivals(bytes, seed, longest));
    require(bool(at_once.fault) == bool(split.fault), "a reply fails or not however its bytes arrive");
    if (!at_once.fault) {
        require(at_once.same_reply(split), "a reply reads the same however its bytes arrive");
        require(at_once.body.size() <= limit, "a whole body stays within its limit");
        require(at_once.grouped(), "relayed fields of one name are together");
    }

    const auto streamed = read_reply(pieces, Arrivals(bytes, seed, longest));
    const auto streamed_at_once = read_reply(pieces, Arrivals(bytes, std::nullopt, 0));
    require(bool(streamed.fault) == bool(streamed_at_once.fault), "a streamed reply fails or not however it arrives");
    if (!streamed.fault) {
        require(streamed.same_reply(streamed_at_once), "a streamed reply reads the same however it arrives");
        // Past the limit is the only way a whole reply fails where the streamed one does not.
        if (at_once.fault) require(at_once.fault == bhttp::error::body_limit, "only the limit fails a whole reply");
        else require(streamed.same_reply(at_once), "a reply reads the same whole and in pieces");
    }
    return 0;
}
