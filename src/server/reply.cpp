/*
 * Builds replies and turns their heads into HTTP/1.1 bytes. The small constructors fill a Reply,
 * and reply_head later writes its status line, its own headers, the shared CORS lines and the
 * length. Event streams have no Reply, since their length is not known up front, so their head is
 * written directly. The path lookup that picks a handler is here too.
 */
#include "server/reply.hpp"

#include <ostream>

#include <boost/beast/http/status.hpp>

namespace vestibar {
namespace {

constexpr std::string_view kAllowOrigin = "access-control-allow-origin: *\r\n";
constexpr std::string_view kVary = "vary: origin, access-control-request-method, access-control-request-headers\r\n";

void append_status_line(std::string& out, unsigned status) {
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    out += "\r\n";
}

}  // namespace

Reply json_reply(unsigned status, std::string body) { return Reply{status, "application/json", std::move(body), {}}; }

Reply text_reply(unsigned status, std::string body) {
    return Reply{status, "text/plain; charset=utf-8", std::move(body), {}};
}

Reply empty_reply(unsigned status) { return Reply{status, "", "", {}}; }

Reply error_reply(const Error& error) { return json_reply(error.status(), error.body()); }

Reply preflight_reply() {
    Reply r = empty_reply(200);
    r.headers = {{"access-control-allow-methods", "GET,POST,OPTIONS"}, {"access-control-allow-headers", "*"}};
    return r;
}

std::string reply_head(const Reply& reply, bool keep_alive) {
    std::string out;
    out.reserve(256);
    append_status_line(out, reply.status);
    if (!reply.content_type.empty()) {
        out += "content-type: ";
        out += reply.content_type;
        out += "\r\n";
    }
    for (const auto& [name, value] : reply.headers) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += kAllowOrigin;
    out += kVary;
    out += "content-length: ";
    // The length is read from the body at this moment, so the body must not change between
    // building the head and sending it. An empty body still announces 0.
    out += std::to_string(reply.body.size());
    out += "\r\n";
    // Nothing is written for a connection that stays open, because HTTP/1.1 keeps it open by
    // default.
    if (!keep_alive) out += "connection: close\r\n";
    out += "\r\n";
    return out;
}

std::string event_stream_head(unsigned status, bool chunked, bool keep_alive) {
    std::string out;
    append_status_line(out, status);
    out += "content-type: text/event-stream\r\ncache-control: no-cache\r\nx-accel-buffering: no\r\n";
    out += kAllowOrigin;
    out += kVary;
    // Without chunked encoding this head announces no length at all, so the client can only find
    // the end of the body by the connection closing.
    if (chunked) out += "transfer-encoding: chunked\r\n";
    if (!keep_alive) out += "connection: close\r\n";
    out += "\r\n";
    return out;
}

Endpoint endpoint_for(std::string_view target) {
    // Without a `?`, find returns npos and substr keeps the whole target. The comparisons are
    // exact: `/health?x=1` matches, `/health/` does not.
    const auto path = target.substr(0, target.find('?'));
    if (path == "/v1/chat/completions") return Endpoint::chat_completions;
    if (path == "/v1/models") return Endpoint::models;
    if (path == "/health") return Endpoint::health;
    if (path == "/stats") return Endpoint::stats;
    return Endpoint::not_found;
}

}  // namespace vestibar
