// The replies the connection writes: complete ones as endpoints produce them, and relayed streams
// whose body arrives piece by piece; and their heads on the wire (CORS headers included, as Readers say).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"

namespace vestibar {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Reply {
    unsigned status = 200;
    std::string content_type;  // empty: no content-type header
    std::string body;
    HeaderList headers;
};

Reply json_reply(unsigned status, std::string body);
// "text/plain; charset=utf-8", as body rejections are sent.
Reply text_reply(unsigned status, std::string body);
Reply empty_reply(unsigned status);
// {"error":{"code":...,"message":...}} with the kind's status.
Reply error_reply(const Error& error);
// The answer to an OPTIONS request on any path but the server's own pages, whose preflights allow nothing.
Reply preflight_reply();

// Which web pages of other origins the CORS fields of a reply's head let read it.
struct Readers {
    enum class Kind {
        any_page,     // "*": the API paths, which chat pages of any site call
        same_origin,  // no page of another origin: no access-control field
        listed,       // the page of `origin` alone, one the configuration lists
    };
    Kind kind = Kind::any_page;
    std::string_view origin;  // for `listed`: the request's Origin, as the browser compares it
};

// A body that arrives piece by piece, relayed to the client as each piece comes.
class BodySource {
public:
    virtual ~BodySource() = default;
    // The next piece as it arrived; an empty view at the end of the body; nothing when the body broke off.
    virtual boost::asio::awaitable<std::optional<std::string_view>> next() = 0;
    // A piece that is here already (it came with the head), taken as next() would take it; nothing when
    // next() would have to wait or the body is at its end. The head and this piece then leave together.
    virtual std::optional<std::string_view> next_ready() { return std::nullopt; }
    // Aborts a pending next() from another coroutine on the same event loop (the client has left).
    virtual void cancel() = 0;
};

struct StreamedReply {
    unsigned status = 200;
    std::string content_type;
    HeaderList headers;
    std::unique_ptr<BodySource> body;
    // The most the relay may take, however slowly the client reads.
    std::chrono::milliseconds time_limit{0};
};

// Status line and headers (content-length, CORS for `readers`, connection), written into `out` in place of
// what it held (a connection reuses one string's room for every head); the body is sent after it as it is.
void write_reply_head(std::string& out, const Reply& reply, bool keep_alive, const Readers& readers);
// Head of a streamed reply; the body follows in chunked encoding unless `chunked` is false.
void write_streamed_reply_head(std::string& out, const StreamedReply& reply, bool chunked, bool keep_alive,
                               const Readers& readers);

}  // namespace vestibar
