#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "api/request_rules.hpp"
#include "fuzz_targets.hpp"
#include "http/request_head.hpp"
#include "http/routes.hpp"

namespace {

using namespace vestibar;
using vestibar::fuzz::require;
namespace bhttp = boost::beast::http;
using boost::beast::error_code;

// Puts bytes into the parser until it needs no more or has none left, as the server's reads do: what the
// parser did not take is offered again with the next bytes behind it. The bytes arrive in two reads, the
// first ending at `split`. Returns the bytes taken.
std::size_t feed(RequestParser& parser, std::string_view bytes, std::size_t split, bool until_done,
                 error_code& ec) {
    std::size_t taken = 0;
    std::size_t arrived = split;
    for (;;) {
        const auto done = [&] { return until_done ? parser.is_done() : parser.is_header_done(); };
        while (!done() && taken < arrived) {
            const std::size_t n = parser.put(boost::asio::buffer(bytes.data() + taken, arrived - taken), ec);
            taken += n;
            if (ec == bhttp::error::need_more) {
                ec = {};
                break;
            }
            if (ec || n == 0) return taken;
        }
        if (done()) return taken;
        if (arrived == bytes.size()) {
            parser.put_eof(ec);
            return taken;
        }
        arrived = bytes.size();
    }
}

// A head read as the server reads it, the bytes arriving in two reads split at `split`.
struct HeadRead {
    std::string head_text;
    RequestParser parser{head_text};
    error_code ec;
    std::size_t used = 0;

    HeadRead(std::string_view bytes, std::size_t split) { used = feed(parser, bytes, split, false, ec); }
    // By the parser or by the rules the server applies to a head before anything else.
    bool refused() const { return ec || !parser.is_header_done() || reject_head(parser, used); }
};

// Everything the handlers could read of a head.
std::vector<std::pair<std::string, std::string>> fields_of(const RequestParser& parser) {
    const Request request = parser.request();
    std::vector<std::pair<std::string, std::string>> out{{std::string(request.method), std::string(request.target)},
                                                         {"version", std::to_string(parser.version())}};
    for (const auto& field : request.fields) out.emplace_back(field.name, field.value);
    return out;
}

// Stands for an endpoint; only which one is chosen matters here.
struct Named final : Endpoint {
    boost::asio::awaitable<Answer> answer(Request) const override { co_return empty_reply(200); }
};

constexpr std::array<std::string_view, 4> kPaths{"/v1/chat/completions", "/v1/models", "/health", "/stats"};

const RouteTable& routes() {
    static const auto table = [] {
        auto t = std::make_unique<RouteTable>();
        for (const auto path : kPaths) t->add(std::string(path), std::make_shared<Named>());
        return t;
    }();
    return *table;
}

// Only the exact path, alone or before a query, selects an endpoint.
void check_endpoint(std::string_view target) {
    const Endpoint* endpoint = routes().find(target);
    bool named = false;
    for (const auto path : kPaths) {
        const bool matches = target.starts_with(path) && (target.size() == path.size() || target[path.size()] == '?');
        if (matches) require(endpoint == routes().find(path), "an endpoint is chosen by its exact path");
        named = named || matches;
    }
    require(named == (endpoint != nullptr), "any other target is not found");
}

// The body as the chat handler reads it: refused above the limit, never longer than it.
void check_body(RequestParser& parser, std::string_view rest) {
    if (const auto length = parser.content_length(); length && *length > kBodyLimit) return;
    parser.body_limit(kBodyLimit);
    error_code ec;
    feed(parser, rest, rest.size(), true, ec);
    if (!ec && parser.is_done()) require(parser.body().size() <= kBodyLimit, "the body stays in its limit");
}

}  // namespace

// Arbitrary bytes as a request head read off a connection, through the server's parser and the rules it
// applies before a handler runs.
int vestibar::fuzz::request_head(const std::uint8_t* data, std::size_t size) {
    const auto bytes = as_text(data, size);
    HeadRead pieces(bytes, size / 2);
    const HeadRead whole(bytes, size);
    // Which fault a refused head is reported as may differ (the parser judges a start line early when it
    // can, and its own length limit counts only what it has not taken yet), but not whether it is refused,
    // nor what an accepted one reads as.
    require(pieces.refused() == whole.refused(), "a head is refused or not however its bytes arrive");
    if (pieces.ec || !pieces.parser.is_header_done()) return 0;
    auto& parser = pieces.parser;
    const Request request = parser.request();
    check_endpoint(request.target);
    const bool delimited = parser.chunked() || !request.field("transfer-encoding");
    require(pieces.refused() == (pieces.used > kHeaderLimit || !delimited),
            "a head too long or with a body of unknown length is refused, and no other");
    if (pieces.refused()) return 0;
    require(pieces.used == whole.used && fields_of(parser) == fields_of(whole.parser),
            "a head reads the same however its bytes arrive");
    const bool json = reject_content_type(request.field("content-type")) == std::nullopt;
    if (json) check_body(parser, bytes.substr(pieces.used));
    return 0;
}
