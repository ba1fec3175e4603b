// Reading a request head off the wire: the parser the server uses, its limits, and the check made on a
// head before anything else. This is the network edge, so Beast's parser is used directly.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/reply.hpp"

namespace vestibar {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

inline constexpr std::size_t kHeaderLimit = 64 * 1024;
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

// Sets a fresh parser up for reading a head: the head is limited to kHeaderLimit, the body not yet, so
// that the content type is judged before the length.
void prepare_head_parser(RequestParser& parser);

// The header fields a request is handled by, each its first value if present; found in one pass over
// the head instead of a tree look-up per field.
struct RequestFields {
    std::optional<std::string_view> content_type;
    std::optional<std::string_view> authorization;
    std::optional<std::string_view> expect;
    std::optional<std::string_view> bypass;  // "x-vestibar-bypass"
};
RequestFields request_fields(const boost::beast::http::request_header<>& head);

// 431, for a head longer than kHeaderLimit.
Reply head_too_large_reply();

// The refusals of a head the parser has read in `head_bytes` bytes, before anything else is done with it:
// - 431 when it is longer than kHeaderLimit. The parser's own limit counts only the bytes it has not taken
//   yet, so a head that arrives in pieces can pass it at up to about twice the size.
// - 400 when its body has no knowable end: a transfer-encoding whose last coding is not chunked. Read as
//   bodiless, that body would be taken for the next request on the connection.
std::optional<Reply> reject_head(const RequestParser& parser, std::size_t head_bytes);

}  // namespace vestibar
