// How a chat request is read: the header values it is handled by, the content type it must have and
// its body decoded into the record, with the refusals that come before the handler. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/endpoint.hpp"
#include "http/reply.hpp"
#include "types/chat_json.hpp"

namespace vestibar {

// Only visible ASCII (0x20-0x7E) and horizontal tab; a header with anything else is treated as absent.
bool header_value_ok(std::string_view value);
// The "authorization" value to pass upstream verbatim, if the header is present and passes the check.
std::optional<std::string> authorization_value(std::optional<std::string_view> header);
// The client's header fields the upstream gets, in the order received: "authorization" as above and,
// when `end_to_end` is set, every other field except the hop-by-hop ones (those of RFC 9110 and any the
// "connection" field names), those Vestibar sets for the body it sends ("host", "content-length",
// "content-type", "expect"), "accept-encoding" (it reads the bodies it relays), its own "x-vestibar-*",
// and any whose value holds a control character.
HeaderList upstream_headers(const Request& request, bool end_to_end);
// "x-vestibar-bypass": exactly "true" in any ASCII case; blanks around it, "1" or "yes" do not count.
bool bypass_requested(std::optional<std::string_view> header);
// "application/json" or any "application/*+json", ASCII case-insensitive, with optional well-formed
// parameters (such as a charset) and surrounding blanks.
bool is_json_content_type(std::string_view content_type);
// "text/event-stream", likewise.
bool is_event_stream(std::string_view content_type);

// 415 for a missing or wrong content type, judged before the body is read.
std::optional<Reply> reject_content_type(std::optional<std::string_view> content_type);
// 400 for JSON that does not parse, 422 for JSON that is not a chat request; else the request, keeping of
// the client's body what `keep` says.
std::variant<Reply, ChatRequest> decode_chat_body(std::string body, ClientBody keep = ClientBody::changeable);

}  // namespace vestibar
