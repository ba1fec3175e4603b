// The small JSON bodies the server composes itself, and the rules for reading the request headers and
// the body of a chat request. Pure functions: no I/O, no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/reply.hpp"
#include "types/chat.hpp"

namespace vestibar {

// {"service":"vestibar","status":"healthy","version":"0.1.0"}
std::string health_body();
// The one-entry model list naming the local model.
std::string models_body(const std::string& model);
// The fixed answer of the local route; `model` is the local model's name, `created` seconds since the
// Unix epoch, `prompt_estimate` as computed by prompt_estimate().
std::string local_reply_body(const std::string& llm_model, std::uint64_t created, std::uint64_t prompt_estimate);
// Sum over the messages of each message's text length in bytes divided by 4 (rounded down per message).
std::uint64_t prompt_estimate(const std::vector<ChatMessage>& messages);
// The answer of the cached route, sent with status 200: caching does not exist yet.
std::string cached_route_body();
// The statistics key of a request: its model text unchanged.
std::string modified_model_name(std::string_view model);

// Only visible ASCII (0x20-0x7E) and horizontal tab; a header with anything else is treated as absent.
bool header_value_ok(std::string_view value);
// The "authorization" value to pass upstream verbatim, if the header is present and passes the check.
std::optional<std::string> authorization_value(std::optional<std::string_view> header);
// "x-vestibar-bypass": exactly "true" in any ASCII case; blanks around it, "1" or "yes" do not count.
bool bypass_requested(std::optional<std::string_view> header);
// "application/json" or any "application/*+json", ASCII case-insensitive, with optional well-formed
// parameters (such as a charset) and surrounding blanks.
bool is_json_content_type(std::string_view content_type);

// The body rejections that come before the handler: 415 for the content type.
std::optional<Reply> reject_content_type(std::optional<std::string_view> content_type);
// 400 for JSON that does not parse, 422 for JSON that is not a chat request.
std::variant<Reply, ChatCompletionRequest> decode_chat_body(std::string_view body);

}  // namespace vestibar
