// Reading a request head off the wire: the parser the server uses, its limits, the check made on a
// head before anything else, and the request as endpoints see it. This is the network edge, so Beast's
// parser is used directly.
#pragma once

#include <cstddef>
#include <optional>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/endpoint.hpp"
#include "http/reply.hpp"

namespace vestibar {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

inline constexpr std::size_t kHeaderLimit = 64 * 1024;
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

// Sets a fresh parser up for reading a head: the head is limited to kHeaderLimit, the body not yet, so
// that the content type is judged before the length.
void prepare_head_parser(RequestParser& parser);

// Method, target and every field of the head, in one pass; the views point into `head`. No body yet.
Request request_of(const boost::beast::http::request_header<>& head);

// 431, for a head longer than kHeaderLimit.
Reply head_too_large_reply();

// The refusals of a head the parser has read in `head_bytes` bytes, before anything else is done with it:
// - 431 when it is longer than kHeaderLimit. The parser's own limit counts only the bytes it has not taken
//   yet, so a head that arrives in pieces can pass it at up to about twice the size.
// - 400 when its body has no knowable end: a transfer-encoding whose last coding is not chunked. Read as
//   bodiless, that body would be taken for the next request on the connection.
std::optional<Reply> reject_head(const RequestParser& parser, std::size_t head_bytes);

}  // namespace vestibar
