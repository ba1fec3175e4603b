// A complete HTTP reply as handlers produce it, and its bytes on the wire (CORS headers included).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"

namespace vestibar {

struct Reply {
    unsigned status = 200;
    std::string content_type;  // empty: no content-type header
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

Reply json_reply(unsigned status, std::string body);
// "text/plain; charset=utf-8", as body rejections are sent.
Reply text_reply(unsigned status, std::string body);
Reply empty_reply(unsigned status);
// {"error":{"code":...,"message":...}} with the kind's status.
Reply error_reply(const Error& error);
// The answer to every OPTIONS request.
Reply preflight_reply();

// Status line and headers (content-length, CORS, connection); the body is sent after it as it is.
std::string reply_head(const Reply& reply, bool keep_alive);
// Head of a relayed event stream; the body follows in chunked encoding unless `chunked` is false.
std::string event_stream_head(unsigned status, bool chunked, bool keep_alive);

// Which handler serves a request path (the query is not part of it).
enum class Endpoint { chat_completions, models, health, stats, not_found };
Endpoint endpoint_for(std::string_view target);

}  // namespace vestibar
