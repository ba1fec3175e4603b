/*
 * Collects what Beast's parser reports through its callbacks. The start line and fields are
 * appended to the connection's text and remembered as spans, while body pieces gather in a string
 * of their own. Once the head is in, reject_head() judges it and request() turns the spans into
 * views for the endpoints.
 */
#include "http/request_head.hpp"

#include <algorithm>

namespace vestibar {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

RequestParser::RequestParser(std::string& head_text) : head_text_(head_text) {
    head_text_.clear();
    header_limit(kHeaderLimit);
    // Lifts Beast's default limit, so that a long content-length does not fail the head; a limit
    // has to be set before the body is read.
    body_limit(boost::none);
}

// Offsets rather than views, because a later append may move the text. With "GET" kept first, a
// target "/v1" gets the span {3, 3}.
RequestParser::Span RequestParser::keep(string_view text) {
    const Span span{static_cast<std::uint32_t>(head_text_.size()), static_cast<std::uint32_t>(text.size())};
    head_text_.append(text.data(), text.size());
    return span;
}

void RequestParser::on_request_impl(bhttp::verb method, string_view method_text, string_view target, int version,
                                    error_code&) {
    verb_ = method;
    version_ = static_cast<unsigned>(version);
    method_text_ = keep(method_text);
    target_ = keep(target);
}

void RequestParser::on_field_impl(bhttp::field name, string_view name_text, string_view value, error_code&) {
    if (name == bhttp::field::transfer_encoding) transfer_encoding_ = true;
    const Span kept_name = keep(name_text);
    fields_.emplace_back(kept_name, keep(value));
}

// The parser has checked a content-length against the body limit by now; the room is capped all the same.
void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
    // Only room is reserved here: a length of 5 MiB reserves 2 MiB, and a chunked body, which has
    // no length, reserves nothing.
    if (length) body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kBodyLimit)));
}

std::size_t RequestParser::on_body_impl(string_view piece, error_code&) {
    body_.append(piece.data(), piece.size());
    // Returning the full size tells the parser that the whole piece was taken.
    return piece.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view piece, error_code&) {
    body_.append(piece.data(), piece.size());
    return piece.size();
}

// The views are made only now that the text has stopped growing; they go stale when the next
// parser clears it.
Request RequestParser::request() const {
    Request request;
    request.method = view(method_text_);
    request.target = view(target_);
    for (const auto& [name, value] : fields_) request.fields.push_back({view(name), view(value)});
    return request;
}

Reply head_too_large_reply() { return text_reply(431, "Request Header Fields Too Large"); }

std::optional<Reply> reject_head(const RequestParser& parser, std::size_t head_bytes) {
    if (head_bytes > kHeaderLimit) return head_too_large_reply();
    // "gzip" alone is refused, while "gzip, chunked" passes, as its last chunk marks the end.
    if (!parser.chunked() && parser.has_transfer_encoding()) return text_reply(400, "Bad Request");
    return std::nullopt;
}

}  // namespace vestibar
