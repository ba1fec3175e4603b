// Reading a request head off the wire: the parser the server uses, its limits, the check made on a
// head before anything else, and the request as endpoints see it. This is the network edge, so Beast's
// parser is used directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/container/small_vector.hpp>

#include "http/endpoint.hpp"
#include "http/reply.hpp"

namespace vestibar {

inline constexpr std::size_t kHeaderLimit = 64 * 1024;
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

// Beast's parser for one request, keeping what it reads where the connection reuses it: the start line
// and every field go into one text the connection keeps from request to request, the body into a string
// of its own. Beast's own message would allocate once per field and copy the head once more.
// Made fresh for each request; the head is limited to kHeaderLimit, the body not yet, so that the content
// type is judged before the length.
class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    // `head_text` is emptied and then holds the head; it must outlive the parser and the request it gives.
    explicit RequestParser(std::string& head_text);

    // Method, target and every field of the head, in the order received; the views point into the head
    // text. No body.
    Request request() const;
    boost::beast::http::verb method() const { return verb_; }
    unsigned version() const { return version_; }
    // Whether any transfer-encoding field came.
    bool has_transfer_encoding() const { return transfer_encoding_; }
    std::string& body() { return body_; }

private:
    struct Span {
        std::uint32_t at = 0;
        std::uint32_t size = 0;
    };
    Span keep(boost::beast::string_view text);
    std::string_view view(Span span) const { return std::string_view(head_text_).substr(span.at, span.size); }

    void on_request_impl(boost::beast::http::verb method, boost::beast::string_view method_text,
                         boost::beast::string_view target, int version, boost::beast::error_code& ec) override;
    void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_text,
                       boost::beast::string_view value, boost::beast::error_code& ec) override;
    void on_header_impl(boost::beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) override;
    std::size_t on_body_impl(boost::beast::string_view piece, boost::beast::error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view piece,
                                   boost::beast::error_code& ec) override;
    void on_finish_impl(boost::beast::error_code&) override {}

    std::string& head_text_;
    Span method_text_;
    Span target_;
    boost::container::small_vector<std::pair<Span, Span>, 16> fields_;
    boost::beast::http::verb verb_ = boost::beast::http::verb::unknown;
    unsigned version_ = 11;
    bool transfer_encoding_ = false;
    std::string body_;
};

// 431, for a head longer than kHeaderLimit.
Reply head_too_large_reply();

// The refusals of a head the parser has read in `head_bytes` bytes, before anything else is done with it:
// - 431 when it is longer than kHeaderLimit. The parser's own limit counts only the bytes it has not taken
//   yet, so a head that arrives in pieces can pass it at up to about twice the size.
// - 400 when its body has no knowable end: a transfer-encoding whose last coding is not chunked. Read as
//   bodiless, that body would be taken for the next request on the connection.
std::optional<Reply> reject_head(const RequestParser& parser, std::size_t head_bytes);

}  // namespace vestibar
