// How a chat request is read: the header values it is handled by, the content type it must have and
// its body decoded into the record, with the refusals that come before the handler. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/reply.hpp"
#include "types/chat.hpp"

namespace vestibar {

// Only visible ASCII (0x20-0x7E) and horizontal tab; a header with anything else is treated as absent.
bool header_value_ok(std::string_view value);
// The "authorization" value to pass upstream verbatim, if the header is present and passes the check.
std::optional<std::string> authorization_value(std::optional<std::string_view> header);
// "x-vestibar-bypass": exactly "true" in any ASCII case; blanks around it, "1" or "yes" do not count.
bool bypass_requested(std::optional<std::string_view> header);
// "application/json" or any "application/*+json", ASCII case-insensitive, with optional well-formed
// parameters (such as a charset) and surrounding blanks.
bool is_json_content_type(std::string_view content_type);

// 415 for a missing or wrong content type, judged before the body is read.
std::optional<Reply> reject_content_type(std::optional<std::string_view> content_type);
// 400 for JSON that does not parse, 422 for JSON that is not a chat request.
std::variant<Reply, ChatCompletionRequest> decode_chat_body(std::string_view body);

}  // namespace vestibar
