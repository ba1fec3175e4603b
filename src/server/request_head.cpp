/*
 * Sets the limits for reading a request head, collects the few header fields the server acts on,
 * and turns away heads that are too long or whose body end cannot be found.
 */
#include "server/request_head.hpp"

#include <boost/beast/core/string.hpp>

namespace vestibar {

namespace bhttp = boost::beast::http;

void prepare_head_parser(RequestParser& parser) {
    parser.header_limit(kHeaderLimit);
    // Beast gives request parsers a default body limit; boost::none lifts it, so a limit has to be
    // set again before the body is read.
    parser.body_limit(boost::none);
}

// The views point into `head`, so the result must not be used after the head is changed or
// destroyed.
RequestFields request_fields(const bhttp::request_header<>& head) {
    static constexpr std::string_view kBypass = "x-vestibar-bypass";
    RequestFields found;
    auto keep_first = [](std::optional<std::string_view>& slot, const auto& field) {
        if (!slot) slot = std::string_view(field.value().data(), field.value().size());
    };
    for (const auto& field : head) {
        switch (field.name()) {
            case bhttp::field::content_type: keep_first(found.content_type, field); break;
            case bhttp::field::authorization: keep_first(found.authorization, field); break;
            case bhttp::field::expect: keep_first(found.expect, field); break;
            case bhttp::field::unknown:
                // Beast has no field constant for this name, so it arrives as unknown and has to
                // be compared as text, ignoring case.
                if (boost::beast::iequals(field.name_string(), kBypass)) keep_first(found.bypass, field);
                break;
            default: break;
        }
    }
    return found;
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
