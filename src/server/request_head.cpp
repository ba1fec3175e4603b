#include "server/request_head.hpp"

namespace vestibar {

namespace bhttp = boost::beast::http;

void prepare_head_parser(RequestParser& parser) {
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
}

std::optional<std::string_view> header_value(const bhttp::request_header<>& head, std::string_view name) {
    auto it = head.find(name);
    if (it == head.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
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
