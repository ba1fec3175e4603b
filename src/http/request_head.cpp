#include "http/request_head.hpp"

namespace vestibar {

namespace bhttp = boost::beast::http;

void prepare_head_parser(RequestParser& parser) {
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
}

Request request_of(const bhttp::request_header<>& head) {
    const auto view = [](boost::beast::string_view s) { return std::string_view(s.data(), s.size()); };
    Request request;
    request.method = view(head.method_string());
    request.target = view(head.target());
    for (const auto& field : head) request.fields.push_back({view(field.name_string()), view(field.value())});
    return request;
}

Reply head_too_large_reply() { return text_reply(431, "Request Header Fields Too Large"); }

std::optional<Reply> reject_head(const RequestParser& parser, std::size_t head_bytes) {
    if (head_bytes > kHeaderLimit) return head_too_large_reply();
    const auto& head = parser.get().base();
    if (!parser.chunked() && head.find(bhttp::field::transfer_encoding) != head.end())
        return text_reply(400, "Bad Request");
    return std::nullopt;
}

}  // namespace vestibar
